// Modem control lines (DTR, RTS, CTS, ...) of a terminal, through a seam that
// tests can script: pseudo-terminals have no modem lines (ENOTTY).
//
// Bits are the TIOCM_* values (DTR 0x2, RTS 0x4, CTS 0x20). Both functions
// return 0, or -1 with errno set (ENOTTY: the port has no modem lines).
#ifndef QVPLATFORM_MODEMLINES_H
#define QVPLATFORM_MODEMLINES_H

#include <qvplatform/Export.h>

namespace qvp {

class QVP_API ModemLines {
public:
    virtual ~ModemLines();
    virtual int get(int fd, int* bits) = 0;
    virtual int set(int fd, int bits) = 0;
};

QVP_API int getModemLines(int fd, int* bits);
QVP_API int setModemLines(int fd, int bits);
// Installs lines (nullptr restores the terminal's own); returns the previous.
QVP_API ModemLines* setModemLinesDriver(ModemLines* lines);

// A scripted set of lines for every descriptor: get gives bits (or fails
// with error when nonzero), set stores them and counts the calls.
class QVP_API ScriptedModemLines : public ModemLines {
public:
    int get(int fd, int* bits) override;
    int set(int fd, int bits) override;

    int bits = 0;
    int error = 0;  // errno of get and set when nonzero
    int sets = 0;
};

}  // namespace qvp

#endif
