// Internal: the modem-line reads and writes of EscapeCommFunction, replaceable
// by tests (pseudo-terminals have no modem lines).
#ifndef QVDLL_MODEMIO_H
#define QVDLL_MODEMIO_H

namespace qvdll::detail {

struct ModemIo {
    int (*get)(int fd, int* bits);  // 0 or -1 with errno, as ioctl(TIOCMGET)
    int (*set)(int fd, int bits);   // 0 or -1 with errno, as ioctl(TIOCMSET)
};

// The real ioctl calls.
ModemIo systemModemIo();
// Installs io; returns the previous pair.
ModemIo setModemIo(ModemIo io);
ModemIo modemIo();

}  // namespace qvdll::detail

#endif
