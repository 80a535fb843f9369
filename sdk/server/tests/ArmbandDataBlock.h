// An armband data block for the processing requests of the server tests and
// benchmarks: valid records, a complete subject, a sealed dump. No test
// framework needed.
#ifndef QVSDK_TESTS_ARMBANDDATABLOCK_H
#define QVSDK_TESTS_ARMBANDDATABLOCK_H

#include "QVRecords.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// An armband data block: valid records, complete subject, sealed dump.
struct ArmbandDataBlock {
    std::vector<unsigned char> bytes;
    // Points into `bytes`, so a pointer taken from here or from dump() dangles once the vector is
    // resized.
    tagQVARMBANDDATA* data() { return reinterpret_cast<tagQVARMBANDDATA*>(bytes.data()); }
    tagQVDATADUMP* dump() { return QVArmbandDataDump(data()); }
    // A test that edits the dump after construction calls this to renew the hash over the changed
    // content.
    void reseal() { HashDataDump(dump()); }

    ArmbandDataBlock(uint32_t calibrations = 2, const std::string& sensor = "A1B2C3D4", const char* diag = nullptr) {
        uint32_t c = calibrations * QV_SIZE_CALIBRATION;
        // Counts the terminating zero: the default sensor text of 8 characters gives 9 bytes.
        uint32_t s = static_cast<uint32_t>(sensor.size() + 1);
        // A null diag gives 0 bytes, but an empty text gives 1, its terminator, so the two cases
        // stay distinct.
        uint32_t d = diag ? static_cast<uint32_t>(std::strlen(diag) + 1) : 0;
        uint32_t total = QV_SIZE_DATADUMP_HEADER + c + s + d;
        // One zeroed buffer holds the armband record and the dump with its variable parts. It gets
        // its full size before any pointer into it is taken.
        bytes.assign(QV_SIZE_ARMBANDDATA + total, 0);
        tagQVARMBANDDATA* a = data();
        InitArmbandData(a);
        InitArmbandConfig(&a->armbandConfig);
        std::strcpy(a->armbandConfig.szSerialNumber, "0123456789");
        std::strcpy(a->armbandConfig.szVersion, "9.2.22");
        a->armbandConfig.uMajor = 9;
        a->armbandConfig.uMinor = 2;
        a->armbandConfig.uRevision = 22;
        a->armbandConfig.uBatteryPct = 87;
        a->armbandConfig.uMemoryFreePct = 40;
        a->armbandConfig.uMemoryTotal = 1048576;
        a->armbandConfig.dwArmbandTime = 1700000000;
        a->armbandConfig.dwReferenceTime = 1700000005;
        a->armbandConfig.nTimezoneOffset = -5;
        a->armbandConfig.dwCapabilities = 0x1A;
        a->armbandConfig.uBoardSeries = 16;
        InitDisplayConfig(&a->displayConfig);
        InitSubjectConfig(&a->subjectConfig);
        // The characters `<`, `&` and `>` must be escaped in XML, so a request carrying this
        // subject exercises that.
        std::strcpy(a->subjectConfig.szSubject, "member<&>");
        a->subjectConfig.dwDOB = 19800131;
        a->subjectConfig.uHeight = 70;
        a->subjectConfig.uWeight = 160;
        a->subjectConfig.uGender = 1;
        a->subjectConfig.uHanded = 2;
        a->subjectConfig.uSmokerStatus = 1;
        InitReminders(&a->reminders);
        InitBluetoothConfig(&a->bluetoothConfig);
        tagQVDATADUMP* dp = dump();
        // Must precede the writes through pCalibrations, pSensorData and pDiagnostics below.
        InitDataDump(dp, total, c, s, d);
        dp->dwProductCode = 0x70;
        dp->uCalibrationCount = calibrations;
        dp->uCalibrationBytes = c;
        dp->uSensorBytes = s;
        dp->uDiagnosticBytes = d;
        for (uint32_t i = 0; i < calibrations; ++i) {
            tagQVCALIBRATION* cal = dp->pCalibrations + i;
            cal->lStructSize = QV_SIZE_CALIBRATION;
            // The modulo keeps names to 7 characters at most; they repeat from i = 1000, which is
            // "chan0" again.
            std::snprintf(cal->szName, sizeof cal->szName, "chan%u", i % 1000u);
            cal->nInput = static_cast<int32_t>(100 + i);
            // Outputs are negative and differ per channel: i = 0 gives 100 and -1, i = 1 gives 101
            // and -2.
            cal->nOutput = -static_cast<int32_t>(i + 1);
        }
        std::memcpy(dp->pSensorData, sensor.c_str(), s);
        if (d) std::memcpy(dp->pDiagnostics, diag, d);
        // Comes last so that the hash is taken over the finished content.
        reseal();
    }
};

#endif
