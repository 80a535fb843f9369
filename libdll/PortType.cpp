/*
 * Answers a port type question by turning the port name into a number and passing it to a function
 * looked up at run time in the USB port library. Both entry points give -1 when the number is
 * 0xFFFFFFFF or the library cannot be opened. The free function loads and closes the library
 * around one call, while the class keeps handle and function under its mutex until close().
 */
#include "LibFunctions.h"
#include "SysLog.h"
#include "UsbPortLibrary.h"

#include <dlfcn.h>

namespace {

constexpr const char* kPortTypeSymbol = "GetPortType";

using PortTypeFn = QvUsbPortType*;

struct Opened {
    void* handle = nullptr;
    PortTypeFn getPortType = nullptr;
};

// The USB port library at libPath with its "GetPortType"; none (logged) when
// it does not load or lacks the function.
Opened openUsbLibrary(void* instance, const char* libPath, const char* portName) {
    void* lib = MyLoadLibrary(instance, libPath);
    if (!lib) {
        const char* why = (!libPath || !*libPath) ? "no library path" : dlerror();
        qvdll::logSystem(qvdll::kSeverityInfo, "GetPortType(%s) cannot load library %s, rc=%s\n", portName,
                         libPath ? libPath : "(null)", why ? why : "unknown error");
        return {};
    }
    // Clears an error left by earlier calls, so the text read after a failed lookup belongs to
    // dlsym.
    dlerror();
    void* sym = dlsym(lib, kPortTypeSymbol);
    if (!sym) {
        const char* why = dlerror();
        qvdll::logSystem(qvdll::kSeverityInfo, "GetPortType cannot find Symbol (%s), rc=%d, DLerror: %s\n",
                         kPortTypeSymbol, -1, why ? why : "unknown error");
        // Closed after the log line, because why points to dlerror's text, which a further dl call
        // may overwrite.
        dlclose(lib);
        return {};
    }
    return {lib, reinterpret_cast<PortTypeFn>(sym)};
}

}  // namespace

extern "C" int GetPortType(void* instance, const char* libPath, const char* portName) {
    const unsigned com = GetPortNumberFromComPortStr(portName);
    if (com == 0xFFFFFFFFu) return -1;
    const Opened lib = openUsbLibrary(instance, libPath, portName);
    if (!lib.handle) return -1;
    const int type = lib.getPortType(static_cast<int>(com));
    // The function lives in the library, so its answer is taken before the handle goes.
    dlclose(lib.handle);
    return type;
}

namespace qvdll {

int UsbPortLibrary::portType(void* instance, const char* libPath, const char* portName) {
    const unsigned com = GetPortNumberFromComPortStr(portName);
    if (com == 0xFFFFFFFFu) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handle_) {
        const Opened lib = openUsbLibrary(instance, libPath, portName);
        if (!lib.handle) return -1;
        // Set together with getPortType_, so a non-null handle_ means the function can be called.
        handle_ = lib.handle;
        getPortType_ = lib.getPortType;
    }
    return getPortType_(static_cast<int>(com));
}

void UsbPortLibrary::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handle_) return;
    dlclose(handle_);
    handle_ = nullptr;
    getPortType_ = nullptr;
}

}  // namespace qvdll
