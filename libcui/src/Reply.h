// The one bounded writer of reply texts. Every handler writes its reply
// through it: texts go into the caller's area (or to standard output when
// the area is null) and never past its capacity. A piece that does not fit
// is not written and marks the reply as overflowed, which fails the line.
#ifndef LIBCUI_REPLY_H
#define LIBCUI_REPLY_H

#include <cstdarg>
#include <cstddef>

class Reply {
public:
    // Empties the area.
    Reply(char* area, unsigned int capacity);
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool append(const char* text);
    bool append(const char* text, std::size_t n);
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
