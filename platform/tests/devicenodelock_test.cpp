// The lock on a device node: held against other programs (another open file
// of the node), known as this process's own to a second open here, and given
// up with the object.
#include <qvplatform/DeviceNodeLock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Another program that locks the node as the packet link does and holds it
// for the object's life.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int held = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char took = held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (write(ready[1], &took, 1) != 1 || took != 'y') _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char took = 0;
        took_ = pid_ > 0 && read(ready[0], &took, 1) == 1 && took == 'y';
        close(ready[0]);
    }
    ~OtherProgram() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    bool took() const { return took_; }

private:
    pid_t pid_ = -1;
    bool took_ = false;
};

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
    const OtherProgram other(pty.path());
    ASSERT_TRUE(other.took());
    EXPECT_EQ(lock.lock(pty.path(), &why), qvp::DeviceNodeLock::Result::HeldElsewhere);
}

// A device back on a new node: the lock moves there and the old node is
// given up; the same node again changes nothing; a new node another program
// holds is not taken, and the old one is given up too.
TEST(DeviceNodeLock, IsTakenAgainOnTheNodeTheDeviceComesBackOn) {
    Pty first, second, third;
    ASSERT_FALSE(first.path().empty());
    ASSERT_FALSE(second.path().empty());
    ASSERT_FALSE(third.path().empty());
    // another program holds the third node (started first: it inherits no
    // descriptor of this process's locks)
    const OtherProgram holder(third.path());
    ASSERT_TRUE(holder.took());

    qvp::DeviceNodeLock lock;
    ASSERT_EQ(lock.lock(first.path()), qvp::DeviceNodeLock::Result::Held);
    EXPECT_EQ(lock.lockAgain(first.path()), qvp::DeviceNodeLock::Result::Held);
    EXPECT_FALSE(lockableElsewhere(first.path())) << "the same node stays held";

    EXPECT_EQ(lock.lockAgain(second.path()), qvp::DeviceNodeLock::Result::Held);
    EXPECT_FALSE(lockableElsewhere(second.path()));
    EXPECT_TRUE(lockableElsewhere(first.path())) << "the node it left is given up";
    const int fd = open(second.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(qvp::DeviceNodeLock::heldHere(fd));
    close(fd);

    // back on the node the other program holds
    std::string why;
    EXPECT_EQ(lock.lockAgain(third.path(), &why), qvp::DeviceNodeLock::Result::HeldElsewhere);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_TRUE(lockableElsewhere(second.path()));
    const int other = open(third.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(qvp::DeviceNodeLock::heldHere(other)) << "another program's lock is not this process's";
    close(other);
    // a node that cannot be opened keeps what is held
    ASSERT_EQ(lock.lock(first.path()), qvp::DeviceNodeLock::Result::Held);
    EXPECT_EQ(lock.lockAgain("/nonexistent/ttyACM9"), qvp::DeviceNodeLock::Result::NotTaken);
    EXPECT_TRUE(lock.isHeld());
}

// Two nodes of one device number are two nodes: holding one is not holding
// the other. /dev/ptmx and the pseudo-terminal file system's own ptmx are
// both 5:2 (the second opens for root alone).
TEST(DeviceNodeLock, ANodeIsKnownByItsIdentityNotItsDeviceNumber) {
    const int probe = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) GTEST_SKIP() << "no second node of one device number to open here";
    close(probe);
    struct stat a {
    }, b{};
    ASSERT_EQ(stat("/dev/ptmx", &a), 0);
    ASSERT_EQ(stat("/dev/pts/ptmx", &b), 0);
    ASSERT_EQ(a.st_rdev, b.st_rdev);
    qvp::DeviceNodeLock lock;
    ASSERT_EQ(lock.lock("/dev/ptmx"), qvp::DeviceNodeLock::Result::Held);
    const int fd = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(qvp::DeviceNodeLock::heldHere(fd));
    close(fd);
}
