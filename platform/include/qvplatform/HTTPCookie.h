// HTTP cookies: parsed from the Set-Cookie fields of a reply and turned into
// the Cookie field of a request (RFC 6265). No cookie is ever stored on disk.
#ifndef QVPLATFORM_HTTPCOOKIE_H
#define QVPLATFORM_HTTPCOOKIE_H

#include <qvplatform/Export.h>
#include <qvplatform/URL.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvp {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct QVP_API HTTPCookie {
    std::string name;
    std::string value;
    std::string domain;                 // the request host when the field names none
    std::string path;                   // the default path of the URL when the field names none
    std::optional<double> expiresDate;  // seconds since 1970 (Expires or Max-Age)
    bool secure = false;
    bool httpOnly = false;

    bool operator==(const HTTPCookie&) const = default;

    // The cookies that the Set-Cookie fields (any letter case) set, for url,
    // in field order. Malformed fields (no "=", empty name) are skipped.
    static std::vector<HTTPCookie> cookiesWithResponseHeaderFields(const HeaderFields& fields, const URL& url);
    // One Cookie field "n1=v1; n2=v2" holding every cookie, in list order;
    // no field for an empty list.
    static HeaderFields requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies);
};

}  // namespace qvp

#endif
