#include <qvplatform/TextEncoding.h>

#include <gtest/gtest.h>

TEST(TextEncoding, Windows1252) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"\x80", "\xE2\x82\xAC"},  // euro sign
        {"\x85", "\xE2\x80\xA6"},  // ellipsis, not a line break
        {"\xA0", "\xC2\xA0"},      // no-break space
        {"\x81", "\xC2\x81"},      // undefined byte kept as C1 control
        {"\x9F", "\xC5\xB8"},
        {"\xFF", "\xC3\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvp::decodeWindows1252(c.in), c.out);
}

TEST(TextEncoding, Utf8SequenceLength) {
    struct Case {
        std::string text;
        std::size_t length, illFormed;  // at text[0]
    } cases[] = {
        {"a", 1, 0},
        {"\t", 1, 0},
        {"\xC3\xA9", 2, 0},
        {"\xE6\xBC\xA2", 3, 0},
        {"\xF0\x9F\x98\x80", 4, 0},
        {"\xEF\xBF\xBF", 3, 0},  // a noncharacter is still well-formed
        {"\x80", 0, 1},          // a lone continuation byte
        {"\xC0\xAF", 0, 1},      // overlong
        {"\xE0\x80\x80", 0, 1},  // overlong, second byte out of range
        {"\xED\xA0\x80", 0, 1},  // a surrogate
        {"\xF4\x90\x80\x80", 0, 1},
        {"\xF5\x80", 0, 1},
        {"\xFF", 0, 1},
        {"\xC3", 0, 1},              // cut short
        {"\xE6\xBC", 0, 2},          // cut short: one maximal subpart
        {"\xF0\x9F\x98", 0, 3},      // the same, three bytes
        {"\xE6\xBCx", 0, 2},         // broken by an ASCII byte
        {"\xF0\x9F\xC3\xA9", 0, 2},  // broken by the next character's lead
    };
    for (const auto& c : cases) {
        std::size_t ill = 0;
        EXPECT_EQ(qvp::utf8SequenceLength(c.text, 0, &ill), c.length) << c.text;
        EXPECT_EQ(ill, c.illFormed) << c.text;
    }
    // a position inside the text
    EXPECT_EQ(qvp::utf8SequenceLength("x\xC3\xA9", 1), 2u);
}
