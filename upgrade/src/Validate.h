// Whole-image checks made before an armband is switched to its bootloader,
// so that a bad body never leaves it stranded there.
#ifndef QVUPGRADE_VALIDATE_H
#define QVUPGRADE_VALIDATE_H

#include <qvupgrade/Firmware.h>

namespace qvupgrade {

// Longest S-record record: its line (2n + 5 characters) must fit 128 bytes.
inline constexpr unsigned kMaxSrecRecord = 61;

// Header test plus a body that is a whole number of 64-byte blocks.
[[nodiscard]] bool IsValidTokenImage(CFirmware* firmware);
// Header test plus a body of records (count n, then n bytes) that all lie
// within the image, have at most 61 bytes, ending with the end record (n = 0).
[[nodiscard]] bool IsValidSrecImage(CFirmware* firmware);

}  // namespace qvupgrade

#endif
