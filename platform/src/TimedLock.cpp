/*
 * A lock with a timed acquire, made of the flag locked_ under mutex_. lock sleeps on the condition
 * variable until unlock wakes it, while lockFor polls the flag in steps of at most kPollStep.
 */
#include <qvplatform/TimedLock.h>

#include <algorithm>

namespace qvp {

namespace {
constexpr Nanos kPollStep = std::chrono::milliseconds(1);
}

TimedLock::~TimedLock() = default;

void TimedLock::lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    freed_.wait(lk, [this] { return !locked_; });
    locked_ = true;
}

bool TimedLock::tryLock() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

bool TimedLock::lockFor(Nanos timeout) {
    Clock& c = clock();
    // A negative timeout counts as zero, and a free lock is still taken then, because the loop
    // tests the flag before the deadline.
    const Nanos deadline = c.now() + std::max(timeout, Nanos(0));
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (!locked_) {
            locked_ = true;
            return true;
        }
        const Nanos now = c.now();
        if (now >= deadline) return false;
        // sleep through the process clock so that an injected clock decides
        // how fast the wait passes
        const Nanos step = std::min(deadline - now, kPollStep);
        // Released while sleeping, or unlock could not get mutex_ to clear the flag.
        lk.unlock();
        c.sleepFor(step);
        lk.lock();
    }
}

void TimedLock::unlock() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        locked_ = false;
    }
    freed_.notify_one();
}

}  // namespace qvp
