#include "LibFunctions.h"
#include "ModemIo.h"

#include <sys/ioctl.h>

#include <atomic>

namespace qvdll::detail {

namespace {
int sysGet(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits); }
int sysSet(int fd, int bits) { return ioctl(fd, TIOCMSET, &bits); }

std::atomic<int (*)(int, int*)> gGet{&sysGet};
std::atomic<int (*)(int, int)> gSet{&sysSet};
}  // namespace

ModemIo systemModemIo() { return {&sysGet, &sysSet}; }

ModemIo setModemIo(ModemIo io) {
    if (!io.get) io.get = &sysGet;
    if (!io.set) io.set = &sysSet;
    return {gGet.exchange(io.get), gSet.exchange(io.set)};
}

ModemIo modemIo() { return {gGet.load(), gSet.load()}; }

}  // namespace qvdll::detail

extern "C" bool EscapeCommFunction(int fd, unsigned function) {
    if (function > 1) return false;
    const auto io = qvdll::detail::modemIo();
    int bits = 0;
    if (io.get(fd, &bits) != 0) return false;
    if (function == 0)
        bits |= TIOCM_RTS;
    else
        bits &= ~TIOCM_RTS;
    return io.set(fd, bits) == 0;
}
