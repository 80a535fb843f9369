// A device node the process may not open, or that another program holds:
// the batch error keeps its code and text and gains a failure reason that
// names the node and says "permission denied" or "another program holds
// it". Root is never refused, so the checks run in a child without privilege
// (qvtest::becomeUnprivileged: nobody, or this user without capabilities).
#include "CommandRunner.h"
#include "DeviceList.h"
#include "QVDevice.h"

#include <gtest/gtest.h>
#include <qvtest/OtherUser.h>
#include <qvtest/TempDir.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// fn's result as the exit code of a child without privilege
int unprivileged(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!qvtest::becomeUnprivileged()) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class DevicePermission : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }
    std::string node(const char* name, mode_t mode) {
        const std::string p = dir_.file(name);
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    qvtest::TempDir dir_{"qvregperm"};
};

}  // namespace

TEST_F(DevicePermission, RefusedNodeIsNamedInTheUserInformation) {
    const std::string refused = node("ttyACM0", 0);
    EXPECT_EQ(unprivileged([&] {
                  qvp::Error e = QVDevice::errorWithCode(-2, "Could not communicate with the Armband, error code -2.");
                  if (!noteDevicePermission(refused, &e)) return 1;
                  if (e.code() != -2 || e.domain() != qvp::kGeneralErrorDomain) return 2;
                  if (e.localizedDescription() != "Could not communicate with the Armband, error code -2.") return 3;
                  if (e.localizedFailureReason() != refused + ": permission denied") return 4;
                  if (e.userInfo().get(kQVBSDPath).asString() != refused) return 5;
                  return 0;
              }),
              0);
}

TEST_F(DevicePermission, OtherFailuresAreLeftAlone) {
    const std::string open = node("ttyACM1", 0666);
    const struct {
        const char* what;
        std::string path;
    } cases[] = {{"node anyone may open", open}, {"missing node", dir_.file("ttyACM9")}, {"no node known", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(unprivileged([&] {
                      qvp::Error e = QVDevice::errorWithCode(-2, "text");
                      if (noteDevicePermission(c.path, &e)) return 1;
                      return e.userInfo().get(kQVBSDPath).isString() || !e.localizedFailureReason().empty() ? 2 : 0;
                  }),
                  0)
            << c.what;
    }
}

// Another program holds the node: it locks it (flock, as the packet link
// locks the ports it opens) or opened it for exclusive use (refused as busy
// to everyone but root, its own user too). The note names the node; a free
// node gets none.
TEST_F(DevicePermission, ANodeAnotherProgramHoldsIsNamed) {
    const std::string locked = node("ttyACM2", 0666);
    const int holder = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    qvp::Error e = QVDevice::errorWithCode(-2, "Could not communicate with the Armband, error code -2.");
    EXPECT_TRUE(noteDeviceHeld(locked, &e));
    EXPECT_EQ(e.code(), -2);
    EXPECT_EQ(e.localizedDescription(), "Could not communicate with the Armband, error code -2.");
    EXPECT_EQ(e.localizedFailureReason(), locked + ": " + kDeviceHeldReason);
    EXPECT_EQ(e.userInfo().get(kQVBSDPath).asString(), locked);
    ::close(holder);
    for (const std::string& path : {locked, dir_.file("ttyACM9"), std::string()}) {
        qvp::Error free = QVDevice::errorWithCode(-2, "text");
        EXPECT_FALSE(noteDeviceHeld(path, &free)) << path;
        EXPECT_FALSE(free.userInfo().get(kQVBSDPath).isString()) << path;
        EXPECT_TRUE(free.localizedFailureReason().empty()) << path;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const int exclusive = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(exclusive, 0);
    ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
    EXPECT_EQ(unprivileged([&] { return deviceHeldElsewhere(slave) ? 1 : 0; }), 0) << "not exclusive yet";
    ASSERT_EQ(ioctl(exclusive, TIOCEXCL), 0);
    EXPECT_EQ(unprivileged([&] { return deviceHeldElsewhere(slave) ? 0 : 1; }), 0) << "opened for exclusive use";
    ::close(exclusive);
    ::close(master);
}
