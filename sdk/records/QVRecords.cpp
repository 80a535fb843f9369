// Initialisers, validators, seals and fix-up of the API records.
#include "QVRecords.h"

#include "SdkLog.h"

#include <cstring>

using qvsdk::logWarn;

namespace {

// Prepares and checks the records. An initialiser zeroes a record and stores its size tag, and the
// IsValid functions later accept a record by that tag, following nested records where there are
// any. Dumps and firmware images also carry a hash over their contents. It is written once the
// contents are final and recomputed on validation. A dump's part pointers are derived from its
// byte counts, so they can be rebuilt after the block has moved. Nothing here allocates or keeps
// state, and the initialisers, hash functions and fix-up expect a non-null record.
template <typename T>
void clearAndTag(T* p, uint32_t tag) {
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    p->lStructSize = tag;
}

// Works from the record's own address rather than its stored part pointers, so a dump can be
// hashed while those pointers are stale.
const unsigned char* dumpBase(const tagQVDATADUMP* p) {
    return reinterpret_cast<const unsigned char*>(p) + QV_SIZE_DATADUMP_HEADER;
}

}  // namespace

extern "C" {

tagQVARMBANDCONFIG* InitArmbandConfig(tagQVARMBANDCONFIG* p) {
    clearAndTag(p, QV_SIZE_ARMBANDCONFIG);
    return p;
}

void InitSubjectConfig(tagQVSUBJECTCONFIG* p) { clearAndTag(p, QV_SIZE_SUBJECTCONFIG); }
void InitDisplayConfig(tagQVDISPLAYCONFIG* p) { clearAndTag(p, QV_SIZE_DISPLAYCONFIG); }
void InitBluetoothConfig(tagQVBLUETOOTHCONFIG* p) { clearAndTag(p, QV_SIZE_BLUETOOTHCONFIG); }
void InitDataRequest(tagQVDATAREQUEST* p) { clearAndTag(p, QV_SIZE_DATAREQUEST); }
void InitFirmware(tagQVFIRMWARE* p) { clearAndTag(p, QV_SIZE_FIRMWARE); }
void InitFirmwareImage(tagQVFIRMWAREIMAGE* p) { clearAndTag(p, QV_SIZE_FIRMWAREIMAGE); }

tagQVDEVICEINFO* InitDeviceInfo(tagQVDEVICEINFO* p) {
    clearAndTag(p, QV_SIZE_DEVICEINFO);
    return p;
}

void InitReminders(tagQVREMINDERS* p) {
    clearAndTag(p, QV_SIZE_REMINDERS);
    // Must follow the clearing, which would otherwise reset these times to 0.
    for (auto& r : p->reminders) r.nTime = -1;
}

void InitFirmwareRequest(tagQVFIRMWAREREQUEST* p) {
    clearAndTag(p, QV_SIZE_FIRMWAREREQUEST);
    // The nested configuration needs its own tag, because IsValidFirmwareRequest checks it too.
    // The outer clear has to come first or it would wipe that tag.
    InitArmbandConfig(&p->armbandConfig);
}

// Only the outer tag is set. The five nested records keep a zero tag, so IsValidArmbandData
// refuses the record until each has been initialised or filled in.
void InitArmbandData(tagQVARMBANDDATA* p) { clearAndTag(p, QV_SIZE_ARMBANDDATA); }
void InitDataResults(tagQVDATARESULT* p) { clearAndTag(p, QV_SIZE_DATARESULT); }
void InitDataSeries(tagQVDATASERIES* p) { clearAndTag(p, QV_SIZE_DATASERIES); }

// The block must have total writable bytes, header included. The sizes only place the pointers:
// with c = 32 and s = 100, sensor data starts 32 bytes past the header and diagnostics 132 bytes
// past it. A part of size 0 keeps a null pointer. The byte counts and the hash stay 0, so the
// caller still has to store them.
void InitDataDump(tagQVDATADUMP* p, uint32_t total, uint32_t c, uint32_t s, uint32_t d) {
    std::memset(static_cast<void*>(p), 0, total);
    p->lStructSize = total;
    unsigned char* base = reinterpret_cast<unsigned char*>(p) + QV_SIZE_DATADUMP_HEADER;
    if (c != 0) p->pCalibrations = reinterpret_cast<tagQVCALIBRATION*>(base);
    if (s != 0) p->pSensorData = reinterpret_cast<char*>(base + c);
    if (d != 0) p->pDiagnostics = reinterpret_cast<char*>(base + static_cast<size_t>(c) + s);
}

// sizeText must hold one unsigned conversion, for the tag found. Null is tested before the tag is
// read, and no other field is examined.
#define QV_SIMPLE_VALIDATOR(fn, type, tag, nullText, sizeText) \
    bool fn(const type* p) {                                   \
        if (!p) {                                              \
            logWarn(nullText);                                 \
            return false;                                      \
        }                                                      \
        if (p->lStructSize != tag) {                           \
            logWarn(sizeText, p->lStructSize);                 \
            return false;                                      \
        }                                                      \
        return true;                                           \
    }

QV_SIMPLE_VALIDATOR(IsValidArmbandConfig, tagQVARMBANDCONFIG, QV_SIZE_ARMBANDCONFIG, "pArmbandConfig is NULL.",
                    "Invalid QVARMBANDCONFIG struct size: %u.")
QV_SIMPLE_VALIDATOR(IsValidSubjectConfig, tagQVSUBJECTCONFIG, QV_SIZE_SUBJECTCONFIG, "pSubjectConfig is NULL.",
                    "Invalid QVSUBJECTCONFIG struct size: %u.")
QV_SIMPLE_VALIDATOR(IsValidDisplayConfig, tagQVDISPLAYCONFIG, QV_SIZE_DISPLAYCONFIG, "pDisplayConfig is NULL.",
                    "Invalid QVDISPLAYCONFIG struct size: %u.")
QV_SIMPLE_VALIDATOR(IsValidReminders, tagQVREMINDERS, QV_SIZE_REMINDERS, "pReminders is NULL.",
                    "Invalid QVREMINDERS struct size: %u.")
QV_SIMPLE_VALIDATOR(IsValidBluetoothConfig, tagQVBLUETOOTHCONFIG, QV_SIZE_BLUETOOTHCONFIG, "pBluetoothConfig is NULL.",
                    "Invalid QVBLUETOOTHCONFIG struct size: %u.")

bool IsValidFirmwareRequest(const tagQVFIRMWAREREQUEST* p) {
    if (!p) {
        logWarn("pFirmwareRequest is NULL.");
        return false;
    }
    if (p->lStructSize != QV_SIZE_FIRMWAREREQUEST) {
        logWarn("Invalid QVFIRMWAREREQUEST struct size: %u.", p->lStructSize);
        return false;
    }
    return IsValidArmbandConfig(&p->armbandConfig);
}

bool IsValidArmbandData(const tagQVARMBANDDATA* p) {
    if (!p) {
        logWarn("pArmbandData is NULL.");
        return false;
    }
    if (p->lStructSize != QV_SIZE_ARMBANDDATA) {
        logWarn("Invalid QVARMBANDDATA struct size: %u.", p->lStructSize);
        return false;
    }
    // Stops at the first nested record that fails, so a single warning is logged even if several
    // are bad.
    return IsValidArmbandConfig(&p->armbandConfig) && IsValidDisplayConfig(&p->displayConfig) &&
           IsValidSubjectConfig(&p->subjectConfig) && IsValidReminders(&p->reminders) &&
           IsValidBluetoothConfig(&p->bluetoothConfig);
}

bool IsValidDataRequest(const tagQVDATAREQUEST* p) {
    if (!p) {
        logWarn("pDataRequest is NULL.");
        return false;
    }
    if (p->lStructSize != QV_SIZE_DATAREQUEST) {
        logWarn("Invalid QVDATAREQUEST struct size: %u.", p->lStructSize);
        return false;
    }
    // A null armband data pointer is refused and logged there.
    return IsValidArmbandData(p->pArmbandData);
}

// The multiplier changes with each byte and all arithmetic wraps at 32 bits. Bytes 1, 2 give 1 and
// then 1 * 2634698159 + 2 = 2634698161. Empty input gives 0.
uint32_t RSHash(const void* bytes, size_t count) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    uint32_t a = 63689u;
    const uint32_t factor = 378551u;
    uint32_t hash = 0;
    for (size_t i = 0; i < count; ++i) {
        hash = hash * a + b[i];
        a *= factor;
    }
    return hash;
}

// Empty input gives the seed 5381; the single byte 97 gives 5381 * 33 + 97 = 177670.
uint32_t DJBHash(const void* bytes, size_t count) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    uint32_t hash = 5381u;
    for (size_t i = 0; i < count; ++i) hash = hash * 33u + b[i];
    return hash;
}

// Covers the product code and the three parts, but neither the pointers nor dwHash itself, so the
// fix-up does not disturb a stored hash. The counts decide how much is read and must already be
// known to fit the block.
uint32_t CalcHashDataDump(const tagQVDATADUMP* p) {
    const unsigned char* base = dumpBase(p);
    const size_t c = p->uCalibrationBytes;
    const size_t s = p->uSensorBytes;
    const size_t d = p->uDiagnosticBytes;
    uint32_t values[4];
    values[0] = DJBHash(&p->dwProductCode, sizeof(p->dwProductCode));
    values[1] = RSHash(base, c);
    values[2] = DJBHash(base + c, s);
    values[3] = DJBHash(base + c + s, d);
    // Hashes the four words as they lie in memory, so the result depends on byte order.
    return RSHash(values, sizeof(values));
}

// Call after the product code, counts and part bytes are final.
void HashDataDump(tagQVDATADUMP* p) { p->dwHash = CalcHashDataDump(p); }

uint32_t CalcHashFirmwareImage(const tagQVFIRMWAREIMAGE* p) {
    uint32_t values[2];
    values[0] = DJBHash(&p->uBoardSeries, sizeof(p->uBoardSeries));
    // The image bytes follow the header directly, and uLength of them must be readable.
    values[1] = DJBHash(reinterpret_cast<const unsigned char*>(p) + QV_SIZE_FIRMWAREIMAGE, p->uLength);
    return RSHash(values, sizeof(values));
}

void HashFirmwareImage(tagQVFIRMWAREIMAGE* p) { p->dwHash = CalcHashFirmwareImage(p); }

bool ValidateDataDump(const tagQVDATADUMP* p) {
    if (!p || p->lStructSize < QV_SIZE_DATADUMP_HEADER) return false;
    // 64-bit sum: three large part sizes must not wrap into a match
    const uint64_t parts =
        static_cast<uint64_t>(QV_SIZE_DATADUMP_HEADER) + p->uCalibrationBytes + p->uSensorBytes + p->uDiagnosticBytes;
    // The match must be exact, and it precedes the hash because hashing reads as many bytes as the
    // counts say.
    if (parts != p->lStructSize) {
        logWarn("Invalid QVDATADUMP struct size: %u.", p->lStructSize);
        return false;
    }
    if (CalcHashDataDump(p) != p->dwHash) {
        logWarn("Invalid QVDATADUMP hash.");
        return false;
    }
    return true;
}

// Here lStructSize covers the header alone, unlike a dump's total, so it cannot bound uLength. The
// caller must make sure the block holds the header and uLength bytes.
bool ValidateFirmwareImage(const tagQVFIRMWAREIMAGE* p) {
    if (!p || p->lStructSize != QV_SIZE_FIRMWAREIMAGE) return false;
    return CalcHashFirmwareImage(p) == p->dwHash;
}

// Needed once a dump has been copied or loaded, since its pointers then refer to the old block. It
// trusts the counts, so validate first. Empty parts get null.
void FixupDataDump(tagQVDATADUMP* p) {
    p->pCalibrations = nullptr;
    p->pSensorData = nullptr;
    p->pDiagnostics = nullptr;
    unsigned char* base = reinterpret_cast<unsigned char*>(p) + QV_SIZE_DATADUMP_HEADER;
    const size_t c = p->uCalibrationBytes;
    const size_t s = p->uSensorBytes;
    if (p->uCalibrationBytes != 0) p->pCalibrations = reinterpret_cast<tagQVCALIBRATION*>(base);
    if (p->uSensorBytes != 0) p->pSensorData = reinterpret_cast<char*>(base + c);
    if (p->uDiagnosticBytes != 0) p->pDiagnostics = reinterpret_cast<char*>(base + c + s);
}

// Counts the set bits: 11 is binary 1011 and gives 3, while 0 gives 0.
uint32_t Bits(uint32_t word) { return static_cast<uint32_t>(__builtin_popcount(word)); }

}  // extern "C"
