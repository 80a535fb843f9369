// The masks of logged partner traffic. Property: the content of a start tag
// of a masked name never survives the textual mask, however broken the text
// around it; secret header values never survive the header mask.
#include "FuzzInput.h"

#include <SoapLogMask.h>

#include <strings.h>

#include <vector>

namespace {

bool nameChar(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<' || c == '=');
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Contents that must be masked: the text after each plain start tag
// ("<" [prefix ":"] masked name, no quote up to its ">") up to the next "<".
// Only contents that the input holds once and that cannot be made of the
// mask are listed, so that any copy of one in the output is a leak.
std::vector<std::string> maskedContents(const std::string& t) {
    std::vector<std::string> out;
    for (std::size_t lt = t.find('<'); lt != std::string::npos; lt = t.find('<', lt + 1)) {
        std::size_t j = lt + 1;
        while (j < t.size() && nameChar(t[j])) ++j;
        std::string qname = t.substr(lt + 1, j - lt - 1);
        std::size_t colon = qname.find(':');
        std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
        if (local.find(':') != std::string::npos || !movelyn::isMaskedElement(local)) continue;
        std::size_t gt = t.find('>', j);
        if (gt == std::string::npos) continue;
        if (t.find_first_of("\"'", j) < gt || t[gt - 1] == '/') continue;
        std::size_t end = t.find('<', gt + 1);
        std::string content = t.substr(gt + 1, end == std::string::npos ? std::string::npos : end - gt - 1);
        if (content.size() < 2 || content.find_first_of("*\"'>") != std::string::npos) continue;
        if (count(t, content) != 1) continue;
        out.push_back(content);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string masked = movelyn::maskXmlText(text);
    for (const std::string& secret : maskedContents(text))
        if (masked.find(secret) != std::string::npos)
            fz::fail("masked element content survived the log mask", "secret: " + secret + "\nout: " + masked);

    (void)movelyn::maskEnvelopeTree(text);

    // the same bytes as header lines "Name: value": the output has one line
    // a field (names and values escaped), and a secret field's line ends in
    // the mask. Matched by line, not by searching the text: an escape such
    // as "\x1a" next to a value can spell any secret.
    qvp::HeaderFields fields;
    std::vector<bool> secret;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        secret.push_back(strcasecmp(name.c_str(), "Cookie") == 0 || strcasecmp(name.c_str(), "Set-Cookie") == 0 ||
                         strcasecmp(name.c_str(), "Authorization") == 0);
        fields.emplace_back(name, line.substr(colon + 1));
    }
    const std::string headers = movelyn::maskedHeaderText(fields);
    std::size_t from = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t nl = headers.find('\n', from);
        if (nl == std::string::npos) fz::fail("a field has no line of its own", headers);
        const std::string line = headers.substr(from, nl - from);
        from = nl + 1;
        const std::string masked = ": " + std::string(movelyn::kLogMask);
        if (secret[i] &&
            (line.size() < masked.size() || line.compare(line.size() - masked.size(), masked.size(), masked) != 0))
            fz::fail("secret header value survived", line);
    }
    if (from != headers.size()) fz::fail("more lines than fields", headers);
    return 0;
}
