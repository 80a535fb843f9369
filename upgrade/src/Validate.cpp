#include "Validate.h"

namespace qvupgrade {

namespace {

const unsigned char* HeaderChecked(CFirmware* firmware, unsigned int& length)
{
    if (firmware == nullptr) {
        return nullptr;
    }
    unsigned char* image = firmware->GetImage();
    length = firmware->GetImageLength();
    return IsValidFirmwareHeader(image, length) ? image : nullptr;
}

}  // namespace

bool IsValidTokenImage(CFirmware* firmware)
{
    unsigned int length = 0;
    const unsigned char* image = HeaderChecked(firmware, length);
    return image != nullptr && (length - kFirmwareHeaderSize) % 64 == 0;
}

bool IsValidSrecImage(CFirmware* firmware)
{
    unsigned int length = 0;
    const unsigned char* image = HeaderChecked(firmware, length);
    if (image == nullptr) {
        return false;
    }
    unsigned long position = kFirmwareHeaderSize;
    while (position < length) {
        unsigned n = image[position];
        if (n == 0) {
            return true;
        }
        if (n > kMaxSrecRecord || position + 1 + n > length) {
            return false;
        }
        position += 1 + n;
    }
    return false;
}

}  // namespace qvupgrade
