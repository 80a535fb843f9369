// A service name with two addresses whose first drops every packet, as a
// broken IPv6 (or IPv4) route does: the calls connect to the second after
// a moment, not after the connect time-out. Each case runs in a child
// process with network and mount namespaces of its own: only the loopback
// device, an /etc/hosts that gives "localhost" both ::1 and 127.0.0.1, and
// an /etc/gai.conf that puts one family first. The dead address is a
// listener whose queue of connections is full, so that the system drops
// each new connection request without an answer. Nothing leaves the
// machine.
//
// A program of its own: each child is forked before this process has ever
// used the resolver.
#include "ChildReport.h"
#include "ServerFixture.h"

#include <qvtest/Namespaces.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

const auto* g_env = ::testing::AddGlobalTestEnvironment(new TestCerts(QVTEST_MAKE_CERTS));

// The test's time-out: a connect that waited for the dead address would
// last this long.
constexpr int kStepSeconds = 20;

// A listener on address:port that takes no connection: one fills its queue
// of length 0, and the system drops every later request silently.
struct DeadAddress {
    bool start(const std::string& address, uint16_t port) {
        sockaddr_storage a{};
        socklen_t len = 0;
        if (!socketAddress(address, port, a, len)) return false;
        const int one = 1;
        listenFd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0 ||
            (a.ss_family == AF_INET6 && ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
            ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listenFd, 0) != 0)
            return false;
        filler = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return filler >= 0 && ::connect(filler, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~DeadAddress() {
        for (int f : {filler, listenFd})
            if (f >= 0) ::close(f);
    }
    int listenFd = -1;
    int filler = -1;
};

struct Outcome {
    char failure[160];  // set up failed: the step; "" otherwise
    bool skip;          // no namespaces for this process
    int rc;
    long long millis;
    int requests;       // what the live address's stand-in was asked
    bool loggedSecond;  // the log named the live address as the one connected to
    char log[4096];     // the call's log, its end when longer
};

struct Case {
    const char* name;
    const char* dead;
    const char* live;
    bool ipv4First;  // the resolver's order: gai.conf puts IPv4 first
    bool tls;
    bool ping;  // a ping (short) in place of processData
};

void runCase(const Case& c, const std::string& dir, Outcome& o) {
    const auto failed = [&o](const std::string& why) { std::snprintf(o.failure, sizeof o.failure, "%s", why.c_str()); };
    const std::string ns = qvtest::enterOwnNamespaces(true);
    if (!ns.empty()) {
        o.skip = qvtest::namespacesUnavailable(ns);
        return failed(ns);
    }
    const std::string gai = dir + (c.ipv4First ? "/gai-ipv4.conf" : "/gai-default.conf");
    if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        (::access("/etc/gai.conf", F_OK) == 0 ? ::mount(gai.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr)
                                              : -1) != 0)
        return failed("bind mounts: " + std::string(std::strerror(errno)));
    const auto files = ProcessingStandIn::Tls{TestCerts::dir + "/good.pem", TestCerts::dir + "/good.key"};
    ProcessingStandIn server(c.tls ? &files : nullptr, c.live);
    server.setResponder([](const HttpRequest& r) {
        if (r.element != "DataRequest")
            return okReply(el("PingResponse", el("responseCode", "0") + el("responseTime", "1700000100")));
        return okReply(el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000100") +
                                              el("requestId", "7") + el("start", "1700000000") +
                                              el("end", "1700003600") + el("sessionCount", "1") +
                                              el("seriesCount", "0") + el("calculations", "31")));
    });
    DeadAddress dead;
    if (server.port() == 0 || !dead.start(c.dead, server.port())) return failed("dead address");
    auto s = makeSession(conf(std::string(c.tls ? "https" : "http") + "://localhost:" + std::to_string(server.port()) +
                                  "/services/APIService",
                              "SPEED=fast\n"));
    if (!s) return failed("session");
    qvsdk::setSoapTimeoutOverrideForTests(kStepSeconds);
    LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    if (c.ping) {
        o.rc = WS_TestConnect(WS_Session(s.get()), 0);
    } else {
        ArmbandDataBlock block;
        o.rc = sendDataRequest(s.get(), block);
    }
    o.millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    o.requests = static_cast<int>(server.requests().size());
    o.loggedSecond = log.contains(std::string("Connected to ") + c.live + ", not to " + c.dead);
    const std::string text = log.all();
    std::snprintf(o.log, sizeof o.log, "%s", text.c_str() + (text.size() < sizeof o.log ? 0 : text.size() - 4000));
    s->close();
}

}  // namespace

TEST(DeadFirstAddress, TheCallConnectsToTheNextAddressAfterAMoment) {
    qvtest::TempDir dir("qvaddresses");
    {
        std::ofstream(dir.file("hosts")) << "::1 localhost\n127.0.0.1 localhost\n";
        // the system's own table, IPv4 raised above IPv6
        std::ofstream(dir.file("gai-default.conf")) << "";
        std::ofstream(dir.file("gai-ipv4.conf")) << "precedence ::1/128 50\nprecedence ::/0 40\n"
                                                    "precedence 2002::/16 30\nprecedence ::/96 20\n"
                                                    "precedence ::ffff:0:0/96 100\n";
    }
    const Case cases[] = {
        {"IPv6 dead, http", "::1", "127.0.0.1", false, false, false},
        {"IPv6 dead, https", "::1", "127.0.0.1", false, true, false},
        {"IPv4 dead, http", "127.0.0.1", "::1", true, false, false},
        {"IPv4 dead, https", "127.0.0.1", "::1", true, true, false},
        {"IPv6 dead, https ping", "::1", "127.0.0.1", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // a call that waited for the dead address would end after the step
        const Outcome o = reportFromChild<Outcome>([&](Outcome& out) { runCase(c, dir.path(), out); },
                                                   std::chrono::seconds(3 * kStepSeconds));
        if (o.skip) GTEST_SKIP() << "no network and mount namespaces for this process: " << o.failure;
        ASSERT_STREQ(o.failure, "");
        EXPECT_EQ(o.rc, 0) << o.log;
        EXPECT_EQ(o.requests, 1);
        // the dead address was tried first, then the live one won
        EXPECT_TRUE(o.loggedSecond) << o.log;
        // a moment, far below the connect time-out the dead address would cost
        EXPECT_LT(o.millis, kStepSeconds * 1000 / 4) << o.log;
    }
}
