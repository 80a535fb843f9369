/*
 * Keeps the instance value handed to the default-image loader and the log directory, and turns
 * error codes into text. Instance() returns null until MyInitFunc has run, and afterwards too if a
 * bundle path was found.
 */
#include <qvupgrade/LibSupport.h>

#include "Runtime.h"

#include <cstdio>
#include <cstring>

namespace {

void* gInstance = nullptr;
char gLogDir[512];

const char* const kErrorNames[] = {
    "ERROR_FILE_NOT_FOUND",          "ERROR_INVALID_FLAGS",           "ERROR_ACCESS_DENIED",
    "ERROR_SHARING_VIOLATION",       "ERROR_RESOURCE_DATA_NOT_FOUND", "ERROR_RESOURCE_TYPE_NOT_FOUND",
    "ERROR_RESOURCE_NAME_NOT_FOUND", "ERROR_INSUFFICIENT_BUFFER",
};

}  // namespace

namespace qvupgrade {
void* Instance() { return gInstance; }
}  // namespace qvupgrade

extern "C" {

void MyInitFunc(void) {
    const char* dir = getBundlePathFromGlobalDylib();
    gInstance = (dir != nullptr && dir[0] != '\0') ? nullptr : reinterpret_cast<void*>(-1L);
}

char* TrimTrailingSlash(char* text) {
    if (text != nullptr) {
        std::size_t n = std::strlen(text);
        // Cuts one backslash, in place; the n > 0 test keeps an empty text from being indexed
        // before its start.
        if (n > 0 && text[n - 1] == '\\') {
            text[n - 1] = '\0';
        }
    }
    return text;
}

int SetLogDir(const char* directory) {
    if (directory == nullptr) {
        return -1;
    }
    std::size_t n = std::strlen(directory);
    // 511 characters fit with their NUL; a refused directory leaves the old one in place.
    if (n == 0 || n >= sizeof gLogDir) {
        return -1;
    }
    std::memcpy(gLogDir, directory, n + 1);
    TrimTrailingSlash(gLogDir);
    return 0;
}

char* MapErrorCode(unsigned long code, char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    // Code 7 gives "0x7 (ERROR_INSUFFICIENT_BUFFER)", code 8 just "0x8".
    if (code < sizeof kErrorNames / sizeof kErrorNames[0]) {
        std::snprintf(buffer, size, "0x%lX (%s)", code, kErrorNames[code]);
    } else {
        std::snprintf(buffer, size, "0x%lX", code);
    }
    buffer[size - 1] = '\0';
    return buffer;
}

}  // extern "C"
