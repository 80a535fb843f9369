#include "MainLoopBridge.h"

#include <qvplatform/RunLoop.h>

#include <QCoreApplication>
#include <QTimer>

namespace movelyn {

namespace {
MainLoopBridge* g_instance = nullptr;
}

MainLoopBridge::MainLoopBridge() {
    auto& loop = qvp::RunLoop::main();
    notifier_ = std::make_unique<QSocketNotifier>(loop.pollDescriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        // while a call sleeps in Qt, the call's own pass serves the loop once
        // the sleep has ended: the activation only ends it (a loop that a Qt
        // handler runs meanwhile is served from its next activation on)
        if (sleeping_) {
            sleeping_ = false;
            return;
        }
        qvp::RunLoop::main().dispatch();
    });
    g_instance = this;
}

MainLoopBridge::~MainLoopBridge() {
    if (g_instance == this) g_instance = nullptr;
    if (nested_ > 0) qvp::RunLoop::main().setWaitHook(nullptr);
}

MainLoopBridge* MainLoopBridge::instance() { return g_instance; }

void MainLoopBridge::sleepInQt(int timeoutMs) {
    // wakes Qt at the pass's deadline, when it has one
    QTimer deadline;
    deadline.setSingleShot(true);
    if (timeoutMs >= 0) deadline.start(timeoutMs);
    const bool outer = sleeping_;
    sleeping_ = true;
    // the notifier watches the loop's descriptor: a ready descriptor, a due
    // timer or posted work ends the sleep, as any event of Qt does
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    sleeping_ = outer;
    ++wakeUps_;
}

MainLoopBridge::NestedCall::NestedCall() : bridge_(instance()) {
    if (!bridge_ || bridge_->nested_++ > 0) return;
    qvp::RunLoop::main().setWaitHook([b = bridge_](int timeoutMs) { b->sleepInQt(timeoutMs); });
}

MainLoopBridge::NestedCall::~NestedCall() {
    if (!bridge_ || bridge_ != instance()) return;
    if (--bridge_->nested_ == 0) qvp::RunLoop::main().setWaitHook(nullptr);
}

}  // namespace movelyn
