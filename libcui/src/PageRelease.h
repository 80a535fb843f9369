// Gives the pages of a large static area back to the system behind a reader
// that has consumed them, so that a long text and its source (or its copy)
// are never resident at once. The released pages read as zeros until they
// are written again.
#ifndef LIBCUI_PAGE_RELEASE_H
#define LIBCUI_PAGE_RELEASE_H

#include <cstddef>
#include <cstdint>

namespace cui {

class PageRelease {
public:
    explicit PageRelease(const void* base);
    // Releases every whole page of [base, base + end) not released yet.
    void upTo(std::size_t end);

private:
    std::uintptr_t base_;
    std::uintptr_t mask_;
    std::uintptr_t released_;
};

}  // namespace cui

#endif
