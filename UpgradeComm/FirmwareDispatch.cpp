// libqvfirmwareorvio5: the upgrade dispatcher. Each call goes to the upgrade
// library of the port's USB type, opened for that call and closed after it;
// image versions are answered here. The USB port library that answers the
// port types is loaded by the first type question and held until this
// library is unloaded, so its unload cannot stop the device maintainer
// between calls.
#include <qvupgrade/Firmware.h>
#include <qvupgrade/LibSupport.h>
#include <qvupgrade/UpgradeApi.h>

#include "ArmbandModels.h"
#include "LibFunctions.h"
#include "LibNames.h"
#include "UsbPortLibrary.h"

#include <libpacket/maintainer.h>

#include <qv_settings.h>

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

void* gInstance = reinterpret_cast<void*>(-1L);

using Library = LoadedLibrary;

const char* LoaderError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

// Not loaded at load time: its initialiser would run inside the host's
// loading of this library, under the loader's lock. The first port type
// question loads it (UsbPortLibrary.h).
qvdll::UsbPortLibrary gUsbLibrary;

__attribute__((constructor)) void OnLoad() {
    const char* dir = getBundlePathFromGlobalDylib();
    gInstance = (dir != nullptr && dir[0] != '\0') ? nullptr : reinterpret_cast<void*>(-1L);
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
}

__attribute__((destructor)) void OnUnload() {
    gUsbLibrary.close();
    stopSerialDeviceMaintainer();
}

// The upgrade library of the port's USB type, opened, or none (logged).
Library LoadLibraryForPort(const char* port) {
    char path[512];
    LoadString(gInstance, kLibUsbOrvio5, path, sizeof path);
    const int type = gUsbLibrary.portType(gInstance, path, port);
    const int id = qvdll::upgradeLibraryForUsbType(type);
    if (id < 0) {
        AddLogMsg("LoadLibraryForPort(%s) unrecognized type 0x%X\n", port, static_cast<unsigned>(type));
        return nullptr;
    }
    LoadString(gInstance, static_cast<unsigned>(id), path, sizeof path);
    dlerror();
    Library library(MyLoadLibrary(gInstance, path));
    if (!library) {
        AddLogMsg("LoadLibraryForPort(%s) cannot load %s: %s\n", port, path, LoaderError());
    }
    return library;
}

// Calls entry of the port's library with args: -4 no library, -5 no entry.
template <class Fn, class... Args>
int Forward(const char* entry, const char* noLibrary, const char* port, Args... args) {
    if (port == nullptr) {
        return -4;
    }
    Library library = LoadLibraryForPort(port);
    if (!library) {
        AddLogMsg(noLibrary, port);
        return -4;
    }
    dlerror();
    auto fn = reinterpret_cast<Fn>(dlsym(library.get(), entry));
    if (fn == nullptr) {
        AddLogMsg("%s: entry point not found: %s\n", entry, LoaderError());
        return -5;
    }
    return fn(args...);
}

}  // namespace

extern "C" {

void MyTermFunc(void) { stopSerialDeviceMaintainer(); }

int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
              QvUpgradeProgress progress) {
    return Forward<QvDoUpgradeFn>("doUpgrade", "doUpgrade: could not load library for %s\n", port, key, image, length,
                                  port, progress);
}

int doUpgradeEx(unsigned int mode, const char* key, unsigned char* image, unsigned long length, const char* port,
                QvUpgradeProgress progress) {
    if (mode == 0) {
        return doUpgrade(key, image, length, port, progress);
    }
    return Forward<QvDoUpgradeExFn>("doUpgradeEx", "doUpgradeEx: could not load library for %s\n", port, mode, key,
                                    image, length, port, progress);
}

int doRestart(const char* port) {
    return Forward<QvDoRestartFn>("doRestart", "doRestart: could not load library for %s\n", port, port);
}

int doRestartEx(unsigned int mode, const char* port) {
    if (mode == 0) {
        return doRestart(port);
    }
    return Forward<QvDoRestartExFn>("doRestartEx", "doRestartEx: could not load library for %s\n", port, mode, port);
}

int getDefaultVersion(const char* port, char* text, unsigned long* capacity) {
    return Forward<QvGetDefaultVersionFn>("getDefaultVersion", "getDefaultVersion: could not load library for %s\n",
                                          port, port, text, capacity);
}

int getImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity) {
    if (image == nullptr) {
        return -1;
    }
    if (length > UINT_MAX) {
        return -2;
    }
    CFirmware firmware(image, static_cast<unsigned int>(length));
    if (!firmware.IsValid()) {
        return -2;
    }
    const char* version = reinterpret_cast<const char*>(firmware.GetImage() + 2);
    unsigned long n = std::strlen(version);
    if (capacity == nullptr || n >= *capacity) {
        return -3;
    }
    if (text != nullptr) {
        std::memcpy(text, version, n + 1);
    }
    return 0;
}

}  // extern "C"
