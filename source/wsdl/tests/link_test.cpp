// Partner calls over slow and distant links. The program runs in a network
// namespace of its own, whose loopback has the segment size of a real link
// and a send buffer that takes a request of a few hundred KB at once. A relay
// of the test's own stands for the link: it reads the client's bytes at a
// set pace through a small receive buffer (a slow reader) and holds every
// byte for a set time each way (a distant peer). Time-outs and limits are
// lowered so that each case runs in seconds; nothing leaves the machine.
#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/Namespaces.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace movelyn;
using namespace std::chrono_literals;
using qvtest::PartnerBehaviour;
using qvtest::PartnerStandIn;
using Clock = std::chrono::steady_clock;

namespace {

// --- the namespace ---

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// "" once the process is in a network namespace of its own, set up; else the
// step that failed.
std::string enterNetworkNamespace() {
    if (std::string why = qvtest::enterOwnNamespaces(); !why.empty()) return why;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return failed("socket");
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // segments of an Ethernet link, not loopback's 64 KiB: a slow reader's
    // window opens in steps of a segment, as on a real line
    ifr.ifr_mtu = 1500;
    const bool sized = ioctl(s, SIOCSIFMTU, &ifr) == 0;
    const std::string why = sized ? "" : failed("loopback MTU");
    close(s);
    if (!why.empty()) return why;
    // a send buffer that takes the whole request at once, as the kernel's
    // autotuning gives one on a long fat link
    if (!writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 1048576 4194304")) return failed("tcp_wmem");
    return {};
}

struct NamespaceState {
    bool tried = false;
    std::string failure;  // "" when the namespace is ours
    bool privileged = false;
};
NamespaceState gNamespace;

// Enters the namespace before the first test, while the program has no
// threads of its own, so that every thread it starts later is in it.
class NetworkNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        gNamespace.privileged = geteuid() == 0;
        gNamespace.failure = enterNetworkNamespace();
        gNamespace.tried = true;
    }
};
[[maybe_unused]] const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetworkNamespace);

// Every test starts with this. As root (and so in CI) the namespace must
// exist; without root and without user namespaces the test is skipped, as
// the tree's other namespace tests are.
#define REQUIRE_OWN_NAMESPACE()                                                                             \
    do {                                                                                                    \
        ASSERT_TRUE(gNamespace.tried);                                                                      \
        if (!gNamespace.failure.empty()) {                                                                  \
            if (gNamespace.privileged) FAIL() << "no network namespace of our own: " << gNamespace.failure; \
            GTEST_SKIP() << "no network namespace for this process: " << gNamespace.failure;                \
        }                                                                                                   \
    } while (0)

// --- the link ---

struct LinkShape {
    std::chrono::milliseconds delay{0};  // each way
    double upRate = 0;                   // bytes per second read from the client; 0: as fast as they come
    int receiveBuffer = 4096;            // of the relay's socket towards the client
    std::size_t upPiece = 0;             // read in pieces of this size at the rate (0: in small bursts)
};

// A relay between the client and a server on loopback, one connection at a
// time. It reads the client's bytes at the shape's pace and passes every
// byte on after the shape's delay, in both directions. Every wait ends when
// the relay is destroyed.
class Link {
public:
    Link(int targetPort, LinkShape shape) : target_(targetPort), shape_(shape) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // set before listen, so that the accepted socket's window is small from the start
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &shape_.receiveBuffer, sizeof shape_.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
            throw std::runtime_error(failed("link: listen"));
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Link() {
        std::uint64_t one = 1;
        ssize_t n = write(stop_, &one, sizeof one);
        (void)n;
        thread_.join();
        close(listen_);
        close(stop_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int port() const { return port_; }
    // bytes passed on to the server so far
    std::size_t upBytes() const { return up_; }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    // one direction: what was read and waits for its time
    struct Lane {
        int from, to;
        bool up;  // from the client to the server
        std::deque<Piece> queue;
        bool ended = false;  // the reading side closed
        bool shut = false;   // passed on
    };

    void run() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(target_));
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
            close(server);
            close(client);
        }
    }

    // false when a send failed (the peer is gone)
    bool pass(Lane& lane, Clock::time_point now) {
        while (!lane.queue.empty() && lane.queue.front().due <= now) {
            const std::string& b = lane.queue.front().bytes;
            if (send(lane.to, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return false;
            if (lane.up) up_ += b.size();
            lane.queue.pop_front();
        }
        if (lane.ended && lane.queue.empty() && !lane.shut) {
            shutdown(lane.to, SHUT_WR);
            lane.shut = true;
        }
        return true;
    }

    // Reads at most `most` bytes into the lane: how many, or -1 when the
    // reading side failed.
    long take(Lane& lane, std::size_t most, Clock::time_point now) {
        char buf[16384];
        ssize_t n = recv(lane.from, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (n == 0) {
            lane.ended = true;
            return 0;
        }
        lane.queue.push_back(Piece{now + shape_.delay, std::string(buf, static_cast<std::size_t>(n))});
        return n;
    }

    void relay(int client, int server) {
        Lane up{client, server, true, {}, false, false};
        Lane down{server, client, false, {}, false, false};
        // the pace: a budget that grows at the rate, at most one tick's worth
        // ahead, so that the reader never takes a burst
        double budget = 0;
        // in pieces: what a short piece left unread is taken with the next
        const double burst =
            shape_.upPiece > 0 ? 2.0 * static_cast<double>(shape_.upPiece) : std::max(1.0, shape_.upRate * 0.02);
        auto last = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (shape_.upRate > 0) {
                budget = std::min(burst, budget + shape_.upRate * std::chrono::duration<double>(now - last).count());
                last = now;
            }
            if (!pass(up, now) || !pass(down, now)) return;
            if (up.shut && down.shut) return;
            const bool mayRead =
                shape_.upRate <= 0 || budget >= std::max<double>(1, static_cast<double>(shape_.upPiece));
            pollfd p[3] = {{up.ended || !mayRead ? -1 : client, POLLIN, 0},
                           {down.ended ? -1 : server, POLLIN, 0},
                           {stop_, POLLIN, 0}};
            // wake for the next piece due and, while the budget is short, to let it grow
            auto wait = 200ms;
            for (const Lane* l : {&up, &down})
                if (!l->queue.empty())
                    wait = std::min(
                        wait, std::chrono::duration_cast<std::chrono::milliseconds>(l->queue.front().due - now) + 1ms);
            if (!mayRead && !up.ended) wait = std::min(wait, 10ms);
            if (poll(p, 3, static_cast<int>(std::max(wait, 0ms).count())) < 0 && errno != EINTR) return;
            if (p[2].revents) return;
            const auto at = Clock::now();
            if (p[0].revents) {
                const long n = take(up, shape_.upRate > 0 ? static_cast<std::size_t>(budget) : 16384, at);
                if (n < 0) return;
                budget -= static_cast<double>(n);
            }
            if (p[1].revents && take(down, 16384, at) < 0) return;
        }
    }

    int target_;
    LinkShape shape_;
    int listen_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> up_{0};
    std::thread thread_;
};

// --- calls ---

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

PartnerBehaviour reply(const std::string& inner) {
    PartnerBehaviour b;
    b.body = envelope(inner);
    return b;
}

std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> bindingThrough(const Link& link, const char* scheme,
                                                                        double idle) {
    auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(
        std::string(scheme) + "://127.0.0.1:" + std::to_string(link.port()) + "/basic");
    b->setDefaultTimeout(idle);
    return b;
}

// An upload whose session minutes are `size` bytes of Base64 text.
std::shared_ptr<MovelynService_UploadData> upload(std::size_t size) {
    auto session = std::make_shared<tns1_DataSession>();
    session->setStartTime(DateTime{60});
    session->setMinutes(std::string(size, 'A'));
    auto sessions = std::make_shared<tns1_ArrayOfDataSession>();
    sessions->addDataSession(session);
    auto package = std::make_shared<tns1_DataPackage>();
    package->setSessions(sessions);
    auto r = std::make_shared<MovelynService_UploadData>();
    r->setA_SecurityToken(std::string("token"));
    r->setA_Result(package);
    return r;
}

struct Outcome {
    std::shared_ptr<MovelynBindingResponse> response;
    double seconds = 0;
};

template <class Call>
Outcome timed(Call&& call) {
    const auto start = Clock::now();
    Outcome o;
    o.response = call();
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

void expectSuccess(const Outcome& o) {
    ASSERT_TRUE(o.response);
    EXPECT_FALSE(o.response->error()) << o.response->error()->localizedDescription() << " ("
                                      << o.response->error()->localizedFailureReason() << ") after " << o.seconds
                                      << " s";
    ASSERT_TRUE(o.response->bodyParts());
    EXPECT_EQ(o.response->bodyParts()->size(), 1u);
}

void expectTimedOut(const Outcome& o) {
    ASSERT_TRUE(o.response);
    ASSERT_TRUE(o.response->error()) << "ended without error after " << o.seconds << " s";
    EXPECT_EQ(o.response->error()->domain(), qvp::kURLErrorDomain);
    EXPECT_EQ(o.response->error()->code(), qvp::kURLErrorTimedOut) << o.response->error()->localizedDescription();
    EXPECT_FALSE(o.response->bodyParts());
}

}  // namespace

// A request that the kernel took at once is still leaving while the reader
// takes it: its bytes draining from the send queue keep the call alive far
// beyond the idle time-out, and the reply comes.
TEST(PartnerLink, UploadThroughASlowReaderSucceeds) {
    REQUIRE_OWN_NAMESPACE();
    PartnerStandIn server;
    server.enqueue("UploadData", reply("<UploadDataResponse/>"));
    Link link(server.port(), LinkShape{0ms, 150.0 * 1024, 4096});
    auto b = bindingThrough(link, "http", 1.0);
    qvp::LogCapture log;
    const Outcome o = timed([&] { return b->UploadDataUsingParameters(upload(300 * 1024)); });
    expectSuccess(o);
    // the reader's pace, not the kernel's buffers, set the time: 300 KB at 150 KB/s
    EXPECT_GE(o.seconds, 1.5);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_GT(server.requests()[0].body.size(), 300u * 1024);
    EXPECT_FALSE(log.contains("timed out")) << "a failure was logged for a call that succeeded";
}

// The reply limit runs once the request has left: an upload that leaves
// steadily for longer than the limit is not cut, and the reply that then
// trickles in is.
TEST(PartnerLink, ReplyLimitRunsOnceTheRequestHasLeft) {
    REQUIRE_OWN_NAMESPACE();
    PartnerStandIn server;
    Link link(server.port(), LinkShape{0ms, 150.0 * 1024, 4096});

    server.enqueue("UploadData", reply("<UploadDataResponse/>"));
    auto b = bindingThrough(link, "http", 1.0);
    b->setCallTimeLimit(0.8);
    const Outcome steady = timed([&] { return b->UploadDataUsingParameters(upload(300 * 1024)); });
    expectSuccess(steady);
    EXPECT_GT(steady.seconds, 1.6) << "the upload left faster than the link allows";

    // a reply of 20 KB at 400 bytes every 100 ms: never idle, 5 s in all
    PartnerBehaviour trickle = reply("<UploadDataResponse>" + std::string(20000, ' ') + "</UploadDataResponse>");
    trickle.mode = PartnerBehaviour::Mode::Trickle;
    trickle.trickleChunk = 400;
    trickle.trickleInterval = 100ms;
    server.enqueue("UploadData", trickle);
    b = bindingThrough(link, "http", 1.0);
    b->setCallTimeLimit(1.5);
    qvp::LogCapture log;
    const Outcome cut = timed([&] { return b->UploadDataUsingParameters(upload(1024)); });
    expectTimedOut(cut);
    EXPECT_GE(cut.seconds, 1.4);
    EXPECT_LT(cut.seconds, 4.5);
    EXPECT_TRUE(log.contains("the reply took longer than 1.5 s")) << "the limit's reason is not logged";
}

// A request still leaving is bounded by its progress: a reader that takes a
// byte now and then, or too few bytes each second, ends the call, long
// before the reply limit would.
TEST(PartnerLink, RequestLeavingTooSlowlyEndsTheCall) {
    struct Case {
        const char* name;
        double upRate;     // of the reader, bytes per second
        double floor;      // the binding's minimum send rate
        double idle;       // the binding's idle time-out
        const char* logs;  // what the log names as the reason
    };
    const Case cases[] = {
        // its window never opens by a segment: nothing moves
        {"a byte every second", 1, kMinimumSendRate, 1.0, "timed out"},
        // moving all the time, never idle, but below the floor
        {"steady below the floor", 16.0 * 1024, 64.0 * 1024, 1.5, "bytes per second of the request left"},
    };
    EXPECT_EQ(kMinimumSendRate, 1024.0);
    EXPECT_EQ(BasicHttpBinding_IMovelynServiceBinding::create()->minimumSendRate(), kMinimumSendRate);
    REQUIRE_OWN_NAMESPACE();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerStandIn server;
        server.enqueue("UploadData", reply("<UploadDataResponse/>"));
        Link link(server.port(), LinkShape{0ms, c.upRate, 4096});
        auto b = bindingThrough(link, "http", c.idle);
        b->setMinimumSendRate(c.floor);
        qvp::LogCapture log;
        const Outcome o = timed([&] { return b->UploadDataUsingParameters(upload(2 * 1024 * 1024)); });
        expectTimedOut(o);
        EXPECT_GE(o.seconds, c.idle * 0.9);
        EXPECT_LT(o.seconds, 6.0) << "the call limit of 60 s, not the request's progress, ended it";
        EXPECT_TRUE(log.contains(c.logs));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_LT(link.upBytes(), 2u * 1024 * 1024);
    }
}

// Over a round trip of 1 s a TLS 1.2 handshake takes 2 s before the request
// can leave, longer than the idle time-out of 1.5 s; each of its flights is
// activity, so the login succeeds.
TEST(PartnerLink, Tls12LoginOverADistantLinkSucceeds) {
    REQUIRE_OWN_NAMESPACE();
    qvtest::TestCertificates certs;
    ASSERT_TRUE(qvtest::makeTestCertificates(certs));
    PartnerStandIn::Options tls;
    tls.tls = true;
    tls.certFile = certs.certFile;
    tls.keyFile = certs.keyFile;
    tls.maxTlsVersion = TLS1_2_VERSION;
    PartnerStandIn server(tls);
    server.enqueue("Login", reply("<LoginResponse/>"));
    Link link(server.port(), LinkShape{500ms, 0, 65536});
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    auto b = bindingThrough(link, "https", 1.5);
    auto request = std::make_shared<MovelynService_Login>();
    request->setA_Username("member");
    request->setA_Password("pw");
    qvp::LogCapture log;
    const Outcome o = timed([&] { return b->LoginUsingParameters(request); });
    unsetenv("SSL_CERT_FILE");
    expectSuccess(o);
    // two round trips of handshake and one of the call
    EXPECT_GE(o.seconds, 2.9);
    EXPECT_FALSE(log.contains("Connection to")) << "a failure was logged for a call that succeeded";
}

// A reader whose window opens in steps (a full receive buffer read a few KB
// at a time, as a busy server does): the acknowledgements come in 4 KB
// steps, however steady the upload. One a quarter above the floor is never
// cut, whatever the phase of its steps against the time-out interval; one
// below it is.
TEST(PartnerLink, AnUploadInCoarseStepsIsJudgedByItsRate) {
    REQUIRE_OWN_NAMESPACE();
    constexpr double kFloor = 4096;
    constexpr double kIdle = 3.0;
    const struct {
        const char* name;
        double upRate;
        bool cut;
    } cases[] = {
        {"a quarter above the floor", 1.25 * kFloor, false},
        {"a quarter below the floor", 0.75 * kFloor, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerStandIn server;
        server.enqueue("UploadData", reply("<UploadDataResponse/>"));
        Link link(server.port(), LinkShape{0ms, c.upRate, 4096, 4096});
        auto b = bindingThrough(link, "http", kIdle);
        b->setMinimumSendRate(kFloor);
        qvp::LogCapture log;
        // about two idle intervals at the steady rate
        const Outcome o = timed([&] { return b->UploadDataUsingParameters(upload(30 * 1024)); });
        if (c.cut) {
            // by the floor, or by the idle limit when a step is late
            expectTimedOut(o);
            EXPECT_FALSE(o.response->error()->userInfo().contains(qvp::kURLErrorRequestDeliveredKey));
        } else {
            expectSuccess(o);
            EXPECT_GE(o.seconds, 1.5 * kIdle) << "the steps did not hold the upload back";
            EXPECT_FALSE(log.contains("timed out")) << "cut after " << o.seconds << " s";
        }
    }
}
