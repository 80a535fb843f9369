/*
 * Lists and opens devices for one session by calling the plain functions and turning their result
 * codes into error objects. A manager holds a shared reference to its session and passes the raw
 * pointer as the instance handle on each call. Both ways of opening meet in one private step,
 * which takes the new handle straight back out of the plain interface's table, so the caller owns
 * the device through a shared pointer and ends it with the device's own close.
 */
#include "QVDeviceManager.h"

#include "FlatInternal.h"
#include "LogDriver.h"
#include "QVDevice.h"
#include "QVError.h"
#include "QVFlatAPI.h"
#include "QVSession.h"

#include <array>
#include <mutex>

namespace {

// Does nothing when the caller passed no error object, and leaves that object as it was when no
// error can be built for the code.
void setError(qvp::Error* error, uint32_t code, const char* reason) {
    if (error == nullptr) return;
    qvp::Dict info;
    info.set(qvp::kLocalizedFailureReasonKey, qvp::Value(std::string(reason)));
    if (auto e = QVError::errorWithQVErrorCode(code, &info)) *error = *e;
}

}  // namespace

// The session must already be owned by a shared_ptr, or shared_from_this fails. Each call makes a
// new manager.
std::shared_ptr<QVDeviceManager> QVSession::deviceManager() {
    return QVDeviceManager::initWithInstance(shared_from_this());
}

QVDeviceManager::QVDeviceManager(std::shared_ptr<QVSession> instance) : m_hInstance(std::move(instance)) {}

std::shared_ptr<QVDeviceManager> QVDeviceManager::initWithInstance(std::shared_ptr<QVSession> instance) {
    return std::make_shared<QVDeviceManager>(std::move(instance));
}

QVDeviceManager::~QVDeviceManager() = default;

// Later calls pass a null instance, which lists no devices and is refused when opening one.
void QVDeviceManager::close() { m_hInstance.reset(); }

std::optional<std::vector<QVDeviceInfo>> QVDeviceManager::enumerateDevicesForFamily(uint32_t familyMask,
                                                                                    uint32_t typeMask,
                                                                                    qvp::Error* error) {
    CLogScope scope("-[QVDeviceManager enumerateDevicesForFamily:forType:withError:]");
    std::array<tagQVDEVICEINFO, kMaxDevices> records{};
    // Goes in as the room in records and comes back as the number found, so it must be set before
    // the call.
    uint32_t count = kMaxDevices;
    const QVERROR rc = QV_EnumerateDevices(m_hInstance.get(), familyMask, typeMask, records.data(), &count);
    if (rc != QV_SUCCESS) {
        setError(error, rc, "QV_EnumerateDevices error");
        return std::nullopt;
    }
    std::vector<QVDeviceInfo> out;
    for (uint32_t i = 0; i < count && i < kMaxDevices; ++i) {
        QVDeviceInfo info;
        info.setDeviceInfo(&records[i]);
        out.push_back(info);
    }
    return out;
}

std::shared_ptr<QVDevice> QVDeviceManager::openDevice(const qvp::Value* deviceID, const std::string* serialNumber,
                                                      qvp::Error* error) {
    CLogScope scope("-[QVDeviceManager openDevice:serialNumber:withError:]");
    return open(deviceID, serialNumber, error, true);
}

std::shared_ptr<QVDevice> QVDeviceManager::openDeviceInBootloader(const qvp::Value* deviceID, qvp::Error* error) {
    CLogScope scope("-[QVDeviceManager openDeviceInBootloader:withError:]");
    return open(deviceID, nullptr, error, false);
}

std::shared_ptr<QVDevice> QVDeviceManager::open(const qvp::Value* deviceID, const std::string* serialNumber,
                                                qvp::Error* error, bool askProductCode) {
    if (deviceID == nullptr || deviceID->isNull()) {
        setError(error, QV_ERROR_INVALID_PARAMETER, "deviceID is NULL");
        return nullptr;
    }
    void* handle = nullptr;
    // Keeps code 0 unless the opening names a deeper error, which is how the failure branch knows
    // whether there is a cause to attach.
    qvp::Error cause;
    const QVERROR rc =
        qvflat::openDevice(m_hInstance.get(), deviceID->asUInt32(),
                           serialNumber != nullptr ? serialNumber->c_str() : nullptr, &handle, &cause, askProductCode);
    if (rc != QV_SUCCESS) {
        setError(error, rc, "QV_OpenDevice error");
        // why, when the registry or the armband said so (another program
        // holds it, no access to its node)
        if (error != nullptr && cause.code() != 0) qvp::setUnderlyingError(*error, cause);
        return nullptr;
    }
    // the handle's reference passes to the caller
    return qvflat::takeDeviceHandle(handle);
}
