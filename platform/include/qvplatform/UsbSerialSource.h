// USB serial devices as they arrive and leave, from udev: each tty is bound to
// the USB device whose own subtree holds it.
//
// start() enables the monitor before it enumerates the devices present, so
// nothing that arrives in between is missed; duplicates (the same USB device
// seen by the enumeration and by an event) are dropped by location id. A
// device arrives when both its USB device and its tty exist, which is usually
// the tty's own add event (the tty appears after its USB device). Removal is
// matched through the devpaths kept at arrival, since sysfs is gone by then.
//
// Thread rules: one thread owns a source; callbacks run on it, inside start()
// and dispatch().
#ifndef QVPLATFORM_USBSERIALSOURCE_H
#define QVPLATFORM_USBSERIALSOURCE_H

#include <qvplatform/Export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct udev;
struct udev_device;
struct udev_monitor;

namespace qvp {

struct UsbSerialDevice {
    std::uint32_t vendorId = 0;    // "idVendor"
    std::uint32_t productId = 0;   // "idProduct"
    std::uint32_t locationId = 0;  // from bus number and port chain; never 0 or 0xFFFFFFFF
    std::string productName;       // "product", empty when absent
    std::string devNode;           // the tty's device node, e.g. /dev/ttyUSB0
    std::string usbSyspath;        // the USB device
    std::string ttySyspath;        // its tty
};

class QVP_API UsbSerialSource {
public:
    using Arrived = std::function<void(const UsbSerialDevice&)>;
    using Removed = std::function<void(const UsbSerialDevice&)>;

    UsbSerialSource(Arrived arrived, Removed removed);
    ~UsbSerialSource();
    UsbSerialSource(const UsbSerialSource&) = delete;
    UsbSerialSource& operator=(const UsbSerialSource&) = delete;

    // Enables the monitor, then reports every device present. false when udev
    // cannot be used (nothing reported then).
    [[nodiscard]] bool start();
    // The monitor's descriptor (readable when events wait), -1 before start.
    int fd() const;
    // Handles every waiting event.
    void dispatch();

    // Location id of a USB device: bus number in the top byte, then one
    // nibble per port of the chain ("1.2.3"); a hash of both when that does
    // not fit. Never 0 or 0xFFFFFFFF.
    static std::uint32_t locationId(unsigned busNumber, const std::string& portChain);

private:
    void handleUsb(udev_device* usb);
    void handleTty(udev_device* tty);
    void report(udev_device* usb, udev_device* tty);
    void handleRemove(const std::string& devpath);

    Arrived arrived_;
    Removed removed_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::map<std::string, UsbSerialDevice> byUsbDevpath_;  // devices reported
    std::map<std::string, std::string> ttyToUsb_;          // tty devpath -> usb devpath
};

}  // namespace qvp

#endif
