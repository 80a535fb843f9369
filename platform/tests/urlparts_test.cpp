#include <qvplatform/URLParts.h>

#include <gtest/gtest.h>

using qvp::URLParts;

TEST(URLParts, Splitting) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* userinfo;  // nullptr: none
        const char* host;
        const char* port;
        const char* path;
        const char* query;  // nullptr: none
    };
    const Case cases[] = {
        {"http://example.org/basic", "http", nullptr, "example.org", "", "/basic", nullptr},
        {"HTTPS://Example.org:8443/a/b?c=d#e", "https", nullptr, "Example.org", "8443", "/a/b", "c=d"},
        {"http://[::1]:8080/x", "http", nullptr, "::1", "8080", "/x", nullptr},
        {"http://[fe80::1]", "http", nullptr, "fe80::1", "", "", nullptr},
        {"http://user:pw@h:81?q", "http", "user:pw", "h", "81", "", "q"},
        {"http://@h/", "http", "", "h", "", "/", nullptr},
        {"http://h:/", "http", nullptr, "h", "", "/", nullptr},
        {"http://h#f?x", "http", nullptr, "h", "", "", nullptr},
        {"x-quendra-movelyn://Tok/noWrite/noClear", "x-quendra-movelyn", nullptr, "Tok", "", "/noWrite/noClear",
         nullptr},
        {"a+b.c-1://h/../p", "a+b.c-1", nullptr, "h", "", "/../p", nullptr},
    };
    for (const auto& c : cases) {
        auto u = URLParts::parse(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->userinfo.value_or("<none>"), c.userinfo ? c.userinfo : "<none>") << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
        EXPECT_EQ(u->query.value_or("<none>"), c.query ? c.query : "<none>") << c.text;
    }
}

TEST(URLParts, Refusals) {
    const char* texts[] = {"",
                           "not a url",
                           "://h/",
                           "h://",
                           "http://",
                           "http://:80/",
                           "http://user@/",
                           "http://[::1",
                           "http://[::1]x/",
                           "http://h:8o/",
                           "http://h:-1/",
                           "http://h:80:81/",
                           "ht_tp://h/",
                           "http:/h",
                           "http:h",
                           "http://h/\r\nX: 1",
                           "http://h/\x7f",
                           "http://h\t/"};
    for (const char* t : texts) EXPECT_FALSE(URLParts::parse(t)) << t;
}

TEST(URLParts, PortNumber) {
    struct Case {
        const char* text;
        std::optional<int> port;
    };
    const Case cases[] = {{"http://h/", std::nullopt},
                          {"http://h:/", std::nullopt},
                          {"http://h:80/", 80},
                          {"http://h:000000080/", 80},
                          {"http://h:0/", 0},
                          {"http://h:00000/", 0},
                          {"http://h:65535/", 65535},
                          {"http://h:65536/", std::nullopt},
                          {"http://h:123456/", std::nullopt},
                          {"http://h:99999999999999999999/", std::nullopt}};
    for (const auto& c : cases) {
        auto u = URLParts::parse(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->portNumber(), c.port) << c.text;
    }
}
