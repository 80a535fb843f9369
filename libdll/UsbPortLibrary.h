// The USB port library as a dispatcher holds it: loaded by the first port
// type question that finds it and kept until the dispatcher is unloaded.
// Loading it starts the device maintainer and unloading it stops the
// maintainer, so a process that holds nothing else (a Java host of the
// command dispatcher) keeps its device list and COM numbers between calls.
//
// Thread rules: the functions may be called from any thread; questions are
// answered one at a time.
#ifndef QVDLL_USBPORTLIBRARY_H
#define QVDLL_USBPORTLIBRARY_H

#include <qvusb/USBAPITypes.h>

#include <mutex>

namespace qvdll {

class UsbPortLibrary {
public:
    constexpr UsbPortLibrary() = default;
    UsbPortLibrary(const UsbPortLibrary&) = delete;
    UsbPortLibrary& operator=(const UsbPortLibrary&) = delete;

    // GetPortType's answer and log lines (LibFunctions.h), through the held
    // library; the library at libPath is loaded only while none is held. A
    // library that does not load, or lacks "GetPortType", is not kept, and
    // the next question tries again.
    [[nodiscard]] int portType(void* instance, const char* libPath, const char* portName);

    // Closes the held library, for the holder's unload; its finaliser stops
    // the maintainer when nothing else holds it.
    void close();

private:
    std::mutex mutex_;
    void* handle_ = nullptr;
    QvUsbPortType* getPortType_ = nullptr;
};

}  // namespace qvdll

#endif
