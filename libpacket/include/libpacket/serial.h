// The serial port layer of libpacket: open a port by COM number (through the
// device maintainer's list) or by path, set its speed and line settings, read
// without blocking, write, drain and close.
//
// A port is a file descriptor; -1 is no port and the failure result of every
// opening function. Every open puts the line in raw mode (no input, output or
// local processing), keeping speed and flow control; reads never wait.
// Diagnostics go to standard output; nothing raises. Any thread may call any
// function; StrToHex and LogString share one result buffer per thread.
#ifndef LIBPACKET_SERIAL_H
#define LIBPACKET_SERIAL_H

#include <stdbool.h>
#include <libpacket/export.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PacketHandle;

// Modem line bits.
#define SERIAL_LINE_DTR 0x002
#define SERIAL_LINE_RTS 0x004
#define SERIAL_LINE_CTS 0x020

// Opens path read/write, no controlling terminal, non-blocking, raw. With
// exclusive, no other process may open it (TIOCEXCL). With configure, also
// 230400 baud. The descriptor, or -1 (the reason printed).
LIBPACKET_API int OpenSerialPort(const char* path, int configure, int exclusive);
// Opens the listed device whose "ComPort" is comNumber, under the device-list
// lock. -1 for 0, a maintainer not started, no such entry or a failed open.
LIBPACKET_API int OpenSerialComPort(unsigned int comNumber, int configure, int exclusive);
// Sets input and output speed (57600, 230400, 921600, ...). The descriptor or
// -1 (printed).
LIBPACKET_API int setBaud(int fd, int speed);
// Sets the speed and ORs dataBits | parity | stopBits | flow | CREAD into the
// control flags; the values never touch the speed bits. The descriptor or -1.
LIBPACKET_API int setSerialConfig(int fd, int speed, unsigned int dataBits, unsigned int parity, unsigned int stopBits,
                                  unsigned int flow);
// 8 data bits, 2 stop bits, receiver on, modem lines ignored, at speed.
LIBPACKET_API bool SetupPortNoHandshaking(int fd, int speed);
// The same plus RTS/CTS, keeping the current speed.
LIBPACKET_API bool SetupPortAutoHandshaking(int fd);
// Sets or clears DTR and RTS; true when both the read and the write of the
// modem lines succeeded (a pty has none: false).
LIBPACKET_API bool ModemControl(int fd, bool dtr, bool rts);

// One non-blocking read: bytes read, 0 at end of file, -1 when nothing is
// waiting or on error.
LIBPACKET_API int ReadBuffer(int fd, void* buffer, int length);
// Up to four non-blocking reads with a pause of a quarter of timeoutMs after
// each empty one: the first read's byte count, 0 at end of file, -1 when the
// time ran out or a read failed. 0 at once without reading when flag is null
// or timeoutMs is not above 0.
LIBPACKET_API int ReadBufferWithTimout(int fd, void* buffer, int length, int timeoutMs, int* flag);
// Reads byte by byte until the last bytes equal terminator (*found = its
// index), maxLength bytes are stored, end of file or a NUL byte (returns the
// count), or nothing is waiting (-1). *found is -1 unless the terminator was
// seen. Stores no NUL.
LIBPACKET_API int ReadBufferUntil(int fd, void* buffer, int maxLength, const char* terminator, int* found);
// One write: bytes written or -1.
LIBPACKET_API int WriteBuffer(int fd, const void* buffer, int length);

// Clears the exclusive flag, discards pending input and output, closes. On a
// pseudo-terminal only input is discarded: its written output is already in
// the peer's hands.
// fd -1 prints "CloseSerialPort --- Empty fileDescriptor\r". The close result.
LIBPACKET_API int CloseSerialPort(int fd);
// Waits until all output is sent, discards pending input, closes.
LIBPACKET_API int DrainAndCloseSerialPort(int fd);

// Diagnostics.
// "%x " of each byte without the last blank; null, or too long for 1024
// bytes, gives null.
LIBPACKET_API char* StrToHex(const char* text);
// Printable copy (\t \n \r \e and \ooo escapes), cut to fit 2048 bytes.
LIBPACKET_API char* LogString(const char* text);
// Sends a break, then sleeps 50 ms.
LIBPACKET_API void sentBreak(int fd);
// Clears errno; 0.
LIBPACKET_API int SerialLastError(void);
// Does nothing; 0.
LIBPACKET_API int MyPerror(const char* text);
// Discards unread input of the link's port; the flush result.
LIBPACKET_API int flushComport(struct PacketHandle* link);
// Modem probes: AT / AT+gcap and their OK replies.
LIBPACKET_API bool isModem(int fd, void (*log)(const char* text));
LIBPACKET_API bool isFaxModem(int fd, void (*log)(const char* text));

#ifdef __cplusplus
}
#endif

#endif
