/*
 * Announces USB serial devices as they come and go by pairing a udev USB device with a tty that
 * belongs to it. start opens the monitor and scans the devices already present; after that,
 * dispatch has to be called when fd is readable. Both ways end in report, which records the pair
 * in byUsbDevpath_ and ttyToUsb_ and calls arrived_. A remove event is looked up in the same maps
 * and leads to removed_.
 */
#include <qvplatform/UsbSerialSource.h>

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qvp {

namespace {

struct DeviceRef {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using Device = std::unique_ptr<udev_device, DeviceRef>;

// The attribute is hexadecimal text, and strtoul stops at a trailing newline: "12ab\n" gives
// 0x12ab. Missing, unreadable or too large values give 0, so 0 can also mean unknown.
std::uint32_t hexAttr(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    if (!v) return 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 16);
    if (end == v || n > 0xFFFFFFFFul) return 0;
    return static_cast<std::uint32_t>(n);
}

std::string textAttr(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    if (!v) return {};
    std::string s(v);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool isUsbDevice(udev_device* d) {
    const char* ss = udev_device_get_subsystem(d);
    const char* dt = udev_device_get_devtype(d);
    return ss && std::strcmp(ss, "usb") == 0 && dt && std::strcmp(dt, "usb_device") == 0;
}

// 32-bit FNV-1a. The same text gives the same number in every run, which std::hash does not
// promise.
std::uint32_t fnv(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

// Packs the bus number into the top byte and up to six ports into the nibbles below it, from the
// left: bus 1 with the chain "2.3" gives 0x01230000. Whatever does not fit this layout gets a hash
// instead.
std::uint32_t UsbSerialSource::locationId(unsigned busNumber, const std::string& portChain) {
    bool fits = busNumber >= 1 && busNumber <= 255 && !portChain.empty();
    std::uint32_t id = static_cast<std::uint32_t>(busNumber & 0xFF) << 24;
    int shift = 20;
    std::size_t i = 0;
    while (fits && i < portChain.size()) {
        std::size_t dot = portChain.find('.', i);
        if (dot == std::string::npos) dot = portChain.size();
        std::string part = portChain.substr(i, dot - i);
        char* end = nullptr;
        unsigned long port = std::strtoul(part.c_str(), &end, 10);
        // A nibble holds ports 1 to 15, and a port 0 would look like no port at all. shift falls
        // below 0 at the seventh port, when no nibble is left.
        if (part.empty() || *end || port == 0 || port > 15 || shift < 0) {
            fits = false;
            break;
        }
        id |= static_cast<std::uint32_t>(port) << shift;
        shift -= 4;
        i = dot + 1;
    }
    if (!fits || id == 0 || id == 0xFFFFFFFFu) {
        // Hashing can produce an id that another device already has; report checks for that.
        id = fnv(std::to_string(busNumber) + "-" + portChain);
        if (id == 0 || id == 0xFFFFFFFFu) id = 1;
    }
    return id;
}

UsbSerialSource::UsbSerialSource(Arrived arrived, Removed removed)
    : arrived_(std::move(arrived)), removed_(std::move(removed)) {}

UsbSerialSource::~UsbSerialSource() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

// Returns -1 until start has succeeded, so there is nothing to poll before then.
int UsbSerialSource::fd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

bool UsbSerialSource::start() {
    // A repeated call neither scans nor announces again. A failed start sets both pointers back to
    // null, so it may be tried again.
    if (monitor_) return true;
    udev_ = udev_new();
    if (!udev_) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        udev_unref(udev_);
        udev_ = nullptr;
        return false;
    }
    // the monitor is live before the enumeration, so nothing falls between
    udev_enumerate* en = udev_enumerate_new(udev_);
    // Without an enumerator start still succeeds, but devices already plugged in are then reported
    // only when a later event names them.
    if (en) {
        udev_enumerate_add_match_subsystem(en, "usb");
        udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
        udev_enumerate_scan_devices(en);
        // The names belong to the enumerator, so they are copied before it is released.
        std::vector<std::string> paths;
        for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e))
            paths.emplace_back(udev_list_entry_get_name(e));
        udev_enumerate_unref(en);
        for (const auto& p : paths) {
            Device d(udev_device_new_from_syspath(udev_, p.c_str()));
            // This can call arrived_ before start returns, so the receiver must be ready by then.
            if (d && isUsbDevice(d.get())) handleUsb(d.get());
        }
    }
    return true;
}

void UsbSerialSource::dispatch() {
    if (!monitor_) return;
    // Takes events until libudev has no more to give, since one wake-up can stand for several of
    // them.
    for (;;) {
        Device d(udev_monitor_receive_device(monitor_));
        if (!d) return;
        const char* action = udev_device_get_action(d.get());
        const char* devpath = udev_device_get_devpath(d.get());
        if (!action || !devpath) continue;
        // Removal works from the path alone, because the sysfs attributes of a removed device can
        // no longer be read.
        if (std::strcmp(action, "remove") == 0) {
            handleRemove(devpath);
        } else if (std::strcmp(action, "add") == 0 || std::strcmp(action, "bind") == 0 ||
                   std::strcmp(action, "change") == 0) {
            // One device can pass here several times, with add, bind and change; report drops the
            // repeats.
            if (isUsbDevice(d.get()))
                handleUsb(d.get());
            else
                handleTty(d.get());
        }
    }
}

void UsbSerialSource::handleUsb(udev_device* usb) {
    // the tty is looked for in this device's own subtree only
    udev_enumerate* en = udev_enumerate_new(udev_);
    if (!en) return;
    udev_enumerate_add_match_parent(en, usb);
    udev_enumerate_add_match_subsystem(en, "tty");
    udev_enumerate_scan_devices(en);
    std::vector<std::string> paths;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e))
        paths.emplace_back(udev_list_entry_get_name(e));
    udev_enumerate_unref(en);
    // Sorting makes the choice among several ttys of one device independent of the order in which
    // udev lists them.
    std::sort(paths.begin(), paths.end());
    const std::string self = udev_device_get_syspath(usb);
    for (const auto& p : paths) {
        Device tty(udev_device_new_from_syspath(udev_, p.c_str()));
        if (!tty) continue;
        // a hub's subtree holds the ttys of the devices behind it: only a tty
        // whose nearest USB device is this one belongs to it
        udev_device* owner = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
        const char* ownerPath = owner ? udev_device_get_syspath(owner) : nullptr;
        if (!ownerPath || self != ownerPath) continue;
        report(usb, tty.get());
        return;
    }
    // none yet: the tty's own add event will report it
}

// A tty without a USB device above it, such as a built-in serial port, is ignored.
void UsbSerialSource::handleTty(udev_device* tty) {
    // the parent reference is owned by tty
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb) report(usb, tty);
}

void UsbSerialSource::report(udev_device* usb, udev_device* tty) {
    const char* usbDevpath = udev_device_get_devpath(usb);
    const char* ttyDevpath = udev_device_get_devpath(tty);
    const char* node = udev_device_get_devnode(tty);
    if (!usbDevpath || !ttyDevpath || !node) return;
    // One entry per USB device: the first tty wins. Further ttys are not entered in ttyToUsb_
    // either, so their removal does not end the device.
    if (byUsbDevpath_.count(usbDevpath)) return;

    UsbSerialDevice dev;
    dev.vendorId = hexAttr(usb, "idVendor");
    dev.productId = hexAttr(usb, "idProduct");
    dev.productName = textAttr(usb, "product");
    dev.devNode = node;
    dev.usbSyspath = udev_device_get_syspath(usb);
    dev.ttySyspath = udev_device_get_syspath(tty);

    unsigned bus = 0;
    std::string chain = textAttr(usb, "devpath");
    std::string busText = textAttr(usb, "busnum");
    const char* sysname = udev_device_get_sysname(usb);
    if (!busText.empty()) bus = static_cast<unsigned>(std::strtoul(busText.c_str(), nullptr, 10));
    // The kernel name fills in whichever attribute is missing: "1-2.3" gives bus 1 and the chain
    // "2.3". A root hub's name, such as "usb1", has no dash and changes nothing.
    if (sysname && (bus == 0 || chain.empty())) {
        // "B-P.P.P"
        std::string s(sysname);
        std::size_t dash = s.find('-');
        if (dash != std::string::npos) {
            if (bus == 0) bus = static_cast<unsigned>(std::strtoul(s.substr(0, dash).c_str(), nullptr, 10));
            if (chain.empty()) chain = s.substr(dash + 1);
        }
    }
    // A device path standing in for the chain starts with a slash, not a port number, so
    // locationId hashes it.
    dev.locationId = locationId(bus, chain.empty() ? std::string(usbDevpath) : chain);
    // Keeps locationId unique among the recorded devices: a newcomer with an id in use is neither
    // recorded nor announced.
    for (const auto& [path, known] : byUsbDevpath_)
        if (known.locationId == dev.locationId) return;

    // Both maps are filled before the callback runs, so it meets a finished record.
    byUsbDevpath_[usbDevpath] = dev;
    ttyToUsb_[ttyDevpath] = usbDevpath;
    if (arrived_) arrived_(dev);
}

// Accepts the path of the tty or of the USB device. Whichever is removed first ends the entry and
// calls removed_; the event for the other then finds nothing and returns.
void UsbSerialSource::handleRemove(const std::string& devpath) {
    // Has to be a copy, because the loop below erases the map entry that the text may come from.
    std::string usb = devpath;
    auto t = ttyToUsb_.find(devpath);
    if (t != ttyToUsb_.end()) usb = t->second;
    auto it = byUsbDevpath_.find(usb);
    if (it == byUsbDevpath_.end()) return;
    // Copied out before the erase, as removed_ still needs the record.
    UsbSerialDevice dev = it->second;
    byUsbDevpath_.erase(it);
    for (auto i = ttyToUsb_.begin(); i != ttyToUsb_.end();) {
        if (i->second == usb)
            i = ttyToUsb_.erase(i);
        else
            ++i;
    }
    if (removed_) removed_(dev);
}

}  // namespace qvp
