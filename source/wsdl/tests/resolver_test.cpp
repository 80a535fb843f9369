// A partner call whose name lookup never gets an answer ends at its idle
// time-out, and the run loop serves its other sources meanwhile. The call
// runs in a child process with a network and a mount namespace of its own:
// its resolv.conf names a UDP socket on loopback port 53 that reads every
// query and drops it. Nothing leaves the machine.
#include "MovelynService.h"

#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/Namespaces.h>
#include <qvtest/TempDir.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

using namespace movelyn;
using namespace std::chrono_literals;

namespace {

constexpr double kCallTimeout = 1.0;  // the binding's idle time-out
// the resolver's own wait for an answer (glibc's longest), far beyond it
const char* const kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

struct Outcome {
    char skip[256];     // why the namespaces could not be made; empty when they were
    double seconds;     // the call
    double longestGap;  // between two runs of a 20 ms timer, during the call
    int ticks;
    int queries;  // that reached the resolver
    char domain[64];
    long long code;
};

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The child's whole run; it never returns to the test framework.
Outcome runInNamespaces(const std::string& dir) {
    Outcome out{};
    auto skip = [&](const std::string& why) {
        std::snprintf(out.skip, sizeof out.skip, "%s", why.c_str());
        return out;
    };
    if (std::string why = qvtest::enterOwnNamespaces(true); !why.empty()) return skip(why);
    const std::string conf = dir + "/resolv.conf";
    if (!writeFile(conf, kResolvConf)) return skip(failed("resolv.conf"));
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return skip(failed("bind mount of /etc/resolv.conf"));
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return skip(failed("port 53"));

    auto& loop = qvp::RunLoop::current();
    auto reader = loop.addDescriptor(dns, qvp::RunLoop::kReadable, [&](unsigned) {
        char buf[1500];
        while (recv(dns, buf, sizeof buf, 0) >= 0) ++out.queries;
    });
    auto last = qvp::RunLoop::now();
    auto tick = loop.addTimer(
        20ms,
        [&] {
            const auto now = qvp::RunLoop::now();
            out.longestGap = std::max(out.longestGap, std::chrono::duration<double>(now - last).count());
            last = now;
            ++out.ticks;
        },
        20ms);

    auto binding = BasicHttpBinding_IMovelynServiceBinding::createWithAddress("http://partner.invalid:8080/basic");
    binding->setDefaultTimeout(kCallTimeout);
    auto request = std::make_shared<MovelynService_IsAssociated>();
    request->setA_SerialNumber(std::string("S"));
    const auto start = qvp::RunLoop::now();
    last = start;
    auto response = binding->IsAssociatedUsingParameters(request);
    out.seconds = std::chrono::duration<double>(qvp::RunLoop::now() - start).count();
    out.longestGap = std::max(out.longestGap, std::chrono::duration<double>(qvp::RunLoop::now() - last).count());
    loop.removeSource(tick);
    loop.removeSource(reader);
    if (response && response->error()) {
        std::snprintf(out.domain, sizeof out.domain, "%s", response->error()->domain().c_str());
        out.code = response->error()->code();
    }
    return out;
}

// Runs body in a child process and gives what it returned; false when the
// child did not report within 90 s.
template <class Result, class Body>
bool inChild(Result& out, Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        const Result result = body();
        ssize_t n = write(fds[1], &result, sizeof result);
        // the resolver thread may still be waiting: leave without running any exit code
        _exit(n == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (got < sizeof out) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(fds[0], reinterpret_cast<char*>(&out) + got, sizeof out - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    if (got < sizeof out) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return got == sizeof out;
}

}  // namespace

TEST(PartnerResolver, StalledLookupEndsAtTheTimeOutWhileTheLoopServes) {
    qvtest::TempDir dir("qvresolver");
    Outcome out{};
    ASSERT_TRUE(inChild(out, [&] { return runInNamespaces(dir.path()); }))
        << "the call in the child did not end within 90 s";
    if (out.skip[0]) GTEST_SKIP() << "no network and mount namespace of our own (" << out.skip << ")";

    EXPECT_GT(out.queries, 0) << "the lookup never reached the silent resolver";
    EXPECT_STREQ(out.domain, qvp::kURLErrorDomain);
    EXPECT_EQ(out.code, qvp::kURLErrorTimedOut);
    // ended by its own time-out, not by the resolver's 30 s
    EXPECT_GE(out.seconds, kCallTimeout * 0.9);
    EXPECT_LT(out.seconds, 15.0);
    // the loop never stood still for long
    EXPECT_GT(out.ticks, 10);
    EXPECT_LT(out.longestGap, 5.0);
}

namespace {

// What the lookups of names that no one knows gave: the server's own, and
// the proxy's.
struct Unresolved {
    char skip[256];
    long long serverCode;
    long long proxyCode;
    char serverDomain[64];
    char proxyDomain[64];
};

// A partner call to the host name, through the proxy when one is given; the
// error's domain and code.
std::pair<std::string, long long> callFails(const std::string& address, const char* proxy) {
    if (proxy)
        setenv("http_proxy", proxy, 1);
    else
        unsetenv("http_proxy");
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto binding = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(address);
    binding->setDefaultTimeout(5.0);
    auto request = std::make_shared<MovelynService_IsAssociated>();
    request->setA_SerialNumber(std::string("S"));
    auto response = binding->IsAssociatedUsingParameters(request);
    if (!response || !response->error()) return {"", 0};
    return {response->error()->domain(), response->error()->code()};
}

// In namespaces of its own, whose resolver is a loopback port where no one
// listens: every lookup is refused at once.
Unresolved unresolvedNames(const std::string& dir) {
    Unresolved out{};
    if (std::string why = qvtest::enterOwnNamespaces(true); !why.empty()) {
        std::snprintf(out.skip, sizeof out.skip, "%s", why.c_str());
        return out;
    }
    const std::string conf = dir + "/resolv.conf";
    if (!writeFile(conf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
        mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::snprintf(out.skip, sizeof out.skip, "%s", failed("resolv.conf").c_str());
        return out;
    }
    const auto server = callFails("http://partner.invalid:8080/basic", nullptr);
    std::snprintf(out.serverDomain, sizeof out.serverDomain, "%s", server.first.c_str());
    out.serverCode = server.second;
    const auto proxied = callFails("http://127.0.0.1:9/basic", "http://proxy.invalid:3128");
    std::snprintf(out.proxyDomain, sizeof out.proxyDomain, "%s", proxied.first.c_str());
    out.proxyCode = proxied.second;
    return out;
}

}  // namespace

// A proxy whose name cannot be found fails as a server whose name cannot be
// found does: the host is not found, not a load failed for no known reason.
TEST(PartnerResolver, AProxyWhoseNameIsUnknownIsAHostNotFound) {
    qvtest::TempDir dir("qvresolver");
    Unresolved out{};
    ASSERT_TRUE(inChild(out, [&] { return unresolvedNames(dir.path()); }))
        << "the calls in the child did not end within 90 s";
    if (out.skip[0]) GTEST_SKIP() << "no network and mount namespace of our own (" << out.skip << ")";
    EXPECT_STREQ(out.serverDomain, qvp::kURLErrorDomain);
    EXPECT_EQ(out.serverCode, qvp::kURLErrorCannotFindHost);
    EXPECT_STREQ(out.proxyDomain, qvp::kURLErrorDomain);
    EXPECT_EQ(out.proxyCode, qvp::kURLErrorCannotFindHost);
}
