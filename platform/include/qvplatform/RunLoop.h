// Run loops: one per thread, created on first use, and one main run loop (the
// loop of the process's main thread).
//
// A loop serves posted functions, timers and descriptor sources on its own
// thread. Sources may be added and removed from any thread and from inside a
// callback; a removed source is never called again once removeSource returns
// on the loop's thread. Callbacks run without any lock held, so they may
// post, add or remove sources and run a nested pass.
//
// Time is the real monotonic clock (CLOCK_MONOTONIC): the loop blocks in the
// kernel until a source fires, it never polls.
//
// Embedding: pollDescriptor() becomes readable whenever a pass would have
// something to do (a post, a due timer, a ready descriptor); another event
// loop watches it and calls dispatch(). The other way round, a wait hook
// lets the other loop do a pass's sleeping, so that its own events are served
// while this loop waits (a nested wait on the main thread).
#ifndef QVPLATFORM_RUNLOOP_H
#define QVPLATFORM_RUNLOOP_H

#include <qvplatform/Export.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qvp {

class QVP_API RunLoop {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using SourceId = std::uint64_t;

    // Descriptor events (as poll(2)).
    static constexpr unsigned kReadable = 1;
    static constexpr unsigned kWritable = 2;
    static constexpr unsigned kError = 4;  // error or hang-up, always reported

    enum class RunResult {
        Finished,  // the loop has no source at all: nothing can ever run
        TimedOut,  // the deadline passed without anything to run
        Handled,   // at least one post, timer or descriptor callback ran
    };

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop.
    static RunLoop& current();
    // The loop of the process's main thread (usable from any thread).
    static RunLoop& main();
    static bool isMainThread();
    static TimePoint now() { return std::chrono::steady_clock::now(); }
    static TimePoint distantFuture() { return TimePoint::max(); }

    // True when called on this loop's thread.
    bool isCurrent() const;

    // Runs fn on the loop's thread during a later pass, in posting order.
    void post(std::function<void()> fn);
    // Runs fn on the loop's thread and waits for it; inline when called on
    // that thread. The loop's thread must be running its loop.
    void performSync(const std::function<void()>& fn);

    // A timer firing once after delay, then every repeat when repeat > 0.
    SourceId addTimer(Duration delay, std::function<void()> fn, Duration repeat = Duration::zero());
    // Moves a timer's next firing to now + delay.
    void rescheduleTimer(SourceId id, Duration delay);
    // A descriptor source; fn receives the events that are ready.
    SourceId addDescriptor(int fd, unsigned events, std::function<void(unsigned)> fn);
    void updateDescriptor(SourceId id, unsigned events);
    void removeSource(SourceId id);

    // One pass: waits until something runs or the deadline passes. Returns
    // Finished at once when the loop has no source and nothing posted.
    RunResult runOnce(TimePoint deadline);
    // runOnce(deadline) != Finished.
    bool runMode(TimePoint deadline) { return runOnce(deadline) != RunResult::Finished; }
    // Runs passes until done() is true, the loop has nothing to run, or the
    // deadline passes; returns done().
    bool runUntil(const std::function<bool()>& done, TimePoint deadline = distantFuture());
    // Runs whatever is ready now without blocking (for an embedding loop).
    void dispatch();
    // While set, a pass that would block calls hook instead, with the time it
    // may wait in milliseconds (-1: no limit): the hook sleeps in another
    // event loop, serving that loop's events, and returns once
    // pollDescriptor() is readable, the time has passed, or earlier (the pass
    // then waits again). Set and cleared on the loop's thread; the hook runs
    // there, and may post, add sources and run nested passes.
    using WaitHook = std::function<void(int timeoutMs)>;
    void setWaitHook(WaitHook hook);
    // Readable when dispatch() has something to do.
    int pollDescriptor() const;
    // Makes a blocked pass return.
    void wakeUp();

private:
    RunLoop();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvp

#endif
