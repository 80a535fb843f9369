#include "LibFunctions.h"

#include <atomic>

namespace {
// One word for all threads, atomic so that no lock is needed.
std::atomic<int> gLastError{0};
}

extern "C" int GetLastError(void) { return gLastError.load(); }

extern "C" int SetLastErrorCode(int code) {
    gLastError.store(code);
    return code;
}
