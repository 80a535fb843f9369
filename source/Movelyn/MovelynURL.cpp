/*
 * Takes a link apart by plain string searches, so that the host keeps its exact spelling and only
 * the path is percent-decoded. Parsing either fills a whole MovelynURL or returns none. It accepts
 * a well-formed scheme of any name, so a caller has to ask isMovelynLink() before treating the
 * result as one of the program's links.
 */
#include "MovelynURL.h"

#include <qvplatform/Log.h>

#include <QByteArray>

namespace movelyn {

namespace {

bool isSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "%" that starts no escape stays as written: the library would decode it
// all the same (into an unrelated byte).
std::string percentDecoded(const std::string& s) {
    QByteArray escaped;
    escaped.reserve(static_cast<qsizetype>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) {
        escaped += s[i];
        // The added "25" turns a stray "%" into "%25", which decodes back to "%": "5%zz" becomes
        // "5%25zz" and comes out as "5%zz", while "%41" passes unchanged and gives "A".
        if (s[i] == '%' && !(i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]))) escaped += "25";
    }
    return QByteArray::fromPercentEncoding(escaped).toStdString();
}

}  // namespace

// Splits the decoded path, so an escaped "%2F" separates too. "/noWrite" gives "" and "noWrite";
// an empty path gives one empty component, never an empty list.
std::vector<std::string> MovelynURL::pathComponents() const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool MovelynURL::isMovelynLink() const { return QByteArray::fromStdString(scheme).toLower() == kMovelynURLScheme; }

std::string MovelynURL::loggableText() const {
    if (host) return qvp::loggable(scheme + " " + path);
    std::string shown;
    bool first = true;
    for (const std::string& component : pathComponents()) {
        if (!first) shown += '/';
        first = false;
        const bool flag = component == kNoWriteComponent || component == kNoClearComponent;
        shown += component.empty() || flag ? component : std::string("***");
    }
    return qvp::loggable(scheme + " " + shown);
}

std::optional<MovelynURL> parseMovelynURL(const std::string& text) {
    // no NUL byte, which the command line cannot carry either
    if (text.find('\0') != std::string::npos) return std::nullopt;
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
    MovelynURL url;
    url.scheme = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    // query and fragment are not part of the path
    std::size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    // For "//AbC/noWrite" the search from index 2 finds the slash at 5, so the authority is the 3
    // characters "AbC" and the path keeps its leading slash.
    if (rest.rfind("//", 0) == 0) {
        std::size_t end = rest.find('/', 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        // nor a token whose escapes would hold one
        if (authority.find("%00") != std::string::npos) return std::nullopt;
        // An empty authority, as in ":///noWrite", leaves host unset, which makes loggableText()
        // mask the path.
        if (!authority.empty()) url.host = authority;
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    url.path = percentDecoded(rest);
    return url;
}

}  // namespace movelyn
