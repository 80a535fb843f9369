/*
 * Exercises CConfoodler, which scrambles bytes, hex text and single numbers by XOR with masks
 * chosen by its key. A separate reference builds three masks from key digits and lets a
 * multiplying selector decide which mask covers the next stretch; the real class must produce
 * identical bytes. Deconfoodle must undo each change, and refused input must come back unaltered
 * with its own return code. The last test follows the selector arithmetic itself to show that the
 * loop over a buffer ends.
 */
#include "BuildConstants.h"
#include "Confoodler.h"
#include "HexUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qvbuild;

namespace {

using Bytes = std::vector<uint8_t>;

// Both keys have 32 digits, twice the minimum length, and the second is the first one's digits in
// reverse order, so the two differ at each position.
const char* const kKey = "0123456789ABCDEF0123456789ABCDEF";
const char* const kOtherKey = "FEDCBA9876543210FEDCBA9876543210";

// Accepts both letter cases, so 'a' and 'A' both give 10. A character that is not hex gives -1,
// which RefConfoodle uses as a number and not as an error.
int Val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each byte is the seed times the multiplier, and only then is the seed advanced by the factor,
// all modulo 256. With seed 3, multiplier 5 and factor 7 the mask starts 15, 105, 223, the last
// being 147 * 5 = 735 cut to a byte.
Bytes RefMask(uint8_t seed, size_t length, uint8_t multiplier, uint8_t factor) {
    Bytes m(length);
    for (auto& b : m) {
        b = static_cast<uint8_t>(seed * multiplier);
        seed = static_cast<uint8_t>(seed * factor);
    }
    return m;
}

// The transform as written out step by step: signed selector, stretch by
// stretch, byte by byte.
int RefConfoodle(const std::string& key, uint8_t* data, size_t length) {
    // Must come before the digits are read, since d() indexes the key without a bounds check.
    // Nothing has been written to data when this returns.
    if (key.size() < kConfoodleMinKeyLength) return -1;
    auto d = [&](size_t pos) { return Val(key[pos]); };
    const auto& a = kConfoodleMask0Digits;
    const auto& b = kConfoodleMask1Digits;
    const auto& c = kConfoodleMask2Digits;
    Bytes masks[3] = {
        RefMask(static_cast<uint8_t>((d(a[0]) + d(a[1])) * (d(a[2]) + d(a[3])) + kConfoodleMask0SeedAddend),
                kConfoodleMask0Length, kConfoodleMask0ByteMultiplier, kConfoodleMask0SeedFactor),
        RefMask(static_cast<uint8_t>(d(b[0]) + d(b[1]) + d(b[2]) + d(b[3]) + d(b[4]) + kConfoodleMask1SeedAddend),
                kConfoodleMask1Length, kConfoodleMask1ByteMultiplier, kConfoodleMask1SeedFactor),
        RefMask(static_cast<uint8_t>(d(c[0]) * d(c[1]) + d(c[2]) * d(c[3]) + d(c[4]) + kConfoodleMask2SeedAddend),
                kConfoodleMask2Length, kConfoodleMask2ByteMultiplier, kConfoodleMask2SeedFactor),
    };
    int32_t s = kConfoodleSelectorStart;
    for (size_t pos : kConfoodleSelectorDigits) s += d(pos);
    const auto factor = static_cast<int32_t>(kConfoodleSelectorFactor);
    size_t p = 0;
    while (p < length) {
        // The remainder takes the sign of s. A selector of -4 gives -1 and covers no bytes on this
        // turn, while -3 gives 0 and applies the first mask. Unsigned arithmetic would choose
        // differently for the same bits.
        int r = s % 3;
        if (r >= 0) {
            for (uint8_t m : masks[r]) {
                // The last stretch is cut short wherever the data ends, so a length need not be a
                // sum of mask lengths.
                if (p >= length) return 0;
                data[p++] ^= m;
            }
        }
        // The product is formed in 64 bits because overflow of a signed 32-bit product is
        // undefined behaviour.
        s = static_cast<int32_t>(static_cast<int64_t>(s) * factor);  // wraps to 32 bits
    }
    return 0;
}

// The same n and seed give the same bytes on each run, so a failing length can be reproduced.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

// The buffer has one character more than the digits for the terminating NUL, and the final resize
// drops it, so results compare equal to plain strings of 2 * n digits.
std::string Hex(const Bytes& b) {
    std::string s(2 * b.size() + 1, '\0');
    auto size = static_cast<unsigned int>(s.size());
    EXPECT_EQ(CHexUtil::BinaryToHexString(b.data(), static_cast<unsigned int>(b.size()), s.data(), &size), 0);
    s.resize(2 * b.size());
    return s;
}

// a 16-character key whose selector digits sum to sum (-5 to 75)
std::string KeyWithSelectorSum(int sum) {
    std::string key(kConfoodleMinKeyLength, '0');
    for (size_t pos : kConfoodleSelectorDigits) {
        // Spends the sum greedily, at most 15 per digit. A sum of 40 gives digits F, F, A, 0, 0; a
        // sum of -2 gives z, z, 0, 0, 0, because each z counts as -1.
        int v = sum > 15 ? 15 : (sum < 0 ? -1 : sum);
        sum -= v;
        key[pos] = v < 0 ? 'z' : "0123456789ABCDEF"[v];
    }
    return key;
}

}  // namespace

TEST(CConfoodler, MatchesTheStepByStepTransform) {
    const std::string keys[] = {
        kKey, kOtherKey, "0000000000000000", "ffffffffffffffff", "zzzzzzzzzzzzzzzz", "a1b2c3d4e5f60718"};
    const size_t lengths[] = {0,  1,  6,   7,    8,    12,   13,   30,           31,   32,
                              51, 52, 100, 1000, 4095, 4096, 4097, 3 * 4096 + 5, 70000};
    for (const auto& key : keys) {
        for (size_t n : lengths) {
            // The buffer holds 16 bytes more than are passed on, so a write past n shows up in the
            // comparison of whole vectors.
            Bytes original = Random(n + 16, static_cast<unsigned>(n));
            Bytes expected = original;
            ASSERT_EQ(RefConfoodle(key, expected.data(), n), 0);
            Bytes got = original;
            CConfoodler c(key.c_str());
            ASSERT_EQ(c.Confoodle(got.data(), static_cast<unsigned int>(n)), 0);
            EXPECT_EQ(got, expected) << "key " << key << " length " << n;  // the 16 bytes beyond stay too
            // XOR with the same masks in the same order restores the data, which requires the
            // selector to start afresh on each call.
            ASSERT_EQ(c.Deconfoodle(got.data(), static_cast<unsigned int>(n)), 0);
            EXPECT_EQ(got, original) << "key " << key << " length " << n;
        }
    }
}

TEST(CConfoodler, DependsOnlyOnDataLengthAndKey) {
    Bytes data = Random(500, 1);
    Bytes a = data, b = data, c = data;
    CConfoodler first(kKey), second(kKey), other(kOtherKey);
    ASSERT_EQ(first.Confoodle(a.data(), 500), 0);
    ASSERT_EQ(second.Confoodle(b.data(), 500), 0);
    ASSERT_EQ(other.Confoodle(c.data(), 500), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, data);
    // a prefix scrambles the same as the start of the whole
    Bytes prefix(data.begin(), data.begin() + 100);
    // This is the second call on the same object, so it also fails if the first call left a
    // selector position or mask offset behind.
    ASSERT_EQ(first.Confoodle(prefix.data(), 100), 0);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), a.begin()));
}

TEST(CConfoodler, KeysThatAreRefused) {
    struct Case {
        const char* key;
        bool usable;
    } cases[] = {
        {nullptr, false},           {"", false},
        {"0123456789ABCDE", false},                              // one short of the shortest
        {"0123456789ABCDEF", true}, {"not hex at all!!", true},  // digits that are not hex enter the arithmetic as -1
    };
    static_assert(kConfoodleMinKeyLength == 16);
    for (const auto& c : cases) {
        Bytes data = Random(64, 2), before = data;
        CConfoodler s(c.key);
        // A missing or short key gives -1 here but -5 from the hex text overload below, so callers
        // can't share one check for both.
        EXPECT_EQ(s.Confoodle(data.data(), 64), c.usable ? 0 : -1) << (c.key ? c.key : "(null)");
        if (!c.usable) {
            EXPECT_EQ(data, before);
        }
        std::string hex = Hex(before);
        EXPECT_EQ(s.Confoodle(hex.data()), c.usable ? 0 : -5);
        if (!c.usable) {
            EXPECT_EQ(hex, Hex(before));
        }
    }

    // An object without a key refuses work until SetKey gives it one, and SetKey(nullptr) returns
    // it to that state.
    CConfoodler none;
    Bytes data(8, 0);
    EXPECT_EQ(none.Confoodle(data.data(), 8), -1);
    none.SetKey(kKey);
    EXPECT_EQ(none.Confoodle(data.data(), 8), 0);
    none.SetKey(nullptr);
    EXPECT_EQ(none.Confoodle(data.data(), 8), -1);

    CConfoodler keyed(kKey);
    // The casts pick the overload, as a bare nullptr would fit both pointer types. Null data is an
    // error only when the length is not 0.
    EXPECT_EQ(keyed.Confoodle(static_cast<unsigned char*>(nullptr), 8), -1);
    EXPECT_EQ(keyed.Confoodle(static_cast<unsigned char*>(nullptr), 0), 0);
    EXPECT_EQ(keyed.Confoodle(static_cast<char*>(nullptr)), -1);
}

TEST(CConfoodler, DeleteKeyDropsTheCopy) {
    // Derives from the class to read its protected members, and inherits its constructors so that
    // it can be built from a key.
    struct Peek : CConfoodler {
        using CConfoodler::CConfoodler;
        const char* Key() const { return m_pszKey; }
        int32_t KeySize() const { return m_nKeySize; }
    };
    Peek p(kKey);
    ASSERT_NE(p.Key(), nullptr);
    EXPECT_NE(p.Key(), kKey);
    EXPECT_STREQ(p.Key(), kKey);
    // The stored size includes the terminating NUL: 33 for this key of 32 digits.
    EXPECT_EQ(p.KeySize(), static_cast<int32_t>(std::strlen(kKey) + 1));
    p.DeleteKey();
    EXPECT_EQ(p.Key(), nullptr);
    EXPECT_EQ(p.KeySize(), 0);
    p.DeleteKey();  // twice is harmless
}

TEST(CConfoodler, HexText) {
    CConfoodler c(kKey);
    Bytes data = Random(40, 3);
    Bytes scrambled = data;
    ASSERT_EQ(c.Confoodle(scrambled.data(), 40), 0);

    std::string lower = Hex(data);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string text = lower;
    ASSERT_EQ(c.Confoodle(text.data()), 0);
    EXPECT_EQ(text.size(), lower.size());
    EXPECT_EQ(text, Hex(scrambled));  // upper case, same length
    ASSERT_EQ(c.Deconfoodle(text.data()), 0);
    EXPECT_EQ(text, Hex(data));

    struct Case {
        const char* text;
        int result;
    } cases[] = {{"", -2}, {"abc", -2}, {"0g", -4}, {"00112233zz", -4}, {"0A", 0}};
    // Empty and odd-length texts give -2, and a character that is not hex gives -4. The text must
    // survive even when valid pairs precede the bad one, as in 00112233zz, so no digit may be
    // overwritten before all are checked.
    for (const auto& k : cases) {
        std::string t = k.text;
        EXPECT_EQ(c.Confoodle(t.data()), k.result) << k.text;
        if (k.result != 0) {
            EXPECT_EQ(t, k.text);
        }
    }
}

// A number becomes 64 hex digits plus a NUL, hence the 65-byte buffers. The value comes back as
// unsigned with the same bits, so -1 returns as 4294967295.
TEST(CConfoodler, Numbers) {
    CConfoodler c(kKey);
    for (int n : {0, 1, -1, 42, INT_MIN, INT_MAX, 0x12345678}) {
        char text[65];
        unsigned int size = sizeof text;
        ASSERT_EQ(c.ConfoodleNumber(n, text, &size), 0);
        EXPECT_EQ(size, 65u);
        EXPECT_EQ(std::strlen(text), 64u);
        EXPECT_EQ(std::strspn(text, "0123456789ABCDEF"), 64u);
        unsigned int back = 0;
        ASSERT_EQ(c.DeconfoodleNumber(text, &back), 0);
        EXPECT_EQ(back, static_cast<unsigned int>(n));
    }

    // A null buffer with a size pointer asks for the needed size, even though the size passed in
    // is 0.
    unsigned int size = 0;
    EXPECT_EQ(c.ConfoodleNumber(5, nullptr, &size), 0);
    EXPECT_EQ(size, 65u);
    EXPECT_EQ(c.ConfoodleNumber(5, nullptr, nullptr), -2);
    // One byte too small: the digits would fit but not their NUL.
    char small[64];
    size = sizeof small;
    EXPECT_EQ(c.ConfoodleNumber(5, small, &size), -3);
    EXPECT_EQ(c.ConfoodleNumber(5, small, nullptr), -2);
    CConfoodler none;
    char text[65];
    size = sizeof text;
    EXPECT_EQ(none.ConfoodleNumber(5, text, &size), -1);

    std::string good(64, 'A');
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"", -2},
        {std::string(62, 'A'), -2},  // fewer than 64 digits would leave bytes unread
        {std::string(66, 'A'), -2},
        {std::string(63, 'A'), -1},
        {std::string(63, 'A') + "x", -3},
        {good, 0},
    };
    // An odd length gives -1, a wrong even length, 0 included, gives -2, and a bad digit at the
    // right length gives -3. The 7 is a marker showing that a failure leaves the output alone.
    for (const auto& k : cases) {
        unsigned int n = 7;
        EXPECT_EQ(c.DeconfoodleNumber(k.text.c_str(), &n), k.result) << k.text;
        if (k.result != 0) {
            EXPECT_EQ(n, 7u);
        }
    }
    unsigned int n = 0;
    EXPECT_EQ(c.DeconfoodleNumber(nullptr, &n), -1);
    EXPECT_EQ(c.DeconfoodleNumber(good.c_str(), nullptr), -1);
    EXPECT_EQ(none.DeconfoodleNumber(good.c_str(), &n), -1);
}

// Every start value the selector can have (five digits of -1 to 15 plus the
// start) walks a cycle of at most 2^16 steps back to itself, and each cycle
// covers bytes: the loop crosses any buffer, the largest (2^32 - 1 bytes)
// included, in a bounded number of steps.
TEST(CConfoodler, SelectorAlwaysCrossesTheLargestBuffer) {
    constexpr size_t kStretch[3] = {kConfoodleMask0Length, kConfoodleMask1Length, kConfoodleMask2Length};
    for (int sum = -5; sum <= 75; ++sum) {
        // A negative start becomes its 32-bit two's complement pattern, the form in which the
        // selector helpers take it.
        const auto start = static_cast<uint32_t>(kConfoodleSelectorStart + sum);
        uint32_t s = start;
        uint64_t steps = 0, bytes = 0;
        do {
            int m = CConfoodlerBase::SelectorMask(s);
            ASSERT_GE(m, -2);
            ASSERT_LE(m, 2);
            if (m >= 0) bytes += kStretch[m];
            s = CConfoodlerBase::SelectorNext(s);
            ++steps;
            ASSERT_LE(steps, 65536u) << "start " << start;
        } while (s != start);
        ASSERT_GT(bytes, 0u) << "start " << start;
        // Division rounded up, in 64 bits so that the sum can't wrap. If a cycle covered 1000
        // bytes, 4294968 cycles would be needed for the largest buffer.
        uint64_t cycles = (uint64_t{UINT32_MAX} + bytes - 1) / bytes;
        EXPECT_LE(cycles * steps, uint64_t{UINT32_MAX}) << "start " << start;

        // the real transform ends on every start value, also at length 0
        std::string key = KeyWithSelectorSum(sum);
        CConfoodler c(key.c_str());
        Bytes data = Random(20000, static_cast<unsigned>(sum + 5)), expected = data;
        ASSERT_EQ(RefConfoodle(key, expected.data(), data.size()), 0);
        // This call must change nothing, or the comparison after the full-length call would fail.
        ASSERT_EQ(c.Confoodle(data.data(), 0), 0);
        ASSERT_EQ(c.Confoodle(data.data(), static_cast<unsigned int>(data.size())), 0);
        EXPECT_EQ(data, expected) << key;
    }
}
