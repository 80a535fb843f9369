/*
 * The records of the flat interface (<quovera/QVTypes.h>) and the
 * framework's own helpers over them: initialisers, validators and seals.
 * These are C functions of the framework, not exported by the library; none
 * keeps state, any thread may call them.
 */
#ifndef QV_RECORDS_H
#define QV_RECORDS_H

#include <quovera/QVTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisers: clear the record and set its size tag. */
tagQVARMBANDCONFIG* InitArmbandConfig(tagQVARMBANDCONFIG* p);
void InitSubjectConfig(tagQVSUBJECTCONFIG* p);
void InitDisplayConfig(tagQVDISPLAYCONFIG* p);
void InitBluetoothConfig(tagQVBLUETOOTHCONFIG* p);
void InitDataRequest(tagQVDATAREQUEST* p);
void InitFirmware(tagQVFIRMWARE* p);
void InitFirmwareImage(tagQVFIRMWAREIMAGE* p);
tagQVDEVICEINFO* InitDeviceInfo(tagQVDEVICEINFO* p);
/* also sets every reminder's nTime to -1 */
void InitReminders(tagQVREMINDERS* p);
/* also initialises the embedded armband configuration */
void InitFirmwareRequest(tagQVFIRMWAREREQUEST* p);
/* clears the 688 bytes only; embedded size fields stay 0, the dump behind
 * the record is not touched */
void InitArmbandData(tagQVARMBANDDATA* p);
/* clear the 32-byte head only */
void InitDataResults(tagQVDATARESULT* p);
void InitDataSeries(tagQVDATASERIES* p);
/* clears total bytes, sets lStructSize to total and points each non-empty
 * part at its place; the size fields are left to the caller */
void InitDataDump(tagQVDATADUMP* p, uint32_t total, uint32_t calibrationBytes, uint32_t sensorBytes,
                  uint32_t diagnosticBytes);

/* Validators: non-null and the right size tag (composites also test their
 * embedded records); each refusal is logged at warning level. */
bool IsValidArmbandConfig(const tagQVARMBANDCONFIG* p);
bool IsValidSubjectConfig(const tagQVSUBJECTCONFIG* p);
bool IsValidDisplayConfig(const tagQVDISPLAYCONFIG* p);
bool IsValidReminders(const tagQVREMINDERS* p);
bool IsValidBluetoothConfig(const tagQVBLUETOOTHCONFIG* p);
bool IsValidFirmwareRequest(const tagQVFIRMWAREREQUEST* p);
bool IsValidArmbandData(const tagQVARMBANDDATA* p);
bool IsValidDataRequest(const tagQVDATAREQUEST* p);

/* The published RS and DJB string hashes over count bytes. */
uint32_t RSHash(const void* bytes, size_t count);
uint32_t DJBHash(const void* bytes, size_t count);

/* Seals. The dump's parts are found from the block itself (64 bytes on,
 * in order), never through the stored pointers. */
uint32_t CalcHashDataDump(const tagQVDATADUMP* p);
void HashDataDump(tagQVDATADUMP* p);
uint32_t CalcHashFirmwareImage(const tagQVFIRMWAREIMAGE* p);
void HashFirmwareImage(tagQVFIRMWAREIMAGE* p);

/* True when the sizes add up (logged otherwise) and the seal matches. */
bool ValidateDataDump(const tagQVDATADUMP* p);
/* True when the header tag is 16 and the seal matches; silent. */
bool ValidateFirmwareImage(const tagQVFIRMWAREIMAGE* p);
/* Re-points the three part pointers into the block. */
void FixupDataDump(tagQVDATADUMP* p);
/* Number of set bits. */
uint32_t Bits(uint32_t word);

#ifdef __cplusplus
}
#endif

#endif
