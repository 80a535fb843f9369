// The wait of a synchronous call on the main thread, as the partner client
// runs it (passes of the platform's main loop until the call is done), with
// the bridge to Qt's event loop under Xvfb: it sleeps until a source of the
// platform loop or a Qt event is ready, and the window paints and reacts
// meanwhile.
#include "MainLoopBridge.h"

#include <qvplatform/RunLoop.h>

#include <QApplication>
#include <QPaintEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

using namespace movelyn;
using namespace std::chrono_literals;

namespace {

// A partner call's wait: passes of the main loop, with no deadline, until
// done; the passes it took.
int waitAsACallDoes(const std::function<bool()>& done) {
    MainLoopBridge::NestedCall call;
    int passes = 0;
    auto& loop = qvp::RunLoop::main();
    while (!done()) {
        if (!loop.runMode(qvp::RunLoop::distantFuture())) break;
        ++passes;
    }
    return passes;
}

// The main thread's voluntary context switches: each sleep that ended.
long sleepsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Ends a wait that went wrong instead of leaving it hanging.
class Guard {
public:
    explicit Guard(std::atomic<bool>& flag) {
        id_ = qvp::RunLoop::main().addTimer(20s, [&flag] {
            ADD_FAILURE() << "the wait did not end";
            flag = true;
        });
    }
    ~Guard() { qvp::RunLoop::main().removeSource(id_); }

private:
    qvp::RunLoop::SourceId id_;
};

// What a call's own loop sees of an event of Qt: a pass that ends (a call
// ends by a source of the loop, never by an event of Qt).
void tellTheLoop() {
    qvp::RunLoop::main().post([] {});
}

class Painted : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        tellTheLoop();
    }
};

MainLoopBridge& bridge() { return *MainLoopBridge::instance(); }

}  // namespace

// A second with nothing ready: the wait sleeps through it (a wait that
// pumped Qt every 15 ms woke some 66 times).
TEST(CallWait, ASecondWithNothingReadyIsSpentAsleep) {
    QTest::qWait(100);  // what the start left for Qt is done
    std::atomic<bool> done{false};
    const auto timer = qvp::RunLoop::main().addTimer(1s, [&] { done = true; });
    const std::uint64_t wakeUpsBefore = bridge().nestedWakeUps();
    const long sleepsBefore = sleepsOfThisThread();
    const int passes = waitAsACallDoes([&] { return done.load(); });
    const long sleeps = sleepsOfThisThread() - sleepsBefore;
    const std::uint64_t wakeUps = bridge().nestedWakeUps() - wakeUpsBefore;
    qvp::RunLoop::main().removeSource(timer);
    EXPECT_TRUE(done);
    EXPECT_LE(passes, 4);
    EXPECT_LE(wakeUps, 4u);
    EXPECT_LE(sleeps, 40);
}

// Each kind of source of the platform loop ends the sleep and is served in
// the wait: a descriptor written by another thread, work posted by another
// thread, a timer; a few passes each, none in between.
TEST(CallWait, EachReadySourceEndsTheSleep) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto& loop = qvp::RunLoop::main();
    int bytesRead = 0, postsRun = 0, timerRuns = 0;
    const auto reader = loop.addDescriptor(fds[0], qvp::RunLoop::kReadable, [&](unsigned) {
        char c;
        while (::read(fds[0], &c, 1) == 1) ++bytesRead;
    });
    const auto timer = loop.addTimer(300ms, [&] { ++timerRuns; });
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int i = 0; i < 5 && !stop; ++i) {
            std::this_thread::sleep_for(60ms);
            EXPECT_EQ(::write(fds[1], "x", 1), 1);
            std::this_thread::sleep_for(60ms);
            loop.post([&] { ++postsRun; });
        }
    });
    std::atomic<bool> failed{false};
    Guard guard(failed);
    const int passes = waitAsACallDoes([&] { return failed || (bytesRead == 5 && postsRun == 5 && timerRuns == 1); });
    stop = true;
    other.join();
    loop.removeSource(reader);
    loop.removeSource(timer);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(bytesRead, 5);
    EXPECT_EQ(postsRun, 5);
    EXPECT_EQ(timerRuns, 1);
    // eleven events, each woken for once and served in a pass or two
    EXPECT_LE(passes, 11 * 3);
}

// While the call waits, the window is painted, a Qt timer fires and a press
// is handled; the wait ends once they have happened.
TEST(CallWait, TheWindowPaintsAndReactsWhileACallWaits) {
    Painted window;
    window.resize(240, 120);
    auto* button = new QPushButton("Press", &window);
    int pressed = 0;
    QObject::connect(button, &QPushButton::clicked, [&] {
        ++pressed;
        tellTheLoop();
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(100);
    const int paintsBefore = window.paints;
    bool timerFired = false;
    std::atomic<bool> failed{false};
    Guard guard(failed);
    // inside the wait: a repaint asked for, a timer of Qt, a key press queued
    // as input is
    qvp::RunLoop::main().addTimer(50ms, [&] {
        window.update();
        QTimer::singleShot(100, [&] {
            timerFired = true;
            tellTheLoop();
        });
        button->setFocus();
        QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
        QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "));
    });
    waitAsACallDoes([&] { return failed || (window.paints > paintsBefore && timerFired && pressed == 1); });
    EXPECT_GT(window.paints, paintsBefore);
    EXPECT_TRUE(timerFired);
    EXPECT_EQ(pressed, 1);
}

// A call that starts inside a result the bridge delivers from the platform
// loop (as the association question starts within the armband's result)
// still wakes for the platform loop's sources, and the loop is served from Qt
// again once it has ended.
TEST(CallWait, ACallStartedInsideAPlatformCallbackStillWakes) {
    auto& loop = qvp::RunLoop::main();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    bool answered = false, called = false;
    const auto reader = loop.addDescriptor(fds[0], qvp::RunLoop::kReadable, [&](unsigned) {
        char c;
        while (::read(fds[0], &c, 1) == 1) answered = true;
    });
    std::atomic<bool> failed{false};
    std::thread other;
    loop.post([&] {
        called = true;
        other = std::thread([&] {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(::write(fds[1], "x", 1), 1);
        });
        Guard guard(failed);
        waitAsACallDoes([&] { return failed || answered; });
    });
    bool afterwards = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 20000));
    loop.post([&] { afterwards = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return afterwards; }, 20000));
    other.join();
    loop.removeSource(reader);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(called);
    EXPECT_FALSE(failed);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
