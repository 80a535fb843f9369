// A second user for a test: nobody (65534), which root becomes in a forked
// child. An ordinary user, or root of a user namespace of its own (as in the
// Debian package's build), has none: a test of a second user then skips. Such
// tests are in suites whose names end in "SecondUser", which qv_add_test's
// SECOND_USER runs as a ctest test of their own, counted as skipped there.
#ifndef QVTEST_OTHERUSER_H
#define QVTEST_OTHERUSER_H

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

constexpr uid_t kOtherUser = 65534;

// In a forked child: a process that the system refuses as it refuses anyone
// without privilege. kOtherUser when it may become it; else this user
// without any capability (root of a user namespace of its own would
// otherwise open every file of its user). False when neither worked.
inline bool becomeUnprivileged() {
    if (::geteuid() == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0;
}

// Whether a forked child may become kOtherUser.
inline bool secondUserAvailable() {
    if (::geteuid() != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) _exit(::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qvtest

// The first statement of a test that needs a second user.
#define QVTEST_REQUIRE_SECOND_USER()                                                                            \
    if (!qvtest::secondUserAvailable())                                                                         \
    GTEST_SKIP() << "needs a second user (uid 65534), which only root can act as: not root, or root of a user " \
                    "namespace that maps no other user"

#endif
