// The program's link parser: any text in; a parsed link's log text never
// holds its host (the member's security token).
#include "FuzzInput.h"

#include <MovelynURL.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto url = movelyn::parseMovelynURL(text);
    if (!url) return 0;
    (void)url->pathComponents();
    const std::string logged = url->loggableText();
    if (url->host && url->host->size() >= 4 && url->host->find_first_of(":/%") == std::string::npos &&
        url->scheme.find(*url->host) == std::string::npos && url->path.find(*url->host) == std::string::npos &&
        logged.find(*url->host) != std::string::npos)
        fz::fail("the host reached the log text", text);
    return 0;
}
