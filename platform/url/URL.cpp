#include <qvplatform/URL.h>

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace qvp {

namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart p) {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // no blanks or controls
    UrlHandle u;
    if (!u.h) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    URL url;
    url.text_ = text;
    auto scheme = part(u.h, CURLUPART_SCHEME);
    auto host = part(u.h, CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    url.scheme_ = *scheme;
    for (auto& c : url.scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.host_ = *host;
    if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']')
        url.host_ = url.host_.substr(1, url.host_.size() - 2);
    if (auto port = part(u.h, CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = part(u.h, CURLUPART_PATH).value_or("/");
    if (url.path_.empty()) url.path_ = "/";
    return url;
}

std::string URL::hostField() const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (port_) h += ":" + std::to_string(*port_);
    return h;
}

}  // namespace qvp
