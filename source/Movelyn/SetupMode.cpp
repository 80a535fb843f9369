#include "SetupMode.h"

#include "UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movelyn {

namespace {

// The marker counts only as a regular file of this user with no other name:
// the entry is opened without following a link (O_PATH opens nothing that
// could block or act, a FIFO or a device), and what it names is checked on
// that descriptor. *seen gets what the entry was.
bool ownRegularFile(const std::string& path, struct stat* seen, int* err) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    const bool looked = ::fstat(fd, seen) == 0;
    *err = looked ? 0 : errno;
    ::close(fd);
    if (!looked) return false;
    // a hard link of another user's making to a file of this user has more
    // than one name
    if (!S_ISREG(seen->st_mode) || seen->st_uid != ::getuid() || seen->st_nlink != 1) {
        *err = EPERM;
        return false;
    }
    return true;
}

qvp::Error fileError(const std::string& path, int err, const std::string& reason) {
    qvp::Dict info;
    info.set("FilePath", path);
    info.set(qvp::kLocalizedDescriptionKey, reason);
    info.set("UnderlyingError", std::string(std::strerror(err)));
    return qvp::Error("POSIXErrorDomain", err, std::move(info));
}

}  // namespace

bool setupMarkerPresent(const std::string& path) {
    struct stat st {};
    int err = 0;
    return ownRegularFile(path, &st, &err);
}

bool setupModeRequested(const std::string& markerPath) {
    if (UserDefaults::boolValue("register-url-only")) return true;
    const char* env = std::getenv("movelyn_setup_only");
    if (env && std::string(env) == "YES") return true;
    return setupMarkerPresent(markerPath);
}

bool removeSetupMarker(const std::string& path, qvp::Error* error) {
    struct stat marker {};
    int err = 0;
    if (!ownRegularFile(path, &marker, &err)) {
        qvp::setError(
            error, fileError(path, err,
                             err == EPERM ? "not a regular file of this user with a single name" : std::strerror(err)));
        return false;
    }
    // unlink never follows a link; and it removes the entry only while it
    // still is the file looked at
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != marker.st_dev || now.st_ino != marker.st_ino) {
        qvp::setError(error, fileError(path, EAGAIN, "the file changed while it was looked at"));
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        err = errno;
        qvp::setError(error, fileError(path, err, std::strerror(err)));
        return false;
    }
    return true;
}

}  // namespace movelyn
