// What the session needs of the device registry: the registry's device
// notifications ("QVArmbandSDKDeviceConnect", "QVArmbandSDKDeviceDisconnect",
// object: a copy of the device-info dictionary) and the hook that makes the
// registry (sharedDeviceList) on first use.
//
// Delivery is synchronous on the posting thread; observers are snapshotted
// before delivery, so adding or removing one during a post is safe.
#ifndef QVSDK_DEVICENOTIFICATIONS_H
#define QVSDK_DEVICENOTIFICATIONS_H

#include <qvplatform/Value.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qvsdk {

inline constexpr const char* kQVArmbandSDKDeviceConnect = "QVArmbandSDKDeviceConnect";
inline constexpr const char* kQVArmbandSDKDeviceDisconnect = "QVArmbandSDKDeviceDisconnect";
inline constexpr const char* kQVDeviceId = "QVDeviceId";
inline constexpr const char* kQVDeviceType = "QVDeviceType";
inline constexpr const char* kQVDeviceFamily = "QVDeviceFamily";

using DeviceObserver = std::function<void(const std::string& name, const qvp::Dict& deviceInfo)>;

// Observes both device notifications; returns a token for removal.
std::uint64_t addDeviceNotificationObserver(DeviceObserver observer);
void removeDeviceNotificationObserver(std::uint64_t token);
// Posted by the registry.
void postDeviceNotification(const std::string& name, const qvp::Dict& deviceInfo);

// The registry installs the function that makes it (may throw, as its
// creation does); creating a session calls it.
void setSharedDeviceListHook(std::function<void()> hook);
void obtainSharedDeviceList();

}  // namespace qvsdk

#endif
