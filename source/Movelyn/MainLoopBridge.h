// Drives the platform's main run loop (posted functions, timers, the partner
// client's connections, results of the armband steps) from Qt's event loop,
// and Qt's events from inside a synchronous partner call, which runs the
// platform loop until its reply arrives: meanwhile the window redraws, the
// radar turns and presses are handled.
//
// During such a call the platform loop hands its sleeping to Qt (its wait
// hook): the main thread sleeps in Qt's event dispatcher, which also watches
// the platform loop's descriptor, and wakes when a Qt event or a source of
// the platform loop (a descriptor, a timer, posted work) is ready, and at no
// other time.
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
    // Main thread; calls may nest.
    class NestedCall {
    public:
        NestedCall();
        ~NestedCall();
        NestedCall(const NestedCall&) = delete;
        NestedCall& operator=(const NestedCall&) = delete;

    private:
        MainLoopBridge* bridge_ = nullptr;
    };

    // How often a wait inside a call has slept in Qt and woken (for tests).
    std::uint64_t nestedWakeUps() const { return wakeUps_; }

private:
    // The platform loop's wait during a call: one sleep in Qt's dispatcher,
    // until a Qt event or a platform source is ready, or the pass's time
    // (-1: none) has passed.
    void sleepInQt(int timeoutMs);

    std::unique_ptr<QSocketNotifier> notifier_;
    int nested_ = 0;
    bool sleeping_ = false;  // inside sleepInQt
    std::uint64_t wakeUps_ = 0;
};

}  // namespace movelyn

#endif
