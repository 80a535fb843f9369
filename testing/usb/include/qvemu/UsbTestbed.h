// A umockdev test bed of USB serial devices: USB devices (the maker's vendor
// id unless said otherwise) with a tty child each ("A: dev=188:N"), backed by
// a pseudo-terminal whose master goes to the emulated armband; arrival,
// removal and re-plugging by uevents. The program must run under
// umockdev-wrapper (see available()).
//
// A removed tty node cannot be made again under its old name, so every tty
// gets a new name (ttyUSB0, ttyUSB1, ...), as Linux may give a re-plugged
// device. The master of each tty is set to the cooked line settings a fresh
// USB tty has, so a library that forgets raw mode shows it. As a kernel
// does, a tty is set up before anyone hears of it: umockdev sends an "add"
// of its own for each entry it makes, so while a tty is made and set up its
// USB device and the hubs above lose their DEVTYPE "usb_device" (which the
// device maintainer looks for above a tty); then the tty's "add" goes out.
//
// Thread rules: one thread drives a test bed.
#ifndef QVEMU_USBTESTBED_H
#define QVEMU_USBTESTBED_H

#include <qv_settings.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct _UMockdevTestbed;

namespace qvemu {

class UsbTestbed {
public:
    struct Device {
        std::string usbSyspath;  // /sys/devices/...
        std::string ttySyspath;  // empty without a tty
        std::string devNode;     // /dev/ttyUSBn
        std::string portChain;   // "1", "1.2", ...
        unsigned bus = 1;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::string product;
        int masterFd = -1;  // owned by the test bed
        bool plugged = false;
    };
    using Id = int;

    // True when the program runs under umockdev-wrapper.
    static bool available();

    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Plugs a USB device at bus and port chain ("1" the root port 1, "1.2"
    // port 2 of the hub at port 1; a device plugged at the prefix becomes the
    // parent). withTty false leaves the tty for addTty().
    Id plug(std::uint16_t productId, const std::string& portChain = "1", bool withTty = true,
            std::uint16_t vendorId = QV_USB_VENDOR_ID, const std::string& product = "Quovera Armband",
            unsigned bus = 1);
    // A hub (another vendor, no tty) at the port chain.
    Id plugHub(const std::string& portChain, unsigned bus = 1);
    // The tty of a device plugged without one.
    void addTty(Id id);
    // Remove uevents (tty, then USB device); the sysfs entries go.
    void unplug(Id id);
    // Plugs the unplugged device again, at its own port chain or another one;
    // its tty gets a new name and a new pseudo-terminal. Returns the same id.
    Id replug(Id id, const std::string& otherPortChain = {});

    const Device& device(Id id) const { return devices_.at(id); }
    int masterFd(Id id) const { return devices_.at(id).masterFd; }
    // The pseudo-terminal slave behind a device node (for a second opener
    // that cannot see the test bed), or empty.
    std::string slavePath(Id id) const;

    // Lets an unprivileged process open the device's node (for tests of
    // exclusive open: root ignores the exclusive flag).
    bool shareWithEveryone(Id id) const;

    // Sets the cooked settings the kernel gives a fresh USB tty.
    static bool setCookedDefaults(int masterFd);

private:
    std::string syspathFor(unsigned bus, const std::string& chain) const;
    void makeUsb(Device& d);
    void makeTty(Device& d);
    // d's USB device and the hubs above it, nearest first
    std::vector<std::string> usbDevicesAbove(const Device& d) const;
    void setDevtype(const std::vector<std::string>& usbSyspaths, const char* devtype);

    _UMockdevTestbed* tb_ = nullptr;
    std::map<Id, Device> devices_;
    Id nextId_ = 1;
    int nextTty_ = 0;
};

}  // namespace qvemu

#endif
