// The program's needed libraries: none of those it opens at their first use,
// nor Qt's network library; OpenSSL is linked as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(LazyLoad, TheProgramLinksNoneOfTheLibrariesItOpensLater) {
    std::string needed;
    if (FILE* p = ::popen("readelf -dW '" MOVELYN_PROGRAM "'", "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) needed.append(buf, n);
        EXPECT_EQ(::pclose(p), 0);
    }
    ASSERT_NE(needed.find("libQt6Widgets"), std::string::npos) << needed;
    for (const char* library : {"libsecret", "libgio", "libgobject", "libQt6Network", "libcurl"})
        EXPECT_EQ(needed.find(library), std::string::npos) << library << "\n" << needed;
    // the package's dependency on them comes from these entries
    for (const char* library : {"[libssl.so.3]", "[libcrypto.so.3]"})
        EXPECT_NE(needed.find(library), std::string::npos) << library << "\n" << needed;
}
