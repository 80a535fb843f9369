// The levels of the framework log (CLogDriver, LogDriver.h): its appenders'
// thresholds and each message's level. The sdk folders' log calls
// (SdkLog.h) write at these.
#ifndef QVDLL_LOGLEVELS_H
#define QVDLL_LOGLEVELS_H

#include <cstdint>

inline constexpr uint32_t kLogLevelDebug = 10000;
inline constexpr uint32_t kLogLevelInfo = 20000;
inline constexpr uint32_t kLogLevelWarning = 30000;
inline constexpr uint32_t kLogLevelError = 40000;
inline constexpr uint32_t kLogLevelFatal = 50000;

#endif
