// The precise waits: on the real clock they never end early and end at
// input; on a test's clock they are the clock's own.
#include <qvplatform/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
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

// Reads 0 at the start of a wait and its end at every later reading; before
// the first reading at the end, `arrive` runs: input that comes while the
// waiting thread is held off the processor between a poll and the clock.
class HeldOffAtTheEnd : public Clock {
public:
    HeldOffAtTheEnd(Nanos end, std::function<void()> arrive) : end_(end), arrive_(std::move(arrive)) {}
    Nanos now() const override {
        if (!started_) {
            started_ = true;
            return Nanos(0);
        }
        if (arrive_) std::exchange(arrive_, nullptr)();
        return end_;
    }
    void sleepFor(Nanos) override {}
    // nothing comes while it sleeps
    bool waitReadable(int, Nanos) override { return false; }

private:
    Nanos end_;
    mutable bool started_ = false;
    mutable std::function<void()> arrive_;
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

TEST(PreciseWaits, InputThatCameBeforeTheEndIsNeverSilence) {
    // spun only, slept then spun
    for (const Nanos d : {Nanos(100us), Nanos(3ms)}) {
        Pipe p;
        HeldOffAtTheEnd late(d, [&] { p.put(); });
        EXPECT_TRUE(waitReadablePreciselyOn(late, p.fd[0], d)) << d.count();
        Pipe quiet;
        HeldOffAtTheEnd silent(d, nullptr);
        EXPECT_FALSE(waitReadablePreciselyOn(silent, quiet.fd[0], d)) << d.count();
    }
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
