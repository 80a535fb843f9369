// The one bounded writer of reply texts. Every handler writes its reply
// through it, and so do the data file's renderings: texts go into the
// caller's area (or to standard output when the area is null) and never past
// its capacity. A piece that does not fit is not written and marks the reply
// as overflowed, which fails the line.
#ifndef LIBCUI_REPLY_H
#define LIBCUI_REPLY_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

class Reply {
public:
    // Empties the area.
    Reply(char* area, std::size_t capacity);
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // in the header: the data file's renderings append a few characters at a time
    bool append(const char* text) { return append(text, std::strlen(text)); }
    bool append(const char* text, std::size_t n) {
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
    void clear();

    bool overflow() const { return overflow_; }
    std::size_t length() const { return length_; }
    bool hasArea() const { return area_ != nullptr; }
    const char* text() const { return area_ ? area_ : ""; }

private:
    char* area_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

#endif
