/*
 * Thin entry points of the framework: driver calls go to the shared device list, family questions
 * to the model tables, and logging and version calls to the qvsdk functions. Those last ones hand
 * their result code to answer(), which turns anything but QV_SUCCESS into false plus an error,
 * whereas driver errors are left to the device list to fill in.
 */
#include "QVSystem.h"

#include "DeviceList.h"
#include "QVArmband.h"
#include "QVErrors.h"
#include "SystemCalls.h"

#include <ArmbandModels.h>

void QVSystem::installDriver(uint32_t familyMask, qvp::Error* error) {
    DeviceList::sharedDeviceList()->installDriver(familyMask, error);
}

bool QVSystem::isDriverLoaded(uint32_t familyMask, uint32_t typeMask, qvp::Error* error) {
    return DeviceList::sharedDeviceList()->isDriverLoaded(familyMask, typeMask, error);
}

// typeMask goes to the device list unchanged, so both sets of constants have to agree; a mismatch
// stops the build.
static_assert(QVSystem::kDeviceTypeArmband == qvdll::kDeviceTypeArmband);
static_assert(QVSystem::kDeviceTypeCommunicator == qvdll::kDeviceTypeCommunicator);

uint32_t QVSystem::allArmbandFamilies() { return qvdll::kAllArmbandFamilies; }

uint32_t QVSystem::familyForBoardSeries(uint32_t boardSeries) { return qvdll::familyForBoardSeries(boardSeries); }

bool QVSystem::isDriverInstalled(uint32_t familyMask, qvp::Error* error) {
    return DeviceList::sharedDeviceList()->isDriverInstalled(familyMask, error);
}

namespace {

// the path's ASCII text, or none when it has other characters (as an
// encoding that cannot be lossless gives none): a lossy form would name
// another file
const char* asciiText(const std::string& path) {
    if (path.empty()) return nullptr;
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and slip
    // past the 0x7F test. An inner zero would cut the C string short.
    for (unsigned char c : path)
        if (c == 0 || c > 0x7F) return nullptr;
    // The pointer belongs to the caller's string and is good only while that string lives
    // unchanged.
    return path.c_str();
}

bool answer(QVERROR rc, const char* failure, qvp::Error* error) {
    if (rc == QV_SUCCESS) return true;
    if (error) *error = QVArmband::errorWithCode(static_cast<int>(rc), failure);
    return false;
}

}  // namespace

bool QVSystem::SetLoggingMode(uint32_t mode, uint32_t level, const std::string& file, qvp::Error* error) {
    return answer(qvsdk::setLogging(mode, level, asciiText(file)), "Error in +SetLoggingMode:Level:File:", error);
}

bool QVSystem::ClearLogging(qvp::Error* error) {
    return answer(qvsdk::clearLogging(), "Error in +ClearLogging:", error);
}

bool QVSystem::TestLogging() { return qvsdk::testLogging() == QV_SUCCESS; }

bool QVSystem::GetVersionMajor(uint32_t* major, uint32_t* minor, uint32_t* revision, qvp::Error* error) {
    int32_t ma = 0, mi = 0, re = 0;
    // A failed call leaves the caller's places as they were.
    if (!answer(qvsdk::getVersion(&ma, &mi, &re), "Error in +GetVersionMajor:MinorRevision:", error)) return false;
    if (major) *major = static_cast<uint32_t>(ma);
    if (minor) *minor = static_cast<uint32_t>(mi);
    if (revision) *revision = static_cast<uint32_t>(re);
    return true;
}
