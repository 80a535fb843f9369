// The program's link parser: any text in. Properties: a link's log text
// holds no control byte and does not depend on its host (the member's
// security token): the same link with another host logs the same text.
#include "FuzzInput.h"

#include <MovelynURL.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto url = movelyn::parseMovelynURL(text);
    if (!url) return 0;
    (void)url->pathComponents();
    const std::string logged = url->loggableText();
    for (unsigned char c : logged)
        if (c < 0x20 || c == 0x7f) fz::fail("the log text holds a control byte", logged);
    if (!url->host || url->host->empty()) return 0;
    const std::size_t at = text.find(*url->host, url->scheme.size());
    if (at == std::string::npos) return 0;
    std::string other = text;
    other.replace(at, url->host->size(), "otherhost");
    auto url2 = movelyn::parseMovelynURL(other);
    if (url2 && url2->host == std::string("otherhost") && url2->scheme == url->scheme && url2->path == url->path &&
        url2->loggableText() != logged)
        fz::fail("the log text depends on the host", "host: " + *url->host + "\nlogged: " + logged);
    return 0;
}
