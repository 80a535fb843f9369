// The plain functions that need no armband: error texts, version, frees,
// copies and the instance-handle checks.
#include "QVFlatAPI.h"
#include "QVRecords.h"

#include <qvplatform/LocalizedStrings.h>
#include <quovera/QVErrorName.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Feeds the plain C interface arguments that need no armband and checks both the returned code and
// what happened to the caller's variables. Outputs are preset to marker values, so a refused call
// that still wrote something shows up. The memory tests lay out records by hand in the shape the
// library expects, since the frees and Clone recognise a block by the size stored in its first
// field. The handle tests pass the address of a local int, which was never handed out as a session
// or device. The tests share no state and may run in any order.
struct NameCase {
    int32_t code;
    uint8_t server;
    const char* text;  // nullptr: out of range
};

TEST(ErrorNames, TextsAndRanges) {
    // Any nonzero server value selects the service's texts, so 16/1 and 16/7 read alike. Code 25
    // is the last general one and 16 the last service one, which is why 25 is valid with server 0
    // but refused with server 1.
    const NameCase cases[] = {
        {0, 0, "(0) - QV_SUCCESS"},
        {4, 0, "(4) - QV_ERROR_INVALID_PARAMETER"},
        {25, 0, "(25) - QV_ERROR_NOT_AUTHORIZED"},
        {0, 1, "(S0) - QV_SERVER_SUCCESS"},
        {16, 1, "(S16) - QV_SERVER_NO_NEWER_FIRMWARE"},
        {16, 7, "(S16) - QV_SERVER_NO_NEWER_FIRMWARE"},
        {25, 1, nullptr},
        {26, 0, nullptr},
        {-1, 0, nullptr},
        {-1, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.server));
        // A fresh record for each row, so the code 0 expected after a success can only mean that
        // the call left it alone.
        QVErrorInfo error;
        // The cast makes 4294967295 of -1, yet the expected message below says "Error Code: -1":
        // the code is printed as signed.
        auto text = GetQVErrorName(static_cast<uint32_t>(c.code), c.server, &error);
        char buffer[64] = "untouched";
        // The length goes in as the buffer's capacity and comes out as the text's length, so it
        // has to be set anew for each row.
        uint8_t length = sizeof buffer;
        const QVERROR rc = QV_GetErrorName(c.code, c.server, &length, buffer);
        if (c.text == nullptr) {
            EXPECT_FALSE(text.has_value());
            EXPECT_EQ(error.domain, "GeneralErrorDomain");
            EXPECT_EQ(error.code, 4);
            const unsigned highest = c.server != 0 ? 16 : 25;
            EXPECT_EQ(error.localizedDescription,
                      "Error Code: " + std::to_string(c.code) + " out of range (0.." + std::to_string(highest) + ")");
            EXPECT_EQ(rc, QV_ERROR_INVALID_PARAMETER);
            EXPECT_STREQ(buffer, "untouched");
            EXPECT_EQ(length, sizeof buffer);
        } else {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, c.text);
            EXPECT_EQ(error.code, 0);  // untouched
            EXPECT_EQ(rc, QV_SUCCESS);
            EXPECT_STREQ(buffer, c.text);
            // The reported length leaves out the terminator: "(0) - QV_SUCCESS" gives 16.
            EXPECT_EQ(length, std::strlen(c.text));
        }
    }
}

TEST(ErrorNames, ShortBufferIsCutAndReportsFullLength) {
    char buffer[10];
    // With no zero byte in the buffer beforehand, the string comparison below holds only if the
    // call writes the terminator itself.
    std::memset(buffer, 'x', sizeof buffer);
    uint8_t length = sizeof buffer;
    EXPECT_EQ(QV_GetErrorName(4, 0, &length, buffer), QV_SUCCESS);
    // Ten bytes hold nine characters and the terminator. The call still succeeds, and a caller
    // detects the cut by comparing the returned 32 with its capacity of 10.
    EXPECT_STREQ(buffer, "(4) - QV_");
    EXPECT_EQ(length, 32);

    // A capacity of one has room for the terminator alone. The buffer still holds the text of the
    // call before, so reading it as empty proves that the terminator was written.
    uint8_t one = 1;
    EXPECT_EQ(QV_GetErrorName(4, 0, &one, buffer), QV_SUCCESS);
    EXPECT_STREQ(buffer, "");
    // Zero capacity cannot take even a terminator, so it is refused instead of being treated as a
    // cut.
    uint8_t zero = 0;
    EXPECT_EQ(QV_GetErrorName(4, 0, &zero, buffer), QV_ERROR_INVALID_PARAMETER);
    // The length still holds 32 from the first call, so the null buffer is the only reason for
    // this refusal.
    EXPECT_EQ(QV_GetErrorName(4, 0, &length, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_GetErrorName(4, 0, nullptr, buffer), QV_ERROR_INVALID_PARAMETER);
}

TEST(ErrorNames, NamesGoThroughTheApplicationsStringsTable) {
    // The table is keyed by the symbolic name alone. The number and its brackets are put around
    // the translated text afterwards, so 21 becomes "(21) - Besetzt" and service code 14 becomes
    // "(S14) - Weg".
    qvp::ScopedLocalizedStrings table({{"QV_ERROR_BUSY", "Besetzt"}, {"QV_SERVER_UNAVAILABLE", "Weg"}});
    QVErrorInfo error;
    EXPECT_EQ(GetQVErrorName(21, 0, &error).value_or(""), "(21) - Besetzt");
    EXPECT_EQ(GetQVErrorName(14, 1, &error).value_or(""), "(S14) - Weg");
    EXPECT_EQ(GetQVErrorName(4, 0, &error).value_or(""), "(4) - QV_ERROR_INVALID_PARAMETER");  // no entry
    char buffer[32];
    uint8_t length = sizeof buffer;
    EXPECT_EQ(QV_GetErrorName(21, 0, &length, buffer), QV_SUCCESS);
    EXPECT_STREQ(buffer, "(21) - Besetzt");
    EXPECT_EQ(length, std::strlen("(21) - Besetzt"));
}

TEST(FlatSystem, VersionAndDriverInstall) {
    int32_t major = -1, minor = -1, revision = -1;
    EXPECT_EQ(QV_GetVersion(&major, &minor, &revision), QV_SUCCESS);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 0);
    // Each of the three outputs may be left out; passing none of them is still a success.
    EXPECT_EQ(QV_GetVersion(nullptr, nullptr, nullptr), QV_SUCCESS);
    for (uint32_t family : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(QV_InstallDriver(family), QV_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(QV_TestLogging(), QV_SUCCESS);
}

// Builds a firmware record as two heap blocks: the 48-byte record, and an image header of 16 bytes
// with 8 payload bytes behind it. The sizes stored in both are what the free goes by. The caller
// owns the result and gives it back with one QV_Free.
tagQVFIRMWARE* newFirmware() {
    auto* fw = static_cast<tagQVFIRMWARE*>(std::calloc(1, sizeof(tagQVFIRMWARE)));
    fw->lStructSize = 48;
    fw->pImage = static_cast<tagQVFIRMWAREIMAGE*>(std::calloc(1, sizeof(tagQVFIRMWAREIMAGE) + 8));
    fw->pImage->lStructSize = 16;
    fw->pImage->uLength = 8;
    return fw;
}

TEST(FlatMemory, FreeByTagAndForeignTags) {
    EXPECT_EQ(QV_Free(nullptr), QV_SUCCESS);
    EXPECT_EQ(QV_Free(newFirmware()), QV_SUCCESS);  // image and record (ASan sees a leak otherwise)

    // This array lives on the stack and its first word, 24, is no size these frees accept. They
    // have to refuse it by that word before anything reaches the heap's free.
    uint32_t foreign[8] = {24};
    EXPECT_EQ(QV_Free(foreign), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVFirmware(reinterpret_cast<tagQVFIRMWARE*>(foreign)), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVArmbandData(reinterpret_cast<tagQVARMBANDDATA*>(foreign)), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVDataSeries(reinterpret_cast<tagQVDATASERIES*>(foreign)), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVDataResults(reinterpret_cast<tagQVDATARESULT*>(foreign)), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVFirmware(nullptr), QV_SUCCESS);
    EXPECT_EQ(QV_FreeQVArmbandData(nullptr), QV_SUCCESS);
    EXPECT_EQ(QV_FreeQVDataSeries(nullptr), QV_SUCCESS);
    EXPECT_EQ(QV_FreeQVDataResults(nullptr), QV_SUCCESS);
}

// A data result with two series, one of them missing, in one malloc block.
tagQVDATARESULT* newResult() {
    // The series pointers follow the 32-byte header directly, so with 8-byte pointers the block is
    // 32 + 2 * 8 = 48 bytes.
    auto* r = static_cast<tagQVDATARESULT*>(std::calloc(1, 32 + 2 * sizeof(void*)));
    r->lStructSize = 32;
    r->uSeriesCount = 2;
    auto** series = reinterpret_cast<tagQVDATASERIES**>(reinterpret_cast<unsigned char*>(r) + 32);
    // Each series is a block of its own, here a 32-byte header and three doubles, 56 bytes
    // together. The null second slot is a legal gap that the free has to step over.
    series[0] = static_cast<tagQVDATASERIES*>(std::calloc(1, 32 + 3 * sizeof(double)));
    series[0]->lStructSize = 32;
    series[0]->uValueCount = 3;
    series[1] = nullptr;
    return r;
}

TEST(FlatMemory, CloneOfResultSharesItsSeries) {
    tagQVDATARESULT* source = newResult();
    void* copy = nullptr;
    ASSERT_EQ(Clone(source, &copy), QV_SUCCESS);
    auto* c = static_cast<tagQVDATARESULT*>(copy);
    // The comparison covers the pointer slots as well as the header, so equality means that the
    // copy points at the very same series blocks.
    EXPECT_EQ(std::memcmp(c, source, 32 + 2 * sizeof(void*)), 0);
    EXPECT_EQ(QV_FreeQVDataResults(source), QV_SUCCESS);
    // The series went with the source, and the copy still holds the old pointer. Freeing the copy
    // as a result would follow that pointer a second time, so it is released through the series
    // free, which gives back just the one block.
    EXPECT_EQ(QV_FreeQVDataSeries(reinterpret_cast<tagQVDATASERIES*>(c)), QV_SUCCESS);  // the block alone

    EXPECT_EQ(Clone(nullptr, &copy), QV_ERROR);
    // 48 is the size of a firmware record: QV_Free takes that kind, Clone does not.
    uint32_t foreign[8] = {48};
    EXPECT_EQ(Clone(foreign, &copy), QV_ERROR_INVALID_PARAMETER);
    // The null destination wins over the unknown size: the answer is QV_ERROR, not the invalid
    // parameter of the line before.
    EXPECT_EQ(Clone(foreign, nullptr), QV_ERROR);
}

TEST(FlatMemory, CloneOfArmbandDataPointsIntoTheCopy) {
    // One calibration record of 24 bytes, eight characters with their terminator, and three
    // characters with theirs. The dump is then 64 + 24 + 9 + 4 = 101 bytes and the whole block 688
    // + 101 = 789.
    const uint32_t calib = 24, sensor = 9, diag = 4;
    const uint32_t dumpSize = 64 + calib + sensor + diag;
    auto* block = static_cast<unsigned char*>(std::calloc(1, 688 + dumpSize));
    auto* data = reinterpret_cast<tagQVARMBANDDATA*>(block);
    data->lStructSize = 688;
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(block + 688);
    // Sets the dump's three pointers to their places behind its header. It has to run before the
    // copies below, because the zeroed block starts with null pointers.
    InitDataDump(dump, dumpSize, calib, sensor, diag);
    dump->uCalibrationCount = 1;
    dump->uCalibrationBytes = calib;
    dump->uSensorBytes = sensor;
    dump->uDiagnosticBytes = diag;
    std::memcpy(dump->pSensorData, "0A1B2C3D", sensor);
    std::memcpy(dump->pDiagnostics, "ok!", diag);

    void* copy = nullptr;
    ASSERT_EQ(Clone(data, &copy), QV_SUCCESS);
    // The original goes first, on purpose: if the copy still pointed into it, the string checks
    // below would read freed memory.
    EXPECT_EQ(QV_Free(data), QV_SUCCESS);
    auto* cd = reinterpret_cast<tagQVDATADUMP*>(static_cast<unsigned char*>(copy) + 688);
    auto* lo = static_cast<unsigned char*>(copy);
    auto* hi = lo + 688 + dumpSize;
    // A plain byte copy would leave these pointers aimed at the source block. Each must have been
    // moved to lie from the copy's start up to, but not including, its end 789 bytes later.
    for (const void* p : {static_cast<const void*>(cd->pCalibrations), static_cast<const void*>(cd->pSensorData),
                          static_cast<const void*>(cd->pDiagnostics)}) {
        EXPECT_GE(static_cast<const unsigned char*>(p), lo);
        EXPECT_LT(static_cast<const unsigned char*>(p), hi);
    }
    EXPECT_STREQ(cd->pSensorData, "0A1B2C3D");
    EXPECT_STREQ(cd->pDiagnostics, "ok!");
    EXPECT_EQ(QV_Free(copy), QV_SUCCESS);
}

TEST(FlatSession, HandlesNeverHandedOutAreRefused) {
    int fake = 0;
    EXPECT_EQ(QV_Release(&fake), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_Release(nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_SetNotificationCallback(nullptr, 0, 1, nullptr), QV_ERROR_INVALID_PARAMETER);
    // The nonzero second argument is refused before the handle is looked up. With 0 in its place,
    // the next call gets as far as the handle and reports that instead.
    EXPECT_EQ(QV_SetNotificationCallback(&fake, 1, 1, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_SetNotificationCallback(&fake, 0, 1, nullptr), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QV_TestConnect(&fake, 0), QV_ERROR_INVALID_HANDLE);
    tagQVDATARESULT* result = nullptr;
    EXPECT_EQ(QV_SendDataRequest(&fake, nullptr, &result), QV_ERROR_INVALID_HANDLE);
    // A missing place for the answer also comes before the handle: the same bad handle gave the
    // handle error one line earlier.
    EXPECT_EQ(QV_SendDataRequest(&fake, nullptr, nullptr), QV_ERROR_INVALID_PARAMETER);
    tagQVFIRMWARE* fw = nullptr;
    EXPECT_EQ(QV_SendFirmwareRequest(&fake, nullptr, &fw), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(fw, nullptr);
    // A marker address that is never dereferenced. It has to survive the three refusals, showing
    // that QV_Initialize does not clear the caller's handle on failure.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(QV_Initialize(nullptr, "x", 0, &h), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_Initialize("k", nullptr, 0, &h), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_Initialize("k", "x", 0, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
}

TEST(FlatDevices, HandlesNeverHandedOutAreRefused) {
    int fake = 0;
    void* h = &fake;
    tagQVDEVICEINFO info{};
    tagQVARMBANDCONFIG armband{};
    tagQVSUBJECTCONFIG subject{};
    tagQVDISPLAYCONFIG display{};
    tagQVREMINDERS reminders{};
    tagQVBLUETOOTHCONFIG bluetooth{};
    tagQVARMBANDDATA* data = reinterpret_cast<tagQVARMBANDDATA*>(0x1);
    tagQVFIRMWARE firmware{};
    // Null and a made-up address must be answered alike, so a caller need not tell a handle never
    // opened from a wrong one.
    for (void* handle : {h, static_cast<void*>(nullptr)}) {
        SCOPED_TRACE(handle ? "fake" : "null");
        // Closing is the one call here that reports a bad handle as an invalid parameter; the
        // others use the handle error.
        EXPECT_EQ(QV_CloseDevice(handle), QV_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(QV_GetDeviceInfo(handle, &info), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadArmbandConfig(handle, &armband), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadSubjectConfig(handle, &subject), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteSubjectConfig(handle, &subject), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadDisplayConfig(handle, &display), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteDisplayConfig(handle, &display), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadReminders(handle, &reminders), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteReminders(handle, &reminders), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadBluetoothConfig(handle, &bluetooth), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteBluetoothConfig(handle, &bluetooth), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteArmbandTime(handle, 0, 0), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteDSTAdjustment(handle, 0, 0), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ReadArmbandData(handle, 0, nullptr, &data), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_ClearArmbandData(handle, 0), QV_ERROR_INVALID_HANDLE);
        EXPECT_EQ(QV_WriteFirmware(handle, 0, 0, nullptr, &firmware), QV_ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(data, reinterpret_cast<tagQVARMBANDDATA*>(0x1));
}

TEST(FlatDevices, ListingAndOpeningArguments) {
    tagQVDEVICEINFO d[2];
    // With neither an array nor a count there is nothing to fill in, and that counts as success.
    // An array without a count is refused, since its capacity is unknown.
    EXPECT_EQ(QV_EnumerateDevices(nullptr, 30, 3, nullptr, nullptr), QV_SUCCESS);
    EXPECT_EQ(QV_EnumerateDevices(nullptr, 30, 3, d, nullptr), QV_ERROR_INVALID_PARAMETER);
    uint32_t n = 2;
    EXPECT_EQ(QV_EnumerateDevices(nullptr, 30, 3, d, &n), QV_SUCCESS);  // no session: nothing listed
    EXPECT_EQ(n, 0u);
    int fake = 0;
    // The count is both capacity and answer, and the call before left 0 in it, so it needs its
    // capacity back.
    n = 2;
    EXPECT_EQ(QV_EnumerateDevices(&fake, 30, 3, d, &n), QV_ERROR_INVALID_HANDLE);

    void* const untouched = reinterpret_cast<void*>(0x7);
    // One QV_OpenDevice call. When out is false the call gets a null pointer for the handle.
    struct Case {
        void* instance;
        const char* serial;
        bool out;
        QVERROR rc;
    };
    // The serial texts break the plain decimal form in different ways: twelve digits, above the
    // 32-bit limit of 4294967295, a blank inside, and a sign. In the last row the instance is not
    // null but unknown, and the result changes to the handle error.
    const Case cases[] = {
        {nullptr, "123456789012", true, QV_ERROR_INVALID_PARAMETER},
        {nullptr, "4200 17", true, QV_ERROR_INVALID_PARAMETER},
        {nullptr, "-1", true, QV_ERROR_INVALID_PARAMETER},
        {nullptr, nullptr, false, QV_ERROR_INVALID_PARAMETER},
        {nullptr, "", true, QV_ERROR_INVALID_PARAMETER},  // no session: device not found
        {&fake, nullptr, true, QV_ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "(null)");
        void* handle = untouched;
        EXPECT_EQ(QV_OpenDevice(c.instance, 1, c.serial, c.out ? &handle : nullptr), c.rc);
        EXPECT_EQ(handle, untouched);
    }
}

TEST(FlatSystem, DriverQueriesRefuseNullAnswers) {
    // The yes or no comes back through the pointer, while the return value only says whether the
    // query worked. Without the pointer the answer would have nowhere to go.
    EXPECT_EQ(QV_IsDriverLoaded(30, 3, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_IsDriverInstalled(30, nullptr), QV_ERROR_INVALID_PARAMETER);
}

}  // namespace
