// The entry points' types of libqvusborvio5 (USBAPI.h declares the library's
// functions by them), for the library and the callers that look its functions
// up by name (the registry's USB wrapper, the common runtime's port type
// question). Only types: the common runtime has a GetPortType of its own.
//
// Loading the library builds its product id lists and starts libpacket's
// device maintainer for the maker's vendor id (it returns once the devices
// already attached are listed); unloading it stops the maintainer. Every
// function may run on any thread: each works on a copy of the device list.
//
// USB type bits: 1 GR24 receiver, 2 GR24 armband, 4 Wisplet armband and the
// Wisplet/RX710 receiver, 8 RX720 armband, 16 RX710 armband. A mode word holds
// type bits in its low 16 bits and a mode in its high 16 bits (0: any of the
// drivers suffices, 2: all are required).
#ifndef QVUSB_USBAPITYPES_H
#define QVUSB_USBAPITYPES_H

#ifdef __cplusplus
extern "C" {
#endif

// GetPortType: the USB type of the device with that COM number; -1 when no
// listed device has it, its product id is unknown, or the maintainer does not
// run. A receiver (product 6) gives 4.
typedef int QvUsbPortType(int comNumber);

// GetPortTypeAndDevice: 0 with the type and the kind (1 armband, 2 wireless
// receiver) written; a null output is skipped. -1 when no listed device
// matches (outputs untouched).
typedef int QvUsbPortTypeAndDevice(int comNumber, int* type, int* device);

// GetPortsAndTypes: every listed device (or, with armbandOnly, only GR24
// armbands) in list order: COM numbers to ports and the type 0 to types
// (either may be null). *count holds the capacity on entry and the number of
// devices on return. 0 on success (count 0 when the maintainer does not run);
// -1 for a null count, more than 256 devices, or a capacity too small for a
// given output (count unchanged). The mode is not used.
typedef int QvUsbPortsAndTypes(unsigned int mode, int* ports, int* types, unsigned int* count, signed char armbandOnly);

// GetArmbandPorts, GetWirelessPorts: the COM numbers of armbands (or
// receivers) of every family whose type bit is set in mode, each device once,
// in list order; ports may be null to count. Results as GetPortsAndTypes. A
// mode half-word other than 0 or 2 is reported and ignored.
typedef int QvUsbPorts(unsigned int mode, int* ports, unsigned int* count);

// The questions of a mode word (IsDriverInstalled, ...) and the calls with one
// (InstallDriver, ...).
typedef signed char QvUsbModeQuery(unsigned int mode);
typedef int QvUsbModeCall(unsigned int mode);

#ifdef __cplusplus
}
#endif

#endif
