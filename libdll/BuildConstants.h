// Build constants shared by every library of the system and by its tests.
//
// The scrambler's constants are one set for everything that scrambles or
// unscrambles (the framework, the serial command libraries, the upgrade
// libraries, and the data-processing service that reads the scrambled data
// file): changing any value makes all scrambled data unreadable.
#ifndef QVDLL_BUILDCONSTANTS_H
#define QVDLL_BUILDCONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace qvbuild {

// Mask 0 (7 bytes): seed = (d1 + d2) * (d3 + d4) + addend.
inline constexpr size_t kConfoodleMask0Length = 7;
inline constexpr size_t kConfoodleMask0Digits[4] = {3, 11, 6, 14};
inline constexpr uint8_t kConfoodleMask0SeedAddend = 0xC3;
inline constexpr uint8_t kConfoodleMask0ByteMultiplier = 0xA7;
inline constexpr uint8_t kConfoodleMask0SeedFactor = 0x3D;

// Mask 1 (31 bytes): seed = d1 + d2 + d3 + d4 + d5 + addend.
inline constexpr size_t kConfoodleMask1Length = 31;
inline constexpr size_t kConfoodleMask1Digits[5] = {0, 9, 5, 12, 2};
inline constexpr uint8_t kConfoodleMask1SeedAddend = 0x2E;
inline constexpr uint8_t kConfoodleMask1ByteMultiplier = 0x6B;
inline constexpr uint8_t kConfoodleMask1SeedFactor = 0xC5;

// Mask 2 (13 bytes): seed = d1 * d2 + d3 * d4 + d5 + addend.
inline constexpr size_t kConfoodleMask2Length = 13;
inline constexpr size_t kConfoodleMask2Digits[5] = {7, 1, 15, 4, 10};
inline constexpr uint8_t kConfoodleMask2SeedAddend = 0x91;
inline constexpr uint8_t kConfoodleMask2ByteMultiplier = 0x1F;
inline constexpr uint8_t kConfoodleMask2SeedFactor = 0x73;

// Selector: s = d1 + ... + d5 + start, then s = s * factor after each
// stretch (32-bit, wrapping); s % 3 (as a signed value) picks the mask, a
// negative remainder skips the stretch.
//
// A digit reads -1 to 15, so s starts between start - 5 and start + 75; a
// start of at least 5 makes every start value non-negative. The factor is
// 1 + 0x9E37 * 2^16: its powers repeat every 2^16 steps at most, and the
// tests walk every reachable start value through its whole cycle to show
// that each cycle covers bytes, so the loop always crosses the buffer.
inline constexpr size_t kConfoodleSelectorDigits[5] = {13, 8, 2, 5, 0};
inline constexpr int32_t kConfoodleSelectorStart = 7;
inline constexpr uint32_t kConfoodleSelectorFactor = 0x9E370001u;
static_assert(kConfoodleSelectorStart >= 5, "the selector must start non-negative");
static_assert((kConfoodleSelectorFactor & 0xFFFFu) == 1, "the selector cycle must stay short");

// The shortest key text the scrambler accepts: one past the highest digit
// position read.
constexpr size_t ConfoodleMinKeyLength() {
    size_t top = 0;
    for (size_t p : kConfoodleMask0Digits) top = p > top ? p : top;
    for (size_t p : kConfoodleMask1Digits) top = p > top ? p : top;
    for (size_t p : kConfoodleMask2Digits) top = p > top ? p : top;
    for (size_t p : kConfoodleSelectorDigits) top = p > top ? p : top;
    return top + 1;
}
inline constexpr size_t kConfoodleMinKeyLength = ConfoodleMinKeyLength();

}  // namespace qvbuild

#endif
