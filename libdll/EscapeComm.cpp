/*
 * Raises RTS for function 0 and drops it for 1, reading the modem lines first so the others keep
 * their state.
 */
#include "LibFunctions.h"

#include <qvplatform/ModemLines.h>

#include <sys/ioctl.h>

extern "C" bool EscapeCommFunction(int fd, unsigned function) {
    if (function > 1) return false;
    int bits = 0;
    if (qvp::getModemLines(fd, &bits) != 0) return false;
    if (function == 0)
        bits |= TIOCM_RTS;
    else
        bits &= ~TIOCM_RTS;
    return qvp::setModemLines(fd, bits) == 0;
}
