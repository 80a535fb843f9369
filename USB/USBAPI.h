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

#include <qvusb/USBAPITypes.h>

#ifdef __cplusplus
extern "C" {
#endif

// (the results at the types)
QvUsbPortType GetPortType;
QvUsbPortTypeAndDevice GetPortTypeAndDevice;
QvUsbPortsAndTypes GetPortsAndTypes;
QvUsbPorts GetArmbandPorts;
QvUsbPorts GetWirelessPorts;

// 1 when the drivers of the type bits in mode are present (any of them in
// mode 0, all in mode 2); 0 for unknown type bits (1 included), an unknown
// mode, or drivers missing. No type bits: 1 in mode 2, 0 in mode 0.
QvUsbModeQuery IsDriverInstalled;
QvUsbModeQuery IsDriverCurrent;
QvUsbModeQuery IsArmbandDriverLoaded;
QvUsbModeQuery IsWirelessDriverLoaded;

// Fixed results: the drivers are the kernel's, nothing is installed.
QvUsbModeCall InstallDriver;               // 1
QvUsbModeCall RemoveDriver;                // 1
QvUsbModeQuery CanInstallDriver;           // 0
QvUsbModeQuery IsArmbandDriverZombied;     // 0
QvUsbModeQuery IsWirelessDriverZombied;    // 0
QvUsbModeCall RemoveArmbandDriverZombie;   // 0
QvUsbModeCall RemoveWirelessDriverZombie;  // 0

#ifdef __cplusplus
}
#endif

#endif
