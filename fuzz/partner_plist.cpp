// The property-list reader of the program's "movelyn-config" resource.
#include "FuzzInput.h"

#include <MovelynService.h>

// Hands the input to the reader through a file path and, if strings come back, reads the size of
// every key and value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::MemFile file(std::string(reinterpret_cast<const char*>(data), size));
    auto strings = movelyn::readPropertyListStrings(file.path());
    if (strings)
        for (const auto& [key, value] : *strings) (void)(key.size() + value.size());
    return 0;
}
