// The parts of an absolute URL, split once for everyone who reads URLs: the
// URL loading and the framework's service endpoint.
#ifndef QVPLATFORM_URLPARTS_H
#define QVPLATFORM_URLPARTS_H

#include <qvplatform/Export.h>

#include <optional>
#include <string>
#include <string_view>

namespace qvp {

// "scheme://[userinfo@]host[:port][path][?query][#fragment]", as written:
// nothing is decoded or normalised. Each reader adds its own rules (which
// schemes, whether a user part, which host characters, the port's range).
struct QVP_API URLParts {
    // Splits text; none when it holds a blank or control byte (up to 0x20,
    // 0x7f), has no "scheme://" with a scheme of letters, digits, "+", "-"
    // and ".", has an empty host, an unclosed "[" or anything but ":port"
    // after "]", or a port that is not all digits.
    static std::optional<URLParts> parse(std::string_view text);

    // The port's number; none when no port is written (an empty port is
    // none) or above 65535. Leading zeros count for nothing.
    std::optional<int> portNumber() const;

    std::string scheme;                   // lower-case
    std::optional<std::string> userinfo;  // before the first "@"
    std::string host;                     // an IPv6 literal without brackets
    bool bracketed = false;               // host was written in brackets
    std::string port;                     // the digits as written; may be empty
    std::string path;                     // may be empty
    std::optional<std::string> query;     // after the "?"
};

}  // namespace qvp

#endif
