/*
 * Checks the two CHexUtil conversions by return code, by the size they leave behind and by the
 * bytes they write. The size argument goes in as the room available and comes back as the size
 * needed or used, so the tests look at it after failures too. Buffers start out filled with 0xEE
 * or '#', which makes a write that should not have happened visible. Fixed tables cover the
 * argument rules, a round trip ties both directions together, and the last test moves a bad digit
 * through a long text.
 */
#include "HexUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The codes are told apart by cause: -1 for an odd digit count or a null argument, -2 for too
// little room, -3 for a character that is no hex digit. The -2 row leaves the size at 1 and does
// not report the 2 bytes needed; a call without a buffer does that.
TEST(CHexUtil, HexStringToBinary) {
    struct Case {
        const char* text;
        bool withBuffer;
        unsigned int room;
        int result;
        unsigned int size;  // afterwards
        Bytes bytes;        // the first bytes of the buffer afterwards (0xEE: untouched)
    } cases[] = {
        {"abc", true, 8, -1, 8, {0xEE}},
        {"abc", false, 8, -1, 8, {}},
        {"0a1B", true, 1, -2, 1, {0xEE}},
        {"0a1B", true, 2, 0, 2, {0x0A, 0x1B, 0xEE}},
        {"0a1B", false, 0, 0, 2, {}},
        {"zz", false, 0, 0, 1, {}},  // without a buffer the digits are not read
        {"zz", true, 1, -3, 1, {0xEE}},
        {"", true, 4, 0, 0, {0xEE}},
        {"fF00", true, 9, 0, 2, {0xFF, 0x00, 0xEE}},
        // a bad digit after a few good bytes: those are written, nothing after
        {"00112233445566778899aAbBcCdDeEfF0g",
         true,
         17,
         -3,
         17,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0xEE, 0xEE}},
        {"0011223344556677889G", true, 10, -3, 10, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xEE}},
        {"x0112233445566778899", true, 10, -3, 10, {0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        // Larger than the room of the longest row, so a write past the stated room lands in filler
        // and not outside the vector.
        Bytes buffer(32, 0xEE);
        unsigned int size = c.room;
        EXPECT_EQ(CHexUtil::HexStringToBinary(c.text, c.withBuffer ? buffer.data() : nullptr, &size), c.result)
            << c.text;
        EXPECT_EQ(size, c.size) << c.text;
        // Only the listed bytes are compared. The trailing 0xEE of a row is therefore what proves
        // that writing stopped there.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.bytes.size())), c.bytes) << c.text;
    }
    unsigned int size = 4;
    unsigned char b[4];
    EXPECT_EQ(CHexUtil::HexStringToBinary(nullptr, b, &size), -1);
    EXPECT_EQ(CHexUtil::HexStringToBinary("00", b, nullptr), -1);
}

// The size counts the terminator: 5 bytes need 2 * 5 + 1 = 11 characters, so room 10 gives -2. The
// largest count that fits is 0x7FFFFFFF, whose size is exactly 0xFFFFFFFF.
TEST(CHexUtil, BinaryToHexString) {
    const unsigned char bytes[] = {0x00, 0x9A, 0xFF, 0x10, 0xC3};
    struct Case {
        unsigned int count;
        bool withText;
        unsigned int room;
        int result;
        unsigned int size;
        const char* text;
    } cases[] = {
        {0, true, 1, 0, 1, ""},
        {0, false, 0, 0, 1, nullptr},
        {5, false, 0, 0, 11, nullptr},
        {5, true, 10, -2, 10, nullptr},
        {5, true, 11, 0, 11, "009AFF10C3"},
        {3, true, 64, 0, 7, "009AFF"},
        {0x7FFFFFFFu, false, 0, 0, 0xFFFFFFFFu, nullptr},
        {0x80000000u, false, 0, -1, 0, nullptr},  // the doubled size would wrap
        {0xFFFFFFFFu, true, 0xFFFFFFFFu, -1, 0xFFFFFFFFu, nullptr},
    };
    for (const auto& c : cases) {
        std::string text(64, '#');
        unsigned int size = c.room;
        EXPECT_EQ(CHexUtil::BinaryToHexString(bytes, c.count, c.withText ? text.data() : nullptr, &size), c.result)
            << c.count;
        EXPECT_EQ(size, c.size) << c.count;
        if (c.text) {
            EXPECT_STREQ(text.c_str(), c.text);
        }
    }
    unsigned int size = 16;
    char text[16];
    // Null bytes are refused for a count of 2 but accepted for a count of 0, which still writes
    // the terminator.
    EXPECT_EQ(CHexUtil::BinaryToHexString(nullptr, 2, text, &size), -1);
    EXPECT_EQ(CHexUtil::BinaryToHexString(nullptr, 0, text, &size), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(CHexUtil::BinaryToHexString(bytes, 1, text, nullptr), -1);
}

// every byte value and every length around the word-wise paths
TEST(CHexUtil, RoundTrip) {
    // The fixed seed makes a failing length fail again in the next run.
    std::mt19937 gen(7);
    for (unsigned int n = 0; n <= 300; ++n) {
        Bytes data(n);
        // Up to 256 the pattern starts at n, so a given position holds a different value at each
        // length, and n = 256 contains each byte value once. Longer data is random.
        for (unsigned int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(n <= 256 ? (i + n) & 0xFF : gen());
        std::string text(2 * n + 1, '\0');
        unsigned int size = static_cast<unsigned int>(text.size());
        ASSERT_EQ(CHexUtil::BinaryToHexString(data.data(), n, text.data(), &size), 0);
        ASSERT_EQ(size, 2 * n + 1);
        ASSERT_EQ(std::strlen(text.c_str()), 2 * n);
        for (unsigned int i = 0; i < n; ++i) {
            char pair[3];
            // The expected pair comes from snprintf, independent of the code under test, and fixes
            // upper case.
            std::snprintf(pair, sizeof pair, "%02X", data[i]);
            ASSERT_EQ(text.compare(2 * i, 2, pair), 0) << n << " " << i;
        }
        // One extra byte guards the end. It also keeps the pointer non-null for n = 0, which would
        // otherwise be a size query.
        Bytes back(n + 1, 0xEE);
        unsigned int room = n;
        ASSERT_EQ(CHexUtil::HexStringToBinary(text.c_str(), back.data(), &room), 0);
        EXPECT_EQ(room, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data);
        EXPECT_EQ(back[n], 0xEE);
    }
}

// a bad character at any position, also inside the sixteen-byte blocks: the
// bytes before it are written, none at or after it
TEST(CHexUtil, BadDigitAtEveryPosition) {
    // The first six are the ASCII neighbours of the three digit ranges. 0xC6 and 0xE1 are 'F' and
    // 'a' with the top bit set, which would pass if that bit were dropped.
    const unsigned char bad[] = {'/', ':', '@', 'G', '`', 'g', ' ', 0x80, 0xC6, 0xE1, 0xFF};
    std::string good;
    for (int i = 0; i < 40; ++i) good += "0123456789abcdefABCDEF"[i % 22];
    good += good;  // 80 digits, 40 bytes
    Bytes expected(40);
    unsigned int size = 40;
    ASSERT_EQ(CHexUtil::HexStringToBinary(good.c_str(), expected.data(), &size), 0);
    for (unsigned char c : bad) {
        for (size_t pos = 0; pos < good.size(); ++pos) {
            std::string text = good;
            text[pos] = static_cast<char>(c);
            Bytes out(40, 0xEE);
            unsigned int room = 40;
            ASSERT_EQ(CHexUtil::HexStringToBinary(text.c_str(), out.data(), &room), -3) << int(c) << " at " << pos;
            EXPECT_EQ(room, 40u);
            // A bad digit spoils its whole pair: at position 5 the bytes 0 and 1 are written, and
            // byte 2 is not, although its first digit was good.
            size_t written = pos / 2;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(written)),
                      Bytes(expected.begin(), expected.begin() + static_cast<long>(written)));
            EXPECT_EQ(Bytes(out.begin() + static_cast<long>(written), out.end()), Bytes(40 - written, 0xEE))
                << int(c) << " at " << pos;
        }
    }
}
