// A URL of the program's scheme, taken apart by hand: "x-quendra-movelyn://"
// TOKEN, then optional path components ("/noWrite", "/noClear").
//
// A general URL parser would lower-case the host or rewrite a digit-only one
// as an address, and the host is the member's security token, so it is taken
// exactly as written.
#ifndef MOVELYN_MOVELYNURL_H
#define MOVELYN_MOVELYNURL_H

#include <optional>
#include <string>
#include <vector>

namespace movelyn {

inline constexpr const char* kMovelynURLScheme = "x-quendra-movelyn";
// The path components that set the debug flags (matched exactly).
inline constexpr const char* kNoWriteComponent = "noWrite";
inline constexpr const char* kNoClearComponent = "noClear";

struct MovelynURL {
    // The scheme as written (letter case kept); empty when the text has none.
    std::string scheme;
    // The host (authority) exactly as written; none when the URL has none.
    std::optional<std::string> host;
    // The path, percent-decoded, without query and fragment ("" for none).
    std::string path;

    // Whether it is a link of the program's scheme, in whatever letter case
    // (schemes are case-insensitive).
    bool isMovelynLink() const;
    // The path split at every "/" (the empty text before a leading "/"
    // included).
    std::vector<std::string> pathComponents() const;
    // Scheme and path for the log, escaped as qvp::loggable does; the host
    // never appears. Without a host the token can only stand in the path
    // ("x-quendra-movelyn:TOKEN"), so then every component but the flags is
    // written as "***".
    std::string loggableText() const;
};

// none when text has no valid scheme, holds a NUL byte or a token with the
// escape of one ("%00").
std::optional<MovelynURL> parseMovelynURL(const std::string& text);

}  // namespace movelyn

#endif
