/*
 * Each call opens a log scope under its flat function's name before doing anything else, so that
 * the call shows in the log; logging requests then go to the single log driver, and the version
 * comes from build constants.
 */
#include "SystemCalls.h"

#include "LogDriver.h"
#include "SdkLog.h"

#include <qv_settings.h>

namespace qvsdk {

QVERROR setLogging(uint32_t outputType, uint32_t level, const char* filePath) {
    CLogScope scope("QV_SetLogging");
    return static_cast<QVERROR>(CLogDriver::Instance()->SetLogging(outputType, level, filePath));
}

QVERROR clearLogging() {
    CLogScope scope("QV_ClearLogging");
    return static_cast<QVERROR>(CLogDriver::Instance()->ClearLogging());
}

QVERROR testLogging() {
    CLogScope scope("QV_TestLogging");
    const char* name = "QV_TestLogging";
    // One message per level, in rising severity, shows which levels the current setting lets
    // through; the result is success either way.
    logDebug("%s Debug Test Message", name);
    logInfo("%s Info Test Message", name);
    logWarn("%s Warn Test Message", name);
    logError("%s Error Test Message", name);
    logFatal("%s Fatal Test Message", name);
    return QV_SUCCESS;
}

QVERROR getVersion(int32_t* major, int32_t* minor, int32_t* revision) {
    CLogScope scope("QV_GetVersion");
    if (major != nullptr) *major = QV_FRAMEWORK_VERSION_MAJOR;
    if (minor != nullptr) *minor = QV_FRAMEWORK_VERSION_MINOR;
    if (revision != nullptr) *revision = QV_FRAMEWORK_VERSION_REVISION;
    return QV_SUCCESS;
}

}  // namespace qvsdk
