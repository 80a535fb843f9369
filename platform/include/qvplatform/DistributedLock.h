// A lock shared by the processes of one machine: a lock file in a checked
// directory, taken without waiting.
//
// The file is created with O_CREAT|O_EXCL|O_NOFOLLOW and held with flock(2)
// while owned; releasing removes it. A file left by a process that ended
// without releasing (its flock is gone with it) is taken over, so a crashed
// holder never blocks the resource until the machine restarts.
//
// Thread rules: one object belongs to one thread at a time; two objects on
// the same path exclude each other within the process too.
#ifndef QVPLATFORM_DISTRIBUTEDLOCK_H
#define QVPLATFORM_DISTRIBUTEDLOCK_H

#include <qvplatform/Export.h>

#include <string>
#include <string_view>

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

    // True when taken; false when another holder has it or the file cannot
    // be made (a symbolic link or anything but a regular file is refused).
    [[nodiscard]] bool tryLock();
    // Removes the file and gives up the hold; nothing when not held.
    void unlock();
    bool isHeld() const { return fd_ >= 0; }

    // Makes dir with mode 01777 when it is missing. Refused (false, with the
    // reason in *error): a symbolic link, not a directory, or a directory of
    // another user without the sticky bit.
    [[nodiscard]] static bool prepareDirectory(const std::string& dir, std::string* error);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace qvp

#endif
