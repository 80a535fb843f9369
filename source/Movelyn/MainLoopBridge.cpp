#include "MainLoopBridge.h"

#include <qvplatform/RunLoop.h>

#include <QCoreApplication>

#include <chrono>

namespace movelyn {

namespace {
MainLoopBridge* g_instance = nullptr;
}

MainLoopBridge::MainLoopBridge() {
    auto& loop = qvp::RunLoop::main();
    notifier_ = std::make_unique<QSocketNotifier>(loop.pollDescriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [] { qvp::RunLoop::main().dispatch(); });
    g_instance = this;
}

MainLoopBridge::~MainLoopBridge() {
    if (g_instance == this) g_instance = nullptr;
}

MainLoopBridge* MainLoopBridge::instance() { return g_instance; }

MainLoopBridge::NestedCall::NestedCall() {
    if (MainLoopBridge* b = instance()) {
        notifierWasEnabled_ = b->notifier_->isEnabled();
        b->notifier_->setEnabled(false);
        timer_ = qvp::RunLoop::main().addTimer(
            std::chrono::milliseconds(15), [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); },
            std::chrono::milliseconds(15));
    }
}

MainLoopBridge::NestedCall::~NestedCall() {
    if (MainLoopBridge* b = instance()) {
        if (timer_) qvp::RunLoop::main().removeSource(timer_);
        b->notifier_->setEnabled(notifierWasEnabled_);
    }
}

}  // namespace movelyn
