#include "FrameworkLinks.h"

#include "DeviceList.h"
#include "DeviceNotifications.h"
#include "QVArmband.h"
#include "QVDevice.h"
#include "QVSession.h"

#include <mutex>

void linkFrameworkParts() {
    static std::once_flag once;
    std::call_once(once, [] {
        qvsdk::setSharedDeviceListHook([] { (void)DeviceList::sharedDeviceList(); });
        // the armband's server clock (the session's, unless replaced)
        QVDevice::setServerTimeSource([] { return QVArmband::serverTime(); });
        QVDevice::setSessionKeySource(
            [](const std::shared_ptr<QVSession>& session) { return session ? session->key() : std::string(); });
        // arriving armbands become objects of their model's class
        QVArmband::registerModelClasses();
    });
}
