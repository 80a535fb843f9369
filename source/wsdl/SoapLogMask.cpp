#include "SoapLogMask.h"

#include "SoapXml.h"

#include <qvplatform/Log.h>

#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace movelyn {

namespace {

const char* const kMasked[] = {"a_Password", "a_SecurityToken", "_x003C_SecurityToken_x003E_k__BackingField",
                               "Minutes"};

// Characters of a tag name, for finding start tags in any text: white space,
// a quote or a markup character ends the name; any other byte (a control
// byte too) belongs to it, so a broken prefix still carries its local name.
bool isTagNameChar(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '/':
        case '>':
        case '<':
        case '=':
        case '"':
        case '\'': return false;
        default: return true;
    }
}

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

namespace {

struct Span {
    std::size_t begin, end;
};

// The first end tag "</qname" at or after k, skipping comments and CDATA
// whole, or the end of the text.
std::size_t findEndTag(const std::string& t, const std::string& qname, std::size_t k) {
    const std::string endTag = "</" + qname;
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
            (next + endTag.size() >= t.size() || !isTagNameChar(t[next + endTag.size()])))
            return next;
        k = next + 1;
    }
    return t.size();
}

// The spans to mask: the content of every start tag of a masked name found
// anywhere in the text (inside comments, CDATA, quoted attribute values or
// other broken tags too), each up to its end tag or the end of the text.
std::vector<Span> maskedSpans(const std::string& t) {
    std::vector<Span> spans;
    Span run{0, 0};                               // the masked run the last span joined
    std::size_t coveredFrom = std::string::npos;  // a span reaches the end from here
    std::size_t firstGtFrom = 1, firstGt = 0;     // the first ">" at or after firstGtFrom
    for (std::size_t lt = t.find('<'); lt != std::string::npos && lt < coveredFrom; lt = t.find('<', lt + 1)) {
        // the name ends at a quote; when that gives no masked name, a name
        // running over quotes is tried too ("<x"a:a_Password>")
        std::size_t nameEnd = lt + 1;
        while (nameEnd < t.size() && isTagNameChar(t[nameEnd])) ++nameEnd;
        std::string qname = t.substr(lt + 1, nameEnd - lt - 1);
        auto masked = [](const std::string& q) {
            auto colon = q.rfind(':');
            return isMaskedElement(colon == std::string::npos ? q : q.substr(colon + 1));
        };
        if (!masked(qname)) {
            std::size_t wide = nameEnd;
            while (wide < t.size() && (isTagNameChar(t[wide]) || t[wide] == '"' || t[wide] == '\'')) ++wide;
            if (wide == nameEnd || !masked(t.substr(lt + 1, wide - lt - 1))) continue;
            nameEnd = wide;
            qname = t.substr(lt + 1, nameEnd - lt - 1);
        }
        // the tag's end, minding quoted attribute values; a "<" before it
        // (which no well-formed start tag holds) or the end of the text
        // makes the tag broken, and its content then starts after the first
        // ">" whatever the quotes, or right after the name when none follows
        std::size_t gt = nameEnd;
        for (char quote = 0; gt < t.size() && t[gt] != '<'; ++gt) {
            char c = t[gt];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        std::size_t begin;
        if (gt < t.size() && t[gt] == '>') {
            if (t[gt - 1] == '/') continue;  // empty element
            begin = gt + 1;
        } else {
            // start tags inside one broken tag share its first ">"
            if (nameEnd < firstGtFrom || nameEnd > firstGt) {
                firstGtFrom = nameEnd;
                firstGt = std::min(t.find('>', nameEnd), t.size());
            }
            begin = firstGt < t.size() ? firstGt + 1 : nameEnd;
        }
        // a start inside the current run needs an end tag past it only: each
        // stretch of hostile text is searched once, not once per start tag
        bool inRun = !spans.empty() && begin >= run.begin && begin <= run.end;
        std::size_t end = findEndTag(t, qname, inRun ? run.end : begin);
        spans.push_back({begin, end});
        run = inRun ? Span{run.begin, std::max(run.end, end)} : Span{begin, end};
        if (end >= t.size()) coveredFrom = std::min(coveredFrom, begin);
    }
    return spans;
}

}  // namespace

// Every start tag of a masked name loses its content, however broken the
// text around it; each run of masked text becomes one mask.
std::string maskXmlText(const std::string& t) {
    std::vector<Span> spans = maskedSpans(t);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(t.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size();) {
        std::size_t begin = spans[i].begin;
        std::size_t end = spans[i].end;
        for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
        out.append(t, at, begin - at);
        out += kLogMask;
        at = end;
    }
    out.append(t, at, std::string::npos);
    return out;
}

std::string maskEnvelopeTree(const std::string& envelope) {
    XmlDoc doc = parseXmlSafely(envelope);
    if (!doc) return maskXmlText(envelope);
    maskTree(xmlDocGetRootElement(doc.get()));
    xmlChar* buf = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &buf, &size);
    std::string out =
        buf ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)) : std::string();
    xmlFree(buf);
    return out;
}

std::string maskedHeaderText(const qvp::HeaderFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // white space around a (broken) name does not hide what it is
        const std::size_t first = name.find_first_not_of(" \t\r\n");
        const std::string bare = first == std::string::npos
                                     ? std::string()
                                     : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
        bool secret = strcasecmp(bare.c_str(), "Cookie") == 0 || strcasecmp(bare.c_str(), "Set-Cookie") == 0 ||
                      strcasecmp(bare.c_str(), "Authorization") == 0;
        // the peer's names and values escaped, one field per line
        out += qvp::loggable(name) + ": " + (secret ? std::string(kLogMask) : qvp::loggable(value)) + "\n";
    }
    return out;
}

}  // namespace movelyn
