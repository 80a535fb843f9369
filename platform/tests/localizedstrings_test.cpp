#include <qvplatform/LocalizedStrings.h>

#include <gtest/gtest.h>

using namespace qvp;

TEST(LocalizedStrings, LookupAndFallbacks) {
    EXPECT_EQ(localizedString("Hello"), "Hello");
    EXPECT_EQ(localizedString("Hello", "Default"), "Default");
    {
        ScopedLocalizedStrings table({{"Hello", "Hallo"}, {"Empty", ""}});
        struct Case {
            const char* key;
            const char* def;
            const char* expect;
        } cases[] = {
            {"Hello", "", "Hallo"},
            {"Hello", "Default", "Hallo"},
            {"Empty", "", ""},  // an entry, even empty, wins
            {"Missing", "", "Missing"},
            {"Missing", "Default", "Default"},
            {"", "", ""},
        };
        for (const auto& c : cases) EXPECT_EQ(localizedString(c.key, c.def), c.expect) << c.key;
    }
    EXPECT_EQ(localizedString("Hello"), "Hello");
}
