#include <qvplatform/DistributedLock.h>
#include <qvplatform/Log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvp {

namespace {

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

std::string withoutTrailingSlashes(std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// Opens dir (never through a link in its last part) and checks that no one
// but this user or root can change its entries. -1 with *error on refusal.
int openPrivateDirectory(const std::string& dir, std::string* error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (e == ELOOP || (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            fail(error, dir + " is a symbolic link");
        else if (e == ENOTDIR)
            fail(error, dir + " is not a directory");
        else
            fail(error, dir + ": " + std::strerror(e));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, dir + ": " + std::strerror(errno));
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        fail(error, dir + " belongs to another user");
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        fail(error, dir + " is writable by other users");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An absolute directory named by the variable, else none.
std::string absoluteFromEnvironment(const char* variable) {
    const char* v = std::getenv(variable);
    return v && v[0] == '/' ? withoutTrailingSlashes(v) : std::string();
}

std::string homeDirectory() {
    std::string home = absoluteFromEnvironment("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return withoutTrailingSlashes(found->pw_dir);
    return {};
}

// This computer's name as one file name.
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host(name);
    for (char& c : host)
        if (c == '/') c = '_';
    return host == "." || host == ".." ? "localhost" : host;
}

// The folder for lock files named name in the user's own home, which no one
// else can make: by host, since a home may be shared between computers.
// Empty without a home.
std::string homeLockDirectory(const std::string& name) {
    std::string cache = absoluteFromEnvironment("XDG_CACHE_HOME");
    if (cache.empty()) {
        const std::string home = homeDirectory();
        if (home.empty()) return {};
        cache = home + "/.cache";
    }
    return cache + "/" + name + "/" + hostName() + "/";
}

}  // namespace

DistributedLock::DistributedLock(std::string path) : path_(std::move(path)) {}

DistributedLock::~DistributedLock() { unlock(); }

void DistributedLock::setPath(std::string path) {
    if (fd_ < 0) path_ = std::move(path);
}

bool DistributedLock::tryLock(std::string* error) {
    if (error) error->clear();
    if (fd_ >= 0) return false;
    const std::size_t slash = path_.rfind('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return fail(error, path_ + " is not a lock file name");
    const int dirFd = openPrivateDirectory(dir, error);
    if (dirFd < 0) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            // a lock file is there: held, or left by a holder that ended.
            // Only a plain file of this user is a lock file; anything else
            // is left alone, and never opened when it is not a file.
            struct stat seen {};
            if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // released meanwhile
                fail(error, path_ + ": " + std::strerror(errno));
                break;
            }
            if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || seen.st_nlink != 1) {
                fail(error, path_ +
                                (S_ISLNK(seen.st_mode)        ? " is a symbolic link"
                                 : !S_ISREG(seen.st_mode)     ? " is not a regular file"
                                 : seen.st_uid != ::geteuid() ? " belongs to another user"
                                                              : " has other names (hard links)") +
                                " and is not a lock file of this program");
                break;
            }
            fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;
                fail(error, path_ + ": " + std::strerror(errno));
                break;
            }
        } else if (fd < 0) {
            fail(error, path_ + ": " + std::strerror(errno));
            break;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;  // replaced between the look and the open
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e != EWOULDBLOCK) fail(error, path_ + ": " + std::strerror(e));
            break;  // held by another holder: no error text
        }
        // the file may have been released (removed) between open and flock:
        // only the file still at the path counts
        struct stat now {};
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        dirFd_ = dirFd;
        name_ = name;
        return true;
    }
    ::close(dirFd);
    return false;
}

void DistributedLock::unlock() {
    if (fd_ < 0) return;
    // removed while still held, so no one takes over a file about to vanish;
    // and only while the name still is the file held
    struct stat held {
    }, now{};
    if (::fstat(fd_, &held) == 0 && ::fstatat(dirFd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(held, now))
        ::unlinkat(dirFd_, name_.c_str(), 0);
    ::close(fd_);
    ::close(dirFd_);
    fd_ = -1;
    dirFd_ = -1;
    name_.clear();
}

// Makes dir (0700) unless it exists. The umask may have taken more than it
// should from a directory made here, even the owner's access, which the next
// one down is made with: its mode is set by name (it cannot be opened
// then), never through a symbolic link put in its place.
static bool makePrivateDirectory(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST || fail(error, dir + ": " + std::strerror(errno));
    (void)!::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool DistributedLock::prepareDirectory(const std::string& dir, std::string* error) {
    const std::string d = withoutTrailingSlashes(dir);
    if (d.empty()) return fail(error, "no lock directory");
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(error, d + ": " + std::strerror(errno));
        // missing parents first, each private to this user
        for (std::size_t at = d.find('/', 1); at != std::string::npos; at = d.find('/', at + 1))
            if (!makePrivateDirectory(d.substr(0, at), error)) return false;
        if (!makePrivateDirectory(d, error)) return false;
    }
    const int fd = openPrivateDirectory(d, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string DistributedLock::userLockDirectory(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return withoutTrailingSlashes(runtime) + "/" + name + "/";
    // a name in the shared temporary folder that another user may have
    // taken first: made here when free, so that it is this user's
    const std::string shared = "/tmp/" + name + "-" + std::to_string(::geteuid()) + "/";
    std::string why;
    if (prepareDirectory(shared, &why)) return shared;
    const std::string own = homeLockDirectory(name);
    if (own.empty()) {
        writeSystemLog(3, "lock folder " + shared + " cannot be used (" + why + "), and there is no home folder");
        return shared;  // refused again where it is used, with its reason
    }
    writeSystemLog(5, "lock folder " + shared + " cannot be used (" + why + "): lock files go in " + own);
    return own;
}

}  // namespace qvp
