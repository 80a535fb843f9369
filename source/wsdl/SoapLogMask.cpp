#include "SoapLogMask.h"

#include "SoapXml.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstring>

namespace movelyn {

namespace {

const char* const kMasked[] = {"a_Password", "a_SecurityToken", "_x003C_SecurityToken_x003E_k__BackingField", "Minutes"};

bool isNameChar(char c) { return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<' || c == '='); }

void maskTree(xmlNodePtr n) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (n->name && isMaskedElement(reinterpret_cast<const char*>(n->name))) {
            xmlNodePtr c = n->children;
            while (c) {
                xmlNodePtr next = c->next;
                xmlUnlinkNode(c);
                xmlFreeNode(c);
                c = next;
            }
            xmlAddChild(n, xmlNewText(reinterpret_cast<const xmlChar*>(kLogMask)));
            continue;
        }
        maskTree(n->children);
    }
}

// The end of a markup construct starting at i ("<!--", "<![CDATA[", "<?"),
// or npos.
std::size_t skipSpecial(const std::string& t, std::size_t i) {
    if (t.compare(i, 4, "<!--") == 0) {
        auto e = t.find("-->", i + 4);
        return e == std::string::npos ? e : e + 3;
    }
    if (t.compare(i, 9, "<![CDATA[") == 0) {
        auto e = t.find("]]>", i + 9);
        return e == std::string::npos ? e : e + 3;
    }
    if (t.compare(i, 2, "<?") == 0) {
        auto e = t.find("?>", i + 2);
        return e == std::string::npos ? e : e + 2;
    }
    return i;
}

}  // namespace

bool isMaskedElement(const std::string& localName) {
    for (const char* m : kMasked)
        if (localName == m) return true;
    return false;
}

// Second pass, blind to context: every start tag of a masked name, also one
// inside a comment, a broken tag or an unterminated quote, loses its content
// up to its end tag (or to the end of the text).
std::string maskEverywhere(std::string out) {
    for (const char* m : kMasked) {
        const std::string name = m;
        std::size_t pos = 0;
        while ((pos = out.find(name, pos)) != std::string::npos) {
            std::size_t after = pos + name.size();
            std::size_t lt = std::string::npos;
            if (pos > 0 && out[pos - 1] == '<') {
                lt = pos - 1;
            } else if (pos > 0 && out[pos - 1] == ':') {
                std::size_t b = pos - 1;
                while (b > 0 && isNameChar(out[b - 1])) --b;
                if (b > 0 && out[b - 1] == '<') lt = b - 1;
            }
            if (lt == std::string::npos || (after < out.size() && isNameChar(out[after]))) {
                pos = after;
                continue;
            }
            std::string qname = out.substr(lt + 1, after - lt - 1);
            std::size_t gt = after;
            for (char quote = 0; gt < out.size(); ++gt) {
                char c = out[gt];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (gt >= out.size()) {
                out.replace(after, std::string::npos, kLogMask);
                break;
            }
            if (out[gt - 1] == '/') {
                pos = gt + 1;
                continue;
            }
            std::size_t end = out.find("</" + qname, gt + 1);
            if (end == std::string::npos) end = out.size();
            out.replace(gt + 1, end - gt - 1, kLogMask);
            pos = gt + 1 + std::strlen(kLogMask);
        }
    }
    return out;
}

std::string maskStructured(const std::string& t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t lt = t.find('<', i);
        if (lt == std::string::npos) {
            out.append(t, i, std::string::npos);
            break;
        }
        out.append(t, i, lt - i);
        i = lt;
        std::size_t special = skipSpecial(t, i);
        if (special != i) {
            // comments and CDATA outside masked elements stay as they are
            std::size_t end = special == std::string::npos ? t.size() : special;
            out.append(t, i, end - i);
            i = end;
            continue;
        }
        // a tag: find its name and its end, minding quoted attribute values
        std::size_t j = i + 1;
        bool closing = j < t.size() && t[j] == '/';
        if (closing) ++j;
        std::size_t nameStart = j;
        while (j < t.size() && isNameChar(t[j])) ++j;
        std::string qname = t.substr(nameStart, j - nameStart);
        char quote = 0;
        while (j < t.size()) {
            char c = t[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++j;
        }
        std::size_t tagEnd = j < t.size() ? j + 1 : t.size();
        out.append(t, i, tagEnd - i);
        i = tagEnd;
        auto colon = qname.rfind(':');
        std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
        bool selfClosing = tagEnd >= 2 && t[tagEnd - 2] == '/';
        if (closing || selfClosing || !isMaskedElement(local)) continue;
        // mask everything up to the matching end tag (comments and CDATA inside
        // are skipped whole, so a fake end tag in them ends nothing)
        std::string endTag = "</" + qname;
        std::size_t k = i;
        std::size_t contentEnd = t.size();
        while (k < t.size()) {
            std::size_t next = t.find('<', k);
            if (next == std::string::npos) break;
            std::size_t sp = skipSpecial(t, next);
            if (sp == std::string::npos) break;
            if (sp != next) {
                k = sp;
                continue;
            }
            if (t.compare(next, endTag.size(), endTag) == 0 &&
                (next + endTag.size() >= t.size() || !isNameChar(t[next + endTag.size()]))) {
                contentEnd = next;
                break;
            }
            k = next + 1;
        }
        out += kLogMask;
        i = contentEnd;
    }
    return out;
}

std::string maskXmlText(const std::string& t) { return maskEverywhere(maskStructured(t)); }

std::string maskEnvelopeTree(const std::string& envelope) {
    XmlDoc doc = parseXmlSafely(envelope);
    if (!doc) return maskXmlText(envelope);
    maskTree(xmlDocGetRootElement(doc.get()));
    xmlChar* buf = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &buf, &size);
    std::string out = buf ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)) : std::string();
    xmlFree(buf);
    return out;
}

std::string maskedHeaderText(const qvp::HeaderFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        bool secret = strcasecmp(name.c_str(), "Cookie") == 0 || strcasecmp(name.c_str(), "Set-Cookie") == 0 ||
                      strcasecmp(name.c_str(), "Authorization") == 0;
        out += name + ": " + (secret ? std::string(kLogMask) : value) + "\n";
    }
    return out;
}

}  // namespace movelyn
