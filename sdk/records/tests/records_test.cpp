/*
 * Checks the record layer itself: the size tags and cleared bytes left by the initialisers, the
 * validators with their log texts, the hash functions, and the seals on dumps and firmware images.
 * A record passes its validator only once its tag is set, and one that embeds others needs their
 * tags too. A sealed block must be hashed again after a change to anything the hash covers, which
 * the last tests show by altering single fields and bytes.
 */
#include "QVRecords.h"
#include "SdkLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The definition is compiled as C, so it needs C linkage here; a plain C++ declaration would look
// for a mangled name and fail to link.
extern "C" int qvRecordsCheckedInC(void);

namespace {

// The tap's callback keeps this object's address, so an instance must not be copied or moved, and
// the vector comes first so that it outlives the tap.
struct LogLines {
    std::vector<std::pair<int, std::string>> lines;
    qvsdk::SdkLogTap tap{[this](int level, const std::string& t) { lines.emplace_back(level, t); }};
    // Compares the level and the whole text, so a changed full stop or severity fails the test.
    bool has(int level, const std::string& text) const {
        for (auto& l : lines)
            if (l.first == level && l.second == text) return true;
        return false;
    }
};

// A sealed dump block: calibrations, sensor text and optional diagnostics.
std::vector<unsigned char> makeDump(uint32_t calibrations, const std::string& sensor, const char* diag) {
    uint32_t c = calibrations * QV_SIZE_CALIBRATION;
    uint32_t s = static_cast<uint32_t>(sensor.size() + 1);
    // A null pointer means no diagnostic part, while an empty string would still give a part of
    // one byte for its terminator.
    uint32_t d = diag ? static_cast<uint32_t>(std::strlen(diag) + 1) : 0;
    uint32_t total = QV_SIZE_DATADUMP_HEADER + c + s + d;
    // The block is eight bytes longer than the dump, but the size recorded in the dump stays at
    // total.
    std::vector<unsigned char> block(total + 8);
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(block.data());
    InitDataDump(dump, total, c, s, d);
    dump->dwProductCode = 0x1234;
    dump->uCalibrationCount = calibrations;
    // The sizes are stored separately from the initialiser call and have to match it, because
    // validation adds them up against the recorded size.
    dump->uCalibrationBytes = c;
    dump->uSensorBytes = s;
    dump->uDiagnosticBytes = d;
    for (uint32_t i = 0; i < calibrations; ++i) {
        tagQVCALIBRATION* cal = dump->pCalibrations + i;
        cal->lStructSize = QV_SIZE_CALIBRATION;
        std::snprintf(cal->szName, sizeof cal->szName, "ch%u", i % 1000u);
        cal->nInput = static_cast<int32_t>(i * 10);
        cal->nOutput = -static_cast<int32_t>(i);
    }
    std::memcpy(dump->pSensorData, sensor.c_str(), s);
    if (d) std::memcpy(dump->pDiagnostics, diag, d);
    // Comes after all parts are filled, since it hashes their contents.
    HashDataDump(dump);
    // Returning the vector keeps its buffer, so the pointers stored in the dump stay good for the
    // caller. A copy of the vector does not have that property.
    return block;
}

}  // namespace

// 100 is the size of the firmware request as the C compiler lays it out. It equals the tag that
// InitFirmwareRequest stores in the next test.
TEST(Records, HeaderCompilesAsC) { EXPECT_EQ(qvRecordsCheckedInC(), 100); }

TEST(Records, InitialisersSetTags) {
    tagQVARMBANDCONFIG a;
    // The nonzero fill makes sure that the zeros checked below were written by the initialiser and
    // were not there by chance.
    std::memset(&a, 0xEE, sizeof a);
    EXPECT_EQ(InitArmbandConfig(&a), &a);
    EXPECT_EQ(a.lStructSize, 88u);
    EXPECT_EQ(a.uMajor, 0u);
    EXPECT_EQ(a.szSerialNumber[0], 0);

    tagQVREMINDERS r;
    std::memset(&r, 0x55, sizeof r);
    InitReminders(&r);
    EXPECT_EQ(r.lStructSize, 196u);
    for (auto& one : r.reminders) {
        // Reminders are not simply cleared: the time becomes -1, because 0 would be a valid time.
        EXPECT_EQ(one.nTime, -1);
        EXPECT_EQ(one.szMessage[0], 0);
    }
    EXPECT_TRUE(IsValidReminders(&r));

    tagQVFIRMWAREREQUEST fr;
    std::memset(&fr, 0x77, sizeof fr);
    InitFirmwareRequest(&fr);
    EXPECT_EQ(fr.lStructSize, 100u);
    // This initialiser also tags the embedded configuration, so the request is valid at once.
    // InitArmbandData does not do so for its embedded records.
    EXPECT_EQ(fr.armbandConfig.lStructSize, 88u);
    EXPECT_TRUE(IsValidFirmwareRequest(&fr));

    tagQVDEVICEINFO di;
    EXPECT_EQ(InitDeviceInfo(&di), &di);
    EXPECT_EQ(di.lStructSize, 16u);

    // heads only: what follows a result or series head is left alone
    std::vector<unsigned char> block(QV_SIZE_DATARESULT + 8, 0xAB);
    InitDataResults(reinterpret_cast<tagQVDATARESULT*>(block.data()));
    EXPECT_EQ(reinterpret_cast<tagQVDATARESULT*>(block.data())->lStructSize, 32u);
    EXPECT_EQ(block[QV_SIZE_DATARESULT], 0xAB);
    InitDataSeries(reinterpret_cast<tagQVDATASERIES*>(block.data()));
    // This is the last byte of the block if both heads have the same size, and it stays inside as
    // long as a series head is no longer than a result head.
    EXPECT_EQ(block[QV_SIZE_DATASERIES + 7], 0xAB);

    // Lambdas without captures convert to plain function pointers, so one table can drive
    // initialisers that take different record types.
    struct {
        void (*init)(void*);
        uint32_t tag;
        size_t size;
    } simple[] = {
        {[](void* p) { InitSubjectConfig(static_cast<tagQVSUBJECTCONFIG*>(p)); }, 48, sizeof(tagQVSUBJECTCONFIG)},
        {[](void* p) { InitDisplayConfig(static_cast<tagQVDISPLAYCONFIG*>(p)); }, 304, sizeof(tagQVDISPLAYCONFIG)},
        {[](void* p) { InitBluetoothConfig(static_cast<tagQVBLUETOOTHCONFIG*>(p)); }, 44, sizeof(tagQVBLUETOOTHCONFIG)},
        {[](void* p) { InitDataRequest(static_cast<tagQVDATAREQUEST*>(p)); }, 24, sizeof(tagQVDATAREQUEST)},
        {[](void* p) { InitFirmware(static_cast<tagQVFIRMWARE*>(p)); }, 48, sizeof(tagQVFIRMWARE)},
        {[](void* p) { InitFirmwareImage(static_cast<tagQVFIRMWAREIMAGE*>(p)); }, 16, sizeof(tagQVFIRMWAREIMAGE)},
        {[](void* p) { InitArmbandData(static_cast<tagQVARMBANDDATA*>(p)); }, 688, sizeof(tagQVARMBANDDATA)},
    };
    for (auto& s : simple) {
        std::vector<unsigned char> b(s.size, 0xCC);
        s.init(b.data());
        uint32_t tag;
        std::memcpy(&tag, b.data(), 4);
        EXPECT_EQ(tag, s.tag);
        // Everything behind the tag must be zero, padding and embedded tags included.
        for (size_t i = 4; i < s.size; ++i) ASSERT_EQ(b[i], 0) << s.tag << " byte " << i;
    }
}

TEST(Records, ValidatorsLogTheirTexts) {
    struct Case {
        bool (*fn)(const void*);
        uint32_t goodTag;
        const char* nullText;
        const char* sizeFmt;
        size_t size;
    } cases[] = {
        {[](const void* p) { return IsValidArmbandConfig(static_cast<const tagQVARMBANDCONFIG*>(p)); }, 88,
         "pArmbandConfig is NULL.", "Invalid QVARMBANDCONFIG struct size: %u.", sizeof(tagQVARMBANDCONFIG)},
        {[](const void* p) { return IsValidSubjectConfig(static_cast<const tagQVSUBJECTCONFIG*>(p)); }, 48,
         "pSubjectConfig is NULL.", "Invalid QVSUBJECTCONFIG struct size: %u.", sizeof(tagQVSUBJECTCONFIG)},
        {[](const void* p) { return IsValidDisplayConfig(static_cast<const tagQVDISPLAYCONFIG*>(p)); }, 304,
         "pDisplayConfig is NULL.", "Invalid QVDISPLAYCONFIG struct size: %u.", sizeof(tagQVDISPLAYCONFIG)},
        {[](const void* p) { return IsValidReminders(static_cast<const tagQVREMINDERS*>(p)); }, 196,
         "pReminders is NULL.", "Invalid QVREMINDERS struct size: %u.", sizeof(tagQVREMINDERS)},
        {[](const void* p) { return IsValidBluetoothConfig(static_cast<const tagQVBLUETOOTHCONFIG*>(p)); }, 44,
         "pBluetoothConfig is NULL.", "Invalid QVBLUETOOTHCONFIG struct size: %u.", sizeof(tagQVBLUETOOTHCONFIG)},
        {[](const void* p) { return IsValidArmbandData(static_cast<const tagQVARMBANDDATA*>(p)); }, 688,
         "pArmbandData is NULL.", "Invalid QVARMBANDDATA struct size: %u.", sizeof(tagQVARMBANDDATA)},
        {[](const void* p) { return IsValidDataRequest(static_cast<const tagQVDATAREQUEST*>(p)); }, 24,
         "pDataRequest is NULL.", "Invalid QVDATAREQUEST struct size: %u.", sizeof(tagQVDATAREQUEST)},
        {[](const void* p) { return IsValidFirmwareRequest(static_cast<const tagQVFIRMWAREREQUEST*>(p)); }, 100,
         "pFirmwareRequest is NULL.", "Invalid QVFIRMWAREREQUEST struct size: %u.", sizeof(tagQVFIRMWAREREQUEST)},
    };
    for (auto& c : cases) {
        LogLines log;
        EXPECT_FALSE(c.fn(nullptr));
        EXPECT_TRUE(log.has(kLogLevelWarning, c.nullText)) << c.nullText;
        std::vector<unsigned char> b(c.size, 0);
        // One above the right tag, for example 89 for the armband configuration. Composite records
        // have zero tags inside as well, yet the text about the outer record must still appear.
        uint32_t wrong = c.goodTag + 1;
        std::memcpy(b.data(), &wrong, 4);
        EXPECT_FALSE(c.fn(b.data()));
        char expect[128];
        std::snprintf(expect, sizeof expect, c.sizeFmt, wrong);
        EXPECT_TRUE(log.has(kLogLevelWarning, expect)) << expect;
    }
}

TEST(Records, CompositeValidators) {
    tagQVARMBANDDATA ad;
    InitArmbandData(&ad);
    {
        LogLines log;
        // The outer tag is right, so this refusal comes from the first embedded record.
        EXPECT_FALSE(IsValidArmbandData(&ad));  // embedded tags still 0
        EXPECT_TRUE(log.has(kLogLevelWarning, "Invalid QVARMBANDCONFIG struct size: 0."));
    }
    InitArmbandConfig(&ad.armbandConfig);
    InitDisplayConfig(&ad.displayConfig);
    InitSubjectConfig(&ad.subjectConfig);
    InitReminders(&ad.reminders);
    {
        LogLines log;
        EXPECT_FALSE(IsValidArmbandData(&ad));
        // With the other four tagged, the Bluetooth configuration is the one left, which shows
        // that validation reaches it too.
        EXPECT_TRUE(log.has(kLogLevelWarning, "Invalid QVBLUETOOTHCONFIG struct size: 0."));
    }
    InitBluetoothConfig(&ad.bluetoothConfig);
    EXPECT_TRUE(IsValidArmbandData(&ad));

    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    {
        LogLines log;
        EXPECT_FALSE(IsValidDataRequest(&req));
        EXPECT_TRUE(log.has(kLogLevelWarning, "pArmbandData is NULL."));
    }
    // The request merely points at the record on the stack, so that record must outlive the
    // checks.
    req.pArmbandData = &ad;
    EXPECT_TRUE(IsValidDataRequest(&req));
}

TEST(Records, Hashes) {
    EXPECT_EQ(RSHash(nullptr, 0), 0u);
    EXPECT_EQ(DJBHash(nullptr, 0), 5381u);
    // 5381 * 33 + 97 = 177670, where 97 is the code of 'a'.
    EXPECT_EQ(DJBHash("a", 1), 177670u);
    // hand-computed: 0*63689+'a' = 97; then 97*(63689*378551)+'b'
    uint32_t f = 63689u * 378551u;
    // Both products exceed 32 bits and wrap. The unsigned constants keep that well defined and
    // equal to what the hash does.
    EXPECT_EQ(RSHash("ab", 2), 97u * f + 98u);
    EXPECT_EQ(Bits(0xF0F0), 8u);
    EXPECT_EQ(Bits(0), 0u);
    EXPECT_EQ(Bits(0xFFFFFFFFu), 32u);
}

TEST(Records, DataDumpSealAndFixup) {
    auto block = makeDump(2, "A1B2C3", "diag text");
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(block.data());
    EXPECT_TRUE(ValidateDataDump(dump));

    // copy to another address: stored pointers are stale until fixed up
    std::vector<unsigned char> copy(block);
    auto* moved = reinterpret_cast<tagQVDATADUMP*>(copy.data());
    EXPECT_TRUE(ValidateDataDump(moved));
    FixupDataDump(moved);
    // The parts follow the header in a fixed order: calibrations at 64, sensor text at 64 + 48 =
    // 112, diagnostics seven bytes later at 119. Each pointer now leads into the copy and no
    // longer into the first block.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(moved->pCalibrations), copy.data() + 64);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(moved->pSensorData), copy.data() + 64 + 48);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(moved->pDiagnostics), copy.data() + 64 + 48 + 7);
    EXPECT_STREQ(moved->pSensorData, "A1B2C3");

    // count is not sealed; sensor bytes are
    moved->uCalibrationCount = 9;
    // The pointers have changed since the dump was sealed and the hash still matches, so they are
    // not covered by it either.
    EXPECT_TRUE(ValidateDataDump(moved));
    // After the fix-up this writes into the copy's own text. Before it, the write would have
    // landed in the first block.
    moved->pSensorData[0] = 'F';
    {
        LogLines log;
        EXPECT_FALSE(ValidateDataDump(moved));
        EXPECT_TRUE(log.has(kLogLevelWarning, "Invalid QVDATADUMP hash."));
    }
}

TEST(Records, DataDumpSizes) {
    auto block = makeDump(0, "00", nullptr);
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(block.data());
    EXPECT_EQ(dump->uDiagnosticBytes, 0u);
    EXPECT_EQ(dump->pDiagnostics, nullptr);
    // Parts of size zero get null pointers, so code has to look at the size before using one.
    EXPECT_EQ(dump->pCalibrations, nullptr);
    EXPECT_TRUE(ValidateDataDump(dump));
    {
        // the empty diagnostic part seals as DJBHash of nothing
        uint32_t values[4] = {DJBHash(&dump->dwProductCode, 4), RSHash(nullptr, 0), DJBHash("00", 3), 5381u};
        // The seal is a hash over four part hashes, in the order product code, calibrations,
        // sensor text, diagnostics. Without calibrations the second is 0, and the sensor text
        // counts its terminator, so "00" is three bytes.
        EXPECT_EQ(dump->dwHash, RSHash(values, sizeof values));
    }
    {
        LogLines log;
        uint32_t saved = dump->lStructSize;
        // One below the 64-byte header: refused without a log line, unlike the next size.
        dump->lStructSize = 63;
        EXPECT_FALSE(ValidateDataDump(dump));
        EXPECT_TRUE(log.lines.empty());
        // The dump has 64 + 3 = 67 bytes, so this makes 66: large enough for the header, but not
        // the sum of the parts. That case is logged.
        dump->lStructSize = saved - 1;
        EXPECT_FALSE(ValidateDataDump(dump));
        char expect[64];
        std::snprintf(expect, sizeof expect, "Invalid QVDATADUMP struct size: %u.", saved - 1);
        EXPECT_TRUE(log.has(kLogLevelWarning, expect));
        dump->lStructSize = saved;
    }
    {
        // part sizes that wrap around 32 bits never add up
        LogLines log;
        uint32_t savedS = dump->uSensorBytes;
        // The two sizes now sum to 2^32 + 3, which is 3 again in 32 bits and would match the true
        // total of 67. Both are restored afterwards so that the final check can pass.
        dump->uSensorBytes = savedS + 0x80000000u;
        dump->uDiagnosticBytes = 0x80000000u;
        EXPECT_FALSE(ValidateDataDump(dump));
        dump->uSensorBytes = savedS;
        dump->uDiagnosticBytes = 0;
    }
    EXPECT_TRUE(ValidateDataDump(dump));
}

TEST(Records, FirmwareImageSeal) {
    std::vector<unsigned char> block(QV_SIZE_FIRMWAREIMAGE + 5);
    auto* img = reinterpret_cast<tagQVFIRMWAREIMAGE*>(block.data());
    InitFirmwareImage(img);
    img->uBoardSeries = 16;
    img->uLength = 5;
    // The zero in the middle shows that uLength decides how many bytes belong to the image, and
    // not a terminator.
    std::memcpy(QVFirmwareImageBytes(img), "KR1\0x", 5);
    HashFirmwareImage(img);
    EXPECT_TRUE(ValidateFirmwareImage(img));
    uint32_t values[2] = {DJBHash(&img->uBoardSeries, 4), DJBHash(QVFirmwareImageBytes(img), 5)};
    // The seal combines the hash of the board series with the hash of the bytes behind the header,
    // so a change to either one breaks it.
    EXPECT_EQ(img->dwHash, RSHash(values, 8));

    LogLines log;
    img->lStructSize = 17;
    EXPECT_FALSE(ValidateFirmwareImage(img));
    img->lStructSize = 16;
    // Flips one bit and, after the check, flips it back, so that the board series alone causes the
    // next refusal.
    QVFirmwareImageBytes(img)[2] ^= 1;
    EXPECT_FALSE(ValidateFirmwareImage(img));
    QVFirmwareImageBytes(img)[2] ^= 1;
    img->uBoardSeries = 15;
    EXPECT_FALSE(ValidateFirmwareImage(img));
    // Unlike the dump, an image is refused without a log line, so a caller who wants a message
    // must write it.
    EXPECT_TRUE(log.lines.empty());
}
