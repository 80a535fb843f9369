// A lock shared by the processes of one user: a lock file in a private
// directory, taken without waiting.
//
// The directory must belong to this user (or root) and be writable by no
// one else, so no other user can plant, replace or remove an entry in it.
// Entries are opened relative to the checked directory and never through a
// symbolic link. The file is created with O_CREAT|O_EXCL and held with
// flock(2) while owned; a file left by a holder of this user that ended
// without releasing (its flock is gone with it) is taken over. Nothing is
// ever truncated, and releasing removes the path only while it still names
// the file held.
//
// Thread rules: one object belongs to one thread at a time; two objects on
// the same path exclude each other within the process too.
#ifndef QVPLATFORM_DISTRIBUTEDLOCK_H
#define QVPLATFORM_DISTRIBUTEDLOCK_H

#include <qvplatform/Export.h>

#include <string>

namespace qvp {

class QVP_API DistributedLock {
public:
    explicit DistributedLock(std::string path);
    ~DistributedLock();
    DistributedLock(const DistributedLock&) = delete;
    DistributedLock& operator=(const DistributedLock&) = delete;

    // Points the lock at another path; only while it is not held.
    void setPath(std::string path);
    const std::string& path() const { return path_; }

    // True when taken. False when another holder has it (*error left
    // empty), or when the lock cannot be used: a directory that is not
    // private, or something at the path that is not a lock file of this
    // user (a link, a FIFO, a directory, another user's file); *error then
    // says why and names the path.
    [[nodiscard]] bool tryLock(std::string* error = nullptr);
    // Removes the file when the path still names it, and gives up the hold;
    // nothing when not held.
    void unlock();
    bool isHeld() const { return fd_ >= 0; }

    // Makes dir (and missing parents) with mode 0700 when it is missing.
    // Refused (false, with the reason and the path in *error): a symbolic
    // link, not a directory, owned by a user other than this one or root,
    // or writable by its group or by everyone.
    [[nodiscard]] static bool prepareDirectory(const std::string& dir, std::string* error);
    // The per-user place for lock files named name: "$XDG_RUNTIME_DIR/name/"
    // when that variable names an absolute path. Else "/tmp/name-<uid>/",
    // made here when missing; when that is not a private directory of this
    // user (another user made it first, shared or as a link), the user's
    // own "$XDG_CACHE_HOME/name/<host>/" (or "~/.cache/name/<host>/"), which
    // the system log names. Not made here: prepareDirectory does that.
    static std::string userLockDirectory(const std::string& name);

private:
    std::string path_;
    std::string name_;  // the entry within the directory, while held
    int fd_ = -1;
    int dirFd_ = -1;
};

}  // namespace qvp

#endif
