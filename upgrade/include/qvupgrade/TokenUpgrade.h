// The token upgrade protocol of libqvupgradeorvio26 (USB types 8 and 16):
// protect and reboot frames at 921600 baud, then "START", 64-byte blocks with
// an "OK" after every 16th, "END", and "JMPAU" to start the firmware. Every
// step that reboots the armband runs in the device maintainer's reconnection
// mode, so the armband keeps its COM number across its re-enumeration.
//
// Internal operations, exported as well; all synchronous, one at a time per
// process.
#ifndef QVUPGRADE_TOKENUPGRADE_H
#define QVUPGRADE_TOKENUPGRADE_H

#include <qvupgrade/Firmware.h>

extern "C" {

QVU_API extern const unsigned char setprotectCommandData[];
QVU_API extern const unsigned int setprotectCommandData_len;
QVU_API extern const unsigned char rebootCommandData[];
QVU_API extern const unsigned int rebootCommandData_len;

// name unchanged when null or starting with a backslash, else "\\.\" + name
// in buffer; null (logged) when that does not fit in size bytes.
QVU_API const char* NormalizePort(const char* name, char* buffer, unsigned long size);
// Opens the port of name's COM number exclusively and sets speed (a failure
// of that is logged and ignored): the descriptor, or -1.
QVU_API int initComm(int speed, const char* port);
// Writes the token's characters: true when all were written.
QVU_API bool SendStr(int fd, const char* token);
// Up to tries non-blocking reads of up to two bytes, pauseMs apart, collected
// over the wait: true once they hold "OK" in any case.
QVU_API bool WaitForAck(int fd, int tries, int pauseMs);
// The smallest multiple of m not below n; n when m is not positive.
QVU_API int NextMultiple(int n, int m);
// Calls progress with value when progress is not null.
QVU_API void callCallbacks(QvUpgradeProgress progress, int value);

// 0 in the bootloader and the port back; -1 port not opened; -2 the port did
// not come back; -18 no frame buffer.
QVU_API int switchToBootMode(const char* port);
// The image transfer: 0; -1 invalid image, -2 body not a multiple of 64,
// -10 port not opened, -11/-12 "START" not sent/acknowledged, -13 short block
// write, -14 no group acknowledgement, -15/-16 "END" not sent/acknowledged,
// -17 the armband did not restart.
QVU_API int sendFirmware(const char* port, CFirmware* firmware, QvUpgradeProgress progress);
// Validates the image, enters the bootloader and transfers: 0; -1 invalid
// image; a boot-mode entry result; -4 the transfer failed. An armband that
// stays on the bus may hold a transfer left open: that is ended first; -19
// (logged, then -4) when the end of its block group was not found.
QVU_API int performUpgrade(const char* port, CFirmware* firmware, QvUpgradeProgress progress);
// Boot-mode entry, then "JMPAU": 0; a boot-mode entry result; -3 port not
// opened; -4 token not sent or the armband never left; -5 it did not return.
QVU_API int restartArmband(const char* port);

}  // extern "C"

#endif
