// The calls' name lookups end within the connect time-out, against a name
// server that never answers. Each case runs in a child process with network
// and mount namespaces of its own: only the loopback device, an
// /etc/resolv.conf that names 127.0.0.1, where a socket reads and drops every
// query, and an /etc/hosts with localhost alone. Nothing leaves the machine.
//
// Kept in a program of its own: the child is forked before this process has
// ever used the resolver's lookup threads, whose state a fork would copy.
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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

// A name server on 127.0.0.1:53 that reads every query and answers none.
struct SilentNameServer {
    bool start() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return false;
        thread = std::thread([this] {
            char buf[2048];
            for (;;) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
                if (p[1].revents) return;
                if ((p[0].revents & POLLIN) && ::recv(fd, buf, sizeof buf, 0) >= 0) ++queries;
            }
        });
        return true;
    }
    ~SilentNameServer() {
        if (thread.joinable()) {
            (void)!::write(stop[1], "x", 1);
            thread.join();
        }
        for (int f : {fd, stop[0], stop[1]})
            if (f >= 0) ::close(f);
    }
    int fd = -1;
    int stop[2] = {-1, -1};
    std::atomic<int> queries{0};
    std::thread thread;
};

struct Outcome {
    char failure[128];  // set up failed: the step; "" otherwise
    bool skip;          // no namespaces for this process
    int rc;
    long long millis;
    int queries;
    bool loggedTimeout;
};

// Runs one clear call in the child with the configuration's [Network] text
// and reports what happened.
Outcome clearInChild(const std::string& uri, const std::string& network, const std::string& dir) {
    Outcome out{};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::strcpy(out.failure, "pipe");
        return out;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        Outcome o{};
        const auto report = [&](const std::string& failure) {
            std::snprintf(o.failure, sizeof o.failure, "%s", failure.c_str());
            (void)!::write(pipeFds[1], &o, sizeof o);
            _exit(0);
        };
        const std::string ns = qvtest::enterOwnNamespaces(true);
        if (!ns.empty()) {
            o.skip = qvtest::namespacesUnavailable(ns);
            report(ns);
        }
        if (::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            report("bind mounts: " + std::string(strerror(errno)));
        SilentNameServer silent;
        if (!silent.start()) report("name server socket");

        auto s = makeSession(conf(uri, network));
        if (!s) report("session");
        qvsdk::setSoapTimeoutOverrideForTests(2);
        ArmbandDataBlock block;
        LogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        o.rc = WS_ClearDataRequest(WS_Session(s.get()), 1, &block.data()->armbandConfig, &block.data()->subjectConfig);
        o.millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        o.queries = silent.queries.load();
        o.loggedTimeout = log.contains("host name lookup failed") && log.contains("Timeout");
        s->close();
        report("");
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        std::strcpy(out.failure, "fork");
        return out;
    }
    // an unbounded lookup would last minutes (the resolver's own settings)
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(pipeFds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) {
        out = Outcome{};
        std::strcpy(out.failure, "the call did not end within 30 s");
        ::kill(pid, SIGKILL);
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace

TEST(NameLookup, ASilentNameServerEndsTheCallAtTheConnectTimeout) {
    qvtest::TempDir dir("qvresolver");
    {
        // without the bound: 30 s per try, five tries
        std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        std::ofstream(dir.file("hosts")) << "127.0.0.1 localhost\n";
    }
    struct Case {
        const char* name;
        std::string uri, network;
    } cases[] = {
        {"service host", "http://api.silent.test:8080/services/APIService", "SPEED=fast\n"},
        {"proxy host", "http://127.0.0.1:8080/services/APIService",
         "SPEED=fast\nPROXYHOST=proxy.silent.test\nPROXYPORT=3128\n"},
        {"https service host", "https://api.silent.test/services/APIService", "SPEED=fast\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = clearInChild(c.uri, c.network, dir.path());
        if (o.skip) GTEST_SKIP() << "no network and mount namespaces for this process: " << o.failure;
        ASSERT_STREQ(o.failure, "");
        EXPECT_EQ(o.rc, 23);
        EXPECT_TRUE(o.loggedTimeout);
        EXPECT_GT(o.queries, 0);  // the lookup did ask the silent server
        // the test's connect time-out is 2 s
        EXPECT_GE(o.millis, 1900);
        EXPECT_LT(o.millis, 6000);
    }
}
