#include "SetupMode.h"

#include "UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace movelyn {

namespace {

bool ownRegularFile(const std::string& path, int* err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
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
    int err = 0;
    return ownRegularFile(path, &err);
}

bool setupModeRequested(const std::string& markerPath) {
    if (UserDefaults::boolValue("register-url-only")) return true;
    const char* env = std::getenv("movelyn_setup_only");
    if (env && std::string(env) == "YES") return true;
    return setupMarkerPresent(markerPath);
}

bool removeSetupMarker(const std::string& path, qvp::Error* error) {
    int err = 0;
    if (!ownRegularFile(path, &err)) {
        qvp::setError(
            error, fileError(path, err, err == EPERM ? "not a regular file owned by this user" : std::strerror(err)));
        return false;
    }
    // unlink never follows a link: at worst it removes the entry itself
    if (::unlink(path.c_str()) != 0) {
        err = errno;
        qvp::setError(error, fileError(path, err, std::strerror(err)));
        return false;
    }
    return true;
}

}  // namespace movelyn
