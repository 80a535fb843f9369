// The single-instance channel on its own: what a connecting peer's bytes
// come to on the GUI loop (pieces, limits, silence), what is at the socket's
// path when an instance starts to listen, and what forwarding reports.
#include "InstanceChannel.h"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <qvplatform/Log.h>
#include <qvtest/TempDir.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace movelyn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOversized = "dropped an oversized message from another instance";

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

    // A channel whose deliveries land in urls_ and activations_.
    std::unique_ptr<InstanceChannel> listening() {
        auto channel = std::make_unique<InstanceChannel>();
        QObject::connect(channel.get(), &InstanceChannel::urlReceived,
                         [this](const std::string& u) { urls_.push_back(u); });
        QObject::connect(channel.get(), &InstanceChannel::activationRequested, [this] { ++activations_; });
        return channel;
    }

    // forward() on a thread of its own while the GUI loop runs here.
    std::optional<bool> forwardWhilePumping(const std::string& url) {
        std::atomic<int> result{-1};
        std::thread t([&] { result = InstanceChannel::forward(QString::fromStdString(path_), url) ? 1 : 0; });
        bool ended = pumpUntil([&] { return result >= 0; });
        t.join();
        if (!ended) return std::nullopt;
        return result == 1;
    }

    static inline QCoreApplication* app_ = nullptr;
    qvtest::TempDir dir_{"movelyn-channel"};
    std::string path_ = dir_.file("movelyn-instance");
    std::vector<std::string> urls_;
    int activations_ = 0;
};

TEST_F(InstanceChannelTest, APeersBytesBecomeOneMessageUpToTheirNewline) {
    const std::string kMaxLess1(InstanceChannel::kMaxMessage - 1, 'a');
    const struct Case {
        const char* what;
        std::vector<std::string> pieces;  // written with a pause between
        bool peerCloses;                  // the peer ends after its pieces
        std::vector<std::string> urls;
        int activations;
        bool oversized;
    } cases[] = {
        {"whole", {"x-quendra-movelyn://Tok/noWrite\n"}, false, {"x-quendra-movelyn://Tok/noWrite"}, 0, false},
        {"in pieces",
         {"x-quendra-", "movelyn://Tok", "/noClear", "\n"},
         false,
         {"x-quendra-movelyn://Tok/noClear"},
         0,
         false},
        {"empty asks for the window", {"\n"}, false, {}, 1, false},
        {"only up to the first newline",
         {"x-quendra-movelyn://A\nx-quendra-movelyn://B\n"},
         false,
         {"x-quendra-movelyn://A"},
         0,
         false},
        {"largest, across reads",
         {kMaxLess1.substr(0, 10000), kMaxLess1.substr(10000) + "\n"},
         false,
         {kMaxLess1},
         0,
         false},
        {"one byte too many, across reads",
         {kMaxLess1.substr(0, 10000), kMaxLess1.substr(10000) + "a\n"},
         false,
         {},
         0,
         true},
        {"no newline in the limit", {std::string(9000, 'b'), std::string(9000, 'b')}, false, {}, 0, true},
        {"gone before its newline", {"x-quendra-movelyn://Tok"}, true, {}, 0, false},
        {"gone without a byte", {}, true, {}, 0, false},
    };
    std::unique_ptr<InstanceChannel> channel = listening();
    ASSERT_TRUE(channel->listen(QString::fromStdString(path_)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        urls_.clear();
        activations_ = 0;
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
    ASSERT_TRUE(channel->listen(QString::fromStdString(path_)));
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
    EXPECT_EQ(activations_, 0);
    ::close(silent);
    ::close(trickler);
}

TEST_F(InstanceChannelTest, WhatIsAtThePathDecidesWhetherTheInstanceListens) {
    const struct Case {
        const char* what;
        std::function<void(const std::string& path, std::unique_ptr<InstanceChannel>& other)> prepare;
        bool listens;
    } cases[] = {
        {"nothing", [](const std::string&, auto&) {}, true},
        {"a socket nobody listens on", [](const std::string& p, auto&) { makeStaleSocket(p); }, true},
        {"a running instance",
         [](const std::string& p, auto& other) {
             other = std::make_unique<InstanceChannel>();
             ASSERT_TRUE(other->listen(QString::fromStdString(p)));
         },
         false},
        {"a file that is no socket", [](const std::string& p, auto&) { std::ofstream(p) << "keep"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir("movelyn-channel");
        const std::string path = dir.file("movelyn-instance");
        std::unique_ptr<InstanceChannel> other;
        c.prepare(path, other);
        struct stat before {};
        const bool was = ::lstat(path.c_str(), &before) == 0;
        {
            path_ = path;
            urls_.clear();
            std::unique_ptr<InstanceChannel> channel = listening();
            EXPECT_EQ(channel->listen(QString::fromStdString(path)), c.listens);
            if (c.listens) {
                EXPECT_TRUE(isPrivateSocket(path));
                EXPECT_EQ(forwardWhilePumping("x-quendra-movelyn://Tok"), std::optional<bool>(true));
                EXPECT_EQ(urls_, std::vector<std::string>{"x-quendra-movelyn://Tok"});
            }
        }
        // an instance removes only its own socket
        struct stat after {};
        const bool is = ::lstat(path.c_str(), &after) == 0;
        if (c.listens) {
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
        EXPECT_FALSE(channel.listen(QString::fromStdString(p))) << p;
        EXPECT_FALSE(InstanceChannel::forward(QString::fromStdString(p), "x-quendra-movelyn://Tok", 300)) << p;
    }
    EXPECT_FALSE(exists("movelyn-instance"));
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
        // it has the message once connected and written; its close is only waited for
        {"a listener that never answers", [](const std::string& p) { return std::vector<int>{rawListener(p, 4)}; },
         true},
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
        EXPECT_EQ(InstanceChannel::forward(QString::fromStdString(path), "x-quendra-movelyn://Tok", 300), c.delivered);
        // every wait is bounded: connect, write, close
        EXPECT_LT(Clock::now() - start, 5s);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
}

}  // namespace
