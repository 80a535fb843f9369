/* The framework's plain function interface. Usable from C11 and C++. */
#ifndef QUOVERA_QVFLATAPI_H
#define QUOVERA_QVFLATAPI_H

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

/* Devices attached by cable whose family and type share a bit with the
   masks; *puSize: room on entry, entries filled on return (9: more match). */
QVERROR QV_EnumerateDevices(void* hInstance, uint32_t dwFamily, uint32_t dwType, tagQVDEVICEINFO* pDevices,
                            uint32_t* puSize);
/* szSerialNumber: NULL or "" for none, else at most 11 decimal digits. */
QVERROR QV_OpenDevice(void* hInstance, uint32_t deviceID, const char* szSerialNumber, void** phDevice);
QVERROR QV_CloseDevice(void* hDevice);
QVERROR QV_GetDeviceInfo(void* hDevice, tagQVDEVICEINFO* pDeviceInfo);

QVERROR QV_ReadArmbandConfig(void* hDevice, tagQVARMBANDCONFIG* pArmbandConfig);
QVERROR QV_ReadSubjectConfig(void* hDevice, tagQVSUBJECTCONFIG* pSubjectConfig);
QVERROR QV_WriteSubjectConfig(void* hDevice, const tagQVSUBJECTCONFIG* pSubjectConfig);
QVERROR QV_ReadDisplayConfig(void* hDevice, tagQVDISPLAYCONFIG* pDisplayConfig);
QVERROR QV_WriteDisplayConfig(void* hDevice, const tagQVDISPLAYCONFIG* pDisplayConfig);
QVERROR QV_ReadReminders(void* hDevice, tagQVREMINDERS* pReminders);
QVERROR QV_WriteReminders(void* hDevice, const tagQVREMINDERS* pReminders);
QVERROR QV_ReadBluetoothConfig(void* hDevice, tagQVBLUETOOTHCONFIG* pBluetoothConfig);
QVERROR QV_WriteBluetoothConfig(void* hDevice, const tagQVBLUETOOTHCONFIG* pBluetoothConfig);
QVERROR QV_WriteArmbandTime(void* hDevice, uint32_t dwTime, int32_t nTimezoneOffset);
QVERROR QV_WriteDSTAdjustment(void* hDevice, uint32_t dwTime, int32_t nOffset);

/* On 0, *ppArmbandData holds a new record (free it with QV_FreeQVArmbandData);
   otherwise it is NULL. progress (or NULL) runs on the calling thread. */
QVERROR QV_ReadArmbandData(void* hDevice, uint64_t callbackID, QVProgressCallback progress,
                           tagQVARMBANDDATA** ppArmbandData);
QVERROR QV_ClearArmbandData(void* hDevice, uint32_t dwFlags);
QVERROR QV_WriteFirmware(void* hDevice, uint32_t dwFlags, uint64_t callbackID, QVProgressCallback progress,
                         const tagQVFIRMWARE* pFirmware);

QVERROR QV_GetVersion(int32_t* pMajor, int32_t* pMinor, int32_t* pRevision);
QVERROR QV_GetErrorName(int32_t code, uint8_t isServerCode, uint8_t* pLength, char* buffer);
QVERROR QV_InstallDriver(uint32_t dwFamily);
QVERROR QV_IsDriverLoaded(uint32_t dwFamily, uint32_t dwType, bool* pbLoaded);
QVERROR QV_IsDriverInstalled(uint32_t dwFamily, bool* pbInstalled);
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
