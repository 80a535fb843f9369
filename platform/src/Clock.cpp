/*
 * Provides one replaceable time source, by default the monotonic system clock, and the waits built
 * on it. The precise waits leave all but the last 150 microseconds to the kernel and spin the
 * rest; with a replaced clock they only call that clock.
 */
#include <qvplatform/Clock.h>

#include <cerrno>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>
#include <time.h>

namespace qvp {

Clock::~Clock() = default;

bool Clock::waitReadable(int fd, Nanos timeout) {
    // The end is fixed once, so a wait interrupted by a signal goes on with only the time left.
    // Past the end that is held at 0, as ppoll refuses a negative time.
    const Nanos end = now() + timeout;
    for (;;) {
        Nanos left = end - now();
        if (left < Nanos(0)) left = Nanos(0);
        pollfd p{fd, POLLIN, 0};
        const timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool ManualClock::waitReadable(int fd, Nanos timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return true;
    advance(timeout);
    return false;
}

namespace {

class RealClock : public Clock {
public:
    Nanos now() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return Nanos(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    }
    void sleepFor(Nanos d) override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
};

RealClock gReal;
std::atomic<Clock*> gClock{&gReal};

}  // namespace

Clock& clock() { return *gClock.load(std::memory_order_acquire); }

// Null puts the real clock back, and null is returned when the real one was set, so the result can
// be passed back later to restore it.
Clock* setClock(Clock* c) {
    Clock* prev = gClock.exchange(c ? c : &gReal, std::memory_order_acq_rel);
    return prev == &gReal ? nullptr : prev;
}

// how much of a precise wait is spun: more than a late timer wake-up takes
constexpr Nanos kSpin = std::chrono::microseconds(150);

bool waitReadablePreciselyOn(Clock& c, int fd, Nanos timeout) {
    const Nanos end = c.now() + timeout;
    // A timeout of 1 ms waits 850 microseconds in the kernel; one of 150 microseconds or less is
    // spun whole.
    if (timeout > kSpin && c.waitReadable(fd, timeout - kSpin)) return true;
    for (;;) {
        // the time before the poll: input that came before the end was seen
        // is found by the poll after it, however late the thread runs
        const bool over = c.now() >= end;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) return true;
        if (over) return false;
    }
}

bool waitReadablePrecisely(int fd, Nanos timeout) {
    if (&clock() != &gReal) return clock().waitReadable(fd, timeout);
    return waitReadablePreciselyOn(gReal, fd, timeout);
}

void sleepForPrecisely(Nanos d) {
    if (&clock() != &gReal) {
        clock().sleepFor(d);
        return;
    }
    const Nanos end = gReal.now() + d;
    if (d > kSpin) gReal.sleepFor(d - kSpin);
    while (gReal.now() < end) {
    }
}

// Sets the calling thread's timer slack to 1 ns, as 0 would mean its default.
void preciseTimedWaits() { (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

// Counts 60 ticks a second, rounded down: 1.5 s gives 90.
std::uint64_t tickCount() { return static_cast<std::uint64_t>(clock().now().count()) * 60 / 1000000000ULL; }

}  // namespace qvp
