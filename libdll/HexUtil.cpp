#include "HexUtil.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

static_assert(std::endian::native == std::endian::little, "the word-wise paths assume little-endian");

constexpr uint16_t kBad = 0x100;

// digit values shifted into the high half (hi) or the low half (lo) of a
// byte; kBad for a character that is not a hex digit
struct DigitTables {
    std::array<uint16_t, 256> hi{};
    std::array<uint16_t, 256> lo{};
};

constexpr DigitTables MakeDigitTables() {
    DigitTables t;
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        t.hi[c] = v < 0 ? kBad : static_cast<uint16_t>(v << 4);
        t.lo[c] = v < 0 ? kBad : static_cast<uint16_t>(v);
    }
    return t;
}

constexpr DigitTables kDigits = MakeDigitTables();

// the two upper-case digits of each byte, in text order in memory
constexpr std::array<uint16_t, 256> MakePairs() {
    std::array<uint16_t, 256> t{};
    const char* d = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        auto high = static_cast<uint8_t>(d[b >> 4]);
        auto low = static_cast<uint8_t>(d[b & 15]);
        t[b] = static_cast<uint16_t>(high | (low << 8));  // little-endian: high digit first
    }
    return t;
}

constexpr std::array<uint16_t, 256> kPairs = MakePairs();

#if defined(__SSE2__)
// digit values of 16 characters; clears *valid unless all are hex digits
inline __m128i DigitValues(__m128i c, int* valid) {
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i isDigit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_sub_epi8(folded, _mm_set1_epi8('a' - 10));
    const __m128i isLetter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) *valid = 0;
    return _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_and_si128(isLetter, letter));
}

// two digit values per 16-bit lane, first digit low: one byte per lane
inline __m128i PairBytes(__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 4), _mm_srli_epi16(v, 8));
}

// the upper-case digit of each nibble value (0 to 15)
inline __m128i NibbleChars(__m128i n) {
    const __m128i above9 = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), _mm_and_si128(above9, _mm_set1_epi8('A' - '0' - 10)));
}
#endif

}  // namespace

int CHexUtil::HexStringToBinary(const char* text, unsigned char* bytes, unsigned int* size) {
    if (!text || !size) return -1;
    size_t length = std::strlen(text);
    if (length % 2 != 0) return -1;
    size_t n = length / 2;
    if (n > UINT32_MAX) return -2;
    if (!bytes) {
        *size = static_cast<unsigned int>(n);
        return 0;
    }
    if (*size < n) return -2;

    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
#if defined(__SSE2__)
    // sixteen bytes at a time while every digit is good
    for (; i + 16 <= n; i += 16) {
        const unsigned char* p = in + 2 * i;
        int valid = 1;
        __m128i a = DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), &valid);
        __m128i b = DigitValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), &valid);
        if (!valid) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(PairBytes(a), PairBytes(b)));
    }
#endif
    // eight bytes at a time; a block with a bad digit goes the slow way, so
    // nothing is written at or after the bad digit's byte
    for (; i + 8 <= n; i += 8) {
        const unsigned char* p = in + 2 * i;
        uint64_t word = 0;
        unsigned bad = 0;
        for (int j = 0; j < 8; ++j) {
            unsigned v = kDigits.hi[p[2 * j]] | kDigits.lo[p[2 * j + 1]];
            bad |= v;
            word |= static_cast<uint64_t>(v & 0xFF) << (8 * j);
        }
        if (bad & kBad) break;
        std::memcpy(bytes + i, &word, sizeof word);  // little-endian: byte j at j
    }
    for (; i < n; ++i) {
        unsigned v = kDigits.hi[in[2 * i]] | kDigits.lo[in[2 * i + 1]];
        if (v & kBad) return -3;
        bytes[i] = static_cast<unsigned char>(v);
    }
    *size = static_cast<unsigned int>(n);
    return 0;
}

int CHexUtil::BinaryToHexString(const unsigned char* bytes, unsigned int count, char* text, unsigned int* size) {
    if (!size) return -1;
    if (count > (UINT32_MAX - 1) / 2) return -1;  // 2 * count + 1 would wrap
    unsigned int needed = 2 * count + 1;
    if (!text) {
        *size = needed;
        return 0;
    }
    if (!bytes && count > 0) return -1;
    if (*size < needed) return -2;

    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= count; i += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        __m128i high = NibbleChars(_mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F)));
        __m128i low = NibbleChars(_mm_and_si128(b, _mm_set1_epi8(0x0F)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * i), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * i + 16), _mm_unpackhi_epi8(high, low));
    }
#endif
    for (; i + 4 <= count; i += 4) {
        uint64_t word = static_cast<uint64_t>(kPairs[bytes[i]]) | static_cast<uint64_t>(kPairs[bytes[i + 1]]) << 16 |
                        static_cast<uint64_t>(kPairs[bytes[i + 2]]) << 32 |
                        static_cast<uint64_t>(kPairs[bytes[i + 3]]) << 48;
        std::memcpy(text + 2 * i, &word, sizeof word);
    }
    for (; i < count; ++i) std::memcpy(text + 2 * i, &kPairs[bytes[i]], 2);
    text[2 * static_cast<size_t>(count)] = '\0';
    *size = needed;
    return 0;
}
