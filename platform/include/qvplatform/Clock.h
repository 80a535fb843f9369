// The monotonic clock and sleep that every time-out of the system goes
// through. Tests install a ManualClock so that waits end at once while the
// time they measure still passes.
#ifndef QVPLATFORM_CLOCK_H
#define QVPLATFORM_CLOCK_H

#include <qvplatform/Export.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qvp {

using Nanos = std::chrono::nanoseconds;

class QVP_API Clock {
public:
    virtual ~Clock();
    // Monotonic time since an arbitrary origin.
    virtual Nanos now() const = 0;
    virtual void sleepFor(Nanos d) = 0;
    // Waits until fd has input (or a hang-up or error a read will report),
    // at most timeout: true when it has. The real clock sleeps in the kernel.
    virtual bool waitReadable(int fd, Nanos timeout);
};

// The process's clock: the real monotonic clock unless a test set another.
QVP_API Clock& clock();
// Installs c (nullptr restores the real clock); returns the previous one.
QVP_API Clock* setClock(Clock* c);

inline Nanos monotonicNow() { return clock().now(); }
inline void sleepFor(Nanos d) { clock().sleepFor(d); }
inline bool waitReadable(int fd, Nanos timeout) { return clock().waitReadable(fd, timeout); }

// waitReadable and sleepFor whose end is kept to the microsecond: the real
// clock sleeps until shortly before it and spins the rest, since a timer
// wake-up may come tens of microseconds late. For the few waits whose end
// lies on a line's critical path.
QVP_API bool waitReadablePrecisely(int fd, Nanos timeout);
QVP_API void sleepForPrecisely(Nanos d);

// The precise wait on the clock c, whose time must move on by itself: c's
// waitReadable until shortly before the end, then polls until c's time has
// reached the end, and once more after that, so that input that came before
// the end is never reported as silence. waitReadablePrecisely is this on the
// real clock; tests give it a clock that plays out the end.
QVP_API bool waitReadablePreciselyOn(Clock& c, int fd, Nanos timeout);

// The calling thread's timed waits end on time instead of up to 50 us late
// (the kernel's default timer slack): for a thread whose waits pace a line.
QVP_API void preciseTimedWaits();

// Ticks of 1/60 s since an arbitrary origin, from the process's clock.
QVP_API std::uint64_t tickCount();

// A clock whose sleeps advance its time at once. Thread-safe.
class QVP_API ManualClock : public Clock {
public:
    Nanos now() const override { return Nanos(t_.load()); }
    void sleepFor(Nanos d) override { advance(d); }
    // Input already there: true at once; otherwise the whole time passes.
    bool waitReadable(int fd, Nanos timeout) override;
    void advance(Nanos d) { t_.fetch_add(d.count()); }

private:
    std::atomic<std::int64_t> t_{0};
};

// Installs a clock for one scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) : prev_(setClock(&c)) {}
    ~ScopedClock() { setClock(prev_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* prev_;
};

}  // namespace qvp

#endif
