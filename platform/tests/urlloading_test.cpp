#include <qvplatform/HTTPCookie.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>
#include <qvplatform/URLConnection.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

using namespace qvp;
using namespace std::chrono_literals;

TEST(URL, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::optional<int> port;
        const char* field;
    };
    const Case cases[] = {
        {"http://example.org/basic", true, "example.org", std::nullopt, "example.org"},
        {"https://Example.org:8443/a/b?c=d", true, "Example.org", 8443, "Example.org:8443"},
        {"http://[::1]:8080/x", true, "::1", 8080, "[::1]:8080"},
        {"http://[fe80::1]/", true, "fe80::1", std::nullopt, "[fe80::1]"},
        {"http://127.0.0.1:1/", true, "127.0.0.1", 1, "127.0.0.1:1"},
        {"not a url", false, "", std::nullopt, ""},
        {"http://exa mple.org/", false, "", std::nullopt, ""},
        {"http://host/\r\nX-Injected: 1", false, "", std::nullopt, ""},
        {"", false, "", std::nullopt, ""},
        {"http://user:pw@h:81/", true, "h", 81, "h:81"},
        {"http://h:0/", true, "h", 0, "h:0"},
        {"http://h:000080/", true, "h", 80, "h:80"},
        {"http://h:65536/", false, "", std::nullopt, ""},
        {"http://h:/", true, "h", std::nullopt, "h"},
        {"x-quendra-movelyn://tok/noWrite", true, "tok", std::nullopt, "tok"},
        {"http://a!b/", false, "", std::nullopt, ""},
        {"http://a*b/", false, "", std::nullopt, ""},
        {"http://h%2f/", false, "", std::nullopt, ""},
        {"http://u@h@i/", false, "", std::nullopt, ""},
        {"http://[zz]/", false, "", std::nullopt, ""},
        {"http://[1.2.3.4]/", false, "", std::nullopt, ""},
        {"http://[::1%25eth0]/", true, "::1", std::nullopt, "[::1]"},
        {"http://127.1:8080/", true, "127.0.0.1", 8080, "127.0.0.1:8080"},
        {"http://0x7f.0.0.01/", true, "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"http://999.1.1.1/", true, "999.1.1.1", std::nullopt, "999.1.1.1"},
        // one or three slashes after the scheme, as the request takes them; four are none
        {"http:/h:81/x", true, "h", 81, "h:81"},
        {"http:///h/x", true, "h", std::nullopt, "h"},
        {"http:////h/x", false, "", std::nullopt, ""},
        {"http:h", false, "", std::nullopt, ""},
        // escapes in the host are decoded, and what they stand for is checked
        {"http://a%41b/", true, "aAb", std::nullopt, "aAb"},
        {"http://a%zz/", true, "a%zz", std::nullopt, "a%zz"},
        {"http://h%2f/", false, "", std::nullopt, ""},
        {"http://a%00b/", false, "", std::nullopt, ""},
        // an IPv6 literal in its usual form when that is shorter; a zone id is dropped
        {"http://[0:0::1]/", true, "::1", std::nullopt, "[::1]"},
        {"http://[FE80::1]/", true, "FE80::1", std::nullopt, "[FE80::1]"},
        {"http://[::1:64]/", true, "::1:64", std::nullopt, "[::1:64]"},
        {"http://[::1%25]/", true, "::1", std::nullopt, "[::1]"},
        {"http://[::1%]/", false, "", std::nullopt, ""},
        {"http://[::1%25aaaaaaaaaaaaaaa]/", true, "::1", std::nullopt, "[::1]"},
        {"http://[::1%25aaaaaaaaaaaaaaaa]/", false, "", std::nullopt, ""},
        // a file URL names no host
        {"file:///etc/passwd", false, "", std::nullopt, ""},
        {"FILE://localhost/x", false, "", std::nullopt, ""},
        {"files:///x", true, "x", std::nullopt, "x"},
        // a scheme of at most 40 characters
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", true, "h", std::nullopt, "h"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", false, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        ASSERT_EQ(u.has_value(), c.ok) << c.text;
        if (!u) continue;
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->port(), c.port);
        EXPECT_EQ(u->hostField(), c.field);
    }
}

TEST(URL, PathWithDotSegmentsResolved) {
    struct Case {
        const char* text;
        const char* path;
    };
    const Case cases[] = {{"http://h", "/"},      {"http://h?q", "/"},          {"http://h/a/b/..", "/a/"},
                          {"http://h/..", "/"},   {"http://h/a/./b/", "/a/b/"}, {"http://h/a/../b?x/../y", "/b"},
                          {"http://h//x", "//x"}, {"http://h/a/.", "/a/"},      {"http://h/%zz", "/%zz"}};
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->path(), c.path) << c.text;
        EXPECT_EQ(u->absoluteString(), c.text);
    }
}

TEST(Cookies, ParsingAndTheCookieField) {
    auto url = *URL::parse("http://svc.example/app/basic");
    HeaderFields fields = {{"Set-Cookie", "a=1; Path=/; HttpOnly"},
                           {"Content-Type", "text/xml"},
                           {"set-cookie", "b = two words ; Domain=.example; Secure; Max-Age=60"},
                           {"Set-Cookie", "novalue"},
                           {"Set-Cookie", "=x"},
                           {"Set-Cookie", "c=; Expires=Wed, 21 Oct 2015 07:28:00 GMT"}};
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(fields, url);
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].name, "a");
    EXPECT_EQ(cookies[0].path, "/");
    EXPECT_TRUE(cookies[0].httpOnly);
    EXPECT_EQ(cookies[0].domain, "svc.example");
    EXPECT_EQ(cookies[1].value, "two words");
    EXPECT_EQ(cookies[1].domain, "example");
    EXPECT_TRUE(cookies[1].secure);
    EXPECT_EQ(cookies[1].path, "/app");
    EXPECT_TRUE(cookies[1].expiresDate);
    EXPECT_EQ(cookies[2].value, "");
    EXPECT_EQ(cookies[2].expiresDate, 1445412480.0);
    EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies), (HeaderFields{{"Cookie", "a=1; b=two words; c="}}));
    EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

TEST(URLResponse, StatusTexts) {
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(404), "Not Found");
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(500), "Internal Server Error");
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(499), "Client Error");
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(0), "Unknown Status");
}

namespace {

// A socket listening on 127.0.0.1 at a free port, which it gives.
int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Answers one connection with a fixed reply; with a pace, the head at once and
// then the body one byte at a time.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply, std::chrono::milliseconds pace = {})
        : reply_(std::move(reply)), pace_(pace) {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            request = got;
            const std::size_t head = pace_.count() ? reply_.find("\r\n\r\n") + 4 : reply_.size();
            bool sent = send(c, reply_.data(), head, MSG_NOSIGNAL) == static_cast<ssize_t>(head);
            for (std::size_t i = head; sent && i < reply_.size(); ++i) {
                std::this_thread::sleep_for(pace_);
                sent = send(c, reply_.data() + i, 1, MSG_NOSIGNAL) == 1;
            }
            close(c);
        });
    }
    ~OneShotServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }
    std::string request;

private:
    std::string reply_;
    std::chrono::milliseconds pace_;
    int fd_;
    int port_;
    std::thread thread_;
};

struct Events : URLConnectionDelegate {
    std::vector<std::string> seen;
    bool cancelOnHead = false;
    std::string body;
    void connectionDidReceiveResponse(URLConnection& c, const URLResponse& r) override {
        seen.push_back("head " + std::to_string(r.statusCode) + " " + r.mimeType.value_or("-"));
        if (cancelOnHead) c.cancel();
    }
    void connectionDidReceiveData(URLConnection&, const std::uint8_t* d, std::size_t n) override {
        body.append(reinterpret_cast<const char*>(d), n);
        if (seen.empty() || seen.back() != "data") seen.push_back("data");
    }
    void connectionDidFinishLoading(URLConnection&) override { seen.push_back("finish"); }
    void connectionDidFailWithError(URLConnection&, const Error& e) override {
        seen.push_back("fail " + std::to_string(e.code()));
    }
};

void drain(std::chrono::milliseconds d) {
    RunLoop::current().runUntil([] { return false; }, RunLoop::now() + d);
}

// A loopback port that was just free and is closed again: a connection to
// it is refused.
std::string closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return std::to_string(ntohs(a.sin_port));
}

}  // namespace

TEST(URLConnection, CallbacksInOrderThenNothing) {
    OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello");
    URLRequest req(URL::parse(server.url()), 5);
    req.setHTTPMethod("POST");
    req.setHTTPBody("xyz");
    req.setValue("3", "Content-Length");
    req.setValue("text/xml", "Content-Type");
    auto ev = std::make_shared<Events>();
    auto conn = URLConnection::start(req, ev);
    EXPECT_TRUE(ev->seen.empty());  // nothing during start
    RunLoop::current().runUntil([&] { return !ev->seen.empty() && ev->seen.back() == "finish"; }, RunLoop::now() + 5s);
    drain(50ms);
    EXPECT_EQ(ev->seen, (std::vector<std::string>{"head 200 text/xml", "data", "finish"}));
    EXPECT_EQ(ev->body, "hello");
    EXPECT_NE(server.request.find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(server.request.find("Expect"), std::string::npos);
    EXPECT_EQ(server.request.find("Accept"), std::string::npos);
}

TEST(URLConnection, CancelInsideACallbackEndsEverything) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello");
    auto ev = std::make_shared<Events>();
    ev->cancelOnHead = true;
    std::weak_ptr<Events> weak = ev;
    auto conn = URLConnection::start(URLRequest(URL::parse(server.url()), 5), ev);
    ev.reset();  // the connection holds its delegate while loading
    RunLoop::current().runUntil(
        [&] {
            auto e = weak.lock();
            return !e || !e->seen.empty();
        },
        RunLoop::now() + 5s);
    drain(100ms);
    EXPECT_TRUE(weak.expired());  // released after cancel
}

TEST(URLConnection, FailuresArriveThroughTheRunLoop) {
    std::string refused = "http://127.0.0.1:" + closedPort() + "/";
    struct Case {
        std::optional<URL> url;
        std::int64_t code;
    };
    const Case cases[] = {{URL::parse(refused), kURLErrorCannotConnectToHost},
                          {std::nullopt, kURLErrorBadURL},
                          {URL::parse("gopher://127.0.0.1/"), kURLErrorUnsupportedURL}};
    for (const auto& c : cases) {
        auto ev = std::make_shared<Events>();
        auto conn = URLConnection::start(URLRequest(c.url, 5), ev);
        EXPECT_TRUE(ev->seen.empty());
        RunLoop::current().runUntil([&] { return !ev->seen.empty(); }, RunLoop::now() + 5s);
        drain(20ms);
        EXPECT_EQ(ev->seen, (std::vector<std::string>{"fail " + std::to_string(c.code)}));
    }
}

TEST(URLConnection, ReplyLimitBoundsTheReply) {
    struct Case {
        const char* name;
        double replyLimit;     // seconds; 0 for none
        std::size_t bodySize;  // sent at one byte every 50 ms, never idle for the 2 s idle limit
        std::string last;      // the last callback
    };
    const Case cases[] = {
        {"cut short", 0.6, 100, "fail -1001"},
        {"within the limit", 5, 10, "finish"},
        {"no limit", 0, 10, "finish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.bodySize, 'x');
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body,
                             50ms);
        URLRequest req(URL::parse(server.url()), 2);
        req.setTimeoutIntervalForReply(c.replyLimit);
        auto ev = std::make_shared<Events>();
        auto conn = URLConnection::start(req, ev);
        RunLoop::current().runUntil(
            [&] { return !ev->seen.empty() && (ev->seen.back() == "finish" || ev->seen.back().rfind("fail", 0) == 0); },
            RunLoop::now() + 10s);
        ASSERT_FALSE(ev->seen.empty());
        EXPECT_EQ(ev->seen.back(), c.last);
        EXPECT_EQ(ev->body.size() == body.size(), c.last == "finish") << ev->body.size();
    }
}

TEST(URLConnection, FailuresAreLoggedWithHostAndPortOnly) {
    const std::string port = closedPort();
    struct Failing : URLConnectionDelegate {
        std::optional<Error> error;
        void connectionDidFailWithError(URLConnection&, const Error& e) override { error = e; }
    };
    LogCapture log;
    auto ev = std::make_shared<Failing>();
    auto conn =
        URLConnection::start(URLRequest(URL::parse("http://member:s3cret@127.0.0.1:" + port + "/p?token=t0k"), 5), ev);
    RunLoop::current().runUntil([&] { return ev->error.has_value(); }, RunLoop::now() + 5s);
    ASSERT_TRUE(ev->error);
    EXPECT_EQ(ev->error->code(), kURLErrorCannotConnectToHost);
    EXPECT_NE(ev->error->localizedFailureReason().find("Couldn't connect"), std::string::npos)
        << ev->error->localizedFailureReason();
    EXPECT_TRUE(log.contains("Connection to 127.0.0.1:" + port + " failed: "));
    EXPECT_TRUE(log.contains(ev->error->localizedFailureReason()));
    for (const auto& rec : log.records())
        for (const char* secret : {"s3cret", "member", "t0k", "/p"})
            EXPECT_EQ(rec.text.find(secret), std::string::npos);
}

namespace {

// Takes one connection and never answers it: it reads the whole request,
// or nothing at all, until it is destroyed.
class SilentServer {
public:
    explicit SilentServer(bool reads) : reads_(reads) {
        fd_ = listenOnLoopback(port_);
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentServer() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }

private:
    void run() {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || p[1].revents) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        for (;;) {
            pollfd q[2] = {{c, static_cast<short>(reads_ ? POLLIN : 0), 0}, {stop_[0], POLLIN, 0}};
            if (poll(q, 2, -1) < 0 || q[1].revents) break;
            char buf[65536];
            if (q[0].revents && recv(c, buf, sizeof buf, 0) <= 0) break;
        }
        close(c);
    }
    bool reads_;
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

// A load that times out after its whole request had left and been
// acknowledged says so: the server may have acted on it. One whose request
// never left says nothing of the kind.
TEST(URLConnection, ATimeOutAfterTheRequestHadLeftSaysItWasDelivered) {
    struct Case {
        const char* name;
        bool serverReads;
        std::size_t bodySize;
        bool delivered;
    };
    const Case cases[] = {
        {"read whole, never answered", true, 64 * 1024, true},
        {"never read", false, 16u << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer server(c.serverReads);
        URLRequest req(URL::parse(server.url()), 1);
        req.setHTTPMethod("POST");
        req.setHTTPBody(std::string(c.bodySize, 'x'));
        struct Failing : URLConnectionDelegate {
            std::optional<Error> error;
            void connectionDidFailWithError(URLConnection&, const Error& e) override { error = e; }
        };
        auto ev = std::make_shared<Failing>();
        auto conn = URLConnection::start(req, ev);
        RunLoop::current().runUntil([&] { return ev->error.has_value(); }, RunLoop::now() + 10s);
        ASSERT_TRUE(ev->error);
        EXPECT_EQ(ev->error->code(), kURLErrorTimedOut);
        EXPECT_EQ(ev->error->userInfo().get(kURLErrorRequestDeliveredKey).asBool(), c.delivered);
        EXPECT_EQ(ev->error->userInfo().contains(kURLErrorRequestDeliveredKey), c.delivered);
    }
}
