/*
 * Holds a character device by an exclusive flock on a descriptor kept open, and lists each held
 * node by device and inode for the whole process. That list lets heldHere recognise a held node
 * through a descriptor opened anywhere else. Locking goes through openNode and take, which set fd_
 * and node_ only on success; unlock undoes both.
 */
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
// the nodes this process holds, one entry per lock
std::vector<DeviceNodeLock::Node>& heldNodes() {
    static std::vector<DeviceNodeLock::Node> held;
    return held;
}

DeviceNodeLock::Node nodeOf(const struct stat& st) {
    return DeviceNodeLock::Node{static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)};
}

// The node at path opened as the packet link opens the port, so that a
// program that holds it for exclusive use (TIOCEXCL) refuses this open too;
// -1 with the result otherwise.
int openNode(const std::string& path, struct stat* st, DeviceNodeLock::Result* result, std::string* why) {
    // O_NONBLOCK keeps the open of a serial port from waiting for a carrier, and O_NOCTTY keeps
    // the port from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (why) *why = std::strerror(e);
        *result = e == EBUSY ? DeviceNodeLock::Result::HeldElsewhere : DeviceNodeLock::Result::NotTaken;
        return -1;
    }
    if (::fstat(fd, st) != 0 || !S_ISCHR(st->st_mode)) {
        if (why) *why = "not a character device";
        ::close(fd);
        *result = DeviceNodeLock::Result::NotTaken;
        return -1;
    }
    return fd;
}

}  // namespace

DeviceNodeLock::~DeviceNodeLock() { unlock(); }

DeviceNodeLock::Result DeviceNodeLock::lock(const std::string& path, std::string* why) {
    unlock();
    return take(path, why);
}

// Keeps the lock while path still leads to the node held, and moves it when another node has taken
// that path. When the node cannot be opened for a reason other than EBUSY, the old lock stays held
// although the result is NotTaken.
DeviceNodeLock::Result DeviceNodeLock::lockAgain(const std::string& path, std::string* why) {
    if (!isHeld()) return lock(path, why);
    struct stat st {};
    Result result = Result::NotTaken;
    const int fd = openNode(path, &st, &result, why);
    if (fd < 0) {
        // another program has the node now: the one held is not the armband's
        if (result == Result::HeldElsewhere) unlock();
        return result;
    }
    // A flock belongs to the open file it was taken on, so closing this second descriptor does not
    // release the one on fd_.
    const Node node = nodeOf(st);
    ::close(fd);
    if (node == node_) return Result::Held;
    unlock();
    return take(path, why);
}

DeviceNodeLock::Result DeviceNodeLock::take(const std::string& path, std::string* why) {
    struct stat st {};
    Result result = Result::NotTaken;
    const int fd = openNode(path, &st, &result, why);
    if (fd < 0) return result;
    // Fails at once instead of waiting. A second lock object in this same process conflicts too,
    // and also gets HeldElsewhere.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (why) *why = std::strerror(e);
        ::close(fd);
        return e == EWOULDBLOCK ? Result::HeldElsewhere : Result::NotTaken;
    }
    fd_ = fd;
    node_ = nodeOf(st);
    std::lock_guard<std::mutex> l(heldMutex());
    heldNodes().push_back(node_);
    return Result::Held;
}

void DeviceNodeLock::unlock() {
    if (fd_ < 0) return;
    {
        // The entry goes before the descriptor is closed, so the list never names a node whose
        // lock is already gone.
        std::lock_guard<std::mutex> l(heldMutex());
        auto& held = heldNodes();
        if (auto it = std::find(held.begin(), held.end(), node_); it != held.end()) held.erase(it);
    }
    ::close(fd_);
    fd_ = -1;
    node_ = Node{};
}

bool DeviceNodeLock::heldHere(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const Node node = nodeOf(st);
    std::lock_guard<std::mutex> l(heldMutex());
    const auto& held = heldNodes();
    return std::find(held.begin(), held.end(), node) != held.end();
}

}  // namespace qvp
