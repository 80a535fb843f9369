/*
 * Reads and sets a descriptor's modem control lines through an exchangeable driver, with ioctl as
 * the default. An installed driver is held by plain pointer, so its owner must keep it alive until
 * it is replaced and no call is still using it.
 */
#include <qvplatform/ModemLines.h>

#include <atomic>
#include <cerrno>
#include <sys/ioctl.h>

namespace qvp {

ModemLines::~ModemLines() = default;

namespace {

class TerminalLines : public ModemLines {
public:
    int get(int fd, int* bits) override { return ioctl(fd, TIOCMGET, bits) == 0 ? 0 : -1; }
    int set(int fd, int bits) override { return ioctl(fd, TIOCMSET, &bits) == 0 ? 0 : -1; }
};

TerminalLines gTerminal;
std::atomic<ModemLines*> gLines{&gTerminal};

}  // namespace

int getModemLines(int fd, int* bits) {
    if (!bits) {
        errno = EINVAL;
        return -1;
    }
    return gLines.load(std::memory_order_acquire)->get(fd, bits);
}

int setModemLines(int fd, int bits) { return gLines.load(std::memory_order_acquire)->set(fd, bits); }

ModemLines* setModemLinesDriver(ModemLines* lines) {
    ModemLines* prev = gLines.exchange(lines ? lines : &gTerminal, std::memory_order_acq_rel);
    // The default driver is reported as null, so handing the result back later restores it.
    return prev == &gTerminal ? nullptr : prev;
}

int ScriptedModemLines::get(int, int* out) {
    if (error) {
        errno = error;
        return -1;
    }
    *out = bits;
    return 0;
}

int ScriptedModemLines::set(int, int b) {
    // Failed attempts count as well.
    ++sets;
    if (error) {
        errno = error;
        return -1;
    }
    bits = b;
    return 0;
}

}  // namespace qvp
