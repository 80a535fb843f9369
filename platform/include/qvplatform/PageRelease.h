// Gives the pages of a large area back to the system behind a reader that
// has consumed them, so that a long text and its source (or its copy) are
// never resident at once. The released pages read as zeros until they are
// written again; the area itself stays allocated.
#ifndef QVPLATFORM_PAGE_RELEASE_H
#define QVPLATFORM_PAGE_RELEASE_H

#include <qvplatform/Export.h>

#include <cstddef>
#include <cstdint>

namespace qvp {

class QVP_API PageRelease {
public:
    explicit PageRelease(const void* base);
    // Releases every whole page of [base, base + end) not released yet.
    void upTo(std::size_t end);

private:
    std::uintptr_t base_;
    std::uintptr_t mask_;
    std::uintptr_t released_;
};

// Hands n bytes of source to sink(bytes, length) in slices and releases the
// source's whole pages behind each slice: the source must not be read again
// (it is freed or rewritten next).
template <class Sink>
void consumeInSlices(const void* source, std::size_t n, Sink&& sink) {
    constexpr std::size_t kSlice = 256u << 10;
    PageRelease consumed(source);
    const auto* s = static_cast<const char*>(source);
    for (std::size_t at = 0; at < n; at += kSlice) {
        const std::size_t len = n - at < kSlice ? n - at : kSlice;
        sink(s + at, len);
        consumed.upTo(at + len);
    }
}

// The same into a buffer of n bytes.
QVP_API void copyReleasingSource(void* dest, const void* source, std::size_t n);

}  // namespace qvp

#endif
