// Internal helpers of the common runtime: printf-style formatting into a
// string and system-log messages that do not go through the exported
// AddLogMsg/AddErrMsg (a library may bring its own functions of those names).
#ifndef QVDLL_SYSLOG_H
#define QVDLL_SYSLOG_H

#include <cstdarg>
#include <string>

namespace qvdll {

// Syslog severities used by the runtime.
inline constexpr int kSeverityError = 3;
inline constexpr int kSeverityInfo = 6;

// The whole formatted text, however long; empty for a null format or when the
// formatter reports an error.
std::string vformat(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

void vlogSystem(int severity, const char* format, va_list args);
void logSystem(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvdll

#endif
