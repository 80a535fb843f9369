// Drives the platform's main run loop (posted functions, timers, the partner
// client's connections, results of the armband steps) from Qt's event loop,
// and Qt's events from inside a synchronous partner call, which runs the
// platform loop until its reply arrives: meanwhile the window redraws, the
// radar turns and presses are handled.
#ifndef MOVELYN_MAINLOOPBRIDGE_H
#define MOVELYN_MAINLOOPBRIDGE_H

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>
#include <memory>

namespace movelyn {

class MainLoopBridge : public QObject {
    Q_OBJECT
public:
    // Main thread, after the application object exists.
    MainLoopBridge();
    ~MainLoopBridge() override;
    static MainLoopBridge* instance();

    // While a synchronous call runs the platform loop: Qt's events are
    // served from it (and the platform loop is not entered again from Qt).
    class NestedCall {
    public:
        NestedCall();
        ~NestedCall();
        NestedCall(const NestedCall&) = delete;
        NestedCall& operator=(const NestedCall&) = delete;

    private:
        std::uint64_t timer_ = 0;
        bool notifierWasEnabled_ = false;
    };

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace movelyn

#endif
