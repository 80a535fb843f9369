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
