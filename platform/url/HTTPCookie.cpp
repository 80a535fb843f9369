/*
 * Turns Set-Cookie reply fields into cookies and joins cookies into one Cookie request field. A
 * cookie starts with the host and directory of the URL that was answered, and its attributes then
 * override these. Sending does no filtering by domain, path or expiry, so the caller passes just
 * the cookies that apply.
 */
#include <qvplatform/HTTPCookie.h>

#include <strings.h>

#include <cctype>
#include <ctime>

namespace qvp {

namespace {

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first, which keeps strncasecmp within both views; they need not end
    // in a null byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path up to its last slash: "/a/b" gives "/a", while "/a" and an empty path give "/".
std::string defaultPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return "/";
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<double> parseHttpDate(const std::string& text) {
    static const char* const formats[] = {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                                          "%a %b %d %H:%M:%S %Y"};
    // A match may leave text unread, such as a closing " GMT". "Wed, 09-Jun-2021 10:18:14 GMT"
    // fails the two-digit year format and is read by the third.
    for (const char* f : formats) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), f, &tm);
        // timegm takes the fields as UTC; mktime would shift them by the local zone.
        if (end) return static_cast<double>(timegm(&tm));
    }
    return std::nullopt;
}

std::optional<HTTPCookie> parseSetCookie(const std::string& field, const URL& url) {
    std::string_view s(field);
    auto semi = s.find(';');
    std::string_view pair = s.substr(0, semi);
    // Only the first equals sign splits, so "a=b=c" is the name "a" with the value "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    HTTPCookie c;
    c.name = trim(pair.substr(0, eq));
    c.value = trim(pair.substr(eq + 1));
    if (c.name.empty()) return std::nullopt;
    c.domain = url.host();
    c.path = defaultPath(url.path());
    std::optional<double> maxAge;
    while (semi != std::string_view::npos) {
        s = s.substr(semi + 1);
        semi = s.find(';');
        std::string_view attr = s.substr(0, semi);
        auto aeq = attr.find('=');
        std::string key = trim(attr.substr(0, aeq));
        std::string val = aeq == std::string_view::npos ? std::string() : trim(attr.substr(aeq + 1));
        if (iequals(key, "Domain") && !val.empty()) {
            c.domain = val[0] == '.' ? val.substr(1) : val;
        } else if (iequals(key, "Path") && !val.empty() && val[0] == '/') {
            c.path = val;
        } else if (iequals(key, "Expires")) {
            if (auto d = parseHttpDate(val)) c.expiresDate = d;
        } else if (iequals(key, "Max-Age")) {
            char* end = nullptr;
            // The number must fill the whole value, so "60x" is ignored. Zero or less gives a time
            // that is not in the future.
            long long secs = std::strtoll(val.c_str(), &end, 10);
            if (!val.empty() && end && *end == '\0')
                maxAge = static_cast<double>(std::time(nullptr)) + static_cast<double>(secs);
        } else if (iequals(key, "Secure")) {
            c.secure = true;
        } else if (iequals(key, "HttpOnly")) {
            c.httpOnly = true;
        }
    }
    // Applied after the loop so that Max-Age wins over Expires in whichever order they came.
    if (maxAge) c.expiresDate = maxAge;
    return c;
}

}  // namespace

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HeaderFields& fields, const URL& url) {
    std::vector<HTTPCookie> out;
    for (const auto& [name, value] : fields)
        if (iequals(name, "Set-Cookie"))
            if (auto c = parseSetCookie(value, url)) out.push_back(std::move(*c));
    return out;
}

HeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies) {
    // Without cookies no field is returned, rather than a Cookie field with an empty value.
    if (cookies.empty()) return {};
    std::string v;
    for (const auto& c : cookies) {
        if (!v.empty()) v += "; ";
        v += c.name + "=" + c.value;
    }
    return {{"Cookie", v}};
}

}  // namespace qvp
