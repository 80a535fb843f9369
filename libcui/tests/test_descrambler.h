// An unscrambler for tests, written out step by step from the scrambler's
// build constants: the same keyed XOR, so applying it restores the data.
#ifndef CUI_TESTS_DESCRAMBLER_H
#define CUI_TESTS_DESCRAMBLER_H

#include <BuildConstants.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testscramble {

// Any character that is not a hex digit gives -1, which descramble uses in its arithmetic as it
// is, while readDump rejects the text.
inline int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The seed wraps at 8 bits at every step. With key digits all 1, mask 0 has seed (1 + 1) * (1 + 1)
// + 0xC3 = 199, so its first byte is 199 * 0xA7 mod 256 = 209 and the next seed is 107.
inline std::vector<std::uint8_t> mask(std::uint8_t seed, std::size_t length, std::uint8_t multiplier,
                                      std::uint8_t factor) {
    std::vector<std::uint8_t> m(length);
    for (auto& b : m) {
        b = static_cast<std::uint8_t>(seed * multiplier);
        seed = static_cast<std::uint8_t>(seed * factor);
    }
    return m;
}

// false when the key is too short
inline bool descramble(const std::string& key, std::vector<std::uint8_t>& data) {
    using namespace qvbuild;
    // The minimum is one past the highest digit position used, so key[pos] below stays in range.
    if (key.size() < kConfoodleMinKeyLength) return false;
    auto d = [&](std::size_t pos) { return digit(key[pos]); };
    const auto& a = kConfoodleMask0Digits;
    const auto& b = kConfoodleMask1Digits;
    const auto& c = kConfoodleMask2Digits;
    const std::vector<std::uint8_t> masks[3] = {
        mask(static_cast<std::uint8_t>((d(a[0]) + d(a[1])) * (d(a[2]) + d(a[3])) + kConfoodleMask0SeedAddend),
             kConfoodleMask0Length, kConfoodleMask0ByteMultiplier, kConfoodleMask0SeedFactor),
        mask(static_cast<std::uint8_t>(d(b[0]) + d(b[1]) + d(b[2]) + d(b[3]) + d(b[4]) + kConfoodleMask1SeedAddend),
             kConfoodleMask1Length, kConfoodleMask1ByteMultiplier, kConfoodleMask1SeedFactor),
        mask(static_cast<std::uint8_t>(d(c[0]) * d(c[1]) + d(c[2]) * d(c[3]) + d(c[4]) + kConfoodleMask2SeedAddend),
             kConfoodleMask2Length, kConfoodleMask2ByteMultiplier, kConfoodleMask2SeedFactor),
    };
    std::int32_t s = kConfoodleSelectorStart;
    for (std::size_t pos : kConfoodleSelectorDigits) s += d(pos);
    const auto factor = static_cast<std::int32_t>(kConfoodleSelectorFactor);
    std::size_t p = 0;
    while (p < data.size()) {
        // With key digits all 1, s starts at 7 + 5 = 12, so mask 0 goes first; a negative
        // remainder moves on without consuming a byte.
        int r = s % 3;
        if (r >= 0) {
            for (std::uint8_t m : masks[r]) {
                if (p >= data.size()) return true;
                data[p++] ^= m;
            }
        }
        // The 64-bit product cannot overflow; the cast keeps its low 32 bits, which may be
        // negative.
        s = static_cast<std::int32_t>(static_cast<std::int64_t>(s) * factor);
    }
    return true;
}

// The bytes of a "SECURE" dump, unscrambled; false when the text is not a dump.
inline bool readDump(const std::string& text, const std::string& key, std::vector<std::uint8_t>& out) {
    const std::string head = "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMP";
    // The length check keeps the final line break from overlapping the header and n from wrapping
    // below zero.
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 2) return false;
    if (text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
    std::size_t n = text.size() - head.size() - 2;
    if (n % 2) return false;
    out.assign(n / 2, 0);
    for (std::size_t i = 0; i < n / 2; ++i) {
        char hi = text[head.size() + 2 * i], lo = text[head.size() + 2 * i + 1];
        // upper-case digits only
        if ((hi >= 'a' && hi <= 'f') || (lo >= 'a' && lo <= 'f')) return false;
        int h = digit(hi), l = digit(lo);
        if (h < 0 || l < 0) return false;
        out[i] = static_cast<std::uint8_t>(h * 16 + l);
    }
    // out is already filled here, so a key that is too short returns false with the bytes still
    // scrambled.
    return descramble(key, out);
}

}  // namespace testscramble

#endif
