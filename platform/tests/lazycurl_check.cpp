// libqvurl opens libcurl on its first URL call, not with the program.
#include <qvplatform/URL.h>

#include <gtest/gtest.h>

#include <link.h>

#include <cstring>

namespace {

bool curlLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libcurl.so")) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

}  // namespace

TEST(LazyCurl, LoadsOnTheFirstUrlCall) {
    ASSERT_FALSE(curlLoaded()) << "libcurl came with the program";
    const auto url = qvp::URL::parse("https://example.org:8443/a/b");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), "example.org");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_TRUE(curlLoaded());
    // a second call finds the library already open
    EXPECT_FALSE(qvp::URL::parse("not a url").has_value());
}
