/*
 * Tests lock files that keep one holder at a time across objects and processes, the directories
 * such files may live in, and the before and after notices sent to key observers. The lock tests
 * build real files, links and folders in a temporary directory or under /tmp, then check both the
 * answer and what is left on disk. inChild supplies the second process, and the second user where
 * a test needs one, and hands back an exit code. ScopedEnv steers which directory is chosen. Under
 * /tmp the order matters: a name is cleared, then taken, then asked about.
 */
#include <qvplatform/DistributedLock.h>
#include <qvplatform/KeyValueObserving.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>
#include <qvtest/OtherUser.h>
#include <qvtest/TempDir.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::kOtherUser;

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// A file that cannot be opened reads as empty text, so a comparison with "keep" also fails when
// the file was deleted.
std::string contents(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. Existing text is replaced.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// runs fn in a child process (as user uid when given) and returns its exit code
int inChild(uid_t uid, const std::function<int()>& fn) {
    // The child works on a copy of this process's memory: fn sees the captured variables as they
    // were at the fork, and what it changes in them does not come back.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Uid 0 means no switch at all; 99 marks a failed switch, apart from the small codes the
        // tests return.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
        // _exit skips the destructors of the objects copied from the parent, so the child does not
        // clean up the parent's temporary directory or locks.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 100. An exit code keeps just its low 8 bits, so an fn that
    // returns -1 from a failed mkdir arrives here as 255, still not 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST(DistributedLock, HoldReleaseAndExclusion) {
    qvtest::TempDir d("qvlocktest");
    std::string path = d.path() + "/1234";
    qvp::DistributedLock a(path), b(path);
    // Starts non-empty, so the check after the successful tryLock shows that the text is cleared
    // and not merely left untouched.
    std::string why = "x";
    ASSERT_TRUE(a.tryLock(&why));
    EXPECT_TRUE(why.empty());
    EXPECT_TRUE(exists(path));
    // The lock does not nest: its own holder is refused too.
    EXPECT_FALSE(a.tryLock());
    EXPECT_FALSE(b.tryLock(&why));
    EXPECT_TRUE(why.empty()) << "held by another holder is no error: " << why;
    // another process of the user is refused
    EXPECT_EQ(inChild(0, [&] { return qvp::DistributedLock(path).tryLock() ? 1 : 0; }), 0);
    a.unlock();
    // Releasing takes the file away, so b below has to make it anew.
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(b.tryLock());
}

TEST(DistributedLock, StaleLockOfAnEndedHolderIsTakenOver) {
    qvtest::TempDir d("qvlocktest");
    std::string path = d.path() + "/locID5";
    // a holder that ended without releasing
    EXPECT_EQ(inChild(0,
                      [&] {
                          // Leaked on purpose: with no delete and with _exit in inChild, no
                          // destructor runs, and the child ends as a crashed holder would.
                          auto* l = new qvp::DistributedLock(path);
                          return l->tryLock() ? 0 : 1;  // never unlocked
                      }),
              0);
    // The file outlived its holder, so the tryLock below has to succeed on a leftover file and not
    // on a free name.
    ASSERT_TRUE(exists(path));
    qvp::DistributedLock a(path);
    EXPECT_TRUE(a.tryLock());
    a.unlock();
    EXPECT_FALSE(exists(path));
}

TEST(DistributedLock, AnythingButALockFileIsLeftAloneWithItsPathNamed) {
    qvtest::TempDir d("qvlocktest");
    const std::string victim = d.path() + "/victim";
    // Both links below lead to this file, so a write or a truncation through either of them would
    // show in the last check.
    writeFile(victim, "keep");
    const std::string link = d.path() + "/1234", fifo = d.path() + "/5678", sub = d.path() + "/9012",
                      hard = d.path() + "/3456";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The leading :: is needed because the local string named link hides the function.
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    struct Case {
        std::string path, why;
    } cases[] = {
        {link, "symbolic link"}, {fifo, "not a regular file"}, {sub, "not a regular file"}, {hard, "hard links"}};
    for (const auto& c : cases) {
        qvp::DistributedLock l(c.path);
        std::string why;
        EXPECT_FALSE(l.tryLock(&why)) << c.path;  // a FIFO must not hang the open
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Unlocking after a refused tryLock must not delete what was found at the path.
        l.unlock();
        EXPECT_TRUE(exists(c.path));
    }
    EXPECT_EQ(contents(victim), "keep");
}

TEST(DistributedLock, UnlockRemovesOnlyTheFileItHolds) {
    qvtest::TempDir d("qvlocktest");
    const std::string path = d.path() + "/1234";
    qvp::DistributedLock a(path);
    ASSERT_TRUE(a.tryLock());
    // the name now stands for another file
    const std::string other = d.path() + "/other";
    writeFile(other, "keep");
    // rename puts the new file over the lock file in one step. The lock still holds the old file,
    // which no longer has a name, so an unlock that went by path alone would delete the wrong one.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    a.unlock();
    EXPECT_EQ(contents(path), "keep");
}

TEST(DistributedLock, PrepareDirectory) {
    qvtest::TempDir d("qvlocktest");
    std::string err;
    // Two levels are missing here, and the path ends in a slash; both have to be coped with.
    std::string fresh = d.path() + "/deeper/quovera/";
    // Under this umask a plain mkdir with mode 0700 yields mode 0000, and an ordinary user could
    // then not create the inner folder in the outer one.
    const mode_t mask = ::umask(0777);  // a directory made here still gets owner access
    // Kept in a variable so that the old umask is back before ASSERT_TRUE can leave the test.
    const bool made = qvp::DistributedLock::prepareDirectory(fresh, &err);
    ::umask(mask);
    ASSERT_TRUE(made) << err;
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be 0700
    // exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(qvp::DistributedLock::prepareDirectory(fresh, &err));

    std::string link = d.path() + "/linked";
    // The target is the directory just accepted, so the refusal can come from the link alone.
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(link, &err));
    EXPECT_NE(err.find(link + " is a symbolic link"), std::string::npos) << err;

    // Write access for the group or for others is enough to refuse, and the sticky bit of 01777
    // does not excuse it. The folder names carry the mode in decimal: 01777 gives shared1023, 0775
    // gives shared509.
    for (mode_t mode : {01777, 0777, 0775, 0757}) {
        std::string shared = d.path() + "/shared" + std::to_string(mode);
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), chmod's is not.
        ASSERT_EQ(chmod(shared.c_str(), mode), 0);
        EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(shared, &err)) << std::oct << mode;
        EXPECT_NE(err.find(shared + " is writable by other users"), std::string::npos) << err;
        // nor is a lock taken in it
        qvp::DistributedLock l(shared + "/1234");
        // tryLock judges the directory by itself; it does not rely on the caller having heeded
        // prepareDirectory.
        EXPECT_FALSE(l.tryLock(&err));
        EXPECT_NE(err.find("writable by other users"), std::string::npos) << err;
        EXPECT_FALSE(exists(shared + "/1234"));
    }

    std::string file = d.path() + "/plain";
    writeFile(file, "");
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(file, &err));
    EXPECT_NE(err.find(file + " is not a directory"), std::string::npos) << err;
}

// Sets an environment variable (or unsets it for nullptr) for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        // Copied at once, since the setenv or unsetenv below may invalidate the pointer from
        // getenv.
        if (old) old_ = old;
        // Tells a variable that was unset from one set to empty text, so that the destructor puts
        // back the right one of the two.
        had_ = old != nullptr;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

std::string hostName() {
    // Zeroed, and passed one byte short, so the name stays terminated even when it is cut.
    char name[256] = {};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

TEST(DistributedLock, UserLockDirectoryIsTheRuntimeDirectoryWhenThereIsOne) {
    // The value ends in a slash already; the result must not double it and must end in one itself.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000/");
    EXPECT_EQ(qvp::DistributedLock::userLockDirectory("quovera"), "/run/user/1000/quovera/");
}

// Without a runtime directory the lock files go in /tmp/<name>-<uid>/, made
// private here when free. The tests use a name of their own there.
TEST(DistributedLock, WithoutARuntimeDirectoryAFreeSharedNameIsMadeTheUsers) {
    // A relative value counts as no runtime directory. The cast gives both list entries one type,
    // without which the loop's list cannot be deduced.
    for (const char* runtime : {static_cast<const char*>(nullptr), "relative"}) {
        ScopedEnv unset("XDG_RUNTIME_DIR", runtime);
        // The process id keeps test programs running at the same time off each other's folder.
        const std::string name = "qvlocktest-free-" + std::to_string(getpid());
        const std::string shared = "/tmp/" + name + "-" + std::to_string(geteuid()) + "/";
        (void)std::system(("rm -rf '" + shared + "'").c_str());
        // Using a free name is the ordinary case, so the log must stay empty.
        qvp::LogCapture log;
        EXPECT_EQ(qvp::DistributedLock::userLockDirectory(name), shared);
        struct stat st {};
        ASSERT_EQ(lstat(shared.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(log.records().empty());
        // and again, now that it is there
        EXPECT_EQ(qvp::DistributedLock::userLockDirectory(name), shared);
        qvp::DistributedLock l(shared + "1234");
        EXPECT_TRUE(l.tryLock());
        l.unlock();
        (void)std::system(("rm -rf '" + shared + "'").c_str());
    }
}

// Someone else has made /tmp/<name>-<uid> first (each case's make, false
// when it could not): the lock files go in the user's own cache folder, by
// host, and the log says so; a lock there works and nothing lands in what
// was found at the shared name.
namespace {

// The text labels a failure; make receives the shared path to occupy and a private folder that a
// link may point to.
struct TakenName {
    const char* what;
    std::function<bool(const std::string& shared, const std::string& elsewhere)> make;
};

// Runs each case against each of the three cache settings, so two cases make six rounds, with the
// shared name cleared and taken anew in each.
void expectTheHomeCacheInPlaceOf(const std::vector<TakenName>& cases) {
    qvtest::TempDir d("qvlocktest");
    const std::string name = "qvlocktest-taken-" + std::to_string(getpid());
    const std::string shared = "/tmp/" + name + "-" + std::to_string(geteuid());
    const std::string elsewhere = d.path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string host = hostName();
    // the cache folder from XDG_CACHE_HOME, else from the home
    const struct Place {
        // "CACHE" is a marker for the cache folder inside the temporary directory, whose path is
        // known only at run time. Null leaves the variable unset, and a relative path is expected
        // to count as unset: both lead to .cache in the home.
        const char* cacheHome;
        std::string expected;
    } places[] = {
        {"CACHE", d.path() + "/cache/" + name + "/" + host + "/"},
        {nullptr, d.path() + "/home/.cache/" + name + "/" + host + "/"},
        {"relative/cache", d.path() + "/home/.cache/" + name + "/" + host + "/"},
    };
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv home("HOME", (d.path() + "/home").c_str());
    for (const TakenName& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Place& p : places) {
            const std::string cacheHome = p.cacheHome && std::string(p.cacheHome) == "CACHE" ? d.path() + "/cache"
                                          : p.cacheHome                                      ? p.cacheHome
                                                                                             : "";
            ScopedEnv cache("XDG_CACHE_HOME", p.cacheHome ? cacheHome.c_str() : nullptr);
            (void)std::system(("rm -rf '" + shared + "'").c_str());
            // Stops the test if the name could not be taken; the fallback checked below would
            // otherwise be expected without a cause.
            ASSERT_TRUE(c.make(shared, elsewhere));
            qvp::LogCapture log;
            const std::string dir = qvp::DistributedLock::userLockDirectory(name);
            EXPECT_EQ(dir, p.expected);
            EXPECT_TRUE(log.contains(shared)) << "the log names the folder not used";
            EXPECT_TRUE(log.contains(p.expected)) << "the log names the folder used";
            std::string why;
            ASSERT_TRUE(qvp::DistributedLock::prepareDirectory(dir, &why)) << why;
            struct stat st {};
            ASSERT_EQ(stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            qvp::DistributedLock l(dir + "1234");
            EXPECT_TRUE(l.tryLock(&why)) << why;
            EXPECT_TRUE(exists(dir + "1234"));
            // When the shared name is a link, this path is followed into the folder elsewhere, so
            // a lock file dropped there is noticed too.
            EXPECT_FALSE(exists(shared + "/1234"));
            // another process of the user on this computer finds the same folder held
            EXPECT_EQ(inChild(0,
                              [&] {
                                  // The child inherits the environment set above, so it has to
                                  // arrive at the same folder. It exits with 0 only if the folder
                                  // matches and the lock in it is refused.
                                  const std::string again = qvp::DistributedLock::userLockDirectory(name);
                                  return again == dir && !qvp::DistributedLock(again + "1234").tryLock() ? 0 : 1;
                              }),
                      0);
            // Released before the next round, which may lock the same path: the second and third
            // settings share one folder.
            l.unlock();
        }
    }
    (void)std::system(("rm -rf '" + shared + "'").c_str());
}

}  // namespace

TEST(DistributedLock, ASharedNameThatIsNotTheUsersGivesWayToTheHomeCache) {
    expectTheHomeCacheInPlaceOf({
        {"a folder of the user open to all",
         [](const std::string& shared, const std::string&) {
             // The folder belongs to the user, so its mode alone makes it unfit.
             return mkdir(shared.c_str(), 0700) == 0 && chmod(shared.c_str(), 01777) == 0;
         }},
        {"a symbolic link to a folder elsewhere",
         [](const std::string& shared, const std::string& elsewhere) {
             // The target is private and the user's own, so only the link itself can be the reason
             // to turn it down.
             return symlink(elsewhere.c_str(), shared.c_str()) == 0;
         }},
    });
}

TEST(DistributedLockSecondUser, AnotherUsersSharedNameGivesWayToTheHomeCache) {
    QVTEST_REQUIRE_SECOND_USER();
    expectTheHomeCacheInPlaceOf({
        {"another user's folder",
         [](const std::string& shared, const std::string&) {
             // Mode 0700 would pass for the user's own folder; here the owner is what differs. A
             // failed user switch exits with 99, which makes this false.
             return inChild(kOtherUser, [&] { return mkdir(shared.c_str(), 0700) == 0 ? 0 : 1; }) == 0;
         }},
        {"another user's folder open to all",
         [](const std::string& shared, const std::string&) {
             return inChild(kOtherUser, [&] {
                        return mkdir(shared.c_str(), 0700) == 0 && chmod(shared.c_str(), 01777) == 0 ? 0 : 1;
                    }) == 0;
         }},
    });
}

// Another local user tries to take over or block the lock.
TEST(DistributedLockSecondUser, AnotherUserCanNeitherTakeOverNorDeleteThroughTheLock) {
    QVTEST_REQUIRE_SECOND_USER();
    qvtest::TempDir d("qvlocktest");
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);  // a user's home, readable by others
    const std::string victim = d.path() + "/victim";
    writeFile(victim, "keep");
    const std::string dir = "/tmp/qvlocktest-shared-" + std::to_string(getpid());
    (void)std::system(("rm -rf '" + dir + "'").c_str());

    // the other user makes the directory first, world-writable, and plants
    // a link named after the armband
    ASSERT_EQ(inChild(kOtherUser,
                      [&] {
                          // Exit codes 1 and 2 tell which step failed, the folder or the link.
                          if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 01777) != 0) return 1;
                          return symlink(victim.c_str(), (dir + "/1234").c_str()) == 0 ? 0 : 2;
                      }),
              0);
    std::string err;
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(dir, &err));
    // The folder is both foreign and writable by all; the owner is the fault that gets reported.
    EXPECT_NE(err.find(dir + " belongs to another user"), std::string::npos) << err;
    qvp::DistributedLock l(dir + "/1234");
    EXPECT_FALSE(l.tryLock(&err));
    EXPECT_NE(err.find(dir), std::string::npos) << err;
    l.unlock();
    EXPECT_EQ(contents(victim), "keep");

    // the same directory of another mode, a file or a link in its place
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    // Not writable by others this time, so ownership alone has to be enough.
    ASSERT_EQ(inChild(kOtherUser, [&] { return mkdir(dir.c_str(), 0755); }), 0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(dir, &err));
    EXPECT_NE(err.find(dir + " belongs to another user"), std::string::npos) << err;
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_EQ(inChild(kOtherUser,
                      [&] {
                          int fd = open(dir.c_str(), O_CREAT | O_WRONLY, 0644);
                          // The comma expression closes the file and yields 0 as the exit code.
                          return fd >= 0 ? (close(fd), 0) : 1;
                      }),
              0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(dir, &err));
    EXPECT_NE(err.find(dir + " is not a directory"), std::string::npos) << err;
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    // The link leads to a directory of this user, so following it would hide who made the link.
    ASSERT_EQ(inChild(kOtherUser, [&] { return symlink(d.path().c_str(), dir.c_str()); }), 0);
    EXPECT_FALSE(qvp::DistributedLock::prepareDirectory(dir, &err));
    EXPECT_NE(err.find(dir + " is a symbolic link"), std::string::npos) << err;
    (void)std::system(("rm -rf '" + dir + "'").c_str());

    // in the user's own directory the other user plants nothing: no link,
    // no FIFO, no file held under flock; the armband's lock is taken
    const std::string own = d.path() + "/quovera";
    ASSERT_TRUE(qvp::DistributedLock::prepareDirectory(own, &err)) << err;
    EXPECT_EQ(inChild(kOtherUser,
                      [&] {
                          // Counts the attempts that succeed, so the expected exit code 0 means
                          // that all three failed. The temporary directory was opened to 0755
                          // above, so it is the inner folder that keeps the other user out.
                          int planted = 0;
                          planted += symlink(victim.c_str(), (own + "/1234").c_str()) == 0;
                          planted += mkfifo((own + "/1234").c_str(), 0666) == 0;
                          const int fd = open((own + "/1234").c_str(), O_CREAT | O_WRONLY, 0644);
                          planted += fd >= 0;
                          return planted;
                      }),
              0);
    qvp::DistributedLock mine(own + "/1234");
    EXPECT_TRUE(mine.tryLock(&err)) << err;
    // nor does the other user take it over
    EXPECT_EQ(inChild(kOtherUser, [&] { return qvp::DistributedLock(own + "/1234").tryLock() ? 1 : 0; }), 0);
    mine.unlock();
    EXPECT_FALSE(exists(own + "/1234"));
    EXPECT_EQ(contents(victim), "keep");
}

TEST(KeyValueObserving, BeforeAndAfterInOrderAndRemoval) {
    qvp::KeyValueObservable o;
    std::vector<std::string> seen;
    // The flag is true for the notice before a change, written "<", and false for the one after,
    // written ">".
    auto id1 =
        o.addObserver("devices", [&](const std::string& k, bool prior) { seen.push_back(k + (prior ? "<" : ">")); });
    auto id2 = o.addObserver("devicesInfoArray",
                             [&](const std::string& k, bool prior) { seen.push_back(k + (prior ? "<" : ">")); });
    EXPECT_NE(id1, 0u);
    o.willChangeValueForKey("devices");
    o.willChangeValueForKey("devicesInfoArray");
    o.didChangeValueForKey("devices");
    o.didChangeValueForKey("devicesInfoArray");
    // One entry per notice: keys match whole, although "devices" is also the beginning of
    // "devicesInfoArray".
    EXPECT_EQ(seen, (std::vector<std::string>{"devices<", "devicesInfoArray<", "devices>", "devicesInfoArray>"}));
    seen.clear();
    // an observer that removes itself during the notice
    qvp::KeyValueObservable::ObserverId self = 0;
    // The lambda holds self by reference because the id exists only once addObserver has returned,
    // which is before any notice is sent.
    self = o.addObserver("devices", [&](const std::string&, bool) {
        seen.push_back("self");
        o.removeObserver(self);
    });
    o.removeObserver(id2);
    o.willChangeValueForKey("devices");
    o.didChangeValueForKey("devices");
    o.didChangeValueForKey("devicesInfoArray");
    // "self" appears once: it hears the notice before the change, removes itself, and misses the
    // one after, while the first observer gets both. The removed id2 adds nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"devices<", "self", "devices>"}));
}
