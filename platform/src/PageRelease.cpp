/*
 * Gives the pages of already consumed memory back to the kernel as a reader moves forward.
 */
#include <qvplatform/PageRelease.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace qvp {

// The start is rounded up: with 4096-byte pages, base 0x1010 begins releasing at 0x2000, sparing
// the page shared with whatever lies before.
PageRelease::PageRelease(const void* base)
    : base_(reinterpret_cast<std::uintptr_t>(base)),
      mask_(~(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1)),
      released_((base_ + ~mask_) & mask_) {}  // whole pages only

void PageRelease::upTo(std::size_t end) {
    // Rounded down, so the page containing the end stays.
    const std::uintptr_t to = (base_ + end) & mask_;
    if (to <= released_) return;
    (void)madvise(reinterpret_cast<void*>(released_), to - released_, MADV_DONTNEED);
    released_ = to;
}

void copyReleasingSource(void* dest, const void* source, std::size_t n) {
    auto* d = static_cast<char*>(dest);
    consumeInSlices(source, n, [&d](const char* bytes, std::size_t len) {
        std::memcpy(d, bytes, len);
        d += len;
    });
}

}  // namespace qvp
