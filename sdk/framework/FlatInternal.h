// What the plain functions share: the exception frame and the tables of the
// handles handed out.
#ifndef QVSDK_FLATINTERNAL_H
#define QVSDK_FLATINTERNAL_H

#include "QVErrors.h"

#include <cstdint>
#include <memory>
#include <new>

class QVDevice;
class QVSession;

namespace qvp {
class Error;
}

namespace qvflat {

// Maps an exception to its result: a missing device library 22, a lock
// that timed out 21, memory 8, anything else 17 (each logged).
QVERROR resultForCurrentException() noexcept;

// Runs body; no exception leaves it.
template <class F>
QVERROR guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return resultForCurrentException();
    }
}

// Instance handles handed out by QV_Initialize and not yet released.
void addInstanceHandle(const void* h);
bool removeInstanceHandle(const void* h);
bool isInstanceHandle(const void* h);

// An open session for a handle (either interface's), held for the call.
std::shared_ptr<QVSession> openSession(const void* hInstance);

// QV_OpenDevice, keeping in cause (when given) the error that gave a failed
// result: the registry's refusal of the opening, or the armband's to the
// product-code query. Without askProductCode an armband whose product code
// is not known yet is opened without asking it (one that does not answer,
// left in its bootloader).
QVERROR openDevice(void* hInstance, uint32_t deviceID, const char* szSerialNumber, void** phDevice, qvp::Error* cause,
                   bool askProductCode = true);

// Device handles handed out by QV_OpenDevice: each holds one reference.
void addDeviceHandle(const std::shared_ptr<QVDevice>& device);
// the handle's reference, for the length of a call; null when not handed out
std::shared_ptr<QVDevice> deviceForHandle(const void* hDevice);
// takes the handle's reference out of the table (the handle ends)
std::shared_ptr<QVDevice> takeDeviceHandle(const void* hDevice);

// 64-bit hexadecimal form of an address for the log
inline unsigned long long addressValue(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}
inline const char* textOrNull(const char* s) { return s ? s : "(null)"; }

}  // namespace qvflat

#endif
