/*
 * Checks that CCriticalSection holds a shared timed lock for exactly its own scope, logs entry and
 * exit, and turns a failed wait into a QVDeadlock exception. The fixture opens up the process-wide
 * log driver and captures what it emits, so tests can compare log lines as well as lock state.
 * Tests that sit out the one-minute wait install a manual clock first and measure the time on it,
 * while the handover between threads runs in real time.
 */
#include "CriticalSection.h"
#include "LogDriver.h"

#include <qvplatform/Clock.h>
#include <qvplatform/Error.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The log driver is a singleton, so each test sets the level it needs and puts the error level
// back afterwards; otherwise the setting would leak into other tests.
class CriticalSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLogDriver::Instance()->ClearLogging();
        ASSERT_EQ(CLogDriver::Instance()->SetLogging(kLogTypeSystemLog, 0, nullptr), 0u);
    }
    void TearDown() override {
        CLogDriver::Instance()->ClearLogging();
        ASSERT_EQ(CLogDriver::Instance()->SetLogging(kLogTypeSystemLog, kLogLevelError, nullptr), 0u);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& r : sys.records()) out.push_back(r.text);
        return out;
    }
    // GoogleTest builds a new fixture for each test, so each one starts with its own capture.
    qvp::LogCapture sys;
};

// Takes a section and reports how it ended.
std::string takeSection(const std::shared_ptr<qvp::TimedLock>& lock) {
    // The section is destroyed before the caller gets the string, so "taken" means that the lock
    // was obtained and has already been released.
    try {
        CCriticalSection section(lock);
        return "taken";
    } catch (const qvp::NamedException& e) {
        return e.name() + ": " + e.reason();
    }
}

}  // namespace

TEST_F(CriticalSectionTest, EntersAndExitsWithDebugLines) {
    auto lock = std::make_shared<qvp::TimedLock>();
    {
        CCriticalSection section(lock);
        // Fails even on the thread that holds the lock, so the lock is not recursive.
        EXPECT_FALSE(lock->tryLock());
    }
    EXPECT_TRUE(lock->tryLock());
    lock->unlock();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Entering critical section.", "Exiting critical section."}));
    for (const auto& r : sys.records()) EXPECT_EQ(r.severity, 7);
}

TEST_F(CriticalSectionTest, RelockFromTheOwnerEndsInDeadlockAfterTheWait) {
    qvp::ManualClock mc;
    qvp::ScopedClock scope(mc);
    auto lock = std::make_shared<qvp::TimedLock>();
    CCriticalSection held(lock);
    // Drops the entry line logged by the held section, leaving just the records of the failed
    // attempt.
    sys.clear();
    const qvp::Nanos start = mc.now();
    EXPECT_EQ(takeSection(lock), "QVDeadlock: A deadlock has occurred");
    EXPECT_GE(mc.now() - start, qvp::Nanos(60s));
    EXPECT_LT(mc.now() - start, qvp::Nanos(61s));
    const auto r = sys.records();
    // One record means that the failed section logged neither entry nor exit: its constructor
    // threw, so its destructor doesn't run.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "Deadlock in critical section!");
    EXPECT_EQ(r[0].severity, 2);
    // the lock stays as it was: still held by the first section
    EXPECT_FALSE(lock->tryLock());
}

TEST_F(CriticalSectionTest, SecondThreadTimesOutWhileTheFirstHolds) {
    qvp::ManualClock mc;
    qvp::ScopedClock scope(mc);
    auto lock = std::make_shared<qvp::TimedLock>();
    CCriticalSection held(lock);
    std::string result;
    std::thread t([&] { result = takeSection(lock); });
    // The join also makes it valid to read result here without further synchronisation.
    t.join();
    EXPECT_EQ(result, "QVDeadlock: A deadlock has occurred");
    EXPECT_GE(mc.now(), qvp::Nanos(60s));
}

TEST_F(CriticalSectionTest, SecondThreadGoesOnWhenTheFirstLeaves) {
    auto lock = std::make_shared<qvp::TimedLock>();
    std::atomic<bool> entered{false};
    std::string result;
    // Declared outside the block so that the join comes after the held section ends. Joining
    // inside would wait for a thread that is itself waiting for this lock.
    std::thread t;
    {
        CCriticalSection held(lock);
        t = std::thread([&] {
            result = takeSection(lock);
            entered = true;
        });
        // Gives the second thread time to reach the lock. A slow start can't fail the check, since
        // entered stays false until the lock is free.
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(entered.load());
    }
    t.join();
    EXPECT_EQ(result, "taken");
    EXPECT_TRUE(lock->tryLock());
    lock->unlock();
}

TEST_F(CriticalSectionTest, KeepsTheLockAliveAfterItsOwnerLetsGo) {
    auto lock = std::make_shared<qvp::TimedLock>();
    std::weak_ptr<qvp::TimedLock> watch = lock;
    {
        CCriticalSection section(lock);
        // Leaves the section's own reference as the only owner; the weak pointer watches without
        // extending the lifetime.
        lock.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

// A null pointer ends like a timed-out wait, with the same exception and log line, so callers see
// no separate error for it.
TEST_F(CriticalSectionTest, NullLockNeverLocks) {
    EXPECT_EQ(takeSection(nullptr), "QVDeadlock: A deadlock has occurred");
    EXPECT_EQ(texts(), std::vector<std::string>{"Deadlock in critical section!"});
}

TEST_F(CriticalSectionTest, ReleasedOnEveryWayOut) {
    auto lock = std::make_shared<qvp::TimedLock>();
    EXPECT_THROW(
        {
            CCriticalSection section(lock);
            throw std::runtime_error("leaving");
        },
        std::runtime_error);
    // Succeeds only if unwinding the exception ran the section's destructor.
    EXPECT_TRUE(lock->tryLock());
    lock->unlock();
}
