// Whole-image checks made before an armband is switched to its bootloader,
// so that a bad body never leaves it stranded there. They read a buffer only
// (no device, no logging): the plain image, header included.
#ifndef QVUPGRADE_VALIDATE_H
#define QVUPGRADE_VALIDATE_H

#include <qvupgrade/Firmware.h>

namespace qvupgrade {

// Longest S-record record: its line (2n + 5 characters) must fit 128 bytes.
inline constexpr unsigned kMaxSrecRecord = 61;
// Shortest data record: a 16-bit address and the checksum.
inline constexpr unsigned kMinSrecRecord = 3;

enum class ImageFault {
    None,
    NoHeader,        // shorter than 16 bytes, or no "KR"
    NothingToWrite,  // no block, or no data byte before the end record
    BadSize,         // token body not a whole number of 64-byte blocks
    ShortRecord,     // count 1 or 2: no room for address and checksum
    LongRecord,      // count above 61: the line would not fit
    PastEnd,         // the record runs past the image
    BadChecksum,     // the record's last byte is not its checksum
    NoEndRecord,     // the body ends without the end record
};

struct ImageCheck {
    ImageFault fault = ImageFault::None;
    unsigned long offset = 0;  // of the faulty record (or of the body)
    unsigned record = 0;       // its index within the body

    explicit operator bool() const { return fault == ImageFault::None; }
};

// A short name of the fault ("checksum mismatch", ...).
[[nodiscard]] const char* ImageFaultText(ImageFault fault);

// Token body: at least one block, a whole number of 64-byte blocks.
[[nodiscard]] ImageCheck CheckTokenImage(const unsigned char* image, unsigned long length);
// S-record body: records (count n, then n bytes: a 16-bit address, data and
// the checksum, the ones' complement of the sum of the count, address and
// data bytes), 3 <= n <= 61, each within the image, ended by the end record
// (n = 0) after at least one data byte. Nothing after the end record is read.
// An image that passes builds every one of its lines.
[[nodiscard]] ImageCheck CheckSrecImage(const unsigned char* image, unsigned long length);

// The checks on the plain image of a container (none: NoHeader).
[[nodiscard]] ImageCheck CheckTokenImage(CFirmware* firmware);
[[nodiscard]] ImageCheck CheckSrecImage(CFirmware* firmware);

}  // namespace qvupgrade

#endif
