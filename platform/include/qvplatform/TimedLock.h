// A plain (non-recursive) lock with a timed acquire on the process's
// monotonic clock (Clock.h). Waits are measured and slept through that clock,
// so a test that installs a ManualClock sees a long wait end at once, and a
// wall-clock jump neither shortens nor stretches a wait.
//
// The lock has no owner: a thread that asks again for a lock it holds waits
// like any other thread (and times out). Any thread may unlock; unlocking a
// free lock does nothing. All operations are safe from any thread.
#ifndef QVPLATFORM_TIMEDLOCK_H
#define QVPLATFORM_TIMEDLOCK_H

#include <qvplatform/Clock.h>
#include <qvplatform/Export.h>

#include <condition_variable>
#include <mutex>

namespace qvp {

class QVP_API TimedLock {
public:
    TimedLock() = default;
    ~TimedLock();
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    // Waits as long as it takes.
    void lock();
    // Takes the lock only when it is free; true when taken.
    [[nodiscard]] bool tryLock();
    // Waits at most timeout of the process clock (polling it in steps of at
    // most 1 ms); true when taken, false when the time ran out.
    [[nodiscard]] bool lockFor(Nanos timeout);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool locked_ = false;
};

}  // namespace qvp

#endif
