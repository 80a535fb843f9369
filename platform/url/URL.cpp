#include <qvplatform/URL.h>
#include <qvplatform/URLParts.h>

#include <arpa/inet.h>

namespace qvp {

namespace {

// characters the URL loading never sends in a host name
constexpr const char* kBadHostChars = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";

bool validHost(URLParts& u) {
    if (!u.bracketed) {
        if (u.host.find_first_of(kBadHostChars) != std::string::npos) return false;
        // an IPv4 address in any of its written forms ("127.1", "0x7f.0.0.1") as dotted decimal
        in_addr v4;
        char dotted[INET_ADDRSTRLEN];
        if (inet_aton(u.host.c_str(), &v4) && inet_ntop(AF_INET, &v4, dotted, sizeof dotted)) u.host = dotted;
        return true;
    }
    u.host = u.host.substr(0, u.host.find('%'));  // a zone id is dropped
    in6_addr addr;
    return inet_pton(AF_INET6, u.host.c_str(), &addr) == 1;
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

}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    auto parts = URLParts::parse(text);
    if (!parts || !validHost(*parts)) return std::nullopt;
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
