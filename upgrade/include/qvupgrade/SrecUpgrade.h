// The S-record upgrade protocol of libqvupgradeorvio24 (USB type 2) and
// libqvupgradeorvio25 (USB type 4, built with QVUPGRADE_MODE_WORD): one boot
// frame at 921600 baud with RTS raised, then the body as S-record text lines
// at 57600 baud, each answered by 'A'. In libqvupgradeorvio25 bit 0 of the
// mode word selects the merge-boot frame.
//
// Internal operations, exported as well; all synchronous.
#ifndef QVUPGRADE_SRECUPGRADE_H
#define QVUPGRADE_SRECUPGRADE_H

#include <qvupgrade/Firmware.h>

extern "C" {

QVU_API extern const unsigned char bootmode[];
#ifdef QVUPGRADE_MODE_WORD
QVU_API extern const unsigned char mergeboot[];
#else
QVU_API extern const unsigned int bootmode_len;
#endif

// One transfer's read position into the image being sent.
struct SrecCursor {
    const unsigned char* image;  // the plain image
    unsigned long length;        // its length
    unsigned long position;      // next record, from offset 16
};

// Opens the port of name's COM number exclusively and sets speed: the
// descriptor, or -1 (the port is closed when the speed is refused).
QVU_API int initComm(int speed, const char* port);
// Two upper-case hex digits of byte at *position, which advances by 2.
QVU_API void writeHexByte(unsigned char byte, char** position);
// The line of the record at the cursor ("S1" or, for the end record, "S9",
// the count, the bytes, a carriage return; no NUL) into line: its length, or
// -1 when the record does not lie within the image or its line does not fit
// size. The cursor advances past the record.
QVU_API int buildLine(SrecCursor* cursor, char* line, int size);

#ifdef QVUPGRADE_MODE_WORD
QVU_API int switchToBootMode(unsigned int mode, const char* port);
QVU_API int sendFirmware(unsigned int mode, const char* port, CFirmware* firmware, QvUpgradeProgress progress);
QVU_API int restartArmband(unsigned int mode, const char* port);
QVU_API int performUpgrade(unsigned int mode, const char* port, CFirmware* firmware, QvUpgradeProgress progress);
#else
// 0, or -1 when the port does not open at 921600 baud.
QVU_API int switchToBootMode(const char* port);
// 0 all lines and the end line accepted; -1 port not opened at 57600 baud,
// six sends of one line without 'A', or a record that cannot be built.
QVU_API int sendFirmware(const char* port, CFirmware* firmware, QvUpgradeProgress progress);
// 0 'A' after the restart line; -1 a port did not open; -2 no 'A'.
QVU_API int restartArmband(const char* port);
// 0; -1 invalid image; -2 boot-mode entry failed; -4 the transfer failed.
QVU_API int performUpgrade(const char* port, CFirmware* firmware, QvUpgradeProgress progress);
#endif

}  // extern "C"

#endif
