#include <qvplatform/DistributedLock.h>
#include <qvplatform/KeyValueObserving.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/qvlocktest.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

bool exists(const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
}

// runs fn in a child process (as user uid when given) and returns its exit code
int inChild(uid_t uid, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST(DistributedLock, HoldReleaseAndExclusion) {
    TempDir d;
    std::string path = d.path + "/1234";
    qvp::DistributedLock a(path), b(path);
    ASSERT_TRUE(a.tryLock());
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(a.tryLock());
    EXPECT_FALSE(b.tryLock());
    // another process, also one that dropped its privileges, is refused
    EXPECT_EQ(inChild(0, [&] { return qvp::DistributedLock(path).tryLock() ? 1 : 0; }), 0);
    ASSERT_EQ(chmod(d.path.c_str(), 01777), 0);
    EXPECT_EQ(inChild(65534, [&] { return qvp::DistributedLock(path).tryLock() ? 1 : 0; }), 0);
    a.unlock();
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(b.tryLock());
}

TEST(DistributedLock, StaleLockOfAnEndedHolderIsTakenOver) {
    TempDir d;
    std::string path = d.path + "/locID5";
    // a holder that ended without releasing
    EXPECT_EQ(inChild(0, [&] {
                  auto* l = new qvp::DistributedLock(path);
                  return l->tryLock() ? 0 : 1;  // never unlocked
              }),
              0);
    ASSERT_TRUE(exists(path));
    qvp::DistributedLock a(path);
    EXPECT_TRUE(a.tryLock());
    a.unlock();
    EXPECT_FALSE(exists(path));
}

TEST(DistributedLock, SymbolicLinksAndOtherFilesAreRefused) {
    TempDir d;
    std::string target = d.path + "/victim";
    { int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644); close(fd); }
    std::string link = d.path + "/1234";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    qvp::DistributedLock a(link);
    EXPECT_FALSE(a.tryLock());
    EXPECT_TRUE(exists(target));
    std::string sub = d.path + "/5678";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    qvp::DistributedLock b(sub);
    EXPECT_FALSE(b.tryLock());
}

TEST(DistributedLock, PrepareDirectory) {
    TempDir d;
    std::string err;
    std::string fresh = d.path + "/quovera/";
    ASSERT_TRUE(qvp::DistributedLock::prepareDirectory(fresh, &err)) << err;
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(qvp::DistributedLock::prepareDirectory(fresh, &err));

    std::string link = d.path + "/linked";
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(link, &err));
    EXPECT_NE(err.find("symbolic link"), std::string::npos);

    std::string foreign = d.path + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0777), 0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(foreign, &err));
    ASSERT_EQ(chmod(foreign.c_str(), 01777), 0);
    EXPECT_TRUE(qvp::DistributedLock::prepareDirectory(foreign, &err)) << err;

    std::string file = d.path + "/plain";
    { int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644); close(fd); }
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(file, &err));
}

TEST(KeyValueObserving, BeforeAndAfterInOrderAndRemoval) {
    qvp::KeyValueObservable o;
    std::vector<std::string> seen;
    auto id1 = o.addObserver("devices", [&](const std::string& k, bool prior) { seen.push_back(k + (prior ? "<" : ">")); });
    auto id2 = o.addObserver("devicesInfoArray", [&](const std::string& k, bool prior) {
        seen.push_back(k + (prior ? "<" : ">"));
    });
    EXPECT_NE(id1, 0u);
    o.willChangeValueForKey("devices");
    o.willChangeValueForKey("devicesInfoArray");
    o.didChangeValueForKey("devices");
    o.didChangeValueForKey("devicesInfoArray");
    EXPECT_EQ(seen, (std::vector<std::string>{"devices<", "devicesInfoArray<", "devices>", "devicesInfoArray>"}));
    seen.clear();
    // an observer that removes itself during the notice
    qvp::KeyValueObservable::ObserverId self = 0;
    self = o.addObserver("devices", [&](const std::string&, bool) {
        seen.push_back("self");
        o.removeObserver(self);
    });
    o.removeObserver(id2);
    o.willChangeValueForKey("devices");
    o.didChangeValueForKey("devices");
    o.didChangeValueForKey("devicesInfoArray");
    EXPECT_EQ(seen, (std::vector<std::string>{"devices<", "self", "devices>"}));
}
