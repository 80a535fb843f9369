// Helpers of the end-to-end tests: the device maintainer's view of an
// emulated armband, a progress recorder and a clock whose pauses can be made
// instant once the armband will do nothing more, and that until then ends
// each pause only once the emulated armbands have caught up.
#ifndef QVUPGRADE_TESTS_E2ESUPPORT_H
#define QVUPGRADE_TESTS_E2ESUPPORT_H

#include <libpacket/maintainer.h>

#include <qvboot/BootDevice.h>

#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>
#include <qvplatform/Value.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// The COM number the maintainer gave the device on devNode, or 0.
inline int comForNode(const std::string& devNode) {
    auto list = getSerialDeviceList();
    if (!list || devNode.empty()) {
        return 0;
    }
    for (const qvp::Value& v : *list) {
        const qvp::Dict& d = v.asDict();
        if (d.get(QV_DEVICE_KEY_BSDPATH).asString() == devNode) {
            return d.get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
    }
    return 0;
}

inline std::uint32_t locationOf(int com) { return locationIDForComport(static_cast<std::uint32_t>(com)); }

// Waits up to timeout for pred.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string portName(int com) { return "\\.\\COM" + std::to_string(com); }

// Every captured log line, for a failure's message.
inline std::string allText(const qvp::LogCapture& log) {
    std::string all;
    for (const auto& r : log.records()) all += r.text;
    return all;
}

// The percentages a transfer reported.
class Progress {
public:
    static void record(int percent) {
        std::lock_guard lock(mutex());
        values().push_back(percent);
    }
    static bool seen(int percent) {
        std::lock_guard lock(mutex());
        for (int v : values()) {
            if (v == percent) {
                return true;
            }
        }
        return false;
    }
    static std::vector<int> take() {
        std::lock_guard lock(mutex());
        std::vector<int> v;
        v.swap(values());
        return v;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<int>& values() {
        static std::vector<int> v;
        return v;
    }
};

// Real pauses until fast() is called; from then on pauses pass at once while
// the time they stand for is still counted.
class SwitchableClock : public qvp::Clock {
public:
    qvp::Nanos now() const override {
        return std::chrono::duration_cast<qvp::Nanos>(std::chrono::steady_clock::now().time_since_epoch()) +
               qvp::Nanos(skipped_.load());
    }
    void sleepFor(qvp::Nanos d) override {
        slept_ += d.count();
        if (fast_) {
            skipped_ += d.count();
        } else {
            std::this_thread::sleep_for(d);
            qvboot::catchUpArmbands();
        }
    }
    void fast() { fast_ = true; }
    // All pauses since the clock was installed.
    std::chrono::milliseconds slept() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(qvp::Nanos(slept_.load()));
    }

private:
    std::atomic<bool> fast_{false};
    std::atomic<std::int64_t> skipped_{0};
    std::atomic<std::int64_t> slept_{0};
};

}  // namespace qvtest

#endif
