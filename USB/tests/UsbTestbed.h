// Test bed of USB serial devices under umockdev (the program runs under
// umockdev-wrapper): USB devices of a vendor and product with a tty child
// each, added and removed with uevents.
#ifndef QVUSB_TESTS_USBTESTBED_H
#define QVUSB_TESTS_USBTESTBED_H

#include <umockdev.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class UsbTestbed {
public:
    UsbTestbed() : tb_(umockdev_testbed_new()) {}
    ~UsbTestbed() { g_object_unref(tb_); }
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    bool usable() const { return umockdev_in_mock_environment(); }

    // A USB device on bus 1, port `port`, with its tty; returns its sysfs path.
    std::string add(unsigned vendor, unsigned product, int port) {
        char name[16], portText[16], vid[8], pid[8], ttyName[16], dev[16], node[32];
        std::snprintf(name, sizeof name, "1-%d", port);
        std::snprintf(portText, sizeof portText, "%d", port);
        std::snprintf(vid, sizeof vid, "%04x", vendor);
        std::snprintf(pid, sizeof pid, "%04x", product);
        std::snprintf(ttyName, sizeof ttyName, "ttyACM%d", next_);
        std::snprintf(dev, sizeof dev, "166:%d", next_);
        std::snprintf(node, sizeof node, "/dev/%s", ttyName);
        ++next_;
        gchar* usb = umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", vid, "idProduct", pid,
                                                 "busnum", "1", "devpath", portText, "product", "Armband",
                                                 nullptr, "DEVTYPE", "usb_device", nullptr);
        std::string usbPath = usb ? usb : "";
        gchar* tty = umockdev_testbed_add_device(tb_, "tty", ttyName, usb, "dev", dev, nullptr, "DEVNAME", node,
                                                 nullptr);
        if (tty) ttys_.emplace_back(usbPath, tty);
        g_free(tty);
        g_free(usb);
        return usbPath;
    }

    // Removes the device and its tty, with their uevents.
    void remove(const std::string& usbPath) {
        for (auto i = ttys_.begin(); i != ttys_.end(); ++i) {
            if (i->first != usbPath) continue;
            umockdev_testbed_uevent(tb_, i->second.c_str(), "remove");
            umockdev_testbed_remove_device(tb_, i->second.c_str());
            ttys_.erase(i);
            break;
        }
        umockdev_testbed_uevent(tb_, usbPath.c_str(), "remove");
        umockdev_testbed_remove_device(tb_, usbPath.c_str());
    }

    UMockdevTestbed* get() const { return tb_; }

private:
    UMockdevTestbed* tb_;
    int next_ = 0;
    std::vector<std::pair<std::string, std::string>> ttys_;  // usb path, tty path
};

#endif
