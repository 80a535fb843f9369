// The firmware container and the whole-image checks. Property: an image
// that passes the S-record check always builds all its lines, up to and with
// the end line.
#include "FuzzInput.h"

#include <Str.h>
#include <qvupgrade/Firmware.h>
#include <qvupgrade/SrecUpgrade.h>
#include <qvupgrade/Validate.h>

#include <memory>
#include <vector>

namespace {

// Runs raw bytes, with or without a key, through the firmware object's checks and the functions
// that take a plain buffer. When CheckSrecImage accepts an object, this function walks its image
// from kFirmwareHeaderSize with buildLine until a line of type 9. The byte at the cursor before
// each step fixes the length of the line: a value of 3 must give 2 * 3 + 5 = 11 characters. The
// entry point repeats the walk on a copy filled from getFirmware's object.
void checkLines(CFirmware& firmware) {
    const unsigned char* image = firmware.GetImage();
    const unsigned int length = firmware.GetImageLength();
    if (image == nullptr) fz::fail("a valid image has no plain bytes");
    SrecCursor cursor{image, length, kFirmwareHeaderSize};
    char line[128];
    for (unsigned count = 0;; ++count) {
        const unsigned long at = cursor.position;
        const int n = buildLine(&cursor, line, static_cast<int>(sizeof line));
        if (n < 0) fz::fail("a line of a valid S-record image cannot be built");
        const unsigned bytes = image[at];
        if (n != static_cast<int>(2 * bytes + 5) || line[0] != 'S' || line[n - 1] != '\r')
            fz::fail("a built line has the wrong form");
        if (line[1] == '9') return;
        // Bounds the walk: more steps than the image has bytes means that the cursor is not moving
        // forward.
        if (line[1] != '1' || count > length) fz::fail("the lines never reach the end line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::string key = (mode & 1) ? in.text() : std::string();
    std::vector<unsigned char> bytes(in.data(), in.data() + in.left());

    // Empty input is passed on as a null image of size 0, so that case is run too.
    unsigned char* image = bytes.empty() ? nullptr : bytes.data();
    CFirmware firmware(key.empty() ? nullptr : key.c_str(), image, static_cast<unsigned int>(bytes.size()));
    CStr version;
    if (firmware.IsValid()) (void)firmware.GetVersion(version);
    if (qvupgrade::CheckSrecImage(&firmware)) checkLines(firmware);
    (void)qvupgrade::CheckTokenImage(&firmware);
    // the buffer checks on the bytes as they came
    (void)qvupgrade::ImageFaultText(qvupgrade::CheckSrecImage(image, bytes.size()).fault);
    (void)qvupgrade::ImageFaultText(qvupgrade::CheckTokenImage(image, bytes.size()).fault);

    // the plain functions on the bytes as they came
    (void)IsValidFirmwareHeader(image, bytes.size());
    // Gives 0 to 127; the extra element in text keeps its pointer usable at 0.
    unsigned long capacity = mode >> 1;
    std::vector<char> text(capacity + 1);
    (void)GetImageVersion(image, bytes.size(), text.data(), &capacity);
    unsigned long big = 64;
    char room[64];
    (void)GetImageVersion(image, bytes.size(), room, &big);

    std::unique_ptr<CFirmware> other(
        image == nullptr ? nullptr
                         : getFirmware(key.empty() ? nullptr : key.c_str(), image, static_cast<long>(bytes.size())));
    if (other != nullptr) {
        CFirmware copy;
        copy.SetImage(*other);
        copy.SetKey(key.empty() ? nullptr : key.c_str());
        if (qvupgrade::CheckSrecImage(&copy)) checkLines(copy);
    }
    return 0;
}
