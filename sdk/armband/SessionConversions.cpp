// Hands the session operations the record conversions they need.
#include "SessionConversions.h"

#include "DeviceUtils.h"
#include "QVErrors.h"
#include "QVSession.h"

#include "SdkLog.h"

namespace {

// Null succeeds, as there is nothing to free. A record whose size field does not match is refused
// before anything is freed, so it stays with the caller.
int freeFirmware(tagQVFIRMWARE* record) {
    if (!record) return QV_SUCCESS;
    if (record->lStructSize != QV_SIZE_FIRMWARE) {
        qvsdk::logWarn("QV_FreeQVFirmware cannot identify data type: %u", record->lStructSize);
        return QV_ERROR_INVALID_PARAMETER;
    }
    (void)DeviceUtils::freeFirmwareStruct(record);
    return QV_SUCCESS;
}

}  // namespace

// Fills the whole table before handing it over in one call. The firmware release goes through the
// local freeFirmware for its size check; the other entries point straight at DeviceUtils.
void installArmbandSessionConversions() {
    QVSessionRecordConversions c;
    c.firmwareRequestDictToStruct = &DeviceUtils::firmwareRequestDict;
    c.firmwareStructToDictionary = &DeviceUtils::firmwareStruct;
    c.dataRequestDictToStruct = &DeviceUtils::dataRequestDict;
    c.dataResultsStructToDictionary = &DeviceUtils::dataResultsStruct;
    c.freeDataResultsStruct = &DeviceUtils::freeDataResultsStruct;
    c.freeDataRequestStruct = &DeviceUtils::freeDataRequestStruct;
    c.freeFirmware = &freeFirmware;
    c.allocDataResults = &DeviceUtils::allocDataResults;
    c.allocDataSeries = &DeviceUtils::allocDataSeries;
    setQVSessionRecordConversions(c);
}
