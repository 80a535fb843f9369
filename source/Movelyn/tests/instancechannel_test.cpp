// The single-instance channel on its own: what a connecting peer's bytes
// come to on the GUI loop (pieces, limits, silence), what is at the socket's
// path when an instance starts to listen, and what forwarding reports.
#include "InstanceChannel.h"

#include <QCoreApplication>

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <qvplatform/DistributedLock.h>
#include <qvplatform/Log.h>
#include <qvtest/TempDir.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

using namespace movelyn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOversized = "dropped an oversized message from another instance";
constexpr const char* kGaveUp = "dropped a link of another start that had stopped waiting for this instance";

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A blocking client connected to path, or -1.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = addressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A socket bound at path and listening with the given queue, never accepting.
int rawListener(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = addressOf(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file at path that nobody listens on any more.
void makeStaleSocket(const std::string& path) {
    int fd = rawListener(path, 1);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// True once the other end has closed fd (end of file or reset).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char b;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            ssize_t n = ::recv(fd, &b, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

// A listener at path on a thread of its own: it takes connections until
// stop, closes the first `unread` of them at once without reading and reads
// each later one to its second newline (its first line into *got) before
// closing it.
class ScriptedListener {
public:
    ScriptedListener(const std::string& path, int unread) : fd_(rawListener(path, 16)) {
        thread_ = std::thread([this, unread] {
            for (int n = 0; !stop_;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                if (n++ >= unread) {
                    std::string text;
                    char b;
                    for (int lines = 0; lines < 2 && ::recv(c, &b, 1, 0) == 1;) {
                        if (b == '\n')
                            ++lines;
                        else if (lines == 0)
                            text += b;
                    }
                    std::lock_guard<std::mutex> l(mutex_);
                    got_.push_back(text);
                } else {
                    // what the peer wrote has arrived, and is dropped unread
                    pollfd w{c, POLLIN, 0};
                    (void)::poll(&w, 1, 1000);
                }
                ::close(c);
            }
        });
    }
    ~ScriptedListener() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<std::string> got() const {
        std::lock_guard<std::mutex> l(mutex_);
        return got_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> got_;
    std::thread thread_;
};

// CPU time of the calling thread.
std::chrono::nanoseconds threadCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool isPrivateSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == S_IRWXU;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class InstanceChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "movelyn_instancechannel_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    // Runs the GUI loop until done() holds or limit passes.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    static void pumpFor(std::chrono::milliseconds span) {
        (void)pumpUntil([] { return false; }, span);
    }

    // A channel whose deliveries land in urls_ and activations_ (the
    // starter's activation of each message).
    std::unique_ptr<InstanceChannel> listening() {
        auto channel = std::make_unique<InstanceChannel>();
        QObject::connect(channel.get(), &InstanceChannel::urlReceived,
                         [this](const std::string& u) { urls_.push_back(u); });
        QObject::connect(channel.get(), &InstanceChannel::activationRequested,
                         [this](const std::string& a) { activations_.push_back(a); });
        return channel;
    }

    // forward() on a thread of its own while the GUI loop runs here.
    std::optional<bool> forwardWhilePumping(const std::string& url, const std::string& activation = {},
                                            int timeoutMs = InstanceChannel::kForwardLimitMs) {
        std::atomic<int> result{-1};
        std::thread t([&] {
            result = InstanceChannel::forward(QString::fromStdString(path_), url, activation, timeoutMs) ? 1 : 0;
        });
        bool ended = pumpUntil([&] { return result >= 0; });
        t.join();
        if (!ended) return std::nullopt;
        return result == 1;
    }

    // start() of a channel of its own on a thread, while the GUI loop runs
    // here (or, with pump false, while it is held up: the instance is busy).
    std::optional<InstanceChannel::Start> startWhilePumping(const std::string& url, bool pump = true,
                                                            std::string* why = nullptr) {
        std::atomic<int> result{-1};
        std::string reason;
        std::thread t([&] {
            InstanceChannel channel;
            result = static_cast<int>(channel.start(QString::fromStdString(path_), url, "", &reason));
        });
        bool ended = pump ? pumpUntil([&] { return result >= 0; }) : true;
        t.join();
        if (why) *why = reason;
        if (!ended) return std::nullopt;
        return static_cast<InstanceChannel::Start>(result.load());
    }

    // Connections that hold every reader slot of the instance for
    // kPeerLimitMs, each read (and so kept) before this returns.
    std::vector<int> holdEveryReaderSlot() {
        std::vector<int> held;
        for (int i = 0; i < InstanceChannel::kMaxPeers; ++i) {
            held.push_back(connectTo(path_));
            EXPECT_GE(held.back(), 0);
        }
        // the instance has taken them all: one more is closed at once
        const int probe = connectTo(path_);
        EXPECT_TRUE(pumpUntil([&] {
            pollfd p{probe, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }));
        ::close(probe);
        return held;
    }

    static inline QCoreApplication* app_ = nullptr;
    qvtest::TempDir dir_{"movelyn-channel"};
    std::string path_ = dir_.file("movelyn-instance");
    std::vector<std::string> urls_;
    std::vector<std::string> activations_;
};

TEST_F(InstanceChannelTest, APeersBytesBecomeOneMessageOfTwoLines) {
    // the largest message: two lines of kMaxMessage bytes in all
    const std::string kLongest(InstanceChannel::kMaxMessage - 2, 'a');
    const std::string kWindow = "DESKTOP_STARTUP_ID=launcher-1_TIME42";
    const struct Case {
        const char* what;
        std::vector<std::string> pieces;  // written with a pause between
        bool peerCloses;                  // the peer ends after its pieces
        std::vector<std::string> urls;
        std::vector<std::string> activations;
        bool oversized;
    } cases[] = {
        {"whole", {"x-quendra-movelyn://Tok/noWrite\n\n"}, false, {"x-quendra-movelyn://Tok/noWrite"}, {""}, false},
        {"with the starter's activation",
         {"x-quendra-movelyn://Tok\n" + kWindow + "\n"},
         false,
         {"x-quendra-movelyn://Tok"},
         {kWindow},
         false},
        {"in pieces",
         {"x-quendra-", "movelyn://Tok", "/noClear", "\n", "DESKTOP_STARTUP_ID=", "launcher-1_TIME42\n"},
         false,
         {"x-quendra-movelyn://Tok/noClear"},
         {kWindow},
         false},
        {"no link only asks for the window", {"\n" + kWindow + "\n"}, false, {}, {kWindow}, false},
        {"only up to the second newline",
         {"x-quendra-movelyn://A\n\nx-quendra-movelyn://B\n\n"},
         false,
         {"x-quendra-movelyn://A"},
         {""},
         false},
        {"largest, across reads",
         {kLongest.substr(0, 10000), kLongest.substr(10000) + "\n\n"},
         false,
         {kLongest},
         {""},
         false},
        {"one byte too many, across reads",
         {kLongest.substr(0, 10000), kLongest.substr(10000) + "a\n\n"},
         false,
         {},
         {},
         true},
        {"no second newline in the limit",
         {"x-quendra-movelyn://Tok\n", std::string(9000, 'b'), std::string(9000, 'b')},
         false,
         {},
         {},
         true},
        {"gone before its second newline", {"x-quendra-movelyn://Tok\n"}, true, {}, {}, false},
        {"gone without a byte", {}, true, {}, {}, false},
    };
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        urls_.clear();
        activations_.clear();
        qvp::LogCapture log;
        std::atomic<bool> done{false};
        std::atomic<bool> closedByInstance{false};
        std::thread peer([&] {
            int fd = connectTo(path_);
            for (size_t i = 0; fd >= 0 && i < c.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(30ms);
                (void)!::send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL);
            }
            if (fd >= 0 && !c.peerCloses) closedByInstance = closedByPeer(fd, 5s);
            if (fd >= 0) ::close(fd);
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done.load(); }));
        peer.join();
        // what the peer left behind has been read
        pumpFor(200ms);
        EXPECT_EQ(urls_, c.urls);
        EXPECT_EQ(activations_, c.activations);
        EXPECT_EQ(log.contains(kOversized), c.oversized);
        EXPECT_TRUE(c.peerCloses || closedByInstance) << "the instance kept the connection";
    }
}

TEST_F(InstanceChannelTest, APeerThatSaysNothingOrTricklesIsDroppedWithoutHoldingUpOthers) {
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    const auto start = Clock::now();
    int silent = connectTo(path_);
    int trickler = connectTo(path_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickler, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && ::send(trickler, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
    });

    // another start is served meanwhile
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Tok"), std::optional<bool>(true));
    EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Tok"});

    std::atomic<int> dropped{0};
    std::thread watch([&] {
        if (closedByPeer(silent, 10s)) ++dropped;
        if (closedByPeer(trickler, 10s)) ++dropped;
    });
    EXPECT_TRUE(pumpUntil([&] { return dropped == 2; }, 12s));
    const auto elapsed = Clock::now() - start;
    stop = true;
    watch.join();
    trickle.join();
    // the limit is from the connection on (a coarse timer may end it 5% early)
    EXPECT_GE(elapsed, std::chrono::milliseconds(InstanceChannel::kPeerLimitMs * 9 / 10));
    EXPECT_EQ(urls_.size(), 1u);
    EXPECT_EQ(activations_.size(), 1u);
    ::close(silent);
    ::close(trickler);
}

TEST_F(InstanceChannelTest, WhatIsAtThePathDecidesWhetherTheInstanceListens) {
    const struct Case {
        const char* what;
        std::function<void(const std::string& path, std::unique_ptr<InstanceChannel>& other, int& raw)> prepare;
        InstanceChannel::Listen result;
    } cases[] = {
        {"nothing", [](const std::string&, auto&, int&) {}, InstanceChannel::Listen::listening},
        {"a socket nobody listens on", [](const std::string& p, auto&, int&) { makeStaleSocket(p); },
         InstanceChannel::Listen::listening},
        {"a running instance",
         [](const std::string& p, auto& other, int&) {
             other = std::make_unique<InstanceChannel>();
             ASSERT_EQ(other->listen(QString::fromStdString(p)), InstanceChannel::Listen::listening);
         },
         InstanceChannel::Listen::heldElsewhere},
        // someone answers there without the lock: not ours to take
        {"a listener without the lock", [](const std::string& p, auto&, int& raw) { raw = rawListener(p, 4); },
         InstanceChannel::Listen::failed},
        {"a file that is no socket", [](const std::string& p, auto&, int&) { std::ofstream(p) << "keep"; },
         InstanceChannel::Listen::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir("movelyn-channel");
        const std::string path = dir.file("movelyn-instance");
        std::unique_ptr<InstanceChannel> other;
        int raw = -1;
        c.prepare(path, other, raw);
        struct stat before {};
        const bool was = ::lstat(path.c_str(), &before) == 0;
        const bool listens = c.result == InstanceChannel::Listen::listening;
        {
            path_ = path;
            urls_.clear();
            std::unique_ptr<InstanceChannel> channel = listening();
            std::string why;
            EXPECT_EQ(channel->listen(QString::fromStdString(path), &why), c.result);
            EXPECT_EQ(why.empty(), c.result != InstanceChannel::Listen::failed) << why;
            // the lock beside the socket is held by the one that listens
            EXPECT_TRUE(exists(path + ".lock"));
            if (listens) {
                EXPECT_TRUE(isPrivateSocket(path));
                EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Tok"), std::optional<bool>(true));
                EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Tok"});
            }
        }
        // an instance removes only its own socket
        struct stat after {};
        const bool is = ::lstat(path.c_str(), &after) == 0;
        EXPECT_EQ(exists(path + ".lock"), other != nullptr) << "the lock goes with its holder";
        if (raw >= 0) ::close(raw);
        if (listens) {
            EXPECT_FALSE(is) << "socket left behind";
        } else {
            EXPECT_TRUE(was && is && before.st_ino == after.st_ino) << "the other's file went";
        }
        // the running one still answers
        if (other) {
            EXPECT_EQ(forwardWhilePumping(""), std::optional<bool>(true));
        }
    }
}

TEST_F(InstanceChannelTest, APathThatCannotHoldTheSocketIsRefused) {
    const std::string paths[] = {"", "movelyn-instance", dir_.file(std::string(120, 'x'))};
    for (const std::string& p : paths) {
        InstanceChannel channel;
        EXPECT_EQ(channel.listen(QString::fromStdString(p)), InstanceChannel::Listen::failed) << p;
        EXPECT_FALSE(InstanceChannel::forward(QString::fromStdString(p), "x-quendra-movelyn://Tok", "", 300)) << p;
    }
    EXPECT_FALSE(exists("movelyn-instance"));
    EXPECT_FALSE(exists("movelyn-instance.lock"));
}

TEST_F(InstanceChannelTest, ForwardingTellsWhetherAListenerTookTheMessage) {
    const struct Case {
        const char* what;
        std::function<std::vector<int>(const std::string& path)> prepare;  // descriptors to close after
        bool delivered;
    } cases[] = {
        {"no socket", [](const std::string&) { return std::vector<int>{}; }, false},
        {"a socket nobody listens on",
         [](const std::string& p) {
             makeStaleSocket(p);
             return std::vector<int>{};
         },
         false},
        // connected and written is not taken: its close is waited for, and
        // does not come
        {"a listener that never answers", [](const std::string& p) { return std::vector<int>{rawListener(p, 4)}; },
         false},
        {"a listener whose queue is full",
         [](const std::string& p) {
             std::vector<int> fds{rawListener(p, 0)};
             fds.push_back(connectTo(p));
             EXPECT_GE(fds.back(), 0);
             return fds;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir("movelyn-channel");
        const std::string path = dir.file("movelyn-instance");
        const std::vector<int> fds = c.prepare(path);
        const auto start = Clock::now();
        EXPECT_EQ(InstanceChannel::forward(QString::fromStdString(path), "x-quendra-movelyn://Tok", "", 300),
                  c.delivered);
        // every wait is bounded: connect, write, close
        EXPECT_LT(Clock::now() - start, 5s);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
}

TEST_F(InstanceChannelTest, AMessageClosedUnreadIsOfferedAgainWithinTheLimit) {
    const struct Case {
        const char* what;
        int unread;  // connections the listener closes unread before it reads one
    } cases[] = {{"read at once", 0}, {"closed unread twice, then read", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir("movelyn-channel");
        const std::string path = dir.file("movelyn-instance");
        ScriptedListener listener(path, c.unread);
        EXPECT_TRUE(InstanceChannel::forward(QString::fromStdString(path), "x-quendra-movelyn://Tok", "", 1500));
        EXPECT_EQ(listener.got(), std::vector<std::string>{"x-quendra-movelyn://Tok"});
    }
    // one that never reads is offered the message until the limit, no
    // longer, and it has not been handed over
    qvtest::TempDir dir("movelyn-channel");
    const std::string path = dir.file("movelyn-instance");
    ScriptedListener never(path, 1000000);
    const auto started = Clock::now();
    EXPECT_FALSE(InstanceChannel::forward(QString::fromStdString(path), "x-quendra-movelyn://Tok", "", 500));
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(never.got().empty());
}

// A hand-over the instance has not taken by the sender's limit counts as
// failed, and the instance does not use it later: every reader slot held by
// idle connections, or the instance held up past the limit.
TEST_F(InstanceChannelTest, AHandOverNotTakenInTimeFailsAndIsNeverUsedLater) {
    using Start = InstanceChannel::Start;
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    qvp::LogCapture log;
    {
        SCOPED_TRACE("every reader slot held");
        const std::vector<int> held = holdEveryReaderSlot();
        const auto started = Clock::now();
        // closed unread at every offer until the limit (well within the
        // time the instance keeps an idle connection)
        EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Held", "", 500), std::optional<bool>(false));
        EXPECT_GE(Clock::now() - started, 500ms);
        for (int fd : held) ::close(fd);
        pumpFor(300ms);
        EXPECT_TRUE(urls_.empty());
    }
    {
        SCOPED_TRACE("the instance held up past a start's limit");
        std::string why;
        EXPECT_EQ(startWhilePumping("x-quendra-movelyn://Late", false, &why), std::optional<Start>(Start::unreachable));
        EXPECT_NE(why.find("took no link within"), std::string::npos) << why;
        // the instance comes to the message once its sender has gone
        pumpFor(300ms);
        EXPECT_TRUE(urls_.empty());
        EXPECT_TRUE(log.contains(kGaveUp));
    }
    {
        SCOPED_TRACE("a peer that goes right after its message");
        log.clear();
        const int fd = connectTo(path_);
        const std::string message = "x-quendra-movelyn://Gone\n\n";
        ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
        ::close(fd);
        pumpFor(300ms);
        EXPECT_TRUE(urls_.empty());
        EXPECT_TRUE(log.contains(kGaveUp));
    }
    // the channel goes on, and the starter's activation comes with the link
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Next", "DESKTOP_STARTUP_ID=launcher-7_TIME5"),
              std::optional<bool>(true));
    EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Next"});
    EXPECT_EQ(activations_.back(), "DESKTOP_STARTUP_ID=launcher-7_TIME5");
}

// What the listener could not read as sent is not offered: a link with a
// line break is refused (and runs in a start of its own when no one
// listens); an activation with one is left out, and the link goes.
TEST_F(InstanceChannelTest, ALinkWithALineBreakIsNotHandedOver) {
    using Start = InstanceChannel::Start;
    {
        InstanceChannel alone;
        std::string why;
        EXPECT_EQ(alone.start(QString::fromStdString(path_), "x-quendra-movelyn://A\nB", "", &why), Start::listening);
    }
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    std::string why;
    EXPECT_EQ(startWhilePumping("x-quendra-movelyn://A\nB", true, &why), std::optional<Start>(Start::unreachable));
    EXPECT_NE(why.find("line break"), std::string::npos) << why;
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://A\nB"), std::optional<bool>(false));
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://C", "DESKTOP_STARTUP_ID=a\nb"), std::optional<bool>(true));
    EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://C"});
    EXPECT_EQ(activations_, std::vector<std::string>{""});
}

// Many idle connections at once (another program of the user): those beyond
// the bound are closed at once, the channel goes on, and a start that came
// meanwhile gets in once a place is free.
TEST_F(InstanceChannelTest, ConnectionsBeyondTheBoundAreClosedAtOnceAndTheChannelGoesOn) {
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    constexpr int kIdle = 40;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(connectTo(path_));
        ASSERT_GE(idle.back(), 0);
    }
    // the instance reads the first ones and closes the rest
    auto closedOnes = [&] {
        int closed = 0;
        for (int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) ++closed;
        }
        return closed;
    };
    EXPECT_TRUE(pumpUntil([&] { return closedOnes() >= kIdle - InstanceChannel::kMaxPeers; }));
    pumpFor(200ms);
    EXPECT_EQ(closedOnes(), kIdle - InstanceChannel::kMaxPeers) << "more than the bound were read, or fewer";

    // a start now is closed unread until the idle ones are dropped
    std::atomic<int> result{-1};
    std::thread start([&] {
        result =
            InstanceChannel::forward(QString::fromStdString(path_), "x-quendra-movelyn://Later", "", 10000) ? 1 : 0;
    });
    EXPECT_TRUE(pumpUntil([&] { return result >= 0; }, 15s));
    start.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Later"});
    // the start got the first place freed; each idle one held goes at its
    // own limit after its accept (spread out on a loaded machine)
    EXPECT_TRUE(pumpUntil([&] { return closedOnes() == kIdle; })) << closedOnes();
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(isPrivateSocket(path_));
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Again"), std::optional<bool>(true));
}

// No descriptor to be had for a connection: the channel neither ends nor
// spins, and the connection that waited is taken once descriptors are free.
TEST_F(InstanceChannelTest, AListenerWithoutDescriptorsRestsAndThenTakesWhatWaited) {
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_EQ(channel->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // the undefined-behaviour checker needs a descriptor to check a virtual
    // call's object that it has not seen before: the loop's is seen here
    {
        QEventLoop seen;
        seen.processEvents();
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    qvp::LogCapture log;
    const sockaddr_un addr = addressOf(path_);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string message = "x-quendra-movelyn://Waited\n\n";
    ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    // the GUI loop runs on its own for a while: a listener it spins on
    // would take the thread's whole time
    const auto cpuBefore = threadCpuTime();
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    const auto cpu = threadCpuTime() - cpuBefore;
    EXPECT_LT(cpu, 200ms) << "the GUI thread spun on the listener";
    EXPECT_TRUE(urls_.empty());
    EXPECT_TRUE(isPrivateSocket(path_)) << "the channel ended";
    int lines = 0;
    for (const qvp::LogRecord& r : log.records())
        lines += r.text.find("cannot take a connection of another instance for now") != std::string::npos;
    EXPECT_EQ(lines, 1) << "logged once for the whole spell";

    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(pumpUntil([&] { return !urls_.empty(); }));
    EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Waited"});
    EXPECT_TRUE(closedByPeer(client, 5s));
    ::close(client);
    EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Next"), std::optional<bool>(true));
}

// What a start comes to, by who holds the lock and who listens.
TEST_F(InstanceChannelTest, AStartHandsItsLinkOverOrBecomesTheOneInstance) {
    using Start = InstanceChannel::Start;
    // a holder of the lock that is not listening yet
    auto holdLock = [](const std::string& path) {
        auto lock = std::make_unique<qvp::DistributedLock>(path + ".lock");
        EXPECT_TRUE(lock->tryLock());
        return lock;
    };
    {
        SCOPED_TRACE("nothing there: this start is the instance");
        InstanceChannel first;
        std::string why;
        const auto started = Clock::now();
        EXPECT_EQ(first.start(QString::fromStdString(path_), "x-quendra-movelyn://First", "", &why), Start::listening);
        EXPECT_LT(Clock::now() - started, 2s) << "no wait when no one holds the lock";
        EXPECT_TRUE(isPrivateSocket(path_));
        EXPECT_TRUE(exists(path_ + ".lock"));
    }
    EXPECT_FALSE(exists(path_ + ".lock"));
    {
        SCOPED_TRACE("a running instance takes the link");
        std::unique_ptr<InstanceChannel> running = listening();
        ASSERT_EQ(running->listen(QString::fromStdString(path_)), InstanceChannel::Listen::listening);
        EXPECT_EQ(startWhilePumping("x-quendra-movelyn://Second"), std::optional<Start>(Start::forwarded));
        EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Second"});
    }
    {
        SCOPED_TRACE("the winner of the same moment listens a little later");
        auto lock = holdLock(path_);
        std::unique_ptr<ScriptedListener> late;
        std::thread winner([&] {
            std::this_thread::sleep_for(300ms);
            late = std::make_unique<ScriptedListener>(path_, 0);
        });
        InstanceChannel loser;
        std::string why;
        EXPECT_EQ(loser.start(QString::fromStdString(path_), "x-quendra-movelyn://Third", "", &why), Start::forwarded);
        winner.join();
        EXPECT_EQ(late->got(), std::vector<std::string>{"x-quendra-movelyn://Third"});
        late.reset();
        ::unlink(path_.c_str());
    }
    {
        SCOPED_TRACE("the holder ends without listening: this start is the instance");
        auto lock = holdLock(path_);
        std::thread ending([&] {
            std::this_thread::sleep_for(300ms);
            lock->unlock();
        });
        InstanceChannel next;
        std::string why;
        EXPECT_EQ(next.start(QString::fromStdString(path_), "", "", &why), Start::listening);
        ending.join();
        EXPECT_TRUE(isPrivateSocket(path_));
    }
    {
        SCOPED_TRACE("the holder never listens: the start says so");
        auto lock = holdLock(path_);
        InstanceChannel loser;
        std::string why;
        const auto started = Clock::now();
        EXPECT_EQ(loser.start(QString::fromStdString(path_), "x-quendra-movelyn://Lost", "", &why), Start::unreachable);
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(InstanceChannel::kForwardLimitMs));
        EXPECT_NE(why.find(path_ + ".lock"), std::string::npos) << why;
        EXPECT_FALSE(exists(path_));
    }
    {
        SCOPED_TRACE("no absolute path: the start runs alone");
        InstanceChannel alone;
        std::string why;
        EXPECT_EQ(alone.start(QStringLiteral("movelyn-instance"), "", "", &why), Start::alone);
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
