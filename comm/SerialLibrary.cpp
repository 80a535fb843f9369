#include "SerialLibrary.h"

#include <ArmbandModels.h>
#include <LibFunctions.h>
#include <LibNames.h>
#include <UsbPortLibrary.h>

#include <qvplatform/Log.h>

#include <dlfcn.h>

namespace qvcomm {

namespace {

constexpr unsigned kPathSize = 512;

// 0 when this copy of the runtime already knows the library directory, else
// -1 (in practice always -1 at load).
long hThisDll = -1;

__attribute__((constructor)) void MyInitFunc() { hThisDll = getBundlePathFromGlobalDylib()[0] ? 0 : -1; }

// The USB port library, held from the first type question until this
// library is unloaded, so that the device maintainer its load starts, and
// the COM numbers it gives, live as long as the dispatcher. It is not loaded
// here at load time: that would run its initialiser (the maintainer's start
// and its wait for the devices already attached) inside the host's loading
// of this library, under the loader's lock, and before main in a program
// that links it.
qvdll::UsbPortLibrary gUsbLibrary;

__attribute__((destructor)) void atUnload() { gUsbLibrary.close(); }

const char* text(const char* s) { return s ? s : "(null)"; }

// Loads the library of that id; its path is left in path.
void* loadLibrary(int id, char (&path)[kPathSize]) {
    LoadString(instance(), static_cast<unsigned>(id), path, sizeof path);
    dlerror();
    return MyLoadLibrary(instance(), path);
}

}  // namespace

void* instance() { return reinterpret_cast<void*>(hThisDll); }

const char* loaderError() {
    const char* e = dlerror();
    return e ? e : "no library path";
}

void* LoadLibraryForPort(const char* port, int address) {
    char usbPath[kPathSize];
    LoadString(instance(), kLibUsbOrvio5, usbPath, sizeof usbPath);
    const int type = gUsbLibrary.portType(instance(), usbPath, port);
    const int id = qvdll::serialLibraryForUsbType(type, address);
    if (id < 0) {
        AddLogMsg("LoadLibraryForPort(%s,%d) unrecognized type 0x%X\n", qvp::loggable(text(port)).c_str(), address,
                  static_cast<unsigned>(type));
        return nullptr;
    }
    char path[kPathSize];
    void* lib = loadLibrary(id, path);
    if (!lib) {
        AddLogMsg("LoadLibraryForPort(%s,%d) cannot load library %s, rc=%s\n", qvp::loggable(text(port)).c_str(),
                  address, path, loaderError());
    }
    return lib;
}

void* LoadLibraryForType(unsigned int type) {
    const int id = qvdll::serialLibraryForUsbType(static_cast<int>(type));
    if (id < 0) {
        AddLogMsg("LoadLibraryForType(0x%X) unrecognized type.\n", type);
        return nullptr;
    }
    char path[kPathSize];
    void* lib = loadLibrary(id, path);
    if (!lib) AddLogMsg("LoadLibraryForType(0x%X) cannot load library %s, rc=%s\n", type, path, loaderError());
    return lib;
}

void* lookup(void* library, const char* what, const char* name) {
    dlerror();
    void* sym = dlsym(library, name);
    if (!sym) {
        const char* e = dlerror();
        AddLogMsg("%s: GetProcAddress error %s\n", what, e ? e : "symbol not found");
    }
    return sym;
}

}  // namespace qvcomm
