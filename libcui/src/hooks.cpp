// Hook functions around the dispatch.
#include "cui_private.h"

#include <qvplatform/Log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Offers plain C functions for use around the command dispatch: a start and an end call, a
// printf-style system log line, tests that recognise certain commands by their words, and an
// in-place edit of a text. The tests compare words only and send nothing.
char moduleName[100] = "Unknown";
bool hookInitialised = false;
int hookDebug = 0;

constexpr int kInfo = 6;  // syslog informational

}  // namespace

extern "C" {

CUI_API int checkCmdStatus(int, char**, char*, unsigned int) { return 0; }

CUI_API void HookInit(const char* name) {
    if (name) {
        std::strncpy(moduleName, name, sizeof moduleName - 1);
        moduleName[sizeof moduleName - 1] = '\0';
    }
    hookInitialised = true;
}

CUI_API void HookCleanup() {
    if (hookDebug) qvp::writeSystemLog(kInfo, "HookCleanup: entering");
    hookInitialised = false;
}

CUI_API void LogMsg(const char* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n >= 0) {
        // One byte more than measured, because vsnprintf also writes a terminator; the resize then
        // drops it.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, ap2);
        text.resize(static_cast<std::size_t>(n));
        qvp::writeSystemLog(kInfo, text);
    }
    va_end(ap2);
}

CUI_API bool IsClearDataCmd(int argc, char** argv) {
    return argc >= 2 && argv && std::strcmp(argv[0], "file") == 0 && std::strcmp(argv[1], "init") == 0;
}

CUI_API bool IsSetEpochCmd(int argc, char** argv) {
    return argc >= 2 && argv && std::strcmp(argv[0], "set") == 0 && std::strcmp(argv[1], "epoch") == 0;
}

CUI_API bool IsGetProductCodeCmd(int argc, char** argv) {
    // "pr" is the shortest prefix that fits productcode alone in the parameter table; "p" also
    // fits personalized and password.
    return argc >= 2 && argv && std::strcmp(argv[0], "get") == 0 && std::strncmp(argv[1], "pr", 2) == 0;
}

CUI_API bool IsGetSerialNumberCmd(int argc, char** argv) {
    return argc >= 2 && argv && std::strcmp(argv[0], "get") == 0 && std::strncmp(argv[1], "ser", 3) == 0;
}

CUI_API bool IsDiscoverCmd(int argc, char** argv) { return argc >= 1 && argv && std::strcmp(argv[0], "discover") == 0; }

CUI_API int replaceValue(char* text, unsigned int capacity, const char* key, const char* newValue) {
    if (!text || !key || !newValue || !*key) return 0;
    char* at = std::strstr(text, key);
    if (!at) return 0;
    std::size_t textLen = std::strlen(text);
    std::size_t newLen = std::strlen(newValue);
    // The first test keeps the subtraction from wrapping. The old value's length is not credited:
    // with capacity 20 and a text of 7, at most 12 new characters are taken.
    if (capacity <= textLen || newLen >= capacity - textLen) return 0;
    char* value = at + std::strlen(key);
    std::size_t oldLen = std::strcspn(value, " \r");
    // The tail moves before the new value is written, or a longer value would overwrite it. The +
    // 1 carries the terminator along.
    std::memmove(value + newLen, value + oldLen, std::strlen(value + oldLen) + 1);
    std::memcpy(value, newValue, newLen);
    return 1;
}
}
