#include "DeviceNotifications.h"

#include <map>
#include <mutex>
#include <vector>

namespace qvsdk {
namespace {

struct Observers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::shared_ptr<DeviceObserver>> map;
    std::function<void()> deviceListHook;
};

Observers& observers() {
    static Observers* const o = new Observers();
    return *o;
}

}  // namespace

std::uint64_t addDeviceNotificationObserver(DeviceObserver observer) {
    auto& o = observers();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::uint64_t token = o.next++;
    o.map.emplace(token, std::make_shared<DeviceObserver>(std::move(observer)));
    return token;
}

void removeDeviceNotificationObserver(std::uint64_t token) {
    auto& o = observers();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.map.erase(token);
}

void postDeviceNotification(const std::string& name, const qvp::Dict& deviceInfo) {
    auto& o = observers();
    std::vector<std::pair<std::uint64_t, std::shared_ptr<DeviceObserver>>> snapshot;
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        snapshot.assign(o.map.begin(), o.map.end());
    }
    for (auto& [token, fn] : snapshot) {
        {
            // removed by an earlier observer of this post: skip
            std::lock_guard<std::mutex> lock(o.mutex);
            if (!o.map.count(token)) continue;
        }
        (*fn)(name, deviceInfo);
    }
}

void setSharedDeviceListHook(std::function<void()> hook) {
    auto& o = observers();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.deviceListHook = std::move(hook);
}

void obtainSharedDeviceList() {
    std::function<void()> hook;
    {
        auto& o = observers();
        std::lock_guard<std::mutex> lock(o.mutex);
        hook = o.deviceListHook;
    }
    if (hook) hook();
}

}  // namespace qvsdk
