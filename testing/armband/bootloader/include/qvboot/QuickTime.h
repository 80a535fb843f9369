// Pieces the firmware-transfer test beds share: a clock that lets long
// pauses pass quickly, and a device that never answers.
#ifndef QVBOOT_QUICKTIME_H
#define QVBOOT_QUICKTIME_H

#include <qvboot/BootDevice.h>
#include <qvboot/BootLogic.h>
#include <qvplatform/Clock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qvboot {

// Long pauses (the upgrade libraries' seconds, the wait's one-second
// sleeps) pass at 1/divisor of their length, yet never in less than
// kShortestPause, while the clock counts them in full; short ones, which
// pace the serial I/O, run as they are. The floor keeps the token library's
// 12 reopen pauses of 750 ms at 3 s of real time: an emulated armband
// rejoins 300 ms after it left, and the uevents of its return take up to
// 0.65 s more on a loaded machine. Every pause ends only once the emulated
// armbands have caught up with the host (catchUpArmbands), as armbands with
// processors of their own would have: divisor 1 keeps real time with that.
class QuickClock : public qvp::Clock {
public:
    static constexpr std::chrono::milliseconds kShortestPause{250};

    explicit QuickClock(int divisor = 5) : divisor_(divisor) {}
    qvp::Nanos now() const override {
        return std::chrono::duration_cast<qvp::Nanos>(std::chrono::steady_clock::now().time_since_epoch()) +
               qvp::Nanos(skipped_.load());
    }
    void sleepFor(qvp::Nanos d) override {
        if (d >= std::chrono::milliseconds(400)) {
            const qvp::Nanos real = std::max<qvp::Nanos>(d / divisor_, kShortestPause);
            std::this_thread::sleep_for(real);
            skipped_ += (d - real).count();
        } else if (d.count() > 0) {
            std::this_thread::sleep_for(d);
        }
        catchUpArmbands();
    }

private:
    const int divisor_;
    std::atomic<std::int64_t> skipped_{0};
};

// A device of another vendor: nothing answers.
class InertLogic : public BootLogic {
public:
    void onBytes(BootLink&, const std::uint8_t*, std::size_t, SteadyTime) override {}
};

}  // namespace qvboot

#endif
