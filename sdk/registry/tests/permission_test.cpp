// A device node the process may not open: the batch error keeps its code and
// text and gains a failure reason that names the node and says "permission
// denied". Root is never refused, so the check runs in a child as nobody.
#include "DeviceList.h"
#include "QVDevice.h"

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// fn's result as the exit code of a child running as nobody (as this user
// when not root)
int asNobody(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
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
    const std::string refused = node("ttyACM0", geteuid() == 0 ? 0600 : 0);
    EXPECT_EQ(asNobody([&] {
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
        EXPECT_EQ(asNobody([&] {
                      qvp::Error e = QVDevice::errorWithCode(-2, "text");
                      if (noteDevicePermission(c.path, &e)) return 1;
                      return e.userInfo().get(kQVBSDPath).isString() || !e.localizedFailureReason().empty() ? 2 : 0;
                  }),
                  0)
            << c.what;
    }
}
