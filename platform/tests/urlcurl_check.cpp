// The URL loading's parse (the platform's URL splitter and its host checks)
// beside the parser of the installed libcurl, which takes the same text when
// the load starts: on every address of the table they agree on whether it is
// an address, on its scheme, host, port and whether it has a user part, or
// the row says where we refuse what libcurl takes.
#include <qvplatform/URL.h>
#include <qvplatform/URLParts.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

struct Parsed {
    std::string scheme;
    std::string host;  // an IPv6 literal without its brackets
    std::optional<int> port;
    bool user = false;
};

// libcurl's reading, with the flags its transfer uses for CURLOPT_URL
std::optional<Parsed> curlParse(const std::string& text) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Parsed> out;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        Parsed p;
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
        curl_free(part);
        part = nullptr;
        if (p.host.size() > 1 && p.host.front() == '[' && p.host.back() == ']')
            p.host = p.host.substr(1, p.host.size() - 2);
        if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) p.port = std::stoi(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK) p.user = true;
        curl_free(part);
        out = p;
    }
    curl_url_cleanup(u);
    return out;
}

std::optional<Parsed> ourParse(const std::string& text) {
    auto url = qvp::URL::parse(text);
    if (!url) return std::nullopt;
    Parsed p{url->scheme(), url->host(), url->port(), false};
    // the user part is the splitter's (for the texts it takes as written)
    if (auto parts = qvp::URLParts::parse(text)) p.user = parts->userinfo.has_value();
    return p;
}

bool sameHost(const std::string& a, const std::string& b) {
    in6_addr x, y;
    if (inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1)
        return std::memcmp(&x, &y, sizeof x) == 0;
    return a == b;
}

enum class Verdict {
    Same,        // both take it: the same scheme, host, port and user part
    BothRefuse,  // neither takes it
    WeRefuse,    // libcurl takes it, we do not (the safe side)
};

struct Row {
    const char* text;
    Verdict verdict;
    const char* host;  // the host both read (Same only)
};

constexpr Verdict Same = Verdict::Same;
constexpr Verdict BothRefuse = Verdict::BothRefuse;
constexpr Verdict WeRefuse = Verdict::WeRefuse;

// \x escapes below are bytes of the text
const Row kRows[] = {
    {"http://example.org/basic", Same, "example.org"},
    {"HTTPS://Example.org:8443/a/b?c=d#e", Same, "Example.org"},
    {"HtTp://h/", Same, "h"},
    {"a+b.c-1://h/", Same, "h"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", Same, "h"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", BothRefuse, nullptr},
    {"x-quendra-movelyn://Tok/noWrite", Same, "Tok"},
    // user parts
    {"http://user:pw@h/", Same, "h"},
    {"http://@h/", Same, "h"},
    {"http://:@h/", Same, "h"},
    {"http://a:b:c@h/", Same, "h"},
    {"http://127.0.0.1:80@127.0.0.2/", Same, "127.0.0.2"},
    {"http://user%40x@h/", Same, "h"},
    {"http://h;@evil/", Same, "evil"},
    {"http://h%2f@evil/", Same, "evil"},
    {"http://[::1]@h/", Same, "h"},
    {"http://user@[::1]:8/", Same, "::1"},
    {"http://user@h@evil/", BothRefuse, nullptr},
    {"http://a@b:c@d/", BothRefuse, nullptr},
    {"http://user:pass@/", BothRefuse, nullptr},
    {"http://h@/", BothRefuse, nullptr},
    // "@" and "#" past the authority are not a user part
    {"http://h/p?@evil/", Same, "h"},
    {"http://h?@evil", Same, "h"},
    {"http://h#@evil/", Same, "h"},
    {"http://h/#@x", Same, "h"},
    {"http://h:80#x@evil/", Same, "h"},
    {"http://h/x?y#z@evil:80/", Same, "h"},
    {"http://h#frag:80", Same, "h"},
    {"http://h?x:80", Same, "h"},
    {"http://h?q#f", Same, "h"},
    {"http://h#", Same, "h"},
    {"http://h?", Same, "h"},
    // IPv6, with and without a zone
    {"http://[::1]/", Same, "::1"},
    {"http://[::1]:8080/", Same, "::1"},
    {"https://[::1]/", Same, "::1"},
    {"http://[0:0:0:0:0:0:0:1]/", Same, "::1"},
    {"http://[::ffff:127.0.0.1]/", Same, "::ffff:127.0.0.1"},
    {"http://[::127.0.0.1]/", Same, "::127.0.0.1"},
    {"http://[::1%25eth0]/", Same, "::1"},
    {"http://[fe80::1%eth0]/", Same, "fe80::1"},
    {"http://[::1%25eth0]:80/", Same, "::1"},
    {"http://[fe80::1%25]/", Same, "fe80::1"},
    {"http://[::1%2]/", Same, "::1"},
    {"http://[fe80::1%25eth0abcdefghijklmnop]/", BothRefuse, nullptr},
    {"http://[::1%]/", BothRefuse, nullptr},
    {"http://[::1%25eth0/", BothRefuse, nullptr},
    {"http://[::1", BothRefuse, nullptr},
    {"http://[::1]x/", BothRefuse, nullptr},
    {"http://[::1]80/", BothRefuse, nullptr},
    {"http://[::1]]/", BothRefuse, nullptr},
    {"http://[[::1]]/", BothRefuse, nullptr},
    {"http://[]/", BothRefuse, nullptr},
    {"http://[:::1]/", BothRefuse, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", BothRefuse, nullptr},
    {"http://[v1.x]/", BothRefuse, nullptr},
    {"http://%5B::1%5D/", BothRefuse, nullptr},
    // escaped hosts
    {"http://ex%61mple.org/", Same, "example.org"},
    {"http://%68/", Same, "h"},
    {"http://%2568/", Same, "%68"},
    {"http://%31%32%37.0.0.1/", Same, "127.0.0.1"},
    {"http://%30x7f.1/", Same, "0x7f.1"},
    {"http://127.0.0.1%2e/", Same, "127.0.0.1."},
    {"http://h%c3%a4/", Same, "h\xc3\xa4"},
    {"http://h%25/", Same, "h%"},
    {"http://h%zz/", Same, "h%zz"},
    {"http://h%00/", BothRefuse, nullptr},
    {"http://h%0a/", BothRefuse, nullptr},
    {"http://h%20x/", BothRefuse, nullptr},
    {"http://h%40evil/", BothRefuse, nullptr},
    {"http://h%3a81/", BothRefuse, nullptr},
    {"http://h%2f/", BothRefuse, nullptr},
    {"http://h%5c/", BothRefuse, nullptr},
    {"http://h%3f/", BothRefuse, nullptr},
    // short and odd IPv4 forms
    {"http://127.1/", Same, "127.0.0.1"},
    {"http://0x7f.1/", Same, "127.0.0.1"},
    {"http://0177.0.0.1/", Same, "127.0.0.1"},
    {"http://2130706433/", Same, "127.0.0.1"},
    {"http://0x7f000001/", Same, "127.0.0.1"},
    {"http://017700000001/", Same, "127.0.0.1"},
    {"http://0x7f.0x0.0x0.0x1/", Same, "127.0.0.1"},
    {"http://1.2.3/", Same, "1.2.0.3"},
    {"http://1.16777215/", Same, "1.255.255.255"},
    {"http://0/", Same, "0.0.0.0"},
    {"http://0xffffffff/", Same, "255.255.255.255"},
    {"http://00000000000000000000000127.1/", Same, "87.0.0.1"},
    {"http://4294967296/", Same, "4294967296"},
    {"http://0x100000000/", Same, "0x100000000"},
    {"http://1.16777216/", Same, "1.16777216"},
    {"http://256.0.0.1/", Same, "256.0.0.1"},
    {"http://1.2.3.4.5/", Same, "1.2.3.4.5"},
    {"http://127.0.0.1./", Same, "127.0.0.1."},
    {"http://0x7f.1x/", Same, "0x7f.1x"},
    {"http://08/", Same, "08"},
    {"http://0x/", Same, "0x"},
    // backslashes
    {"http://h\\@evil/", Same, "evil"},
    {"http://h\\evil/", BothRefuse, nullptr},
    {"http:\\\\h/", BothRefuse, nullptr},
    {"http:/\\h/", BothRefuse, nullptr},
    // white space and controls
    {"http://h /", BothRefuse, nullptr},
    {" http://h/", BothRefuse, nullptr},
    {"http://h/ ", BothRefuse, nullptr},
    {"http://h\t/", BothRefuse, nullptr},
    {"http://h\r\n/", BothRefuse, nullptr},
    {"http://h/p\n", BothRefuse, nullptr},
    {"http://h\x01/", BothRefuse, nullptr},
    {"http://h\x7f/", BothRefuse, nullptr},
    // host characters
    {"http://h_x/", Same, "h_x"},
    {"http://-h/", Same, "-h"},
    {"http://h./", Same, "h."},
    {"http://h|/", Same, "h|"},
    {"http://h~/", Same, "h~"},
    {"http://ex\xc3\xa4mple/", Same, "ex\xc3\xa4mple"},
    {"http://h\xff/", Same, "h\xff"},
    {"http://h;x/", BothRefuse, nullptr},
    {"http://h!/", BothRefuse, nullptr},
    {"http://h^/", BothRefuse, nullptr},
    {"http://h`/", BothRefuse, nullptr},
    {"http://h{/", BothRefuse, nullptr},
    {"http://:80/", BothRefuse, nullptr},
    // ports: empty, zeros, the range
    {"http://h:/", Same, "h"},
    {"http://[::1]:/", Same, "::1"},
    {"http://h:/:/", Same, "h"},
    {"http://h:0/", Same, "h"},
    {"http://h:80/", Same, "h"},
    {"http://h:0080/", Same, "h"},
    {"http://h:00000000000000080/", Same, "h"},
    {"http://[::1]:080/", Same, "::1"},
    {"http://h:65535/", Same, "h"},
    {"http://h:65536/", BothRefuse, nullptr},
    {"http://[::1]:65536/", BothRefuse, nullptr},
    {"http://h:99999999999999999999/", BothRefuse, nullptr},
    {"http://h:+80/", BothRefuse, nullptr},
    {"http://h:-1/", BothRefuse, nullptr},
    {"http://h:8o/", BothRefuse, nullptr},
    {"http://127.0.0.1:0x50/", BothRefuse, nullptr},
    {"http://h:80a/", BothRefuse, nullptr},
    {"http://h:80%30/", BothRefuse, nullptr},
    {"http://h:80:81/", BothRefuse, nullptr},
    {"http://[::1]:80:/", BothRefuse, nullptr},
    // slashes after the scheme
    {"http:/h", Same, "h"},
    {"http:///h/x", Same, "h"},
    {"http:////h/", BothRefuse, nullptr},
    {"http:h", BothRefuse, nullptr},
    {"http:h:80", BothRefuse, nullptr},
    {"//h/x", BothRefuse, nullptr},
    // a file URL names no host; a text without a scheme is no address for
    // us, where libcurl guesses http
    {"file:///etc/passwd", WeRefuse, nullptr},
    {"h/x", WeRefuse, nullptr},
    {"127.0.0.1:80/x", WeRefuse, nullptr},
    {"mailto:x@h", WeRefuse, nullptr},
};

}  // namespace

TEST(URLBesideLibcurl, EveryRowAgreesOrSaysWhereWeRefuse) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text);
        const auto curl = curlParse(row.text);
        const auto ours = ourParse(row.text);
        switch (row.verdict) {
            case Verdict::Same:
                ASSERT_TRUE(curl);
                ASSERT_TRUE(ours);
                EXPECT_EQ(ours->scheme, curl->scheme);
                EXPECT_TRUE(sameHost(ours->host, curl->host)) << ours->host << " / " << curl->host;
                EXPECT_EQ(ours->host, row.host);
                EXPECT_EQ(ours->port, curl->port);
                EXPECT_EQ(ours->user, curl->user);
                break;
            case Verdict::BothRefuse:
                EXPECT_FALSE(curl) << curl->host;
                EXPECT_FALSE(ours) << ours->host;
                break;
            case Verdict::WeRefuse:
                EXPECT_TRUE(curl);
                EXPECT_FALSE(ours) << ours->host;
                break;
        }
    }
}
