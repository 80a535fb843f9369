#include <qvplatform/URL.h>
#include <qvplatform/URLParts.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace qvp {

namespace {

// characters the URL loading never sends in a host name, escaped or not
constexpr const char* kBadHostChars = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()";

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// the host with its escapes decoded (a "%" that starts none stays); none when
// one stands for a control
std::optional<std::string> decodedHost(const std::string& host) {
    std::string out;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && isHexDigit(host[i + 1]) && isHexDigit(host[i + 2])) {
            const auto c = static_cast<unsigned char>(std::stoi(host.substr(i + 1, 2), nullptr, 16));
            if (c < 0x20) return std::nullopt;
            out += static_cast<char>(c);
            i += 2;
        } else {
            out += host[i];
        }
    }
    return out;
}

// checks the host and writes it as the request will name it
bool validHost(URLParts& u) {
    if (!u.bracketed) {
        // an IPv4 address in any of its written forms ("127.1", "0x7f.0.0.1") as dotted decimal
        in_addr v4;
        char dotted[INET_ADDRSTRLEN];
        if (inet_aton(u.host.c_str(), &v4) && inet_ntop(AF_INET, &v4, dotted, sizeof dotted)) {
            u.host = dotted;
            return true;
        }
        const auto host = decodedHost(u.host);
        if (!host || host->find_first_of(kBadHostChars) != std::string::npos) return false;
        u.host = *host;
        return true;
    }
    if (const auto percent = u.host.find('%'); percent != std::string::npos) {
        // a zone id ("%25eth0", also "%eth0") of at most 15 characters is dropped
        std::string_view zone = std::string_view(u.host).substr(percent + 1);
        if (zone.empty()) return false;
        if (zone.substr(0, 2) == "25") zone.remove_prefix(2);
        if (zone.size() > 15) return false;
        u.host.erase(percent);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, u.host.c_str(), &v6) != 1) return false;
    // the address's usual form when that is shorter than the text
    char usual[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, usual, sizeof usual) && std::strlen(usual) < u.host.size()) u.host = usual;
    return true;
}

// "." and ".." segments resolved, as the request line will carry the path
std::string withoutDotSegments(std::string in) {
    std::string out;
    auto dropLastSegment = [&out] {
        const auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0 || in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0) {
            in.erase(0, 3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const auto next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// one or three slashes after the scheme are taken as two, as the request
// itself takes them
std::string withTwoSlashes(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return text;
    const auto slashes = text.find_first_not_of('/', colon + 1) - (colon + 1);
    if (slashes != 1 && slashes != 3) return text;
    return text.substr(0, colon) + "://" + text.substr(colon + 1 + slashes);
}

}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    auto parts = URLParts::parse(withTwoSlashes(text));
    // the request takes a scheme of at most 40 characters; a file URL names no host
    if (!parts || parts->scheme.size() > 40 || parts->scheme == "file" || !validHost(*parts)) return std::nullopt;
    URL url;
    if (!parts->port.empty()) {
        url.port_ = parts->portNumber();
        if (!url.port_) return std::nullopt;
    }
    url.text_ = text;
    url.scheme_ = parts->scheme;
    url.host_ = parts->host;
    url.path_ = withoutDotSegments(parts->path);
    if (url.path_.empty()) url.path_ = "/";
    return url;
}

std::string URL::hostField() const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (port_) h += ":" + std::to_string(*port_);
    return h;
}

}  // namespace qvp
