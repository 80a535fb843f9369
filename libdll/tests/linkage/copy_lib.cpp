// A library with its own copy of the common runtime, for the linkage tests.
#include "LibFunctions.h"

#define COPY_API extern "C" __attribute__((visibility("default")))

COPY_API int copy_getLibPath(char* buffer, int64_t* length) { return getLibPath(buffer, length); }
COPY_API const char* copy_bundlePath() { return getBundlePathFromGlobalDylib(); }
COPY_API void copy_loadString(unsigned id, char* buffer, unsigned size) { LoadString(nullptr, id, buffer, size); }
COPY_API int copy_setLastError(int code) { return SetLastErrorCode(code); }
COPY_API int copy_getLastError() { return GetLastError(); }
COPY_API void* copy_lastErrorFunction() { return reinterpret_cast<void*>(&GetLastError); }
COPY_API void copy_addLogMsg(const char* text) { AddLogMsg("%s", text); }
