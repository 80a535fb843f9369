/*
 * Turns the maintainer's optional array into plain UsbDevice records in the same order, keeping a
 * missing list (nullopt) distinct from an empty one.
 */
#include "DeviceSnapshot.h"

#include <libpacket/maintainer.h>

namespace qvusb {

DeviceList devicesFrom(const std::optional<qvp::Array>& list) {
    if (!list) return std::nullopt;
    std::vector<UsbDevice> devices;
    devices.reserve(list->size());
    for (const qvp::Value& v : *list) {
        UsbDevice d;
        if (v.isDict()) {
            const qvp::Value& com = v.asDict().get(QV_DEVICE_KEY_COMPORT);
            const qvp::Value& pid = v.asDict().get(QV_DEVICE_KEY_PRODUCTID);
            if (com.isNumber()) {
                d.hasComPort = true;
                d.comPort = com.asInt32();
            }
            if (pid.isNumber()) {
                d.hasProductId = true;
                d.productId = pid.asUInt32();
            }
        }
        // Added even when the value is no dictionary, so the port functions' size limit counts
        // every element.
        devices.push_back(d);
    }
    return devices;
}

}  // namespace qvusb
