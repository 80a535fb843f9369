// URLs of the URL loading: parsed once, kept with their parts.
#ifndef QVPLATFORM_URL_H
#define QVPLATFORM_URL_H

#include <qvplatform/Export.h>

#include <optional>
#include <string>

namespace qvp {

class QVP_API URL {
public:
    // Parses an absolute URL ("scheme://host[:port]/path?query"); none when
    // the text is not one. Any scheme parses; the URL loading accepts only
    // http and https.
    static std::optional<URL> parse(const std::string& text);

    const std::string& absoluteString() const { return text_; }
    // Lower-case scheme.
    const std::string& scheme() const { return scheme_; }
    // Host name; an IPv6 literal without its brackets.
    const std::string& host() const { return host_; }
    // The port written in the URL, when one is.
    std::optional<int> port() const { return port_; }
    // Path, "/" when the URL has none.
    const std::string& path() const { return path_; }
    // The Host field for this URL: host (bracketed when IPv6) and ":port"
    // when the URL names a port.
    std::string hostField() const;

private:
    std::string text_, scheme_, host_, path_;
    std::optional<int> port_;
};

}  // namespace qvp

#endif
