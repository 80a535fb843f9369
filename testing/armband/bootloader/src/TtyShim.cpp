// umockdev's ioctl emulation answers ENOTTY for the exclusive-use requests
// on the pseudo-terminals it backs tty nodes with, though the kernel takes
// them. A program that runs the emulated armband exports this ioctl (it must
// be linked with ENABLE_EXPORTS), so the libraries under test reach the
// kernel for those two requests and umockdev for everything else.
#include <qvboot/BootDevice.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == TIOCEXCL || request == TIOCNXCL) {
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (next == nullptr) {
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    }
    return next(fd, request, arg);
}

namespace qvboot::detail {
// referenced by BootDevice so that this object is always linked
void linkTtyShim() {}
}  // namespace qvboot::detail
