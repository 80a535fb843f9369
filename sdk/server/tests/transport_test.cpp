// TLS and proxy set-up of the service calls.
#include "ServerFixture.h"

#include <openssl/ssl.h>
#include <qvtest/TempDir.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

std::string pingBody() { return el("PingResponse", el("responseCode", "0") + el("responseTime", "1700000000")); }

const auto* g_env = ::testing::AddGlobalTestEnvironment(new TestCerts(QVTEST_MAKE_CERTS));

ProcessingStandIn::Tls tlsFiles(const std::string& name) {
    return {TestCerts::dir + "/" + name + ".pem", TestCerts::dir + "/" + name + ".key"};
}

}  // namespace

TEST(Tls, CertificateChecks) {
    struct Case {
        const char* cert;
        const char* host;
        int rc;
    } cases[] = {
        {"good", "127.0.0.1", 0},       {"good", "localhost", 0},     {"wrongname", "127.0.0.1", 23},
        {"wrongname", "localhost", 23}, {"expired", "127.0.0.1", 23}, {"selfsigned", "127.0.0.1", 23},
        {"wildcard", "localhost", 23},
    };
    for (auto& c : cases) {
        auto files = tlsFiles(c.cert);
        ProcessingStandIn server(&files);
        server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
        auto s = makeSession(conf(server.uri(c.host)));
        ASSERT_TRUE(s);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), c.rc) << c.cert << " " << c.host << "\n" << log.all();
        const auto reqs = server.requests();
        EXPECT_EQ(reqs.size(), c.rc == 0 ? 1u : 0u) << c.cert;
        // the name indication is the endpoint's host name, also where the
        // call looked the name up itself; none for an address
        if (!reqs.empty()) {
            EXPECT_EQ(reqs[0].serverName, std::string(c.host) == "127.0.0.1" ? "" : c.host);
        }
        s->close();
    }
}

// The server name sent is the endpoint's host name; a literal address
// sends none (RFC 6066 names hosts only), and the certificate is still
// checked against the address.
TEST(Tls, ServerNameOnlyForAHostName) {
    struct Case {
        const char* listen;
        const char* host;
        const char* cert;
        int rc;
        const char* serverName;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "good", 0, ""},
        {"::1", "[::1]", "good", 0, ""},
        {"127.0.0.1", "localhost", "good", 0, "localhost"},
        {"127.0.0.1", "127.0.0.1", "wrongname", 23, ""},
        {"::1", "[::1]", "wrongname", 23, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.cert);
        auto files = tlsFiles(c.cert);
        std::unique_ptr<ProcessingStandIn> server;
        try {
            server = std::make_unique<ProcessingStandIn>(&files, c.listen);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no " << c.listen << " to listen on: " << e.what();
        }
        server->setResponder([](const HttpRequest&) { return okReply(pingBody()); });
        auto s = makeSession(conf(server->uri(c.host)));
        ASSERT_TRUE(s);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), c.rc) << log.all();
        const auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), c.rc == 0 ? 1u : 0u);
        if (!reqs.empty()) EXPECT_EQ(reqs[0].serverName, c.serverName);
        s->close();
    }
}

TEST(Tls, PlainServerForHttpsUriFails) {
    ProcessingStandIn plain;
    plain.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    std::string uri = plain.uri();
    uri.replace(0, 4, "https");
    auto s = makeSession(conf(uri));
    qvsdk::setSoapTimeoutOverrideForTests(1);
    EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 23);
    qvsdk::setSoapTimeoutOverrideForTests(0);
    s->close();
}

TEST(Proxy, PlainRequestCarriesProxyAuthorization) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "s3cret-pw");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=s3cret-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0) << log.all();
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "POST " + server.uri());
    EXPECT_EQ(seen[0].second, "Basic " + base64("proxyuser:s3cret-pw"));
    EXPECT_TRUE(log.contains("Setting proxy server: 127.0.0.1, port: "));
    EXPECT_TRUE(log.has("Setting proxy server authentication info."));
    EXPECT_FALSE(log.contains("s3cret-pw"));
    s->close();
}

TEST(Proxy, TunnelKeepsCredentialsFromTheService) {
    auto files = tlsFiles("good");
    ProcessingStandIn server(&files);
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "s3cret-pw");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=s3cret-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0) << log.all();
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first.rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()), 0), 0u) << seen[0].first;
    EXPECT_EQ(seen[0].second, "Basic " + base64("proxyuser:s3cret-pw"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("proxy-authorization"), "");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    s->close();
}

// A proxy given by name is looked up by the call; the request, and inside a
// tunnel the TLS name indication, still name the service's host.
TEST(Proxy, ANamedProxyIsReached) {
    auto files = tlsFiles("good");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ProcessingStandIn server(tls ? &files : nullptr);
        server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
        TestProxy proxy;
        auto s =
            makeSession(conf(server.uri(), "PROXYHOST=localhost\nPROXYPORT=" + std::to_string(proxy.port()) + "\n"));
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0) << log.all();
        ASSERT_EQ(proxy.seen().size(), 1u);
        const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(proxy.seen()[0].first, tls ? "CONNECT " + hostPort : "POST " + server.uri());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("host"), hostPort);
        // an address: no name indication
        EXPECT_EQ(server.requests()[0].serverName, "");
        s->close();
    }
}

// The proxy of the environment is the URL loading's; the service calls use
// only the one of their configuration file.
TEST(Proxy, EnvironmentProxyIsNotUsed) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy fromEnvironment, fromConfig;
    const std::string envProxy = "http://127.0.0.1:" + std::to_string(fromEnvironment.port());
    const char* vars[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"};
    for (const char* v : vars) setenv(v, envProxy.c_str(), 1);
    const char* oldNoProxy = std::getenv("no_proxy");
    const std::string noProxy = oldNoProxy ? oldNoProxy : "";
    unsetenv("no_proxy");
    auto direct = makeSession(conf(server.uri()));
    auto proxied =
        makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(fromConfig.port()) + "\n"));
    EXPECT_EQ(WS_TestConnect(WS_Session(direct.get()), 0), 0);
    EXPECT_EQ(WS_TestConnect(WS_Session(proxied.get()), 0), 0);
    for (const char* v : vars) unsetenv(v);
    if (oldNoProxy) setenv("no_proxy", noProxy.c_str(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(fromEnvironment.seen().empty());
    ASSERT_EQ(fromConfig.seen().size(), 1u);
    EXPECT_EQ(fromConfig.seen()[0].first, "POST " + server.uri());
    direct->close();
    proxied->close();
}

TEST(Proxy, RefusedCredentialsAndNoHost) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "right");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=wrong-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 23);
    EXPECT_TRUE(log.contains("407")) << log.all();
    EXPECT_FALSE(log.contains("wrong-pw"));
    EXPECT_TRUE(server.requests().empty());
    s->close();

    // credentials without a proxy host: a plain direct request
    auto direct = makeSession(conf(server.uri(), "PROXYUSERNAME=proxyuser\nPROXYPASSWORD=pw\n"));
    EXPECT_EQ(direct->proxyHost(), "");
    EXPECT_EQ(direct->proxyPort(), 0);
    EXPECT_EQ(WS_TestConnect(WS_Session(direct.get()), 0), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("proxy-authorization"), "");
    EXPECT_EQ(proxy.seen().size(), 1u);
    direct->close();
}

namespace {

// A server context with the good certificate.
SSL_CTX* goodServerContext() {
    auto files = tlsFiles("good");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// A socket listening on 127.0.0.1 at a free port, which it gives; its
// connections get a receive buffer of rcvbuf bytes (0: the system's).
int listenOnLoopback(uint16_t& port, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A TLS server that completes the handshake and closes at once. It listens
// from the start and serves from serve(), so that a child can be forked
// while this process has no other thread: a thread in its start-up can hold
// the allocator's lock, which the child would wait on for ever.
struct ClosingTlsServer {
    ClosingTlsServer() {
        ctx = goodServerContext();
        fd = listenOnLoopback(port);
    }
    void serve() {
        thread = std::thread([this] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            int c = ::accept(fd, nullptr, nullptr);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, c);
            (void)SSL_accept(ssl);
            SSL_free(ssl);
            ::close(c);
        });
    }
    ~ClosingTlsServer() {
        if (thread.joinable()) thread.join();
        ::close(fd);
        SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx;
    int fd;
    uint16_t port;
    std::thread thread;
};

}  // namespace

// With SIGPIPE at its default action, a peer that goes away while a large
// request is being written over TLS must not end the process.
TEST(Tls, PeerClosingMidSendDoesNotKillTheProcess) {
    ClosingTlsServer server;
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        auto s = makeSession(conf("https://127.0.0.1:" + std::to_string(server.port) + "/x"));
        ArmbandDataBlock block(0, std::string(4 << 20, 'A'));
        tagQVDATAREQUEST req;
        InitDataRequest(&req);
        req.pArmbandData = block.data();
        tagQVDATARESULT* out = nullptr;
        qvsdk::setSoapTimeoutOverrideForTests(5);
        int rc = WS_SendDataRequest(WS_Session(s.get()), &req, &out);
        _exit(rc == 23 ? 0 : 10 + rc);
    }
    ASSERT_GT(pid, 0);
    server.serve();
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the call did not end";
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A listener on 127.0.0.2 that takes connections, counts them and answers
// nothing.
struct SecondHostListener {
    SecondHostListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000002);
        socklen_t len = sizeof a;
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::pipe2(stop, O_CLOEXEC) == 0;
        if (!ok) return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (true) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
                if (p[1].revents) return;
                if (!(p[0].revents & POLLIN)) continue;
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++accepted;
                ::close(c);
            }
        });
    }
    ~SecondHostListener() {
        if (thread.joinable()) {
            (void)!::write(stop[1], "x", 1);
            thread.join();
        }
        for (int f : {fd, stop[0], stop[1]})
            if (f >= 0) ::close(f);
    }
    std::string hostPort() const { return "127.0.0.2:" + std::to_string(port); }

    int fd = -1;
    int stop[2] = {-1, -1};
    bool ok = false;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::thread thread;
};

int sendData(QVSession* s) {
    ArmbandDataBlock block;
    tagQVDATARESULT* out = nullptr;
    const int rc = sendDataRequest(s, block, &out);
    freeResults(out);
    return rc;
}

}  // namespace

// The runtime takes everything before an "@" anywhere in the address as a
// user part: an "@" in the path, the query or the fragment would send the
// request, and its Authorization field, to the host after it.
TEST(Endpoint, AnAtSignPastTheHostNeverSendsTheRequestElsewhere) {
    SecondHostListener other;
    ASSERT_TRUE(other.ok) << "no listener on 127.0.0.2";
    qvsdk::setSoapTimeoutOverrideForTests(2);
    {
        // the listener is reachable: a call addressed to it arrives there
        auto s = makeSession(conf("http://" + other.hostPort() + "/svc"));
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 23);
        s->close();
        EXPECT_EQ(other.accepted.load(), 1);
    }
    auto files = tlsFiles("good");
    for (bool tls : {false, true}) {
        ProcessingStandIn server(tls ? &files : nullptr);
        server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
        const std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());
        for (const std::string& uri :
             {base + "/svc?@" + other.hostPort() + "/", base + "/svc#@" + other.hostPort() + "/",
              base + "/a@" + other.hostPort() + "/", base + "?x@" + other.hostPort()}) {
            SCOPED_TRACE(uri);
            auto s = makeSession(conf(uri));
            ASSERT_TRUE(s);
            LogCapture log;
            EXPECT_EQ(sendData(s.get()), 23);
            EXPECT_TRUE(log.has("Error: no valid server URI, request not sent.")) << log.all();
            s->close();
        }
        EXPECT_TRUE(server.requests().empty());
        // the same service without the trick answers
        auto s = makeSession(conf(base + "/svc"));
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0);
        EXPECT_EQ(server.requests().size(), 1u);
        s->close();
    }
    qvsdk::setSoapTimeoutOverrideForTests(0);
    EXPECT_EQ(other.accepted.load(), 1);
}

// An address is used only where the runtime's own parse of it names the host
// and port checked.
TEST(Endpoint, TheRuntimesParseNamesTheCheckedHostAndPort) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string uri;
        bool sent;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/svc?q#f", true},
        {"HTTP://127.0.0.1:" + port + "/svc", true},
        {"http://localhost:" + port, true},
        // the runtime ends the host at "/", ":" or "?" only
        {"http://127.0.0.1#x:" + port + "/svc", false},
        {"http://127.0.0.1:" + port + "@127.0.0.1:" + port + "/", false},
        {"http://127.0.0.1:" + port + "/" + std::string(1100, 'p'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri.substr(0, 80));
        server.clearRequests();
        auto s = makeSession(conf(c.uri));
        ASSERT_TRUE(s);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), c.sent ? 0 : 23);
        EXPECT_EQ(server.requests().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(log.has("Error: no valid server URI, request not sent."), !c.sent) << log.all();
        s->close();
    }
    // without a port both read the scheme's own (nothing needs to answer)
    qvsdk::setSoapTimeoutOverrideForTests(1);
    for (const char* uri : {"http://127.0.0.1/svc", "https://127.0.0.1/svc", "https://localhost"}) {
        SCOPED_TRACE(uri);
        auto s = makeSession(conf(uri));
        ASSERT_TRUE(s);
        LogCapture log;
        (void)WS_TestConnect(WS_Session(s.get()), 0);
        EXPECT_FALSE(log.has("Error: no valid server URI, request not sent.")) << log.all();
        s->close();
    }
    qvsdk::setSoapTimeoutOverrideForTests(0);
}

// A reply that trickles in, each byte well within the step's time-out, ends
// at the reply's limit, twice the time-out from the moment the request has
// left, as a time-out does.
TEST(Limits, ATricklingReplyEndsAtTheCallsLimit) {
    auto files = tlsFiles("good");
    qvsdk::setSoapTimeoutOverrideForTests(1);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ProcessingStandIn server(tls ? &files : nullptr);
        server.setResponder([](const HttpRequest&) {
            HttpReply r = okReply(pingBody());
            r.trickleBytes = 1;
            r.trickleGap = std::chrono::milliseconds(250);
            return r;
        });
        auto s = makeSession(conf(server.uri(), "SPEED=fast\n"));
        ASSERT_TRUE(s);
        LogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 23);
        const auto took = std::chrono::steady_clock::now() - t0;
        // the trickle would last minutes; the limit is 2 s
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_TRUE(log.has("The call was ended at its limit of 2 seconds for the reply.")) << log.all();
        EXPECT_TRUE(log.contains("Could not ping server - gSOAP error code")) << log.all();
        EXPECT_TRUE(log.contains("timed out")) << log.all();
        s->close();
    }
    qvsdk::setSoapTimeoutOverrideForTests(0);
}

namespace {

// A server that answers as soon as the request's header has come, reads no
// more of it and closes: the unread request makes its system reset the
// connection. Its small receive buffer keeps a large request leaving.
struct EarlyAnswerServer {
    EarlyAnswerServer(bool tls, std::string answer) : answer_(std::move(answer)) {
        if (tls) ctx_ = goodServerContext();
        fd_ = listenOnLoopback(port, 4096);
        thread_ = std::thread([this] { serve(); });
    }
    ~EarlyAnswerServer() {
        thread_.join();
        ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    std::string uri() const {
        return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/services/APIService";
    }
    uint16_t port = 0;
    std::atomic<size_t> taken{0};  // bytes of the request read

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(c);
                return;
            }
        }
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        taken = head.size();
        if (ssl)
            SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        else
            (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (ssl) SSL_free(ssl);
        ::close(c);
    }
    std::string answer_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
};

std::string httpAnswer(const std::string& statusLine, const std::string& body, const std::string& type) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// A service that answers a large request before it has read it (413, Payload
// Too Large) and closes: its answer is read and its status reported, over
// http and TLS, never the reset that its close caused. A success answered
// that early stands for no request the service read, and is refused.
TEST(EarlyAnswer, AnAnswerWhileTheRequestLeavesIsReadAndItsStatusReported) {
    const std::string tooLarge = httpAnswer("413 Payload Too Large", "<html>too large</html>", "text/html");
    const std::string success =
        httpAnswer("200 OK",
                   soapEnvelope(el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000100") +
                                                       el("requestId", "7") + el("start", "1700000000") +
                                                       el("end", "1700003600") + el("sessionCount", "1") +
                                                       el("seriesCount", "0") + el("calculations", "31"))),
                   "text/xml; charset=utf-8");
    const struct {
        const char* name;
        const std::string& answer;
        int httpStatus;
        const char* logs;
    } cases[] = {
        {"413", tooLarge, 413, "Could not send data to server - gSOAP error code"},
        {"a success", success, 200, "Reply refused: a success answered before the whole request had left."},
    };
    qvsdk::setSoapTimeoutOverrideForTests(5);
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.name);
            EarlyAnswerServer server(tls, c.answer);
            auto s = makeSession(conf(server.uri()));
            ASSERT_TRUE(s);
            // far more than the system's send buffer takes at once
            ArmbandDataBlock block(2, std::string(8 << 20, '7'));
            LogCapture log;
            int httpStatus = -1;
            WSNoAnswer noAnswer = WSNoAnswer::notHttp;
            EXPECT_EQ(sendDataRequest(s.get(), block, nullptr, &httpStatus, &noAnswer), 23);
            EXPECT_EQ(httpStatus, c.httpStatus) << log.all();
            EXPECT_EQ(noAnswer, WSNoAnswer::none);
            EXPECT_TRUE(log.contains("The service answered before it had the whole request")) << log.all();
            EXPECT_TRUE(log.contains(c.logs)) << log.all();
            s->close();
        }
    }
    qvsdk::setSoapTimeoutOverrideForTests(0);
}

namespace {

// A getFirmware request of a valid record; the call's result.
int requestFirmware(QVSession* s) {
    tagQVFIRMWAREREQUEST req;
    InitFirmwareRequest(&req);
    req.dwRequestId = 3;
    req.armbandConfig.uBoardSeries = 16;
    tagQVFIRMWARE* fw = nullptr;
    const int rc = WS_SendFirmwareRequest(WS_Session(s), &req, &fw);
    freeFirmware(fw);
    return rc;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Giving a session's calls up (a program that quits) ends the ping, the data
// request and the firmware request that wait for a service that never
// answers, at once, over http and inside TLS; later ones fail without
// traffic, while a clearData still reaches the service.
TEST(GiveUp, TheCallsThatWriteNothingEndAtOnceAndNoneFollows) {
    const std::function<int(QVSession*)> calls[] = {
        [](QVSession* s) { return WS_TestConnect(WS_Session(s), 0); },
        [](QVSession* s) {
            ArmbandDataBlock block;
            return sendDataRequest(s, block);
        },
        requestFirmware,
    };
    const char* names[] = {"ping", "processData", "getFirmware"};
    const auto files = ProcessingStandIn::Tls{TestCerts::dir + "/good.pem", TestCerts::dir + "/good.key"};
    for (bool tls : {false, true}) {
        ProcessingStandIn server(tls ? &files : nullptr);
        server.setResponder([](const HttpRequest& r) {
            if (r.element == "ClearRequest")
                return okReply(el("ClearResponse",
                                  el("responseCode", "0") + el("responseTime", "1700000100") + el("requestId", "1")));
            // never answered within the test
            HttpReply held = okReply(el("PingResponse", el("responseCode", "0") + el("responseTime", "1")));
            held.delay = std::chrono::minutes(10);
            return held;
        });
        // a call that waited would last a minute
        qvsdk::setSoapTimeoutOverrideForTests(60);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + names[i]);
            auto s = makeSession(conf(server.uri()));
            ASSERT_TRUE(s);
            server.clearRequests();
            LogCapture log;
            std::atomic<int> rc{-1};
            std::thread call([&] { rc = calls[i](s.get()); });
            // the request is at the service, which holds its answer
            EXPECT_TRUE(waitUntil([&] { return !server.requests().empty(); }, std::chrono::seconds(20)));
            const auto t0 = std::chrono::steady_clock::now();
            s->giveUpCalls();
            call.join();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
            EXPECT_EQ(rc.load(), 23);
            EXPECT_TRUE(log.contains("The call was given up at its session's request.")) << log.all();
            // none follows: nothing more reaches the service
            const size_t seen = server.requests().size();
            for (const auto& later : calls) EXPECT_EQ(later(s.get()), 23);
            EXPECT_EQ(server.requests().size(), seen);
            EXPECT_TRUE(log.contains("The call was given up before it began: nothing was sent."));
            // the clear of a confirmed upload still reaches it
            ArmbandDataBlock block;
            EXPECT_EQ(
                WS_ClearDataRequest(WS_Session(s.get()), 1, &block.data()->armbandConfig, &block.data()->subjectConfig),
                0);
            EXPECT_EQ(server.requests().size(), seen + 1);
            s->close();
        }
        // another session is not given up
        auto other = makeSession(conf(server.uri()));
        server.setResponder([](const HttpRequest&) {
            return okReply(el("PingResponse", el("responseCode", "0") + el("responseTime", "1700000000")));
        });
        EXPECT_EQ(WS_TestConnect(WS_Session(other.get()), 0), 0);
        other->close();
        qvsdk::setSoapTimeoutOverrideForTests(0);
    }
}

// A proxy takes a processData request whole (its kernel reads it at once)
// and feeds it to the service at 10 KiB a second, longer than the step's
// time-out: the answer is awaited for the far link, plain and through a
// tunnel. A proxy that feeds it a byte a second ends the call, once the far
// link's allowance is over.
TEST(Proxy, AnAnswerBehindAProxyStillFeedingTheServiceIsAwaited) {
    const std::string dataBody =
        el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000100") + el("requestId", "7") +
                               el("start", "1700000000") + el("end", "1700003600") + el("sessionCount", "1") +
                               el("seriesCount", "0") + el("calculations", "31"));
    // the step's time-out; the reply's limit is twice it
    constexpr int kStep = 2;
    // 3 s at 10 KiB a second: past the step, within the allowance of
    // min(30 s at the floor of 1 KiB a second, the limit of 4 s)
    constexpr size_t kBytes = 30 * 1024;
    struct Case {
        const char* name;
        bool tls;
        size_t pace;
        int rc;
    } cases[] = {
        {"http, 10 KiB a second", false, 10 * 1024, 0},
        {"tunnel, 10 KiB a second", true, 10 * 1024, 0},
        {"http, a byte a second", false, 1, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = tlsFiles("good");
        ProcessingStandIn server(c.tls ? &files : nullptr);
        server.setResponder([&](const HttpRequest&) { return okReply(dataBody); });
        TestProxy proxy;
        proxy.paceUpstream(c.pace);
        auto s = makeSession(
            conf(server.uri(), "SPEED=fast\nPROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) + "\n"));
        qvsdk::setSoapTimeoutOverrideForTests(kStep);
        LogCapture log;
        ArmbandDataBlock block(2, std::string(kBytes, '7'));
        WSNoAnswer noAnswer = WSNoAnswer::none;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sendDataRequest(s.get(), block, nullptr, nullptr, &noAnswer), c.rc) << log.all();
        const auto took = std::chrono::steady_clock::now() - t0;
        qvsdk::setSoapTimeoutOverrideForTests(0);
        EXPECT_TRUE(log.contains("The proxy took the whole request: its answer is awaited up to 4 seconds longer"))
            << log.all();
        if (c.rc == 0) {
            // the service read it all, after the step's time-out had passed
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_GT(server.requests()[0].body.size(), kBytes);
            EXPECT_GT(took, std::chrono::seconds(kStep));
        } else {
            EXPECT_EQ(noAnswer, WSNoAnswer::noReplyInTime);
            // the step's time-out and the far link's allowance, not more
            EXPECT_LT(took, std::chrono::seconds(3 * kStep + 2));
        }
        s->close();
    }
}
