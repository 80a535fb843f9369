#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using qvp::RunLoop;
using namespace std::chrono_literals;

namespace {
RunLoop::TimePoint in(RunLoop::Duration d) { return RunLoop::now() + d; }
}  // namespace

TEST(RunLoop, EmptyLoopFinishesAtOnce) {
    std::thread t([] {
        auto& loop = RunLoop::current();
        EXPECT_FALSE(loop.isCurrent() && &loop == &RunLoop::main());
        EXPECT_EQ(loop.runOnce(RunLoop::distantFuture()), RunLoop::RunResult::Finished);
        EXPECT_FALSE(loop.runMode(RunLoop::distantFuture()));
    });
    t.join();
    EXPECT_TRUE(RunLoop::isMainThread());
    EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
}

TEST(RunLoop, PostsRunInOrderOnTheLoopThread) {
    auto& loop = RunLoop::current();
    std::vector<int> seen;
    loop.post([&] { seen.push_back(1); });
    loop.post([&] {
        seen.push_back(2);
        loop.post([&] { seen.push_back(3); });  // the next pass
    });
    EXPECT_EQ(loop.runOnce(in(1s)), RunLoop::RunResult::Handled);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.runOnce(in(1s)), RunLoop::RunResult::Handled);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoop, TimersFireRepeatAndCanBeRemovedInside) {
    auto& loop = RunLoop::current();
    int once = 0, repeats = 0;
    RunLoop::SourceId rep = 0;
    auto start = RunLoop::now();  // before the timers are armed
    loop.addTimer(20ms, [&] { ++once; });
    rep = loop.addTimer(
        5ms,
        [&] {
            if (++repeats == 3) loop.removeSource(rep);
        },
        5ms);
    EXPECT_TRUE(loop.runUntil([&] { return once == 1 && repeats == 3; }, in(2s)));
    EXPECT_GE(RunLoop::now() - start, 20ms);
    EXPECT_EQ(loop.runOnce(in(50ms)), RunLoop::RunResult::Finished);
    EXPECT_EQ(repeats, 3);
    // a deadline with a source left but nothing due
    auto far = loop.addTimer(10s, [] {});
    EXPECT_EQ(loop.runOnce(in(30ms)), RunLoop::RunResult::TimedOut);
    loop.rescheduleTimer(far, 0ms);
    EXPECT_EQ(loop.runOnce(in(1s)), RunLoop::RunResult::Handled);
}

TEST(RunLoop, DescriptorSources) {
    auto& loop = RunLoop::current();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    RunLoop::SourceId id = loop.addDescriptor(p[0], RunLoop::kReadable, [&](unsigned ev) {
        char buf[16];
        if (ev & RunLoop::kReadable) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        if (got == "ab") loop.removeSource(id);
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(write(p[1], "a", 1), 1);
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(write(p[1], "b", 1), 1);
    });
    EXPECT_TRUE(loop.runUntil([&] { return got == "ab"; }, in(2s)));
    writer.join();
    EXPECT_EQ(loop.runOnce(in(10ms)), RunLoop::RunResult::Finished);
    close(p[0]);
    close(p[1]);
}

TEST(RunLoop, PerformSyncRunsOnTheLoopThread) {
    auto& loop = RunLoop::current();
    bool inline_ = false;
    loop.performSync([&] { inline_ = loop.isCurrent(); });
    EXPECT_TRUE(inline_);
    std::atomic<bool> done{false};
    bool onLoop = false;
    std::thread other([&] {
        RunLoop::main().performSync([&] { onLoop = RunLoop::isMainThread(); });
        done = true;
    });
    auto until = in(2s);
    while (!done && RunLoop::now() < until) (void)loop.runOnce(in(10ms));
    EXPECT_TRUE(done);
    other.join();
    EXPECT_TRUE(onLoop);
}

TEST(RunLoop, PollDescriptorForAnEmbeddingLoop) {
    std::thread t([] {
        auto& loop = RunLoop::current();
        pollfd pfd{loop.pollDescriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 0);
        int ran = 0;
        loop.addTimer(10ms, [&] { ++ran; });
        // what an embedding loop does: wait for the descriptor, then dispatch
        auto pump = [&](int want) {
            auto until = in(2s);
            while (ran < want && RunLoop::now() < until) {
                if (poll(&pfd, 1, 100) == 1) loop.dispatch();
            }
        };
        pump(1);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(poll(&pfd, 1, 0), 0);  // nothing left to do
        std::thread poster([&] { loop.post([&] { ++ran; }); });
        poster.join();
        EXPECT_EQ(poll(&pfd, 1, 2000), 1);
        pump(2);
        EXPECT_EQ(ran, 2);
    });
    t.join();
}

// A wait hook does a pass's sleeping (an embedding loop that serves its own
// events meanwhile): only when the pass would block, with the time the pass
// may wait, and each source that gets ready ends it.
TEST(RunLoop, AWaitHookSleepsInsteadOfThePass) {
    std::thread t([] {
        auto& loop = RunLoop::current();
        std::vector<int> asked;
        int otherEvents = 0;
        loop.setWaitHook([&](int timeoutMs) {
            asked.push_back(timeoutMs);
            // the other loop: one event of its own first, then its sleep
            if (otherEvents++ == 0) return;
            pollfd pfd{loop.pollDescriptor(), POLLIN, 0};
            (void)poll(&pfd, 1, timeoutMs);
        });
        // a source that never gets ready keeps the loop from being empty
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const auto reader = loop.addDescriptor(fds[0], RunLoop::kReadable, [](unsigned) {});
        int ran = 0;
        // posted work: no sleep at all
        loop.post([&] { ++ran; });
        EXPECT_EQ(loop.runOnce(RunLoop::distantFuture()), RunLoop::RunResult::Handled);
        EXPECT_TRUE(asked.empty());
        // a timer: the hook sleeps without a limit, twice (its own event woke
        // it the first time), until the timer is due
        loop.addTimer(30ms, [&] { ++ran; });
        EXPECT_EQ(loop.runOnce(RunLoop::distantFuture()), RunLoop::RunResult::Handled);
        EXPECT_EQ(ran, 2);
        EXPECT_EQ(asked, (std::vector<int>{-1, -1}));
        // another thread's post ends the sleep
        asked.clear();
        std::thread poster([&] {
            std::this_thread::sleep_for(30ms);
            loop.post([&] { ++ran; });
        });
        EXPECT_EQ(loop.runOnce(RunLoop::distantFuture()), RunLoop::RunResult::Handled);
        poster.join();
        EXPECT_EQ(ran, 3);
        EXPECT_EQ(asked.size(), 1u);
        // a pass's deadline is the hook's limit
        asked.clear();
        EXPECT_EQ(loop.runOnce(in(40ms)), RunLoop::RunResult::TimedOut);
        ASSERT_FALSE(asked.empty());
        for (int ms : asked) {
            EXPECT_GE(ms, 0);
            EXPECT_LE(ms, 40);
        }
        // cleared: the pass sleeps itself
        asked.clear();
        loop.setWaitHook(nullptr);
        EXPECT_EQ(loop.runOnce(in(20ms)), RunLoop::RunResult::TimedOut);
        EXPECT_TRUE(asked.empty());
        loop.removeSource(reader);
        close(fds[0]);
        close(fds[1]);
    });
    t.join();
}
