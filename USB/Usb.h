// The USB port library's logic over a snapshot of the device maintainer's
// list: port types, port lists and driver presence. USBAPI.cpp takes the
// snapshot and exports these as the library's C functions.
#ifndef QVUSB_USB_H
#define QVUSB_USB_H

#include <ArmbandModels.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qvusb {

// What the library reads of one listed device.
struct UsbDevice {
    bool hasComPort = false;
    int comPort = 0;
    bool hasProductId = false;  // false when "ProductID" is missing or not a number
    std::uint32_t productId = 0;
};

// nullopt: no device list (the maintainer does not run).
using DeviceList = std::optional<std::vector<UsbDevice>>;

enum : int { kKindArmband = 1, kKindWireless = 2 };

// The USB type of the device with that COM number, or -1. The model rows
// give the lists, their search order (ArmbandVidPidListV2.h) and the
// families of the port lists.
[[nodiscard]] int portType(const DeviceList& devices, int comNumber);
// 0 with the type and kind written (a null output is skipped); -1 when no
// listed device matches, outputs untouched.
[[nodiscard]] int portTypeAndDevice(const DeviceList& devices, int comNumber, int* type, int* kind);
// Every device (or only GR24 armbands); its COM number and the type 0.
[[nodiscard]] int portsAndTypes(const DeviceList& devices, std::uint32_t mode, int* ports, int* types,
                                std::uint32_t* count, bool armbandOnly);
// The devices of the asked kind of every family whose bit is set in mode.
[[nodiscard]] int portsByKind(const DeviceList& devices, std::uint32_t mode, int* ports, std::uint32_t* count,
                              bool armband);

// The driver of each armband row is the row's usbDriver.
using Driver = qvdll::UsbDriver;
using DriverProbe = std::function<bool(Driver)>;
// Driver presence by mode word (type bits low, mode high: 0 any, 2 all):
// the drivers of the armband rows whose USB type bits are set, each probed
// once, the FTDI driver first.
[[nodiscard]] bool isDriverInstalled(std::uint32_t mode, const DriverProbe& present);

// The library's own log: printf-style to standard output, no line end added.
void AddLogMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvusb

#endif
