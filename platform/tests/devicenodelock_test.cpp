// The lock on a device node: held against other programs (another open file
// of the node), known as this process's own to a second open here, and given
// up with the object.
#include <qvplatform/DeviceNodeLock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A pseudo-terminal's slave: a character device the test may open.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

// Whether a program that opens the node as the packet link does gets its lock.
bool lockableElsewhere(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(DeviceNodeLock, HoldsTheNodeAgainstOthersAndKnowsItsOwn) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    ASSERT_TRUE(lockableElsewhere(pty.path()));
    {
        qvp::DeviceNodeLock lock;
        ASSERT_EQ(lock.lock(pty.path()), qvp::DeviceNodeLock::Result::Held);
        EXPECT_TRUE(lock.isHeld());
        EXPECT_FALSE(lockableElsewhere(pty.path()));
        // a second open here meets the lock, and knows it as this process's
        const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_TRUE(qvp::DeviceNodeLock::heldHere(fd));
        // a second lock of this process is refused as another's would be
        qvp::DeviceNodeLock second;
        EXPECT_EQ(second.lock(pty.path()), qvp::DeviceNodeLock::Result::HeldElsewhere);
        EXPECT_FALSE(second.isHeld());
        lock.unlock();
        EXPECT_FALSE(qvp::DeviceNodeLock::heldHere(fd));
        EXPECT_TRUE(lockableElsewhere(pty.path()));
        ASSERT_EQ(lock.lock(pty.path()), qvp::DeviceNodeLock::Result::Held);
        close(fd);
    }
    // given up with the object
    EXPECT_TRUE(lockableElsewhere(pty.path()));
}

TEST(DeviceNodeLock, WhatCannotBeHeldIsSaid) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    std::string why;
    qvp::DeviceNodeLock lock;
    EXPECT_EQ(lock.lock("/nonexistent/ttyACM9", &why), qvp::DeviceNodeLock::Result::NotTaken);
    EXPECT_FALSE(why.empty());
    // a regular file is no device node
    char name[] = "/tmp/nodelockXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock.lock(name, &why), qvp::DeviceNodeLock::Result::NotTaken);
    EXPECT_FALSE(qvp::DeviceNodeLock::heldHere(fd));
    close(fd);
    unlink(name);
    // another program holds it; it says so once it does
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int held = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char took = held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (write(ready[1], &took, 1) != 1 || took != 'y') _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char took = 0;
    ASSERT_EQ(read(ready[0], &took, 1), 1);
    close(ready[0]);
    ASSERT_EQ(took, 'y');
    EXPECT_EQ(lock.lock(pty.path(), &why), qvp::DeviceNodeLock::Result::HeldElsewhere);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
