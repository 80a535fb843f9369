/*
 * The records that cross the framework's flat interface. Every record starts
 * with lStructSize, which holds its size and names its type. Fields lie at
 * their natural alignment (x86-64, little-endian); the layouts are a binary
 * interface and are checked below.
 *
 * Text fields (the sz* arrays, and the texts of the data dump) hold UTF-8,
 * ended by a NUL when shorter than their field. What reaches the processing
 * service is sent as UTF-8; bytes that are not well-formed UTF-8, and
 * control bytes other than tab, line feed and carriage return, go out as
 * U+FFFD.
 *
 * Plain C11 and C++.
 */
#ifndef QUOVERA_QVTYPES_H
#define QUOVERA_QVTYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* size tags */
#define QV_SIZE_ARMBANDCONFIG 88u
#define QV_SIZE_SUBJECTCONFIG 48u
#define QV_SIZE_DISPLAYCONFIG 304u
#define QV_SIZE_REMINDERS 196u
#define QV_SIZE_BLUETOOTHCONFIG 44u
#define QV_SIZE_ARMBANDDATA 688u
#define QV_SIZE_DATAREQUEST 24u
/* Some types share a number: 32 is a result or a series, 48 a subject configuration or a firmware
   record, 24 a request or a calibration, 16 a device or a firmware image. For these the tag alone
   does not tell the type; the caller must know which one it holds. */
#define QV_SIZE_DATARESULT 32u
#define QV_SIZE_DATASERIES 32u
#define QV_SIZE_FIRMWARE 48u
#define QV_SIZE_FIRMWAREREQUEST 100u
#define QV_SIZE_DEVICEINFO 16u
#define QV_SIZE_CALIBRATION 24u
#define QV_SIZE_FIRMWAREIMAGE 16u
#define QV_SIZE_DATADUMP_HEADER 64u

/* Changing this count changes the size of the reminders record, 4 + 6 * 32 = 196, and with it the
   armband data record that contains it. */
#define QV_REMINDER_COUNT 6
#define QV_BIN_VALUE_COUNT 24

/* The two texts end at byte 31, and one byte of padding brings uMajor to 32. Fourteen 4-byte
   fields follow, giving 32 + 56 = 88. */
typedef struct tagQVARMBANDCONFIG {
    uint32_t lStructSize; /* 88 */
    /* A serial number of 11 digits fills the field and leaves no room for a NUL. Read it with a
       bound of 11, or the text runs on into szVersion. */
    char szSerialNumber[11];
    char szVersion[16];
    uint32_t uMajor;
    uint32_t uMinor;
    uint32_t uRevision;
    uint32_t uBatteryPct;
    uint32_t uMemoryFreePct;
    uint32_t uMemoryTotal;
    /* Compare it with dwReferenceTime to get the error of the armband clock: 1000 here against
       1003 there means the armband is 3 seconds behind the host. */
    uint32_t dwArmbandTime;   /* seconds since 1970 UTC */
    uint32_t dwReferenceTime; /* host clock when the armband clock was read */
    int32_t nTimezoneOffset;  /* hours from UTC */
    uint32_t dwCapabilities;
    uint32_t dwDiagnosticState;
    uint32_t uBoardSeries;
    uint32_t dwDSTTime; /* next time-zone change; 0 for none */
    int32_t nDSTOffset;
} tagQVARMBANDCONFIG;

typedef struct tagQVSUBJECTCONFIG {
    uint32_t lStructSize; /* 48 */
    char szSubject[20];
    /* The parts are decimal digits of one number: the year is value / 10000, the month value / 100
       % 100 and the day value % 100. Such numbers also compare in calendar order. */
    uint32_t dwDOB;         /* yyyymmdd; 0 for none */
    uint32_t uHeight;       /* inches */
    uint32_t uWeight;       /* pounds */
    /* In this and the next two fields the known answers start at 1, so a record cleared to zeros
       reads as unknown. */
    uint32_t uGender;       /* 0 unknown, 1 male, 2 female */
    uint32_t uHanded;       /* 0 unknown, 1 right, 2 left */
    uint32_t uSmokerStatus; /* 0 unknown, 1 non-smoker, 2 smoker */
} tagQVSUBJECTCONFIG;

/* The fields take 4 + 41 + 4 * 26 = 149 bytes, and three bytes of padding at the end make 152,
   which sets the size of the union in the display configuration. */
typedef struct tagQVDEVICEDISPLAY {
    uint32_t uDisplayTime; /* 0 12-hour, 1 24-hour clock */
    char szWelcomeMsg[41];
    char szEEGoalMsg[26];
    char szStepsGoalMsg[26];
    char szModGoalMsg[26];
    char szVigGoalMsg[26];
} tagQVDEVICEDISPLAY;

typedef struct tagQVDEVICEBLUETOOTH {
    uint32_t uReserved; /* must be 0 */
} tagQVDEVICEBLUETOOTH;

/* The doubles force the gaps: four bytes of padding after uVigTarget and four at the end of the
   record. Moving a 4-byte field can therefore shift everything after it. */
typedef struct tagQVDISPLAYCONFIG {
    uint32_t lStructSize; /* 304 */
    uint32_t uEETarget;
    uint32_t uStepsTarget;
    uint32_t uModTarget;
    double dModThreshold;
    uint32_t uVigTarget;
    double dVigThreshold;
    uint32_t uDisplayMode;
    /* Takes one byte, with three bytes of padding after it so that nBinValues starts at 48. */
    uint8_t bBinValuesValid;
    int32_t nBinValues[QV_BIN_VALUE_COUNT];
    /* Tells which member of the union below is in use, so set it together with that member and
       test it before reading either. */
    int32_t nDevice; /* 1 display device, 2 Bluetooth display */
    /* Both members start at the same byte, so uReserved lies over uDisplayTime. A record changed
       from 1 to 2 while uDisplayTime is 1 has a nonzero uReserved until it is cleared. */
    union {
        tagQVDEVICEDISPLAY display;
        tagQVDEVICEBLUETOOTH bluetooth;
    } device;
} tagQVDISPLAYCONFIG;

typedef struct tagQVREMINDER {
    /* 7:05 is 705 and 13:30 is 1330. 0 is midnight, so a record cleared to zeros holds six
       reminders at midnight; write -1 into each unused slot. */
    int32_t nTime; /* hours * 100 + minutes; -1 not set */
    /* Two bytes of padding follow, which makes each array element 32 bytes, not 30. */
    char szMessage[26];
} tagQVREMINDER;

typedef struct tagQVREMINDERS {
    uint32_t lStructSize; /* 196 */
    tagQVREMINDER reminders[QV_REMINDER_COUNT];
} tagQVREMINDERS;

/* No padding anywhere: 4 + 4 + 6 + 30 = 44. */
typedef struct tagQVBLUETOOTHCONFIG {
    uint32_t lStructSize; /* 44 */
    uint32_t uReserved;   /* must be 0 */
    uint8_t address[6];
    char szName[30];
} tagQVBLUETOOTHCONFIG;

typedef struct tagQVDEVICEINFO {
    uint32_t lStructSize; /* 16 */
    uint32_t deviceID;
    /* The two values are separate bits, which lets a mask of 3 select both types in
       QV_EnumerateDevices. */
    uint32_t type; /* 1 armband, 2 communicator */
    uint32_t family;
} tagQVDEVICEINFO;

typedef struct tagQVCALIBRATION {
    uint32_t lStructSize; /* 24 */
    char szName[12];
    int32_t nInput;
    int32_t nOutput;
} tagQVCALIBRATION;

/* A 64-byte header followed in the same block by the calibration records,
 * the sensor text and the diagnostic text. The pointers are addresses in the
 * process holding the block: re-point them with FixupDataDump after a copy. */
typedef struct tagQVDATADUMP {
    /* Unlike the fixed tags, this varies with the contents. Two calibrations (48), 100 hex digits
       (101) and no diagnostics (0) give 64 + 48 + 101 = 213. */
    uint32_t lStructSize; /* 64 + the three part sizes */
    uint32_t dwHash;
    uint32_t dwProductCode;
    uint32_t uCalibrationCount;
    uint32_t uCalibrationBytes; /* count * 24 */
    /* Points into this same block, as do the two text pointers, so none of the three is freed on
       its own. */
    tagQVCALIBRATION* pCalibrations;
    uint32_t uSensorBytes; /* hex text length + 1 */
    char* pSensorData;
    /* 0 means there is no text part at all, while an empty text still counts 1 for its NUL. */
    uint32_t uDiagnosticBytes; /* text length + 1, or 0 */
    char* pDiagnostics;
} tagQVDATADUMP;

/* 688 bytes; the data dump follows directly in the same allocation
 * (QVArmbandDataDump). */
typedef struct tagQVARMBANDDATA {
    /* Covers the fixed part only. The whole block is this plus the lStructSize of the dump behind
       it, so a copy of 688 bytes loses the dump. */
    uint32_t lStructSize; /* 688 */
    /* Each nested record carries its own size tag, so five more have to be filled in besides the
       outer one. */
    tagQVARMBANDCONFIG armbandConfig;
    tagQVDISPLAYCONFIG displayConfig;
    tagQVSUBJECTCONFIG subjectConfig;
    tagQVREMINDERS reminders;
    tagQVBLUETOOTHCONFIG bluetoothConfig;
} tagQVARMBANDDATA;

typedef struct tagQVDATAREQUEST {
    uint32_t lStructSize; /* 24 */
    uint32_t dwRequestId;
    uint32_t dwCalculations;
    /* The pointer needs 8-byte alignment, so four bytes of padding come before it. */
    tagQVARMBANDDATA* pArmbandData; /* owned by the request */
} tagQVDATAREQUEST;

/* 32 bytes followed by uValueCount doubles (QVDataSeriesValues). */
typedef struct tagQVDATASERIES {
    /* Stays 32 however many values follow; the block takes 32 + 8 * uValueCount bytes, or 56 for
       three values. */
    uint32_t lStructSize; /* 32 */
    uint32_t dwStartTime;
    uint32_t dwEndTime;
    uint32_t dwCalculation;
    uint32_t uSessionNum;
    uint32_t uPeriod;
    uint32_t uValueCount;
    /* The seven fields above end at 28, where a double would be misaligned. */
    uint32_t uPadding; /* keeps the values 8-aligned */
} tagQVDATASERIES;

/* 32 bytes followed by uSeriesCount series pointers (QVDataResultsSeries),
 * each owned by the result. */
typedef struct tagQVDATARESULT {
    uint32_t lStructSize; /* 32 */
    uint32_t dwRequestId;
    uint32_t dwStartTime;
    uint32_t dwEndTime;
    uint32_t dwCalculations;
    uint32_t uSessions;
    /* The number of pointers behind the header: two series make a block of 32 + 2 * 8 = 48 bytes,
       with the series themselves in blocks of their own. */
    uint32_t uSeriesCount;
    uint32_t uPadding; /* keeps the series pointers 8-aligned */
} tagQVDATARESULT;

/* 16-byte header followed by uLength image bytes (QVFirmwareImageBytes). */
typedef struct tagQVFIRMWAREIMAGE {
    uint32_t lStructSize; /* 16 */
    uint32_t dwHash;
    uint32_t uBoardSeries;
    /* Counts the image bytes without the 16-byte header, so the block takes 16 + uLength. */
    uint32_t uLength;
} tagQVFIRMWAREIMAGE;

typedef struct tagQVFIRMWARE {
    uint32_t lStructSize; /* 48 */
    uint32_t dwRequestId;
    uint32_t uMajor;
    uint32_t uMinor;
    uint32_t uRevision;
    /* A separate block, unlike the parts of a data dump, so a plain copy of this record would
       leave two owners of one image. */
    tagQVFIRMWAREIMAGE* pImage; /* owned by the firmware record */
    uint32_t uBatteryMinimum;   /* percent */
    uint32_t dwReserved1;
    uint32_t dwReserved2;
} tagQVFIRMWARE;

typedef struct tagQVFIRMWAREREQUEST {
    uint32_t lStructSize; /* 100 */
    uint32_t dwRequestId;
    uint32_t dwFlags;
    tagQVARMBANDCONFIG armbandConfig;
} tagQVFIRMWAREREQUEST;

/* The parts that follow a record in its block. */
static inline tagQVDATADUMP* QVArmbandDataDump(tagQVARMBANDDATA* p) {
    /* The step is taken in bytes, because p + 1 counts in whole records. 688 is a multiple of 8,
       so the pointers in the dump are aligned whenever the block is. */
    return (tagQVDATADUMP*)((unsigned char*)p + QV_SIZE_ARMBANDDATA);
}
static inline tagQVDATASERIES** QVDataResultsSeries(tagQVDATARESULT* p) {
    /* The result is an array of pointers inside the block, so an entry can be read or replaced in
       place; only the first uSeriesCount entries exist. */
    return (tagQVDATASERIES**)((unsigned char*)p + QV_SIZE_DATARESULT);
}
static inline double* QVDataSeriesValues(tagQVDATASERIES* p) {
    /* Only meaningful for a series allocated with its values behind it; a tagQVDATASERIES declared
       as a plain variable has nothing there. */
    return (double*)((unsigned char*)p + QV_SIZE_DATASERIES);
}
static inline unsigned char* QVFirmwareImageBytes(tagQVFIRMWAREIMAGE* p) {
    return (unsigned char*)p + QV_SIZE_FIRMWAREIMAGE;
}

#ifdef __cplusplus
}
#endif

/* Layout checks. */
#ifdef __cplusplus
#define QV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* C11 knows static_assert only as a macro of assert.h, so the keyword itself is used here. */
#define QV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* A failing line means that programs built with the old layout would read the wrong bytes. A
   deliberate change has to update the size macro, the offsets here and every record that embeds
   the changed one. */
QV_STATIC_ASSERT(sizeof(tagQVARMBANDCONFIG) == QV_SIZE_ARMBANDCONFIG, "armband config size");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, szSerialNumber) == 4, "szSerialNumber");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, szVersion) == 15, "szVersion");
/* The text before it ends at 15 + 16 = 31, and a 4-byte field must start on a multiple of 4. */
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uMajor) == 32, "uMajor");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uMinor) == 36, "uMinor");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uRevision) == 40, "uRevision");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uBatteryPct) == 44, "uBatteryPct");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uMemoryFreePct) == 48, "uMemoryFreePct");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uMemoryTotal) == 52, "uMemoryTotal");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, dwArmbandTime) == 56, "dwArmbandTime");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, dwReferenceTime) == 60, "dwReferenceTime");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, nTimezoneOffset) == 64, "nTimezoneOffset");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, dwCapabilities) == 68, "dwCapabilities");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, dwDiagnosticState) == 72, "dwDiagnosticState");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, uBoardSeries) == 76, "uBoardSeries");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, dwDSTTime) == 80, "dwDSTTime");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDCONFIG, nDSTOffset) == 84, "nDSTOffset");

QV_STATIC_ASSERT(sizeof(tagQVSUBJECTCONFIG) == QV_SIZE_SUBJECTCONFIG, "subject config size");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, szSubject) == 4, "szSubject");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, dwDOB) == 24, "dwDOB");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, uHeight) == 28, "uHeight");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, uWeight) == 32, "uWeight");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, uGender) == 36, "uGender");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, uHanded) == 40, "uHanded");
QV_STATIC_ASSERT(offsetof(tagQVSUBJECTCONFIG, uSmokerStatus) == 44, "uSmokerStatus");

QV_STATIC_ASSERT(sizeof(tagQVDISPLAYCONFIG) == QV_SIZE_DISPLAYCONFIG, "display config size");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, uEETarget) == 4, "uEETarget");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, uStepsTarget) == 8, "uStepsTarget");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, uModTarget) == 12, "uModTarget");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, dModThreshold) == 16, "dModThreshold");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, uVigTarget) == 24, "uVigTarget");
/* uVigTarget ends at 28, and the double moves up to the next multiple of 8. */
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, dVigThreshold) == 32, "dVigThreshold");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, uDisplayMode) == 40, "uDisplayMode");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, bBinValuesValid) == 44, "bBinValuesValid");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, nBinValues) == 48, "nBinValues");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, nDevice) == 144, "nDevice");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device) == 148, "device union");
/* sizeof does not evaluate its operand, so the null pointer is not followed; it only names the
   union, which has no type name of its own. */
QV_STATIC_ASSERT(sizeof(((tagQVDISPLAYCONFIG*)0)->device) == 152, "device union size");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.uDisplayTime) == 148, "uDisplayTime");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.szWelcomeMsg) == 152, "szWelcomeMsg");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.szEEGoalMsg) == 193, "szEEGoalMsg");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.szStepsGoalMsg) == 219, "szStepsGoalMsg");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.szModGoalMsg) == 245, "szModGoalMsg");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.display.szVigGoalMsg) == 271, "szVigGoalMsg");
QV_STATIC_ASSERT(offsetof(tagQVDISPLAYCONFIG, device.bluetooth.uReserved) == 148, "uReserved");

QV_STATIC_ASSERT(sizeof(tagQVREMINDER) == 32, "reminder size");
QV_STATIC_ASSERT(offsetof(tagQVREMINDER, szMessage) == 4, "szMessage");
QV_STATIC_ASSERT(sizeof(tagQVREMINDERS) == QV_SIZE_REMINDERS, "reminders size");
QV_STATIC_ASSERT(offsetof(tagQVREMINDERS, reminders) == 4, "reminders");

QV_STATIC_ASSERT(sizeof(tagQVBLUETOOTHCONFIG) == QV_SIZE_BLUETOOTHCONFIG, "bluetooth config size");
QV_STATIC_ASSERT(offsetof(tagQVBLUETOOTHCONFIG, uReserved) == 4, "uReserved");
QV_STATIC_ASSERT(offsetof(tagQVBLUETOOTHCONFIG, address) == 8, "address");
QV_STATIC_ASSERT(offsetof(tagQVBLUETOOTHCONFIG, szName) == 14, "szName");

QV_STATIC_ASSERT(sizeof(tagQVDEVICEINFO) == QV_SIZE_DEVICEINFO, "device info size");
QV_STATIC_ASSERT(offsetof(tagQVDEVICEINFO, deviceID) == 4, "deviceID");
QV_STATIC_ASSERT(offsetof(tagQVDEVICEINFO, type) == 8, "type");
QV_STATIC_ASSERT(offsetof(tagQVDEVICEINFO, family) == 12, "family");

QV_STATIC_ASSERT(sizeof(tagQVCALIBRATION) == QV_SIZE_CALIBRATION, "calibration size");
QV_STATIC_ASSERT(offsetof(tagQVCALIBRATION, szName) == 4, "szName");
QV_STATIC_ASSERT(offsetof(tagQVCALIBRATION, nInput) == 16, "nInput");
QV_STATIC_ASSERT(offsetof(tagQVCALIBRATION, nOutput) == 20, "nOutput");

/* The figures depend on 8-byte pointers. With 4-byte ones the header would shrink to 40 bytes, so
   a 32-bit build stops here. */
QV_STATIC_ASSERT(sizeof(tagQVDATADUMP) == QV_SIZE_DATADUMP_HEADER, "data dump header size");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, dwHash) == 4, "dwHash");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, dwProductCode) == 8, "dwProductCode");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, uCalibrationCount) == 12, "uCalibrationCount");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, uCalibrationBytes) == 16, "uCalibrationBytes");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, pCalibrations) == 24, "pCalibrations");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, uSensorBytes) == 32, "uSensorBytes");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, pSensorData) == 40, "pSensorData");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, uDiagnosticBytes) == 48, "uDiagnosticBytes");
QV_STATIC_ASSERT(offsetof(tagQVDATADUMP, pDiagnostics) == 56, "pDiagnostics");

QV_STATIC_ASSERT(sizeof(tagQVARMBANDDATA) == QV_SIZE_ARMBANDDATA, "armband data size");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDDATA, armbandConfig) == 4, "armbandConfig");
/* armbandConfig ends at 92, but the display configuration contains doubles and has to start on a
   multiple of 8. */
QV_STATIC_ASSERT(offsetof(tagQVARMBANDDATA, displayConfig) == 96, "displayConfig");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDDATA, subjectConfig) == 400, "subjectConfig");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDDATA, reminders) == 448, "reminders");
QV_STATIC_ASSERT(offsetof(tagQVARMBANDDATA, bluetoothConfig) == 644, "bluetoothConfig");

QV_STATIC_ASSERT(sizeof(tagQVDATAREQUEST) == QV_SIZE_DATAREQUEST, "data request size");
QV_STATIC_ASSERT(offsetof(tagQVDATAREQUEST, dwRequestId) == 4, "dwRequestId");
QV_STATIC_ASSERT(offsetof(tagQVDATAREQUEST, dwCalculations) == 8, "dwCalculations");
QV_STATIC_ASSERT(offsetof(tagQVDATAREQUEST, pArmbandData) == 16, "pArmbandData");

/* Also guards uPadding, which has no offset line: without it the record would be 28 bytes. */
QV_STATIC_ASSERT(sizeof(tagQVDATARESULT) == QV_SIZE_DATARESULT, "data result size");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, dwRequestId) == 4, "dwRequestId");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, dwStartTime) == 8, "dwStartTime");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, dwEndTime) == 12, "dwEndTime");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, dwCalculations) == 16, "dwCalculations");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, uSessions) == 20, "uSessions");
QV_STATIC_ASSERT(offsetof(tagQVDATARESULT, uSeriesCount) == 24, "uSeriesCount");

QV_STATIC_ASSERT(sizeof(tagQVDATASERIES) == QV_SIZE_DATASERIES, "data series size");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, dwStartTime) == 4, "dwStartTime");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, dwEndTime) == 8, "dwEndTime");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, dwCalculation) == 12, "dwCalculation");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, uSessionNum) == 16, "uSessionNum");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, uPeriod) == 20, "uPeriod");
QV_STATIC_ASSERT(offsetof(tagQVDATASERIES, uValueCount) == 24, "uValueCount");

/* The last field ends at 44, and the pointer's alignment rounds the size up to 48. */
QV_STATIC_ASSERT(sizeof(tagQVFIRMWARE) == QV_SIZE_FIRMWARE, "firmware size");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, dwRequestId) == 4, "dwRequestId");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, uMajor) == 8, "uMajor");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, uMinor) == 12, "uMinor");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, uRevision) == 16, "uRevision");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, pImage) == 24, "pImage");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, uBatteryMinimum) == 32, "uBatteryMinimum");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, dwReserved1) == 36, "dwReserved1");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWARE, dwReserved2) == 40, "dwReserved2");

QV_STATIC_ASSERT(sizeof(tagQVFIRMWAREIMAGE) == QV_SIZE_FIRMWAREIMAGE, "firmware image header size");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREIMAGE, dwHash) == 4, "dwHash");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREIMAGE, uBoardSeries) == 8, "uBoardSeries");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREIMAGE, uLength) == 12, "uLength");

QV_STATIC_ASSERT(sizeof(tagQVFIRMWAREREQUEST) == QV_SIZE_FIRMWAREREQUEST, "firmware request size");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREREQUEST, dwRequestId) == 4, "dwRequestId");
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREREQUEST, dwFlags) == 8, "dwFlags");
/* Contains no 8-byte field, so it follows dwFlags directly and 12 + 88 = 100 needs no padding. */
QV_STATIC_ASSERT(offsetof(tagQVFIRMWAREREQUEST, armbandConfig) == 12, "armbandConfig");

#endif
