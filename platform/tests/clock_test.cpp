// The precise waits: on the real clock they never end early and end at
// input; on a test's clock they are the clock's own.
#include <qvplatform/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

using namespace qvp;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void put() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

TEST(PreciseWaits, OnTheRealClockTheyNeverEndEarly) {
    for (const Nanos d : {Nanos(0), Nanos(100us), Nanos(3ms)}) {
        auto t0 = std::chrono::steady_clock::now();
        sleepForPrecisely(d);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, d);
        Pipe p;
        t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(waitReadablePrecisely(p.fd[0], d));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, d);
    }
}

TEST(PreciseWaits, InputEndsTheWaitWhetherItSleepsOrSpins) {
    // a wait shorter than the spun end only spins
    for (const Nanos d : {Nanos(100us), Nanos(10s)}) {
        Pipe p;
        p.put();
        EXPECT_TRUE(waitReadablePrecisely(p.fd[0], d)) << d.count();
    }
    Pipe p;
    std::thread writer([&] {
        std::this_thread::sleep_for(2ms);
        p.put();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitReadablePrecisely(p.fd[0], 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    writer.join();
}

TEST(PreciseWaits, OnATestClockTheyAreTheClocksOwn) {
    ManualClock mc;
    ScopedClock scope(mc);
    const auto realStart = std::chrono::steady_clock::now();
    sleepForPrecisely(25ms);
    EXPECT_EQ(mc.now(), Nanos(25ms));
    Pipe p;
    EXPECT_FALSE(waitReadablePrecisely(p.fd[0], 5ms));
    EXPECT_EQ(mc.now(), Nanos(30ms));
    p.put();
    EXPECT_TRUE(waitReadablePrecisely(p.fd[0], 5ms));
    EXPECT_EQ(mc.now(), Nanos(30ms));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s);
}

}  // namespace
