// The texts a request carries: well-formed UTF-8 that XML 1.0 allows.
#include "SoapConversions.h"

#include <gtest/gtest.h>

#include <string>

TEST(SoapText, KeepsUtf8AndReplacesWhatXmlCannotCarry) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain <&> text", "plain <&> text"},
        {"m\xC3\xBCller", "m\xC3\xBCller"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"x \xC3\xA9\xC3\xB8\xC3\xBC\xE6\xBC\xA2\xF0\x9F\x98\x80 y",
         "x \xC3\xA9\xC3\xB8\xC3\xBC\xE6\xBC\xA2\xF0\x9F\x98\x80 y"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"\xC2\x85", "\xC2\x85"},  // a C1 control is a character XML 1.0 allows
        {"a\x01z", "a" + r + "z"},
        {"\x1B[31m", r + "[31m"},
        {"del\x7F", "del" + r},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", r + r},  // U+FFFE and U+FFFF
        {"\xEF\xBF\xBD", r},                  // U+FFFD itself stays
        // ill-formed: one replacement per maximal subpart
        {"m\xFCller", "m" + r + "ller"},  // Latin-1
        {"\xC3\x83\xC2\xA9", "\xC3\x83\xC2\xA9"},
        {"\xE6\xBC", r},
        {"\xE6\xBCx", r + "x"},
        {"\xE0\x80\x80", r + r + r},
        {"\xED\xA0\x80", r + r + r},  // a surrogate
        {"\xC0\xAF", r + r},
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(SoapText(c.in), c.out) << c.in;
}
