/*
 * Formats a reply piece on the stack, or on the heap when it is long, and hands it to append,
 * which takes it whole or marks the overflow.
 */
#include "Reply.h"

#include <cstdio>
#include <vector>

Reply::Reply(char* area, std::size_t capacity) : area_(area), capacity_(capacity) {
    if (area_ && capacity_ > 0) area_[0] = '\0';
}

void Reply::clear() {
    length_ = 0;
    overflow_ = false;
    if (area_ && capacity_ > 0) area_[0] = '\0';
}

bool Reply::printf(const char* format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for a text of 256 characters or more
    // needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    bool ok = false;
    if (n < 0) {
        overflow_ = true;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        ok = append(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, ap2);
        ok = append(big.data(), static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return ok;
}
