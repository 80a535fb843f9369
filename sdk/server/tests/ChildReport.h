// A case run in a forked child, which reports a trivially copyable Outcome
// (with a text `failure`, "" when nothing went wrong) through a pipe. Fork
// only from a process whose only thread is the test's.
#ifndef QVSDK_TESTS_CHILDREPORT_H
#define QVSDK_TESTS_CHILDREPORT_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <type_traits>

namespace qvtest {

// What body filled in the child; a child that does not report within
// `within` is killed and named in failure.
template <typename Outcome, typename Body>
Outcome reportFromChild(Body&& body, std::chrono::milliseconds within) {
    static_assert(std::is_trivially_copyable_v<Outcome>);
    Outcome out{};
    const auto failed = [&out](const char* why) {
        out = Outcome{};
        std::snprintf(out.failure, sizeof out.failure, "%s", why);
        return out;
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        static Outcome o{};
        body(o);
        const char* p = reinterpret_cast<const char*>(&o);
        size_t left = sizeof o;
        while (left > 0) {
            const ssize_t w = ::write(fds[1], p, left);
            if (w <= 0) break;
            p += w;
            left -= static_cast<size_t>(w);
        }
        _exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return failed("fork");
    }
    char* p = reinterpret_cast<char*>(&out);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + within;
    while (got < sizeof out) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd w{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&w, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::read(fds[0], p + got, sizeof out - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof out) {
        failed("the child did not report in time");
        ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace qvtest

#endif
