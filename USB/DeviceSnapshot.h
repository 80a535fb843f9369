// A snapshot of the device maintainer's list, as the port functions read it.
#ifndef QVUSB_DEVICESNAPSHOT_H
#define QVUSB_DEVICESNAPSHOT_H

#include "Usb.h"

#include <qvplatform/Value.h>

#include <optional>

namespace qvusb {

// "ComPort" and "ProductID" of each device dictionary; a value that is not a
// number counts as missing.
[[nodiscard]] DeviceList devicesFrom(const std::optional<qvp::Array>& list);

}  // namespace qvusb

#endif
