#include <qvplatform/Clock.h>
#include <qvplatform/TimedLock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qvp;
using namespace std::chrono_literals;

TEST(TimedLock, TryLockAndUnlock) {
    TimedLock l;
    EXPECT_TRUE(l.tryLock());
    EXPECT_FALSE(l.tryLock());
    l.unlock();
    EXPECT_TRUE(l.tryLock());
    l.unlock();
    l.unlock();  // a free lock stays free
    EXPECT_TRUE(l.tryLock());
    l.unlock();
}

TEST(TimedLock, LongWaitOnManualClockEndsAtOnceAfterTheWholeWait) {
    ManualClock mc;
    ScopedClock scope(mc);
    TimedLock l;
    l.lock();
    const auto realStart = std::chrono::steady_clock::now();
    const Nanos start = mc.now();
    EXPECT_FALSE(l.lockFor(60s));  // relocking from the holder times out
    EXPECT_GE(mc.now() - start, Nanos(60s));
    EXPECT_LT(mc.now() - start, Nanos(61s));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 20s);
    l.unlock();
    EXPECT_TRUE(l.lockFor(60s));
    l.unlock();
}

TEST(TimedLock, ZeroAndNegativeTimeoutsOnlyTry) {
    ManualClock mc;
    ScopedClock scope(mc);
    TimedLock l;
    EXPECT_TRUE(l.lockFor(0s));
    EXPECT_FALSE(l.lockFor(0s));
    EXPECT_FALSE(l.lockFor(-5s));
    EXPECT_EQ(mc.now(), Nanos(0));
    l.unlock();
}

TEST(TimedLock, WaiterGoesOnWhenTheHolderUnlocks) {
    TimedLock l;
    l.lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
        got = l.lockFor(30s);
        if (got) l.unlock();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    l.unlock();
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(TimedLock, ExcludesManyThreads) {
    TimedLock l;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                if (k % 2) {
                    l.lock();
                } else {
                    ASSERT_TRUE(l.lockFor(30s));
                }
                ++counter;
                l.unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 2000);
}
