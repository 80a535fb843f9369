// The session's view of the device registry's notifications
// "QVArmbandSDKDeviceConnect" and "QVArmbandSDKDeviceDisconnect" on the
// process's local notification centre, posted once per event with the
// registry as object and the device-info dictionary as user info (valid
// during the post).
//
// Delivery is synchronous on the posting thread (the centre's rules: a
// snapshot of the observers; removal waits for a running observer).
#ifndef QVSDK_DEVICENOTIFICATIONS_H
#define QVSDK_DEVICENOTIFICATIONS_H

#include "QVKeys.h"

#include <qvplatform/Value.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qvsdk {

using DeviceObserver = std::function<void(const std::string& name, const qvp::Dict& deviceInfo)>;

// Observes both device notifications from any sender, handing on their user
// info; a token for removal.
std::uint64_t addDeviceNotificationObserver(DeviceObserver observer);
void removeDeviceNotificationObserver(std::uint64_t token);

}  // namespace qvsdk

#endif
