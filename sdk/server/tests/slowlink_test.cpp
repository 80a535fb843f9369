// The service calls over slow links. A request that leaves at a steady rate
// is bounded by its progress, not by the call's limit; a peer that takes a
// byte now and then ends the call; the reply's limit counts from the moment
// the request has left. Each case runs in a child process with a network
// namespace of its own (only its loopback device), its slow link a relay of
// the test's own that passes the client's bytes on at a set rate and reads
// them through a small receive buffer, so that the kernel's buffers do not
// hide the pace. Nothing leaves the machine.
//
// A program of its own: each child is forked from a process whose only
// thread is the test's.
#include "ChildReport.h"
#include "ServerFixture.h"

#include <qvtest/Namespaces.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

using namespace qvtest;
using Clock = std::chrono::steady_clock;

namespace {

const int g_sigpipe = ignoreSigpipe();

const auto* g_env = ::testing::AddGlobalTestEnvironment(new TestCerts(QVTEST_MAKE_CERTS));

// The test's time-out: the limits are 2 s.
constexpr int kStepSeconds = 1;
constexpr size_t kLinkRate = 10 * 1024;  // bytes a second

// A listening socket on 127.0.0.1; a receive buffer of rcvbuf bytes (0:
// the system's) for the connections it takes.
int listenLoopback(uint16_t& port, int rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Background work that ends when the object does.
class Worker {
public:
    Worker() { ok_ = ::pipe2(stop_, O_CLOEXEC) == 0; }
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void start(std::function<void(int stopFd)> work) {
        thread_ = std::thread([this, work = std::move(work)] { work(stop_[0]); });
    }
    void join() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int& f : stop_)
            if (f >= 0) ::close(f), f = -1;
    }
    bool ok() const { return ok_; }

private:
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
};

// The slow link: one connection at a time from the client to upstream, the
// client's bytes passed on at rate bytes a second after the first
// freeBytes, the replies at once.
class PacedLink {
public:
    PacedLink(uint16_t upstream, size_t rate, size_t freeBytes = 0)
        : upstream_(upstream), rate_(rate), free_(freeBytes) {
        listen_ = listenLoopback(port_, 4096);
        if (listen_ >= 0 && worker_.ok()) worker_.start([this](int stop) { run(stop); });
    }
    ~PacedLink() {
        worker_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    bool ok() const { return listen_ >= 0 && worker_.ok(); }
    uint16_t port() const { return port_; }
    long long relayed() const { return relayed_.load(); }

private:
    void run(int stop) {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (!relay(client, stop)) {
                ::close(client);
                return;
            }
            ::close(client);
        }
    }

    // false when stopped
    bool relay(int client, int stop) {
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_);
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (up >= 0) ::close(up);
            return true;
        }
        // a twentieth of a second's bytes at most at once: a steady pace
        const double burst = std::max(1.0, static_cast<double>(rate_) / 20);
        double allowance = 0;
        size_t free = free_;
        auto last = Clock::now();
        bool clientOpen = true;
        char buf[16384];
        for (;;) {
            const auto now = Clock::now();
            allowance = std::min(burst, allowance + std::chrono::duration<double>(now - last).count() * rate_);
            last = now;
            if (free > 0) allowance = std::max(allowance, static_cast<double>(free));
            const bool take = clientOpen && allowance >= 1;
            pollfd p[3] = {{client, static_cast<short>(take ? POLLIN : 0), 0}, {up, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 3, take ? 50 : 5) < 0 && errno != EINTR) break;
            if (p[2].revents) {
                ::close(up);
                return false;
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(up, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(client, buf, static_cast<size_t>(n))) break;
            }
            if (take && p[0].revents) {
                const size_t room = std::min(sizeof buf, static_cast<size_t>(allowance));
                const ssize_t n = ::recv(client, buf, room, 0);
                if (n <= 0) {
                    clientOpen = false;
                    ::shutdown(up, SHUT_WR);
                } else {
                    allowance = std::max(0.0, allowance - static_cast<double>(n));
                    free -= std::min(free, static_cast<size_t>(n));
                    relayed_ += n;
                    if (!sendAll(up, buf, static_cast<size_t>(n))) break;
                }
            }
        }
        ::close(up);
        return true;
    }

    uint16_t upstream_;
    size_t rate_;
    size_t free_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<long long> relayed_{0};
    Worker worker_;
};

// A server that takes one byte a second through the smallest receive
// buffer and never answers.
class SlowReader {
public:
    SlowReader() {
        listen_ = listenLoopback(port_, 1);
        if (listen_ >= 0 && worker_.ok()) worker_.start([this](int stop) { run(stop); });
    }
    ~SlowReader() {
        worker_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    bool ok() const { return listen_ >= 0 && worker_.ok(); }
    uint16_t port() const { return port_; }
    long long taken() const { return taken_.load(); }

private:
    void run(int stop) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (;;) {
            pollfd s{stop, POLLIN, 0};
            if (::poll(&s, 1, 1000) != 0) break;
            char b;
            if (::recv(c, &b, 1, MSG_DONTWAIT) == 1) ++taken_;
        }
        ::close(c);
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<long long> taken_{0};
    Worker worker_;
};

// What a child reports.
struct Outcome {
    char failure[160];  // set up failed: the step; "" otherwise
    bool skip;          // no network namespace for this process
    int rc;
    WSNoAnswer noAnswer;     // how the call failed without an answer
    long long requestBytes;  // the request's body as the stand-in read it whole, 0 for none
    long long relayed;       // the client's bytes that the link or the reader took
    char log[8192];          // the call's log, its end when longer
};

// Runs body in a child in a network namespace of its own and returns what
// it reported; a child that does not end within a minute is a failure.
Outcome inChild(const std::function<void(Outcome&)>& body) {
    return reportFromChild<Outcome>(
        [&](Outcome& o) {
            const std::string ns = qvtest::enterOwnNamespaces();
            if (!ns.empty()) {
                o.skip = qvtest::namespacesUnavailable(ns);
                std::snprintf(o.failure, sizeof o.failure, "%s", ns.c_str());
            } else {
                body(o);
            }
        },
        std::chrono::seconds(60));
}

void keepLog(Outcome& o, LogCapture& log) {
    const std::string text = log.all();
    const size_t from = text.size() < sizeof o.log ? 0 : text.size() - (sizeof o.log - 1);
    std::snprintf(o.log, sizeof o.log, "%s", text.c_str() + from);
}

bool logged(const Outcome& o, const std::string& part) { return std::string(o.log).find(part) != std::string::npos; }

// A processData request with a data text of `bytes` bytes; the call's
// result.
int sendData(QVSession* s, size_t bytes, WSNoAnswer* noAnswer = nullptr) {
    ArmbandDataBlock block(2, std::string(bytes, '7'));
    return sendDataRequest(s, block, nullptr, nullptr, noAnswer);
}

std::string dataBody() {
    return el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000100") + el("requestId", "7") +
                                  el("start", "1700000000") + el("end", "1700003600") + el("sessionCount", "1") +
                                  el("seriesCount", "0") + el("calculations", "31"));
}

ProcessingStandIn::Tls tlsFiles() { return {TestCerts::dir + "/good.pem", TestCerts::dir + "/good.key"}; }

// A processData request over the paced link to the stand-in, which gives
// reply.
void dataOverPacedLink(Outcome& o, bool tls, size_t requestBytes, const HttpReply& reply) {
    const auto files = tlsFiles();
    ProcessingStandIn server(tls ? &files : nullptr);
    server.setResponder([reply](const HttpRequest&) { return reply; });
    PacedLink link(server.port(), kLinkRate);
    if (!link.ok()) {
        std::strcpy(o.failure, "link");
        return;
    }
    auto s = makeSession(conf(
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(link.port()) + "/services/APIService",
        "SPEED=fast\n"));
    if (!s) {
        std::strcpy(o.failure, "session");
        return;
    }
    qvsdk::setSoapTimeoutOverrideForTests(kStepSeconds);
    LogCapture log;
    o.rc = sendData(s.get(), requestBytes, &o.noAnswer);
    keepLog(o, log);
    o.relayed = link.relayed();
    const auto reqs = server.requests();
    if (!reqs.empty()) o.requestBytes = static_cast<long long>(reqs[0].body.size());
    s->close();
}

}  // namespace

// An upload that lasts twice the call's limit at a steady 10 KiB a second
// is not cut: while the request leaves, its progress bounds it.
TEST(SlowLink, AnUploadLongerThanTheLimitAtASteadyRateSucceeds) {
    // 4 s at the link's rate, twice the limit of 2 s
    const size_t bytes = 4 * kLinkRate;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const Outcome o = inChild([&](Outcome& out) { dataOverPacedLink(out, tls, bytes, okReply(dataBody())); });
        if (o.skip) GTEST_SKIP() << "no network namespace for this process: " << o.failure;
        ASSERT_STREQ(o.failure, "");
        EXPECT_EQ(o.rc, 0) << o.log;
        // the whole request went over the link and reached the service
        EXPECT_GT(o.requestBytes, static_cast<long long>(bytes));
        EXPECT_GT(o.relayed, o.requestBytes);
        EXPECT_FALSE(logged(o, "The call was ended")) << o.log;
    }
}

// After a slow upload the reply's limit counts from the moment the request
// has left: a reply that trickles is cut at it, the request read whole.
TEST(SlowLink, ATricklingReplyAfterASlowUploadEndsAtTheReplysLimit) {
    const size_t bytes = 3 * kLinkRate;
    HttpReply trickle = okReply(dataBody());
    trickle.trickleBytes = 1;
    trickle.trickleGap = std::chrono::milliseconds(250);
    const Outcome o = inChild([&](Outcome& out) { dataOverPacedLink(out, false, bytes, trickle); });
    if (o.skip) GTEST_SKIP() << "no network namespace for this process: " << o.failure;
    ASSERT_STREQ(o.failure, "");
    EXPECT_EQ(o.rc, 23);
    // not even its status line came within the limit
    EXPECT_EQ(o.noAnswer, WSNoAnswer::noReplyInTime);
    EXPECT_GT(o.requestBytes, static_cast<long long>(bytes));
    EXPECT_TRUE(logged(o, "The call was ended at its limit of 2 seconds for the reply.")) << o.log;
    EXPECT_TRUE(logged(o, "Could not send data to server - gSOAP error code")) << o.log;
}

// A server that takes a byte a second holds a request that is still
// leaving: it ends when less than the floor of 1 KiB a second moved over a
// time-out's span, over http and inside TLS.
TEST(SlowLink, AServerThatReadsAByteASecondEndsTheCall) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const Outcome o = inChild([&](Outcome& out) {
            SlowReader reader;
            if (!reader.ok()) {
                std::strcpy(out.failure, "reader");
                return;
            }
            // over TLS the stand-in shakes hands through a link that then
            // takes a byte a second: the handshake and the request's first
            // 4 KiB go at once
            const auto files = tlsFiles();
            ProcessingStandIn server(tls ? &files : nullptr);
            server.setResponder([](const HttpRequest&) { return okReply(dataBody()); });
            PacedLink link(server.port(), 1, 4096);
            const uint16_t port = tls ? link.port() : reader.port();
            auto s = makeSession(conf(
                std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/services/APIService",
                "SPEED=fast\n"));
            if (!s || !link.ok()) {
                std::strcpy(out.failure, "session");
                return;
            }
            qvsdk::setSoapTimeoutOverrideForTests(kStepSeconds);
            LogCapture log;
            out.rc = sendData(s.get(), 64 * 1024, &out.noAnswer);
            keepLog(out, log);
            out.relayed = tls ? link.relayed() : reader.taken();
            s->close();
        });
        if (o.skip) GTEST_SKIP() << "no network namespace for this process: " << o.failure;
        ASSERT_STREQ(o.failure, "");
        EXPECT_EQ(o.rc, 23);
        EXPECT_EQ(o.noAnswer, WSNoAnswer::requestStalled);
        EXPECT_TRUE(logged(o, "The call was ended: its request moved less than 1024 bytes a second over 1 seconds."))
            << o.log;
        EXPECT_TRUE(logged(o, "Could not send data to server - gSOAP error code")) << o.log;
        EXPECT_LT(o.relayed, 64 * 1024);
    }
}
