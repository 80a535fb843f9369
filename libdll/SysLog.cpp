/*
 * Formats printf-style arguments into a string of whatever length is needed and passes the result
 * to the platform's system log. The variadic functions only wrap their va_list forms.
 */
#include "SysLog.h"

#include <qvplatform/Log.h>

#include <cstdio>

namespace qvdll {

std::string vformat(const char* fmt, va_list args) {
    if (!fmt) return {};
    char small[256];
    va_list a;
    // The first pass works on a copy, because args is needed again when the text exceeds the small
    // buffer.
    va_copy(a, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, a);
    va_end(a);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // One byte more for the terminator, which the resize below drops again.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(a, args);
    const int m = std::vsnprintf(out.data(), out.size(), fmt, a);
    va_end(a);
    if (m < 0) return {};
    out.resize(static_cast<std::size_t>(m) < out.size() ? static_cast<std::size_t>(m) : out.size() - 1);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return s;
}

void vlogSystem(int severity, const char* fmt, va_list args) { qvp::writeSystemLog(severity, vformat(fmt, args)); }

void logSystem(int severity, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlogSystem(severity, fmt, args);
    va_end(args);
}

}  // namespace qvdll
