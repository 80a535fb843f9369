// The framework's log calls for the sdk folders: printf-style lines at the
// framework log's levels (LogLevels.h), written to the framework log
// (CLogDriver) as text, never as a format. Each returns the text it wrote,
// for an error's description. A test can watch them with SdkLogTap.
#ifndef QVSDK_SDKLOG_H
#define QVSDK_SDKLOG_H

#include "LogLevels.h"

#include <functional>
#include <string>

namespace qvsdk {

std::string logDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string logInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string logWarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string logFatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sees every line (its kLogLevel*, the formatted text) while it lives. One at
// a time.
class SdkLogTap {
public:
    explicit SdkLogTap(std::function<void(int, const std::string&)> fn);
    ~SdkLogTap();
    SdkLogTap(const SdkLogTap&) = delete;
    SdkLogTap& operator=(const SdkLogTap&) = delete;
};

}  // namespace qvsdk

#endif
