#include <qvplatform/DeviceNodeLock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace qvp {

namespace {

std::mutex& heldMutex() {
    static std::mutex m;
    return m;
}
// the devices (st_rdev) this process holds, one entry per lock
std::vector<unsigned long>& heldDevices() {
    static std::vector<unsigned long> held;
    return held;
}

}  // namespace

DeviceNodeLock::~DeviceNodeLock() { unlock(); }

DeviceNodeLock::Result DeviceNodeLock::lock(const std::string& path, std::string* why) {
    unlock();
    // opened as the packet link opens the port, so that a program that
    // holds it for exclusive use (TIOCEXCL) refuses this open too
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (why) *why = std::strerror(e);
        return e == EBUSY ? Result::HeldElsewhere : Result::NotTaken;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        if (why) *why = "not a character device";
        ::close(fd);
        return Result::NotTaken;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (why) *why = std::strerror(e);
        ::close(fd);
        return e == EWOULDBLOCK ? Result::HeldElsewhere : Result::NotTaken;
    }
    fd_ = fd;
    device_ = st.st_rdev;
    std::lock_guard<std::mutex> l(heldMutex());
    heldDevices().push_back(device_);
    return Result::Held;
}

void DeviceNodeLock::unlock() {
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> l(heldMutex());
        auto& held = heldDevices();
        if (auto it = std::find(held.begin(), held.end(), device_); it != held.end()) held.erase(it);
    }
    ::close(fd_);
    fd_ = -1;
    device_ = 0;
}

bool DeviceNodeLock::heldHere(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    std::lock_guard<std::mutex> l(heldMutex());
    const auto& held = heldDevices();
    return std::find(held.begin(), held.end(), static_cast<unsigned long>(st.st_rdev)) != held.end();
}

}  // namespace qvp
