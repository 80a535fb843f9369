/*
 * Turns port chains and ids into umockdev sysfs entries and uevents, with one Device record per
 * id. makeUsb has to run before makeTty, because the tty's path is built below the USB device's
 * path. Both find the hubs above a device among the plugged records, so a hub must be plugged
 * before what hangs on it. unplug keeps the record and only marks it, which lets replug bring the
 * same id back.
 */
#include <qvemu/UsbTestbed.h>

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qvemu {

namespace {

// The mask keeps the text at four digits, so it fits the buffer: 0x2 gives "0002".
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// Bus 1 and chain "1.2" give "1-1.2".
std::string sysname(unsigned bus, const std::string& chain) { return std::to_string(bus) + "-" + chain; }

}  // namespace

bool UsbTestbed::available() {
    // not umockdev_in_mock_environment(): asked before the first test bed
    // exists it says no, and the uevents of later test beds go nowhere
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

UsbTestbed::UsbTestbed() {
    if (!available()) throw std::runtime_error("not running under umockdev-wrapper");
    tb_ = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed() {
    if (tb_) g_object_unref(tb_);
}

// Cuts the chain at its last dot, so "1.2.3" looks for a plugged device at "1.2" on the same bus.
// The result is empty for a root port such as "1" or when nothing is plugged at the prefix;
// makeUsb then adds the device without a parent.
std::string UsbTestbed::syspathFor(unsigned bus, const std::string& chain) const {
    // the device at the chain's prefix (a hub) is the parent
    const auto dot = chain.rfind('.');
    if (dot != std::string::npos) {
        const std::string parent = chain.substr(0, dot);
        for (const auto& [id, d] : devices_)
            if (d.plugged && d.bus == bus && d.portChain == parent) return d.usbSyspath;
    }
    return {};
}

void UsbTestbed::makeUsb(Device& d) {
    const std::string parent = syspathFor(d.bus, d.portChain);
    const std::string name = sysname(d.bus, d.portChain);
    const std::string busnum = std::to_string(d.bus);
    // Two null-terminated lists follow the parent: first the sysfs attributes, then the uevent
    // properties. The returned path is allocated by umockdev, hence the g_free after the copy.
    gchar* path = umockdev_testbed_add_device(
        tb_, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(), "idVendor", hex4(d.vendorId).c_str(),
        "idProduct", hex4(d.productId).c_str(), "busnum", busnum.c_str(), "devpath", d.portChain.c_str(), "product",
        d.product.c_str(), nullptr, "DEVTYPE", "usb_device", nullptr);
    if (!path) throw std::runtime_error("cannot add USB device " + name);
    d.usbSyspath = path;
    g_free(path);
    d.plugged = true;
}

void UsbTestbed::setDevtype(const std::vector<std::string>& usbSyspaths, const char* devtype) {
    for (const auto& path : usbSyspaths) umockdev_testbed_set_property(tb_, path.c_str(), "DEVTYPE", devtype);
}

// Starts from d itself rather than from devices_, since plug calls this before d is in the map.
// Chain "1.2.3" yields the devices at "1.2.3", "1.2" and "1"; a level with nothing plugged is left
// out.
std::vector<std::string> UsbTestbed::usbDevicesAbove(const Device& d) const {
    std::vector<std::string> paths{d.usbSyspath};
    for (std::string chain = d.portChain; chain.find('.') != std::string::npos;) {
        chain.erase(chain.rfind('.'));
        for (const auto& [id, other] : devices_)
            if (other.plugged && other.bus == d.bus && other.portChain == chain) paths.push_back(other.usbSyspath);
    }
    return paths;
}

void UsbTestbed::makeTty(Device& d) {
    // umockdev announces the tty as it makes it: until the tty is set up no
    // "usb_device" is above it, and the device maintainer passes it over
    const std::vector<std::string> above = usbDevicesAbove(d);
    setDevtype(above, "");
    // The counter only goes up, and the same number serves as the tty's minor: the third tty is
    // ttyUSB2 with dev=188:2.
    const int n = nextTty_++;
    const std::string tty = "ttyUSB" + std::to_string(n);
    const std::string name = sysname(d.bus, d.portChain);
    // syspath without the leading /sys
    const std::string dev = d.usbSyspath.substr(4) + "/" + name + ":1.0/" + tty;
    const std::string text = "P: " + dev + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
                             "\nA: dev=188:" + std::to_string(n) + "\n";
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(tb_, text.c_str(), &err)) {
        std::string msg = err ? err->message : "?";
        if (err) g_error_free(err);
        throw std::runtime_error("cannot add tty: " + msg);
    }
    d.ttySyspath = "/sys" + dev;
    d.devNode = "/dev/" + tty;
    d.masterFd = umockdev_testbed_get_dev_fd(tb_, d.devNode.c_str());
    if (d.masterFd < 0) throw std::runtime_error("no pseudo-terminal for " + d.devNode);
    setCookedDefaults(d.masterFd);
    // Must come before the "add" below, or listeners would again find no USB device above the tty.
    setDevtype(above, "usb_device");
    umockdev_testbed_uevent(tb_, d.ttySyspath.c_str(), "add");
}

UsbTestbed::Id UsbTestbed::plug(std::uint16_t productId, const std::string& portChain, bool withTty,
                                std::uint16_t vendorId, const std::string& product, unsigned bus) {
    Device d;
    d.bus = bus;
    d.portChain = portChain;
    d.vendorId = vendorId;
    d.productId = productId;
    d.product = product;
    makeUsb(d);
    if (withTty) makeTty(d);
    const Id id = nextId_++;
    // Stored only once everything is made: if a step throws, no id is used up and the map is
    // unchanged.
    devices_[id] = d;
    return id;
}

UsbTestbed::Id UsbTestbed::plugHub(const std::string& portChain, unsigned bus) {
    return plug(0x0002, portChain, false, 0x1d6b, "Hub", bus);
}

void UsbTestbed::addTty(Id id) {
    Device& d = devices_.at(id);
    // A non-empty ttySyspath marks a device that has its tty, so a second call does nothing.
    if (!d.ttySyspath.empty()) return;
    makeTty(d);
}

void UsbTestbed::unplug(Id id) {
    Device& d = devices_.at(id);
    if (!d.plugged) return;
    // The child goes before its parent, and both uevents go out while the sysfs entries still
    // exist.
    if (!d.ttySyspath.empty()) umockdev_testbed_uevent(tb_, d.ttySyspath.c_str(), "remove");
    umockdev_testbed_uevent(tb_, d.usbSyspath.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, d.usbSyspath.c_str());
    d.plugged = false;
    d.ttySyspath.clear();
    d.masterFd = -1;  // umockdev keeps and closes it
}

// The parent is looked up afresh for the chain in use, so a new hub must already be plugged. A tty
// is made even if the device was first plugged without one.
UsbTestbed::Id UsbTestbed::replug(Id id, const std::string& otherPortChain) {
    Device& d = devices_.at(id);
    if (d.plugged) unplug(id);
    if (!otherPortChain.empty()) d.portChain = otherPortChain;
    makeUsb(d);
    makeTty(d);
    return id;
}

std::string UsbTestbed::slavePath(Id id) const {
    const Device& d = devices_.at(id);
    if (d.masterFd < 0) return {};
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied into
    // the result at once.
    const char* p = ptsname(d.masterFd);
    return p ? p : "";
}

bool UsbTestbed::shareWithEveryone(Id id) const {
    const std::string slave = slavePath(id);
    gchar* root = umockdev_testbed_get_root_dir(tb_);
    const std::string r = root ? root : "";
    g_free(root);
    if (slave.empty() || r.empty()) return false;
    // Other users need search permission on the directories as well as read and write on the slave
    // itself; the first chmod that fails ends the chain with false.
    return chmod(r.c_str(), 0755) == 0 && chmod((r + "/dev").c_str(), 0755) == 0 && chmod(slave.c_str(), 0666) == 0;
}

bool UsbTestbed::setCookedDefaults(int masterFd) {
    // what the kernel's USB serial driver gives a tty when it is created
    termios t{};
    // Reading the current settings first keeps whatever is not assigned below. On Linux these
    // calls on the master act on the slave's settings.
    if (tcgetattr(masterFd, &t) != 0) return false;
    t.c_iflag = ICRNL | IXON | IMAXBEL | IUTF8 | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    const cc_t cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0};
    // Entries go by position into c_cc. cc_t is one byte, so sizeof is the entry count, and NCCS
    // bounds the target.
    for (std::size_t i = 0; i < sizeof cc && i < NCCS; ++i) t.c_cc[i] = cc[i];
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(masterFd, TCSANOW, &t) == 0;
}

}  // namespace qvemu
