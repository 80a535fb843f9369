// The device maintainer: libpacket's process-wide watcher of the USB serial
// devices of one vendor. Its thread numbers each device as a COM port (1, 2,
// ... never twice in a process) and posts "QVDeviceAdded" and
// "QVDeviceRemoved" on the platform's notification centre, with no object and
// the user info "devices" (the list, an array of device dictionaries) and
// "modifiedDevice" (the device's dictionary). Observers run on the maintainer
// thread, after the device-list lock is released, so they may call every
// function here and OpenSerialComPort.
//
// The thread polls the USB source and a stop eventfd in a loop of its own,
// not in a platform RunLoop:
// - the main run loop is the GUI's: arrivals would wait for the GUI, and a
//   start on the main thread (inside the USB port library's dlopen) would
//   wait for itself;
// - the thread's own RunLoop::current() is a thread_local, and registering
//   its destructor takes the dynamic loader's lock, which the starting thread
//   holds inside that dlopen while it waits for the devices already attached:
//   the start would return after 1 s with them not yet posted;
// - observers run inside the dispatch: one that runs a pass of its thread's
//   loop, as a firmware write does while it waits, would have USB events
//   handled inside it, where now nothing else is handled until it returns.
#ifndef LIBPACKET_MAINTAINER_H
#define LIBPACKET_MAINTAINER_H

#include <stdbool.h>
#include <libpacket/export.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keys of a device dictionary.
#define QV_DEVICE_KEY_COMPORT "ComPort"          // int32: the COM number
#define QV_DEVICE_KEY_BSDPATH "BSDPath"          // string: the tty's device node
#define QV_DEVICE_KEY_PRODUCTID "ProductID"      // uint32: USB product id
#define QV_DEVICE_KEY_LOCATIONID "LocationID"    // uint32: USB location id
#define QV_DEVICE_KEY_PRODUCTNAME "ProductName"  // string, maybe empty
// Notifications and their user-info keys.
#define QV_DEVICE_ADDED_NOTIFICATION "QVDeviceAdded"
#define QV_DEVICE_REMOVED_NOTIFICATION "QVDeviceRemoved"
#define QV_DEVICES_KEY "devices"
#define QV_MODIFIED_DEVICE_KEY "modifiedDevice"

// Starts the maintainer thread for vendorId and returns once the devices
// already attached are listed and their "QVDeviceAdded" posts were handled
// (at most about 1 s). Does nothing when it was started already (also while
// the first start is still handling its initial devices).
LIBPACKET_API void startSerialDeviceMaintainer(uint32_t vendorId);
// Stops the thread, waits until it has ended, then drops the lists. COM
// numbers and the reconnection mode stay. Does nothing when not started.
LIBPACKET_API void stopSerialDeviceMaintainer(void);
// True when one listed device matches every given criterion (null path, COM 0
// and product 0 are not tested); false without both a path and a COM number.
LIBPACKET_API bool validSerialDevice(const char* path, int32_t comNumber, uint32_t productId);
// The "ComPort" of the listed device with locationId, or -1.
LIBPACKET_API int32_t comportForLocationID(uint32_t locationId);
// The "LocationID" of the listed device with comNumber, or 0xFFFFFFFF.
LIBPACKET_API uint32_t locationIDForComport(uint32_t comNumber);
// Reconnection mode: a change resets the count of removed devices to 0;
// switching off forgets the kept devices. While on, a device that leaves is
// kept, and one that comes back on the same location id gets its COM number.
LIBPACKET_API void setWaitForReconnection(bool on);
LIBPACKET_API bool waitForReconnection(void);
// Devices removed since the mode was last switched.
LIBPACKET_API uint32_t waitForReconnectionDevicesCount(void);
// The COM number of a port name (see libdll's PortName.h).
LIBPACKET_API unsigned int GetPortNumberFromComPortStr(const char* portName);
// A malloc'd copy of the "BSDPath" of the listed device with the port name's
// COM number (the caller frees it), or null.
LIBPACKET_API char* createBsdPathFromComPortPath(const char* portName);

#ifdef __cplusplus
}  // extern "C"

#include <qvplatform/Value.h>

#include <optional>

// A copy of the device list (dictionaries shared, not copied), or none when
// the maintainer is not started.
LIBPACKET_API std::optional<qvp::Array> getSerialDeviceList();
#endif

#endif
