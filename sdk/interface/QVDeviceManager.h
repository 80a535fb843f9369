// QVDeviceManager: a session's entry to its attached devices, over the
// plain functions QV_EnumerateDevices and QV_OpenDevice. A session hands one
// out (QVSession::deviceManager); the manager keeps the session alive until
// it goes. Errors are SDK errors (QVErrorDomain) with a failure reason; the
// error out-parameter is optional and untouched on success. Any thread.
#ifndef QVSDK_QVDEVICEMANAGER_H
#define QVSDK_QVDEVICEMANAGER_H

#include "QVDeviceInfo.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QVDevice;
class QVSession;

class QVDeviceManager {
public:
    // one enumeration lists at most this many devices
    static constexpr uint32_t kMaxDevices = 20;

    explicit QVDeviceManager(std::shared_ptr<QVSession> instance);
    static std::shared_ptr<QVDeviceManager> initWithInstance(std::shared_ptr<QVSession> instance);
    ~QVDeviceManager();
    QVDeviceManager(const QVDeviceManager&) = delete;
    QVDeviceManager& operator=(const QVDeviceManager&) = delete;

    // the cable-attached devices whose family and type share a bit with
    // the masks; nullopt on failure (9: more than 20 match)
    std::optional<std::vector<QVDeviceInfo>> enumerateDevicesForFamily(uint32_t familyMask, uint32_t typeMask,
                                                                       qvp::Error* error);
    // deviceID null: error 4 "deviceID is NULL". A refusal keeps the
    // registry's or the armband's own error as its underlying error
    // (qvp::underlyingError): the registry's refusal of a device that is held
    // (its failure reason ends in kDeviceHeldReason when another program
    // holds the lock), or the armband's failed answer to the product-code
    // query (the platform's general domain). The caller holds the returned
    // device; it ends its use with the device's close().
    std::shared_ptr<QVDevice> openDevice(const qvp::Value* deviceID, const std::string* serialNumber,
                                         qvp::Error* error);
    // Opens a cable-attached armband as openDevice does, but without asking
    // it for its product code when that is not known yet: an armband left in
    // its bootloader by an interrupted firmware update answers no command.
    // Only QVArmband::finishFirmware is meant to follow; errors as openDevice.
    std::shared_ptr<QVDevice> openDeviceInBootloader(const qvp::Value* deviceID, qvp::Error* error);
    // lets go of the session
    void close();

private:
    std::shared_ptr<QVDevice> open(const qvp::Value* deviceID, const std::string* serialNumber, qvp::Error* error,
                                   bool askProductCode);
    std::shared_ptr<QVSession> m_hInstance;
};

#endif
