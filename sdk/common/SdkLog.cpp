/*
 * Turns printf-style arguments into one text, shows it to the tap if one is set, writes it to the
 * framework log and returns it. The public functions are stamped out by one macro and differ just
 * in the level they hand to emit.
 */
#include "SdkLog.h"

#include "LogDriver.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qvsdk {
namespace {

std::mutex g_tapMutex;
std::function<void(int, const std::string&)> g_tap;

// Formats twice: the first pass measures, the second writes. The first works on a copy because
// vsnprintf uses up its va_list. Empty text and a formatting error both give an empty string.
std::string format(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string emit(int level, const char* fmt, va_list ap) {
    std::string text = format(fmt, ap);
    {
        // The tap runs with g_tapMutex held, so it must not log or create or destroy an SdkLogTap
        // itself: the mutex is not recursive.
        std::lock_guard<std::mutex> lock(g_tapMutex);
        if (g_tap) g_tap(level, text);
    }
    CLogDriver* log = CLogDriver::Instance();
    switch (level) {
        case kLogLevelDebug: log->Debug("%s", text.c_str()); break;
        case kLogLevelInfo: log->Info("%s", text.c_str()); break;
        case kLogLevelWarning: log->Warn("%s", text.c_str()); break;
        case kLogLevelError: log->Error("%s", text.c_str()); break;
        default: log->Fatal("%s", text.c_str()); break;
    }
    return text;
}

}  // namespace

#define QVSDK_LOG_FN(name, level)                \
    std::string name(const char* fmt, ...) {     \
        va_list ap;                              \
        va_start(ap, fmt);                       \
        std::string text = emit(level, fmt, ap); \
        va_end(ap);                              \
        return text;                             \
    }

QVSDK_LOG_FN(logDebug, kLogLevelDebug)
QVSDK_LOG_FN(logInfo, kLogLevelInfo)
QVSDK_LOG_FN(logWarn, kLogLevelWarning)
QVSDK_LOG_FN(logError, kLogLevelError)
QVSDK_LOG_FN(logFatal, kLogLevelFatal)

SdkLogTap::SdkLogTap(std::function<void(int, const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(g_tapMutex);
    g_tap = std::move(fn);
}

SdkLogTap::~SdkLogTap() {
    std::lock_guard<std::mutex> lock(g_tapMutex);
    g_tap = nullptr;
}

}  // namespace qvsdk
