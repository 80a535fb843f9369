// The URL splitter and the URL loading's parse: any text in. Properties: the
// parts written out again split into the same parts, and where both take a
// URL they read the same port.
#include "FuzzInput.h"

#include <qvplatform/URL.h>
#include <qvplatform/URLParts.h>

namespace {

std::string joined(const qvp::URLParts& u) {
    std::string s = u.scheme + "://";
    if (u.userinfo) s += *u.userinfo + "@";
    s += u.bracketed ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) s += ":" + u.port;
    s += u.path;
    if (u.query) s += "?" + *u.query;
    return s;
}

bool same(const qvp::URLParts& a, const qvp::URLParts& b) {
    return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.bracketed == b.bracketed &&
           a.port == b.port && a.path == b.path && a.query == b.query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parts = qvp::URLParts::parse(text);
    const auto url = qvp::URL::parse(text);
    if (url) (void)url->hostField();
    if (!parts) return 0;
    (void)parts->portNumber();
    const std::string again = joined(*parts);
    const auto reparsed = qvp::URLParts::parse(again);
    if (!reparsed || !same(*parts, *reparsed)) fz::fail("the parts written out split differently", text + "\n" + again);
    if (url && url->port() != (parts->port.empty() ? std::nullopt : parts->portNumber()))
        fz::fail("the loading's port differs", text);
    return 0;
}
