/*
 * Splits a URL with "://" into its parts, and turns the port text into a number on request. parse
 * cuts from the left, and each cut hands the remainder to the next step, so the order matters.
 * Parts are copied as written, without percent-decoding, except that the scheme is lowercased and
 * the fragment is dropped.
 */
#include <qvplatform/URLParts.h>

#include <cctype>

namespace qvp {

namespace {

bool schemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // no blanks or controls
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    URLParts u;
    for (unsigned char c : text.substr(0, sep)) {
        if (!schemeChar(c)) return std::nullopt;
        u.scheme += static_cast<char>(std::tolower(c));
    }
    std::string_view rest = text.substr(sep + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // Colons inside the brackets belong to the host: [::1]:80 gives the host ::1 and the port
        // 80. After ']' only a colon or the end may follow.
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        u.bracketed = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::nullopt;
    // An empty port, as in "h:", passes and is stored just like a missing one.
    for (unsigned char c : port)
        if (!std::isdigit(c)) return std::nullopt;
    u.port = std::string(port);

    // The fragment goes before the query is looked for, as a '?' behind '#' is part of the
    // fragment.
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    const auto question = rest.find('?');
    u.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) u.query = std::string(rest.substr(question + 1));
    return u;
}

// Leading zeros are skipped before the length test, so at most five digits reach stoi and it
// cannot overflow: 00080 gives 80, 000 gives 0, and 70000 or an empty port gives nullopt.
std::optional<int> URLParts::portNumber() const {
    const auto digits = port.find_first_not_of('0');
    if (port.empty()) return std::nullopt;
    if (digits == std::string::npos) return 0;
    if (port.size() - digits > 5) return std::nullopt;
    const int n = std::stoi(port.substr(digits));
    if (n > 65535) return std::nullopt;
    return n;
}

}  // namespace qvp
