#include "Reply.h"

#include <cstdio>
#include <cstring>
#include <vector>

Reply::Reply(char* area, unsigned int capacity) : area_(area), capacity_(capacity) {
    if (area_ && capacity_ > 0) area_[0] = '\0';
}

void Reply::clear() {
    length_ = 0;
    overflow_ = false;
    if (area_ && capacity_ > 0) area_[0] = '\0';
}

bool Reply::append(const char* text) { return append(text, std::strlen(text)); }

bool Reply::append(const char* text, std::size_t n) {
    if (!area_) {
        std::fwrite(text, 1, n, stdout);
        return true;
    }
    // room for the text and the NUL behind it
    if (capacity_ == 0 || n > capacity_ - 1 - length_) {
        overflow_ = true;
        return false;
    }
    std::memcpy(area_ + length_, text, n);
    length_ += n;
    area_[length_] = '\0';
    return true;
}

bool Reply::printf(const char* format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    va_list ap2;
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
