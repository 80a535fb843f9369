#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using qvp::loggable;

TEST(Loggable, EveryControlByteAndDelIsEscaped) {
    for (int c = 0; c < 0x20; ++c) {
        const std::string in = "a" + std::string(1, static_cast<char>(c)) + "b";
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        const std::string expected = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : hex;
        EXPECT_EQ(loggable(in), "a" + expected + "b") << c;
    }
    EXPECT_EQ(loggable("a\x7f"
                       "b"),
              "a\\x7fb");
}

TEST(Loggable, Table) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain text, \"quoted\" and \\ kept", "plain text, \"quoted\" and \\ kept"},
        {"/\r\nMovelyn: FAKE-LINE/x\x1b[31mRED", "/\\r\\nMovelyn: FAKE-LINE/x\\x1b[31mRED"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        // valid UTF-8 stays: two, three and four bytes, the last code point
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"\xc2\xa0no-break", "\xc2\xa0no-break"},
        // C1 controls (NEL, CSI) are controls for terminals and viewers
        {"a\xc2\x85z\xc2\x9b", "a\\xc2\\x85z\\xc2\\x9b"},
        // a lone continuation byte; two of them
        {"a\x80z", "a\\x80z"},
        {"\xbf\xbf", "\\xbf\\xbf"},
        // overlong forms of "/" and of NUL
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"\xc1\xbf", "\\xc1\\xbf"},
        // a UTF-16 surrogate written as UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},
        // cut short: at the end, and before ASCII
        {"x\xe2\x82", "x\\xe2\\x82"},
        {"\xf0\x9f\x98!", "\\xf0\\x9f\\x98!"},
        {"\xc3", "\\xc3"},
        // above U+10FFFF, and lead bytes that start nothing
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xfe\xff", "\\xfe\\xff"},
        // a valid sequence right after an invalid byte is kept
        {"\xff\xc3\xa9", "\\xff\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggable(c.in), c.out) << c.out;
        // escaping again changes nothing
        EXPECT_EQ(loggable(loggable(c.in)), c.out) << c.out;
    }
}

TEST(Loggable, NoControlByteSurvivesAnyByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string out = loggable(all + all);
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
    EXPECT_EQ(loggable(out), out);
}
