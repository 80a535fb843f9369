/* The framework's plain function interface. Usable from C11 and C++. */
#ifndef QVSDK_QVFLATAPI_H
#define QVSDK_QVFLATAPI_H

#include <stdbool.h>
#include <stdint.h>

#include "QVErrors.h"
#include "QVTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QVProgressCallback)(uint64_t callbackID, int32_t percent);
/* connect: true a device arrived, false one left; deviceInfo is valid during the call. */
typedef void (*QVNotificationFunction)(uint64_t callbackID, bool connect, tagQVDEVICEINFO* deviceInfo);

QVERROR QV_Initialize(const char* key, const char* configFilePath, uint32_t dwFlags, void** phInstance);
QVERROR QV_Release(void* hInstance);
QVERROR QV_SetNotificationCallback(void* hInstance, uint32_t dwFlags, uint64_t callbackID,
                                   QVNotificationFunction callback);
QVERROR QV_TestConnect(void* hInstance, uint32_t dwFlags);
QVERROR QV_GetServerErrorCode(void* hInstance, int32_t* pnResponseCode);
QVERROR QV_SendDataRequest(void* hInstance, const tagQVDATAREQUEST* pDataRequest, tagQVDATARESULT** ppDataResults);
QVERROR QV_SendFirmwareRequest(void* hInstance, const tagQVFIRMWAREREQUEST* pFirmwareRequest,
                               tagQVFIRMWARE** ppFirmware);

QVERROR QV_GetVersion(int32_t* pMajor, int32_t* pMinor, int32_t* pRevision);
QVERROR QV_GetErrorName(int32_t code, uint8_t isServerCode, uint8_t* pLength, char* buffer);
QVERROR QV_InstallDriver(uint32_t dwFamily);
QVERROR QV_SetLogging(uint32_t outputType, uint32_t level, const char* filePath);
QVERROR QV_ClearLogging(void);
QVERROR QV_TestLogging(void);

QVERROR QV_FreeQVFirmware(tagQVFIRMWARE* pFirmware);
QVERROR QV_FreeQVArmbandData(tagQVARMBANDDATA* pArmbandData);
QVERROR QV_FreeQVDataSeries(tagQVDATASERIES* pDataSeries);
QVERROR QV_FreeQVDataResults(tagQVDATARESULT* pDataResults);
QVERROR QV_Free(void* pRecord);
/* Copies an armband data record (688) or a size-tag-32 record. A copied data
   result shares its series with the source. */
QVERROR Clone(const void* pSource, void** ppCopy);

#ifdef __cplusplus
}
#endif

#endif
