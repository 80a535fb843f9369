// Namespaces of a test process's own: a network namespace with its loopback
// device up and, when asked, a mount namespace whose mounts stay private to
// it; through a user namespace of its own when the process may not make them
// otherwise. Made in a process with no other thread (a forked child, or the
// program before its first test), since unshare() asks for that.
#ifndef QVTEST_NAMESPACES_H
#define QVTEST_NAMESPACES_H

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvtest {

// Writes text to an existing file (of /proc) with plain calls.
inline bool writeExistingFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// "" once the process is in its namespaces, else the step that failed, with
// the system's reason. When no namespace can be made at all the text begins
// with "namespaces:" (see namespacesUnavailable).
inline std::string enterOwnNamespaces(bool ownMounts = false) {
    const auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    const int flags = CLONE_NEWNET | (ownMounts ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | flags) != 0) return failed("namespaces");
        if (!writeExistingFile("/proc/self/setgroups", "deny") ||
            !writeExistingFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeExistingFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return failed("user namespace maps");
    }
    if (ownMounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return failed("socket");
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const std::string why = up ? "" : failed("loopback up");
    ::close(s);
    return why;
}

// Whether the failure of enterOwnNamespaces is that this system or user may
// have no namespace at all (a test then skips), not a set-up gone wrong.
inline bool namespacesUnavailable(const std::string& failure) { return failure.rfind("namespaces:", 0) == 0; }

}  // namespace qvtest

#endif
