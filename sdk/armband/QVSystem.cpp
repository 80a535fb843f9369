#include "QVSystem.h"

#include "DeviceList.h"
#include "LogDriver.h"
#include "QVArmband.h"
#include "QVErrors.h"

void QVSystem::installDriver(uint32_t familyMask, qvp::Error* error) {
    DeviceList::sharedDeviceList()->installDriver(familyMask, error);
}

bool QVSystem::isDriverLoaded(uint32_t familyMask, uint32_t typeMask, qvp::Error* error) {
    return DeviceList::sharedDeviceList()->isDriverLoaded(familyMask, typeMask, error);
}

bool QVSystem::isDriverInstalled(uint32_t familyMask, qvp::Error* error) {
    return DeviceList::sharedDeviceList()->isDriverInstalled(familyMask, error);
}

bool QVSystem::SetLoggingMode(uint32_t mode, uint32_t level, const std::string& file, qvp::Error* error) {
    // the path goes on as its UTF-8 bytes, whatever characters it holds
    const uint32_t rc = CLogDriver::Instance()->SetLogging(mode, level, file.empty() ? nullptr : file.c_str());
    if (rc == QV_SUCCESS) return true;
    if (error) *error = QVArmband::errorWithCode(static_cast<int>(rc), "Error in +SetLoggingMode:Level:File:");
    return false;
}

bool QVSystem::ClearLogging(qvp::Error* error) {
    const uint32_t rc = CLogDriver::Instance()->ClearLogging();
    if (rc == QV_SUCCESS) return true;
    if (error) *error = QVArmband::errorWithCode(static_cast<int>(rc), "Error in +ClearLogging:");
    return false;
}

bool QVSystem::TestLogging() {
    static const char* const kName = "QV_TestLogging";
    CLogDriver* log = CLogDriver::Instance();
    log->Debug("%s Debug Test Message", kName);
    log->Info("%s Info Test Message", kName);
    log->Warn("%s Warn Test Message", kName);
    log->Error("%s Error Test Message", kName);
    log->Fatal("%s Fatal Test Message", kName);
    return true;
}

bool QVSystem::GetVersionMajor(uint32_t* major, uint32_t* minor, uint32_t* revision, qvp::Error*) {
    if (major) *major = kVersionMajor;
    if (minor) *minor = kVersionMinor;
    if (revision) *revision = kVersionRevision;
    return true;
}
