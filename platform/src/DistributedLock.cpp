#include <qvplatform/DistributedLock.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvp {

DistributedLock::DistributedLock(std::string path) : path_(std::move(path)) {}

DistributedLock::~DistributedLock() { unlock(); }

void DistributedLock::setPath(std::string path) {
    if (fd_ < 0) path_ = std::move(path);
}

bool DistributedLock::tryLock() {
    if (fd_ >= 0 || path_.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            // a lock file is there: held, or left by a holder that ended
            fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // released meanwhile
                return false;
            }
        } else if (fd < 0) {
            return false;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // the file may have been released (removed) between open and flock:
        // only the file still at the path counts
        struct stat now{};
        if (::lstat(path_.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        return true;
    }
    return false;
}

void DistributedLock::unlock() {
    if (fd_ < 0) return;
    // removed while still held, so no one takes over a file about to vanish
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool DistributedLock::prepareDirectory(const std::string& dir, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    struct stat st{};
    if (::lstat(d.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(d + ": " + std::strerror(errno));
        if (::mkdir(d.c_str(), 01777) != 0 && errno != EEXIST) return fail(d + ": " + std::strerror(errno));
        if (::lstat(d.c_str(), &st) != 0) return fail(d + ": " + std::strerror(errno));
        // the mode asked of mkdir passes through the umask
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(d.c_str(), 01777) == 0) st.st_mode |= 01777;
    }
    if (S_ISLNK(st.st_mode)) return fail(d + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(d + " is not a directory");
    if (st.st_uid != ::geteuid() && !(st.st_mode & S_ISVTX))
        return fail(d + " belongs to another user and has no sticky bit");
    return true;
}

}  // namespace qvp
