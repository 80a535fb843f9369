// The built-in image: the DEFAULT_IMAGE section of the object this code is
// linked into. The linker defines the bounds only when the section exists;
// the references are hidden, so each library finds its own section and never
// the host program's.
#include <qvupgrade/Firmware.h>

#include <cstdio>
#include <cstring>

extern "C" {
extern const unsigned char __start_DEFAULT_IMAGE[] __attribute__((weak, visibility("hidden")));
extern const unsigned char __stop_DEFAULT_IMAGE[] __attribute__((weak, visibility("hidden")));
}

namespace {

unsigned long SectionSize() {
    const unsigned char* begin = __start_DEFAULT_IMAGE;
    const unsigned char* end = __stop_DEFAULT_IMAGE;
    if (begin == nullptr || end == nullptr || end <= begin) {
        return 0;
    }
    return static_cast<unsigned long>(end - begin);
}

}  // namespace

extern "C" int LoadDefaultImage(void* /*instance*/, int resourceId, const char* /*type*/, unsigned char* buffer,
                                unsigned long* length) {
    if (resourceId != 10000 || length == nullptr) {
        return -1;
    }
    unsigned long size = SectionSize();
    unsigned long capacity = *length;
    *length = size;
    if (buffer == nullptr) {
        return 0;
    }
    if (size == 0) {
        std::fputs("Could not load image section", stderr);
        return -1;
    }
    if (capacity < size) {
        return -1;
    }
    std::memcpy(buffer, __start_DEFAULT_IMAGE, size);
    return 0;
}
