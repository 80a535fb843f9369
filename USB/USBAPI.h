// libqvusborvio5: port types, port lists and USB driver presence of the
// armband models, from the device maintainer's list of attached devices.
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
#ifndef QVUSB_USBAPI_H
#define QVUSB_USBAPI_H

#ifdef __cplusplus
extern "C" {
#endif

// The USB type of the device with that COM number; -1 when no listed device
// has it, its product id is unknown, or the maintainer does not run. A
// receiver (product 6) gives 4.
int GetPortType(int comNumber);

// 0 with the type and the kind (1 armband, 2 wireless receiver) written; a
// null output is skipped. -1 when no listed device matches (outputs untouched).
int GetPortTypeAndDevice(int comNumber, int* type, int* device);

// Every listed device (or, with armbandOnly, only GR24 armbands) in list
// order: COM numbers to ports and the type 0 to types (either may be null).
// *count holds the capacity on entry and the number of devices on return.
// 0 on success (count 0 when the maintainer does not run); -1 for a null
// count, more than 256 devices, or a capacity too small for a given output
// (count unchanged). The mode is not used.
int GetPortsAndTypes(unsigned int mode, int* ports, int* types, unsigned int* count, signed char armbandOnly);

// The COM numbers of armbands (or receivers) of every family whose type bit is
// set in mode, each device once, in list order; ports may be null to count.
// Results as GetPortsAndTypes. A mode half-word other than 0 or 2 is reported
// and ignored.
int GetArmbandPorts(unsigned int mode, int* ports, unsigned int* count);
int GetWirelessPorts(unsigned int mode, int* ports, unsigned int* count);

// 1 when the drivers of the type bits in mode are present (any of them in
// mode 0, all in mode 2); 0 for unknown type bits (1 included), an unknown
// mode, or drivers missing. No type bits: 1 in mode 2, 0 in mode 0.
signed char IsDriverInstalled(unsigned int mode);
signed char IsDriverCurrent(unsigned int mode);
signed char IsArmbandDriverLoaded(unsigned int mode);
signed char IsWirelessDriverLoaded(unsigned int mode);

// Fixed results: the drivers are the kernel's, nothing is installed.
int InstallDriver(unsigned int mode);                    // 1
int RemoveDriver(unsigned int mode);                     // 1
signed char CanInstallDriver(unsigned int mode);         // 0
signed char IsArmbandDriverZombied(unsigned int mode);   // 0
signed char IsWirelessDriverZombied(unsigned int mode);  // 0
int RemoveArmbandDriverZombie(unsigned int mode);        // 0
int RemoveWirelessDriverZombie(unsigned int mode);       // 0

#ifdef __cplusplus
}
#endif

#endif
