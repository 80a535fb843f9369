// Shared between the pieces of libpacket; not part of its interface.
#ifndef LIBPACKET_INTERNAL_H
#define LIBPACKET_INTERNAL_H

#include <qvplatform/Clock.h>

#include <termios.h>

#include <atomic>
#include <functional>

struct PacketHandle;

namespace libpacket {

// Runs open(path) under the device-list lock with the "BSDPath" of the listed
// device whose "ComPort" is comNumber; -1 when the maintainer is not started
// or no entry has the number.
int openListedDevice(unsigned comNumber, const std::function<int(const char*)>& open);

// True (errno EIO) when fd is a port a command call opened whose device the
// maintainer has since seen leave: nothing more will come from it.
bool portGone(int fd);

// The termios speed constant of a speed in bits per second, or B0 when there
// is none.
speed_t speedConstant(int speed);

// A terminal ioctl as a plain system call: an ioctl() interposed on the
// process (a device simulator's, for one) must not stand between the port
// and its exclusive flag or byte count.
int ttyIoctl(int fd, unsigned long request, void* arg);

// Prints at most n bytes of text as one diagnostic line to standard output
// or standard error.
void say(bool toStderr, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test seam: a function the WRadio receive thread runs before it signals
// that it has started, given the thread's running flag (cleared when init
// gives up waiting). nullptr: none. Returns the previous one.
using ReceiveStartHook = void (*)(const std::atomic<bool>& running);
ReceiveStartHook setReceiveStartHook(ReceiveStartHook hook);

// WInitPacketComm in its two halves: the open and the line settings (0, or
// -4 when the port cannot be opened), then the pause in which the line
// settles, 25 ms from `from` on the process clock.
int openLink(PacketHandle* link, int speed, const char* portName);
void settleLink(qvp::Nanos from);

// Ends the wait of the receive function at once, and every wait after it
// (each returns -1) until clearReceiveWake.
void wakeReceive();
void clearReceiveWake();

}  // namespace libpacket

#endif
