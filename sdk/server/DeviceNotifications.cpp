/*
 * Subscribes one callback to both device notifications under a single token. Adding registers with
 * the notification centre first and then files the two observer ids in a table guarded by a mutex;
 * removing takes the entry out of the table and then unregisters both.
 */
#include "DeviceNotifications.h"

#include <qvplatform/NotificationCenter.h>

#include <map>
#include <mutex>
#include <utility>

namespace qvsdk {
namespace {

struct State {
    std::mutex mutex;
    // Starting at 1 leaves 0 free as a value that stands for no observer.
    std::uint64_t next = 1;
    // token -> the centre's two observer ids
    std::map<std::uint64_t, std::pair<qvp::NotificationCenter::ObserverId, qvp::NotificationCenter::ObserverId>> ids;
};

State& state() {
    // Not deleted, so observers can still be removed while static objects are destroyed at exit.
    static State* const s = new State();
    return *s;
}

}  // namespace

std::uint64_t addDeviceNotificationObserver(DeviceObserver observer) {
    // Both registrations share this one callable, and with it any state it keeps.
    auto shared = std::make_shared<DeviceObserver>(std::move(observer));
    auto handler = [shared](const qvp::Notification& n) { (*shared)(n.name, n.userInfo); };
    auto& center = qvp::NotificationCenter::local();
    auto a = center.addObserver(kQVArmbandSDKDeviceConnect, nullptr, handler);
    auto b = center.addObserver(kQVArmbandSDKDeviceDisconnect, nullptr, handler);
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::uint64_t token = s.next++;
    s.ids.emplace(token, std::make_pair(a, b));
    return token;
}

void removeDeviceNotificationObserver(std::uint64_t token) {
    // The ids are copied out so that the lock is released before removeObserver, which waits for a
    // running observer. If that observer were itself adding or removing one, holding the mutex
    // would deadlock.
    std::pair<qvp::NotificationCenter::ObserverId, qvp::NotificationCenter::ObserverId> ids{0, 0};
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.ids.find(token);
        if (it == s.ids.end()) return;
        ids = it->second;
        s.ids.erase(it);
    }
    auto& center = qvp::NotificationCenter::local();
    center.removeObserver(ids.first);
    center.removeObserver(ids.second);
}

}  // namespace qvsdk
