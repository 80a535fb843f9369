// libqvurl opens libcurl on its first URL loading call, not with the program;
// parsing a URL needs no libcurl at all.
#include <qvplatform/RunLoop.h>
#include <qvplatform/URL.h>
#include <qvplatform/URLConnection.h>

#include <gtest/gtest.h>
#include <qvtest/LoadedLibrary.h>

#include <chrono>

namespace {

bool curlLoaded() { return qvtest::libraryLoaded("libcurl.so"); }

struct Ended : qvp::URLConnectionDelegate {
    bool ended = false;
    void connectionDidFinishLoading(qvp::URLConnection&) override { ended = true; }
    void connectionDidFailWithError(qvp::URLConnection&, const qvp::Error&) override { ended = true; }
};

}  // namespace

TEST(LazyCurl, LoadsOnTheFirstUrlCall) {
    ASSERT_FALSE(curlLoaded()) << "libcurl came with the program";
    const auto url = qvp::URL::parse("https://example.org:8443/a/b");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), "example.org");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_FALSE(curlLoaded()) << "parsing opened libcurl";
    // the first request opens it (port 1 on loopback refuses at once)
    auto delegate = std::make_shared<Ended>();
    auto conn = qvp::URLConnection::start(qvp::URLRequest(qvp::URL::parse("http://127.0.0.1:1/"), 5), delegate);
    EXPECT_TRUE(curlLoaded());
    auto& loop = qvp::RunLoop::current();
    loop.runUntil([&] { return delegate->ended; }, qvp::RunLoop::now() + std::chrono::seconds(5));
    EXPECT_TRUE(delegate->ended);
    // a second call finds the library already open
    EXPECT_FALSE(qvp::URL::parse("not a url").has_value());
}
