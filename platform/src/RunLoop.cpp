/*
 * Runs posted functions, timers and descriptor callbacks on one thread, around a single epoll
 * descriptor. An eventfd ends a wait when another thread changes something, and a timerfd carries
 * the earliest due time, so a foreign loop need only watch pollDescriptor and call dispatch.
 * Shared state is guarded by the mutex, but callbacks run without it and may add or remove sources
 * freely. For that reason each step looks its source up again just before calling it.
 */
#include <qvplatform/RunLoop.h>

#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qvp {

namespace {

// These two ids mark the loop's own descriptors in epoll's data; ids for sources start at 2 to
// stay clear of them.
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kTimerId = 1;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        // When a later descriptor cannot be created, the Fd members built before it close
        // themselves.
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "run loop descriptor");
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::uint32_t toEpoll(unsigned events) {
    std::uint32_t e = 0;
    // There is no case for kError: epoll reports errors and hang-ups without being asked, even for
    // an empty set of events.
    if (events & RunLoop::kReadable) e |= EPOLLIN;
    if (events & RunLoop::kWritable) e |= EPOLLOUT;
    return e;
}

unsigned fromEpoll(std::uint32_t e) {
    unsigned r = 0;
    if (e & (EPOLLIN | EPOLLPRI)) r |= RunLoop::kReadable;
    if (e & EPOLLOUT) r |= RunLoop::kWritable;
    if (e & (EPOLLERR | EPOLLHUP)) r |= RunLoop::kError;
    return r;
}

}  // namespace

struct RunLoop::Impl {
    struct Timer {
        TimePoint due;
        Duration repeat;
        // Shared, so that the function outlives its entry when it removes its own timer while
        // running.
        std::shared_ptr<std::function<void()>> fn;
    };
    struct Descriptor {
        int fd;
        unsigned events;
        std::shared_ptr<std::function<void(unsigned)>> fn;
    };

    explicit Impl(pid_t owner)
        : owner(owner),
          epoll(::epoll_create1(EPOLL_CLOEXEC)),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev);
        ev.data.u64 = kTimerId;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &ev);
    }

    void signal() {
        std::uint64_t one = 1;
        // The write fails only if the counter is full, and then the descriptor is readable anyway,
        // so the wake-up is not lost.
        ssize_t n = ::write(wake.get(), &one, sizeof one);
        (void)n;
    }

    // With mutex held: arms the timer descriptor for the earliest timer.
    void armTimerLocked() {
        // Left at zero when there are no timers, which disarms the descriptor.
        itimerspec due{};
        if (!timers.empty()) {
            TimePoint earliest = TimePoint::max();
            for (const auto& [id, t] : timers)
                if (t.due < earliest) earliest = t.due;
            // The value is used as an absolute CLOCK_MONOTONIC time, so TimePoint must count from
            // the same epoch.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
            if (ns <= 0) ns = 1;  // a zero time would disarm
            // 2500000000 ns splits into 2 s and 500000000 ns.
            due.it_value.tv_sec = ns / 1000000000;
            due.it_value.tv_nsec = ns % 1000000000;
        }
        ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &due, nullptr);
    }

    bool emptyLocked() const { return posted.empty() && timers.empty() && descriptors.empty(); }

    // A pass's steps, in this order: the wait, the posted functions, the due
    // timers, the ready descriptors. Each step's callbacks run without the
    // mutex; a run step is true when it ran a callback.
    using Ready = std::pair<SourceId, unsigned>;

    // The wait until the deadline in milliseconds: -1 for none, at most a day.
    static int waitMs(TimePoint deadline) {
        if (deadline == TimePoint::max()) return -1;
        auto left = deadline - now();
        if (left <= Duration::zero()) return 0;
        // Rounded up: with 0.2 ms left, a result of 0 would make the loop spin until the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // The cap keeps the value within an int. A wait that ends before the deadline is simply
        // begun again by runOnce.
        return ms > 86400000 ? 86400000 : static_cast<int>(ms);
    }

    // Waits up to timeoutMs (in the wait hook's loop while one is set) and
    // gives the descriptor sources that became ready; the wake-up and timer
    // descriptors are drained.
    std::vector<Ready> wait(int timeoutMs) {
        if (timeoutMs != 0 && waitHook) {
            // the other loop sleeps until this one has something ready; a
            // copy, as the hook may clear or replace itself
            const WaitHook hook = waitHook;
            hook(timeoutMs);
            // The waiting is done; epoll is now only asked what is ready.
            timeoutMs = 0;
        }
        // Descriptors beyond 32 are not lost: the sources are level-triggered, so they are
        // reported again in a later pass.
        epoll_event events[32];
        int n = ::epoll_wait(epoll.get(), events, 32, timeoutMs);
        // An interrupted wait counts as nothing ready.
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "run loop wait");
        std::vector<Ready> ready;
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            if (id == kWakeId || id == kTimerId) {
                std::uint64_t v;
                // Left unread, the counter would keep epoll ready and the loop could no longer
                // sleep. Both descriptors are non-blocking, so a read that finds nothing returns
                // at once.
                ssize_t r = ::read(id == kWakeId ? wake.get() : timer.get(), &v, sizeof v);
                (void)r;
            } else {
                ready.emplace_back(id, fromEpoll(events[i].events));
            }
        }
        return ready;
    }

    // Runs what was posted until now.
    bool runPosted() {
        std::deque<std::function<void()>> posts;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Taking the whole queue leaves functions posted by these callbacks to the next pass,
            // so one that keeps posting itself cannot starve timers and descriptors.
            posts.swap(posted);
        }
        for (auto& fn : posts) fn();
        return !posts.empty();
    }

    // Runs the timers due now that are still due when their turn comes; a
    // repeating one is due again a repeat later, another one is removed.
    bool runDueTimers() {
        // Ids rather than iterators, as a callback may erase other timers. They are gathered in id
        // order, so timers due together run in the order they were added, not by due time.
        std::vector<SourceId> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            TimePoint t = now();
            for (const auto& [id, timer] : timers)
                if (timer.due <= t) due.push_back(id);
        }
        bool handled = false;
        for (SourceId id : due) {
            std::shared_ptr<std::function<void()>> fn;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = timers.find(id);
                // An earlier callback may have removed or postponed this timer.
                if (it == timers.end() || it->second.due > now()) continue;
                fn = it->second.fn;
                // The next due time counts from now, so missed repeats are not made up: a 10 ms
                // timer that runs 35 ms late runs once and is due 10 ms later. This is settled
                // before the call, so the callback can still reschedule or remove a repeating
                // timer.
                if (it->second.repeat > Duration::zero())
                    it->second.due = now() + it->second.repeat;
                else
                    timers.erase(it);
                armTimerLocked();
            }
            handled = true;
            (*fn)();
        }
        return handled;
    }

    // Runs the ready descriptor sources that are still there.
    bool runReady(const std::vector<Ready>& ready) {
        bool handled = false;
        for (auto [id, ev] : ready) {
            std::shared_ptr<std::function<void(unsigned)>> fn;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Ids are not reused, so a stale event cannot reach a source added after the
                // removed one.
                auto it = descriptors.find(id);
                if (it == descriptors.end()) continue;
                fn = it->second.fn;
            }
            handled = true;
            (*fn)(ev);
        }
        return handled;
    }

    pid_t owner;
    Fd epoll;
    Fd wake;
    Fd timer;
    mutable std::mutex mutex;
    std::deque<std::function<void()>> posted;
    std::map<SourceId, Timer> timers;
    std::map<SourceId, Descriptor> descriptors;
    SourceId nextId = 2;
    WaitHook waitHook;  // the loop's thread only
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>(threadId())) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop* loop = [] {
        auto* l = new RunLoop();  // lives for the whole process
        // The first call may come from any thread, so the creator's id is replaced by the process
        // id, which on Linux is the main thread's id.
        l->impl_->owner = ::getpid();
        return l;
    }();
    return *loop;
}

bool RunLoop::isMainThread() { return threadId() == ::getpid(); }

RunLoop& RunLoop::current() {
    if (isMainThread()) return main();
    // Destroyed when its thread ends, so references to it must not be used after that.
    thread_local std::unique_ptr<RunLoop> loop(new RunLoop());
    return *loop;
}

bool RunLoop::isCurrent() const { return impl_->owner == threadId(); }

void RunLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->posted.push_back(std::move(fn));
    }
    // The eventfd stays readable until drained, so a post that falls between runOnce's look at the
    // queue and its wait still ends that wait.
    impl_->signal();
}

void RunLoop::performSync(const std::function<void()>& fn) {
    // Queuing from the loop's own thread would wait for a pass that cannot start.
    if (isCurrent()) {
        fn();
        return;
    }
    // std::function must be copyable and a promise is not, hence the shared pointer.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // Blocks until the loop's thread runs a pass, and rethrows what fn threw.
    result.get();
}

RunLoop::SourceId RunLoop::addTimer(Duration delay, std::function<void()> fn, Duration repeat) {
    SourceId id;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        id = impl_->nextId++;
        impl_->timers[id] = Impl::Timer{now() + delay, repeat, std::make_shared<std::function<void()>>(std::move(fn))};
        impl_->armTimerLocked();
    }
    impl_->signal();
    return id;
}

void RunLoop::rescheduleTimer(SourceId id, Duration delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->timers.find(id);
    // A one-shot timer is erased before its callback runs, so it cannot be rescheduled from there;
    // it must be added again.
    if (it == impl_->timers.end()) return;
    it->second.due = now() + delay;
    impl_->armTimerLocked();
}

RunLoop::SourceId RunLoop::addDescriptor(int fd, unsigned events, std::function<void(unsigned)> fn) {
    SourceId id;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        id = impl_->nextId++;
        epoll_event ev{};
        ev.events = toEpoll(events);
        ev.data.u64 = id;
        // Registering comes first, so a refused descriptor leaves no entry behind. An event
        // arriving before the entry is stored does no harm, since runReady needs the mutex held
        // here.
        if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "run loop descriptor source");
        impl_->descriptors[id] =
            Impl::Descriptor{fd, events, std::make_shared<std::function<void(unsigned)>>(std::move(fn))};
    }
    impl_->signal();
    return id;
}

void RunLoop::updateDescriptor(SourceId id, unsigned events) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->descriptors.find(id);
    if (it == impl_->descriptors.end()) return;
    it->second.events = events;
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = id;
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_MOD, it->second.fd, &ev);
}

void RunLoop::removeSource(SourceId id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Both kinds draw ids from one counter, so an id found among the timers is not a descriptor's.
    if (impl_->timers.erase(id)) {
        impl_->armTimerLocked();
        return;
    }
    auto it = impl_->descriptors.find(id);
    if (it == impl_->descriptors.end()) return;
    // the owner may have closed the descriptor already; epoll then forgot it
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    impl_->descriptors.erase(it);
}

RunLoop::RunResult RunLoop::runOnce(TimePoint deadline) {
    Impl& d = *impl_;
    for (;;) {
        bool havePosted;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            if (d.emptyLocked()) return RunResult::Finished;
            havePosted = !d.posted.empty();
        }
        // With functions already queued the wait only collects what is ready, without sleeping.
        const std::vector<Impl::Ready> ready = d.wait(havePosted ? 0 : Impl::waitMs(deadline));
        bool handled = d.runPosted();
        // The call stands on the left so that it is made even if handled is already true.
        handled = d.runDueTimers() || handled;
        handled = d.runReady(ready) || handled;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // The descriptor fires once per arming. If it fired but no timer ran, for instance
            // because one was postponed, nothing else would set it again.
            d.armTimerLocked();
        }
        if (handled) return RunResult::Handled;
        // A wake-up that led to no callback goes round again, which also notices if the last
        // source has been removed.
        if (deadline != TimePoint::max() && now() >= deadline) return RunResult::TimedOut;
    }
}

bool RunLoop::runUntil(const std::function<bool()>& done, TimePoint deadline) {
    while (!done()) {
        // Checked before each pass, so once the deadline is over no further callbacks are run.
        if (now() >= deadline) return done();
        if (runOnce(deadline) == RunResult::Finished) return done();
    }
    return true;
}

// A deadline of now makes the wait zero, so this makes a single pass without sleeping or calling
// the wait hook.
void RunLoop::dispatch() { (void)runOnce(now()); }

void RunLoop::setWaitHook(WaitHook hook) { impl_->waitHook = std::move(hook); }

int RunLoop::pollDescriptor() const { return impl_->epoll.get(); }

// This alone does not make runOnce return; it makes a waiting pass look at its sources again.
void RunLoop::wakeUp() { impl_->signal(); }

}  // namespace qvp
