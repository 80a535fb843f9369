#include "LibFunctions.h"
#include "SysLog.h"

#include <dlfcn.h>

namespace {
constexpr const char* kPortTypeSymbol = "GetPortType";
}

extern "C" int GetPortType(void* instance, const char* libPath, const char* portName) {
    const unsigned com = GetPortNumberFromComPortStr(portName);
    if (com == 0xFFFFFFFFu) return -1;
    void* lib = MyLoadLibrary(instance, libPath);
    if (!lib) {
        const char* why = (!libPath || !*libPath) ? "no library path" : dlerror();
        qvdll::logSystem(qvdll::kSeverityInfo, "GetPortType(%s) cannot load library %s, rc=%s\n", portName,
                         libPath ? libPath : "(null)", why ? why : "unknown error");
        return -1;
    }
    dlerror();
    void* sym = dlsym(lib, kPortTypeSymbol);
    if (!sym) {
        const char* why = dlerror();
        qvdll::logSystem(qvdll::kSeverityInfo, "GetPortType cannot find Symbol (%s), rc=%d, DLerror: %s\n",
                         kPortTypeSymbol, -1, why ? why : "unknown error");
        dlclose(lib);
        return -1;
    }
    const int type = reinterpret_cast<int (*)(int)>(sym)(static_cast<int>(com));
    dlclose(lib);
    return type;
}
