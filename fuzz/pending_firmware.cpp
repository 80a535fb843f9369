// The kept firmware image of an update that did not finish, as read back
// from the member's cache folder: any bytes in. Property: a file that is
// taken is written again byte for byte the same.
#include "FuzzInput.h"

#include <PendingFirmware.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto image = movelyn::PendingFirmware::decode(text);
    if (!image) return 0;
    auto again = movelyn::PendingFirmware::encode(image->serial, image->firmware);
    if (!again) fz::fail("a file taken cannot be written again", std::string(text));
    if (*again != text) fz::fail("a file taken is written otherwise", std::string(text));
    return 0;
}
