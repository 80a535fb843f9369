/*
 * Exports the port and driver queries as C functions and ties the device maintainer's running time
 * to the library's. Each port function takes a fresh snapshot of the maintainer's list and passes
 * it to the logic in qvusb, so two calls in a row may see different devices. The driver queries
 * leave that list alone and look for kernel drivers by name.
 */
#include "USBAPI.h"

#include "ArmbandVidPidListV2.h"
#include "DeviceSnapshot.h"
#include "Usb.h"

#include <qvplatform/KernelDriver.h>

#include <qv_settings.h>

#include <libpacket/maintainer.h>

// A test build may look for the drivers under its own root.
#ifndef QVUSB_DRIVER_ROOT
#define QVUSB_DRIVER_ROOT QV_DRIVER_ROOT
#endif

namespace {

// This is the probe that isDriverInstalled calls for a driver it needs; a value other than Ftdi
// selects the maker's driver name.
bool driverPresent(qvusb::Driver driver) {
    const char* name = driver == qvusb::Driver::Ftdi ? QV_FTDI_DRIVER_NAME : QV_MAKER_DRIVER_NAME;
    return qvp::kernelDriverPresent(QVUSB_DRIVER_ROOT, name);
}

// The maintainer's current list (none when it does not run).
qvusb::DeviceList snapshotDevices() { return qvusb::devicesFrom(getSerialDeviceList()); }

// The four driver queries below share this answer. For example, mode 0x00020018 has type bits 8
// and 16 and mode 2, so the drivers of both the RX720 and the RX710 must be present; with
// 0x00000018 either is enough.
signed char driverInstalled(unsigned int mode) { return qvusb::isDriverInstalled(mode, driverPresent) ? 1 : 0; }

// After the id lists (priority 200): they exist before the maintainer posts
// the devices already attached.
__attribute__((constructor(300))) void usbLibraryLoaded() { startSerialDeviceMaintainer(QV_USB_VENDOR_ID); }

// Runs when the library is unloaded and also at a normal process exit.
__attribute__((destructor(300))) void usbLibraryUnloaded() { stopSerialDeviceMaintainer(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetPortType(int comNumber) {
    return qvusb::portType(snapshotDevices(), comNumber);
}

__attribute__((visibility("default"))) int GetPortTypeAndDevice(int comNumber, int* type, int* device) {
    return qvusb::portTypeAndDevice(snapshotDevices(), comNumber, type, device);
}

__attribute__((visibility("default"))) int GetPortsAndTypes(unsigned int mode, int* ports, int* types,
                                                            unsigned int* count, signed char armbandOnly) {
    // Any nonzero armbandOnly counts as true.
    return qvusb::portsAndTypes(snapshotDevices(), mode, ports, types, count, armbandOnly != 0);
}

__attribute__((visibility("default"))) int GetArmbandPorts(unsigned int mode, int* ports, unsigned int* count) {
    return qvusb::portsByKind(snapshotDevices(), mode, ports, count, true);
}

__attribute__((visibility("default"))) int GetWirelessPorts(unsigned int mode, int* ports, unsigned int* count) {
    // A receiver whose product id several families share is still listed once, because portsByKind
    // stops at the first matching row.
    return qvusb::portsByKind(snapshotDevices(), mode, ports, count, false);
}

__attribute__((visibility("default"))) signed char IsDriverInstalled(unsigned int mode) {
    return driverInstalled(mode);
}
// Presence is all that is tested; no driver version is compared.
__attribute__((visibility("default"))) signed char IsDriverCurrent(unsigned int mode) { return driverInstalled(mode); }
__attribute__((visibility("default"))) signed char IsArmbandDriverLoaded(unsigned int mode) {
    return driverInstalled(mode);
}
// The name does not narrow the question: the type bits are matched against the armbands' cable
// types here too.
__attribute__((visibility("default"))) signed char IsWirelessDriverLoaded(unsigned int mode) {
    return driverInstalled(mode);
}

// The mode is ignored, so this returns 1 even for a mode that IsDriverInstalled answers with 0.
__attribute__((visibility("default"))) int InstallDriver(unsigned int) { return 1; }
__attribute__((visibility("default"))) int RemoveDriver(unsigned int) { return 1; }
__attribute__((visibility("default"))) signed char CanInstallDriver(unsigned int) { return 0; }
__attribute__((visibility("default"))) signed char IsArmbandDriverZombied(unsigned int) { return 0; }
__attribute__((visibility("default"))) signed char IsWirelessDriverZombied(unsigned int) { return 0; }
__attribute__((visibility("default"))) int RemoveArmbandDriverZombie(unsigned int) { return 0; }
__attribute__((visibility("default"))) int RemoveWirelessDriverZombie(unsigned int) { return 0; }

}  // extern "C"
