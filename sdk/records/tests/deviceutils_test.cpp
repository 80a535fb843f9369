/*
 * Tests the conversions between dictionaries and fixed-layout device records, in both directions
 * and with input that must be refused. Builder functions make well-formed dictionaries and a
 * sealed dump block; a test typically changes a key or a few bytes, converts to a record, and
 * often converts back to compare with the input. Flat records live on the test's stack, while
 * armband data, data requests, data results and firmware come back through a pointer and go to the
 * matching free function. Where a refusal's text matters, a log tap living in the same scope
 * collects it.
 */
#include "DeviceUtils.h"

#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qvp::Array;
using qvp::Dict;
using qvp::NumberKind;
using qvp::Value;

// Collects log texts while it is in scope. The tap's callback holds this object's address, so an
// instance has to stay where it was built and must not be copied or moved. The vector is declared
// before the tap, so it exists before a text can arrive and outlives the tap on destruction.
struct Lines {
    std::vector<std::string> lines;
    qvsdk::SdkLogTap tap{[this](int, const std::string& t) { lines.push_back(t); }};
    // Matches any part of a line, so whatever surrounds the expected text does not matter. The
    // level is not kept, so it cannot be checked here.
    bool has(const std::string& s) const {
        for (auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// The values differ from field to field, so swapping two fields would break the round trip. Both
// offsets are negative and stored as signed numbers, because a test checks that the kind survives.
Dict armbandDict() {
    Dict d;
    d.set(kQVSerialNumberKey, "4200117");
    d.set(kQVVersionString, "8.01.05");
    d.set(kQVVersionMajor, uint32_t{8});
    d.set(kQVVersionMinor, uint32_t{1});
    d.set(kQVVersionRevision, uint32_t{5});
    d.set(kQVBatteryChargedPct, uint32_t{77});
    d.set(kQVMemoryFreePct, uint32_t{100});
    d.set(kQVMemoryTotal, uint32_t{4194304});
    d.set(kQVTime, uint32_t{1300000000});
    d.set(kQVReferenceTime, uint32_t{1300000007});
    d.set(kQVTimeZoneOffset, int32_t{-5});
    d.set(kQVCapabilities, uint32_t{0x3A});
    d.set(kQVDiagnosticState, uint32_t{3});
    d.set(kQVBoardSeries, uint32_t{14});
    d.set(kQVDSTTime, uint32_t{1300500000});
    d.set(kQVDSTOffset, int32_t{-4});
    return d;
}

// The date is one number, 19700315. A test below swaps in the same digits as text and still
// expects this dictionary back.
Dict subjectDict() {
    Dict d;
    d.set(kQVSubject, "Avery");
    d.set(kQVDob, uint32_t{19700315});
    d.set(kQVHeight, uint32_t{70});
    d.set(kQVWeight, uint32_t{160});
    d.set(kQVGender, uint32_t{2});
    d.set(kQVHanded, uint32_t{1});
    d.set(kQVSmoker, uint32_t{1});
    return d;
}

// Gives 24 consecutive values, so bins(100) runs from 100 to 123 and a shifted or lost bin shows
// in a comparison. 24 is the full set: one fewer is refused.
Array bins(int base) {
    Array a;
    for (int i = 0; i < 24; ++i) a.emplace_back(int32_t{base + i});
    return a;
}

// The device number is a double because displayStruct gives that key back with kind Double. The
// dictionary holds the texts, the display time and the reserved word together, so the device
// number alone decides which of them reach the record.
Dict displayDict(double nDevice) {
    Dict d;
    d.set(kQVEETarget, uint32_t{2500});
    d.set(kQVStepsTarget, uint32_t{10000});
    d.set(kQVModTarget, uint32_t{30});
    d.set(kQVModThreshold, 1.5);
    d.set(kQVVigTarget, uint32_t{20});
    d.set(kQVVigThreshold, 6.001);
    d.set(kQVnDeviceKey, nDevice);
    d.set(kQVDisplayMode, uint32_t{2});
    d.set(kQVBlueReservedKey, uint32_t{0});
    d.set(kQVDisplayTime, uint32_t{1});
    d.set(kQVWelcomeMsg, "Hello there");
    d.set(kQVEEGoalMsg, "Burned!");
    d.set(kQVStepsGoalMsg, "Walked!");
    d.set(kQVModGoalMsg, "Moved!");
    d.set(kQVVigGoalMsg, "Ran!");
    d.set(kQVBinValuesValid, true);
    d.set(kQVBinValues, bins(100));
    return d;
}

// With n = 6 the times are 700, 701, -1, 703, 704 and 705, where -1 is the value that empty
// reminders carry. Odd entries have an empty text. The count is free so that tests can go below
// and above the six that a record holds.
Array remindersArr(size_t n) {
    Array a;
    for (size_t i = 0; i < n; ++i) {
        Dict e;
        e.set(kQVReminderTime, int32_t(i == 2 ? -1 : 700 + int32_t(i)));
        e.set(kQVReminderMsg, i % 2 ? "" : "Take a walk " + std::to_string(i));
        a.emplace_back(e);
    }
    return a;
}

// The argument counts the bytes of one address, not devices: six give 0x10 to 0x15, which fill the
// record's address field.
Dict bluetoothDict(size_t addresses) {
    Dict d;
    d.set(kQVBluetoothName, "Wrist display");
    Array a;
    for (size_t i = 0; i < addresses; ++i) a.emplace_back(uint32_t(0x10 + i));
    d.set(kQVBluetoothAddresses, a);
    return d;
}

// A sealed dump: two calibrations, a sensor text and a diagnostic text.
qvp::Bytes dumpBytes(const std::string& sensor = "0A0B0C0D", const std::string& diag = "diag ok") {
    // With the default texts the parts take 48, 9 and 8 bytes after the 64-byte header, 129 in
    // all. Both texts count their terminator, but an empty diagnostic text gives no part at all
    // instead of a lone terminator.
    const uint32_t c = 2 * QV_SIZE_CALIBRATION;
    const uint32_t s = static_cast<uint32_t>(sensor.size() + 1);
    const uint32_t dg = diag.empty() ? 0 : static_cast<uint32_t>(diag.size() + 1);
    const uint32_t total = QV_SIZE_DATADUMP_HEADER + c + s + dg;
    // 64-bit elements give the alignment that the pointers in the header need. Rounding up keeps
    // the tail inside: 129 bytes take 17 elements, or 136 bytes.
    std::vector<uint64_t> storage((total + 7) / 8);
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(storage.data());
    // This comes first because the part pointers used below are set up by it. The part sizes are
    // stored by hand afterwards and must equal the ones passed here, or the dump does not add up
    // when it is validated.
    InitDataDump(dump, total, c, s, dg);
    dump->dwProductCode = 195;
    dump->uCalibrationCount = 2;
    dump->uCalibrationBytes = c;
    dump->uSensorBytes = s;
    dump->uDiagnosticBytes = dg;
    for (int i = 0; i < 2; ++i) {
        dump->pCalibrations[i].lStructSize = QV_SIZE_CALIBRATION;
        std::snprintf(dump->pCalibrations[i].szName, sizeof dump->pCalibrations[i].szName, "ch%d", i % 1000);
        dump->pCalibrations[i].nInput = 10 * i;
        dump->pCalibrations[i].nOutput = -i;
    }
    std::memcpy(dump->pSensorData, sensor.c_str(), s);
    if (dg) std::memcpy(dump->pDiagnostics, diag.c_str(), dg);
    // Sealing comes last: the hash covers the product code and the bytes of the parts, so changing
    // those after this line would make validation fail.
    HashDataDump(dump);
    const auto* b = reinterpret_cast<const uint8_t*>(dump);
    // Drops the padding after the dump. The pointers inside the returned copy still hold addresses
    // in storage, which ends with this function, so they must be re-pointed before anyone follows
    // them.
    return qvp::Bytes(b, b + total);
}

// the dump without its part pointers, which every copy re-points
qvp::Bytes unpointed(qvp::Bytes b) {
    // These are the offsets of the three 8-byte part pointers in the header. Clearing them lets
    // dumps at different addresses compare equal while sizes, hash and contents still count. The
    // size check leaves a block alone where it is too short to hold the pointer.
    for (size_t off : {size_t{24}, size_t{40}, size_t{56}})
        if (b.size() >= off + 8) std::memset(b.data() + off, 0, 8);
    return b;
}

// The dump is a parameter so that tests can pass damaged blocks with everything else in order.
// Reminders and Bluetooth bytes number six because fewer are refused.
Dict armbandDataDict(const qvp::Bytes& dump) {
    Dict d;
    d.set(kQVArmbandConfigKey, armbandDict());
    d.set(kQVDisplayConfigKey, displayDict(1));
    d.set(kQVSubjectConfigKey, subjectDict());
    d.set(kQVReminderKey, remindersArr(6));
    d.set(kQVBluetoothConfigKey, bluetoothDict(6));
    d.set(kQVOpaqueData, dump);
    return d;
}

}  // namespace

TEST(DeviceUtilsArmband, RoundTripKeepsEveryFieldAndKind) {
    tagQVARMBANDCONFIG rec;
    Dict in = armbandDict();
    ASSERT_TRUE(DeviceUtils::armbandDictionary(&in, &rec));
    // The record was handed over uninitialised, so this tag can only come from the conversion.
    EXPECT_EQ(rec.lStructSize, 88u);
    EXPECT_STREQ(rec.szSerialNumber, "4200117");
    EXPECT_EQ(rec.nTimezoneOffset, -5);
    EXPECT_EQ(rec.nDSTOffset, -4);
    Dict out;
    ASSERT_TRUE(DeviceUtils::armbandStruct(&rec, &out));
    EXPECT_EQ(out, in);
    // The number kinds are part of what the round trip promises: an offset has to come back signed
    // and a time unsigned.
    EXPECT_EQ(out.get(kQVTimeZoneOffset).numberKind(), NumberKind::Int32);
    EXPECT_EQ(out.get(kQVTime).numberKind(), NumberKind::UInt32);
}

TEST(DeviceUtilsArmband, NumericTextMissingKeysAndLongTexts) {
    Dict in;
    // Numbers given as text are parsed, sign included. Keys left out do not fail the conversion:
    // the version below reads as an empty text and the memory total as 0.
    in.set(kQVBatteryChargedPct, "42");
    in.set(kQVTimeZoneOffset, "-7");
    in.set(kQVSerialNumberKey, "123456789012345");  // 15 characters, 10 kept
    tagQVARMBANDCONFIG rec;
    ASSERT_TRUE(DeviceUtils::armbandDictionary(&in, &rec));
    EXPECT_EQ(rec.uBatteryPct, 42u);
    EXPECT_EQ(rec.nTimezoneOffset, -7);
    EXPECT_STREQ(rec.szSerialNumber, "1234567890");
    EXPECT_STREQ(rec.szVersion, "");
    EXPECT_EQ(rec.uMemoryTotal, 0u);
    EXPECT_FALSE(DeviceUtils::armbandDictionary(nullptr, &rec));
    EXPECT_FALSE(DeviceUtils::armbandDictionary(&in, nullptr));
    EXPECT_FALSE(DeviceUtils::armbandStruct(&rec, nullptr));
    Dict none;
    // The armband has no empty form. The call returns false and adds no key, unlike the other
    // configurations, whose empty dictionaries convert.
    EXPECT_FALSE(DeviceUtils::emptyArmbandConfigDict(&none));
    EXPECT_TRUE(none.empty());
}

// The limit counts bytes, not characters. Nine two-byte characters take 18 bytes and a tenth would
// end at 20, past the 19 allowed. Seventeen letters and a three-byte character also come to 20, so
// that character is dropped whole.
TEST(DeviceUtilsSubject, NameCutAtNineteenBytesAndAtCharacterBoundaries) {
    struct Case {
        std::string name;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRS"},
        // two-byte characters: 9 fit in 19 bytes, the tenth is not split
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        // a three-byte character straddling the end
        {"ABCDEFGHIJKLMNOPQ\xE2\x82\xAC", "ABCDEFGHIJKLMNOPQ"},
        {"short", "short"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Dict in = subjectDict();
        in.set(kQVSubject, c.name);
        tagQVSUBJECTCONFIG rec;
        ASSERT_TRUE(DeviceUtils::subjectDictionary(&in, &rec));
        EXPECT_EQ(std::string(rec.szSubject), c.kept) << c.name;
        Dict out;
        ASSERT_TRUE(DeviceUtils::subjectStruct(&rec, &out));
        EXPECT_EQ(out.get(kQVSubject).asString(), c.kept);
    }
}

TEST(DeviceUtilsSubject, RoundTripTextNumbersAndValidation) {
    Dict in = subjectDict();
    in.set(kQVDob, "19700315");  // the application passes the digits as text
    tagQVSUBJECTCONFIG rec;
    ASSERT_TRUE(DeviceUtils::subjectDictionary(&in, &rec));
    EXPECT_EQ(rec.dwDOB, 19700315u);
    Dict out;
    ASSERT_TRUE(DeviceUtils::subjectStruct(&rec, &out));
    // The date went in as text but comes back as a number, so the output is compared with the
    // plain fixture and not with the input.
    EXPECT_EQ(out, subjectDict());
    // One less than the right tag of 48. The tap is created after the earlier conversions, so it
    // holds only what this refusal logs.
    rec.lStructSize = 47;
    Lines log;
    EXPECT_FALSE(DeviceUtils::subjectStruct(&rec, &out));
    EXPECT_TRUE(log.has("Invalid QVSUBJECTCONFIG struct size: 47."));
}

TEST(DeviceUtilsDisplay, DeviceKindChoosesTheUnion) {
    struct Case {
        double nDevice;
        bool texts;
        bool reserved;
    };
    // Device 1 takes the texts and the display time, and device 2 takes the reserved word. 0 and 7
    // take neither, yet they still convert.
    for (const Case& c : {Case{1, true, false}, Case{2, false, true}, Case{0, false, false}, Case{7, false, false}}) {
        Dict in = displayDict(c.nDevice);
        // Set to a nonzero value for each device, so that the zero expected below for 0 and 7
        // proves the word was not copied.
        in.set(kQVBlueReservedKey, uint32_t{9});
        tagQVDISPLAYCONFIG rec;
        ASSERT_TRUE(DeviceUtils::displayDictionary(&in, &rec));
        EXPECT_EQ(rec.nDevice, static_cast<int32_t>(c.nDevice));
        // The union members share storage, so the one to read depends on the device number;
        // reading the other would show the same bytes under a different meaning.
        if (c.texts) {
            EXPECT_STREQ(rec.device.display.szWelcomeMsg, "Hello there");
            EXPECT_EQ(rec.device.display.uDisplayTime, 1u);
        }
        if (c.reserved) {
            EXPECT_EQ(rec.device.bluetooth.uReserved, 9u);
        }
        if (!c.texts && !c.reserved) {
            EXPECT_EQ(rec.device.bluetooth.uReserved, 0u);
        }
        Dict out;
        ASSERT_TRUE(DeviceUtils::displayStruct(&rec, &out));
        // On the way back the device number also decides which keys exist, so a reader has to test
        // for a key before relying on it.
        EXPECT_EQ(out.contains(kQVWelcomeMsg), c.texts);
        EXPECT_EQ(out.contains(kQVDisplayTime), c.texts);
        EXPECT_EQ(out.contains(kQVBlueReservedKey), c.reserved);
        EXPECT_EQ(out.get(kQVnDeviceKey).numberKind(), NumberKind::Double);
        EXPECT_EQ(out.get(kQVBinValuesValid).numberKind(), NumberKind::Bool);
        EXPECT_EQ(out.get(kQVBinValues).asArray(), bins(100));
        EXPECT_DOUBLE_EQ(out.get(kQVVigThreshold).asDouble(), 6.001);
    }
}

TEST(DeviceUtilsDisplay, BinsMissingShortOrLarge) {
    Dict in = displayDict(1);
    in.remove(kQVBinValues);
    tagQVDISPLAYCONFIG rec;
    ASSERT_TRUE(DeviceUtils::displayDictionary(&in, &rec));
    // Missing bins are accepted and read as 24 zeros, although the record was not initialised by
    // the test. Bins that are present must be right: 23 numbers, or a text in place of the array,
    // refuse the whole dictionary.
    for (int v : rec.nBinValues) EXPECT_EQ(v, 0);
    Array shortBins = bins(0);
    shortBins.pop_back();
    in.set(kQVBinValues, shortBins);
    EXPECT_FALSE(DeviceUtils::displayDictionary(&in, &rec));
    in.set(kQVBinValues, "not an array");
    EXPECT_FALSE(DeviceUtils::displayDictionary(&in, &rec));
    // a valid flag of 256 stays "valid"
    in = displayDict(1);
    // The low byte of 256 is zero, so plain narrowing to eight bits would turn the flag off. The
    // conversion has to make it 1 instead.
    in.set(kQVBinValuesValid, uint32_t{256});
    ASSERT_TRUE(DeviceUtils::displayDictionary(&in, &rec));
    EXPECT_EQ(rec.bBinValuesValid, 1);
}

TEST(DeviceUtilsReminders, CountsTimesAndTexts) {
    tagQVREMINDERS rec;
    Array five = remindersArr(5);
    // Six entries are needed, so five are refused. A seventh does no harm: it is left out, and the
    // way back gives the first six.
    EXPECT_FALSE(DeviceUtils::remindersArray(&five, &rec));
    Array seven = remindersArr(7);
    ASSERT_TRUE(DeviceUtils::remindersArray(&seven, &rec));
    EXPECT_EQ(rec.reminders[2].nTime, -1);
    EXPECT_EQ(rec.reminders[5].nTime, 705);
    EXPECT_STREQ(rec.reminders[4].szMessage, "Take a walk 4");
    Array out;
    ASSERT_TRUE(DeviceUtils::remindersStruct(&rec, &out));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(Array(out.begin(), out.end()), remindersArr(6));
    EXPECT_EQ(out[0].asDict().get(kQVReminderTime).numberKind(), NumberKind::Int32);

    Array untimed = remindersArr(6);
    Dict e;
    // This entry has no time key, which reads as 0 and not as the -1 of an empty reminder, so the
    // two are different states. The text has 26 characters, of which 25 are kept.
    e.set(kQVReminderMsg, "a text 26 characters long!");
    untimed[1] = e;
    ASSERT_TRUE(DeviceUtils::remindersArray(&untimed, &rec));
    EXPECT_EQ(rec.reminders[1].nTime, 0);  // a reminder at midnight
    EXPECT_EQ(std::string(rec.reminders[1].szMessage), "a text 26 characters long");
}

TEST(DeviceUtilsBluetooth, AddressCountNameAndReserved) {
    tagQVBLUETOOTHCONFIG rec;
    {
        // The capture ends with the braces, so it sees just this call. The three texts checked are
        // the entry line, the reason with the count that was found, and the failing exit line.
        qvp::LogCapture console;
        Dict five = bluetoothDict(5);
        EXPECT_FALSE(DeviceUtils::bluetoothDictionary(&five, &rec));
        EXPECT_TRUE(console.contains("+[DeviceUtils bluetoothDictionary:toStruct:] <--"));
        EXPECT_TRUE(console.contains("Bluetooth address array had 5 values."));
        EXPECT_TRUE(console.contains("FAIL: +[DeviceUtils bluetoothDictionary:toStruct:] -->"));
    }
    Dict noName = bluetoothDict(6);
    // The name is optional and becomes an empty text, whereas the address bytes have to be
    // complete.
    noName.remove(kQVBluetoothName);
    ASSERT_TRUE(DeviceUtils::bluetoothDictionary(&noName, &rec));
    EXPECT_STREQ(rec.szName, "");
    Dict in = bluetoothDict(6);
    // Each number is cut to its low byte: -1 becomes 0xFF and 0x12B becomes 0x2B. The way back
    // gives unsigned bytes, so the first element returns as 255 and not as -1.
    Array addr = {Value(int32_t{-1}), Value(int32_t{0x1A}), Value(int32_t{0x12B}), Value(0), Value(0), Value(0)};
    in.set(kQVBluetoothAddresses, addr);
    ASSERT_TRUE(DeviceUtils::bluetoothDictionary(&in, &rec));
    EXPECT_EQ(rec.address[0], 0xFF);
    EXPECT_EQ(rec.address[2], 0x2B);
    Dict out;
    ASSERT_TRUE(DeviceUtils::bluetoothStruct(&rec, &out));
    EXPECT_EQ(out.get(kQVBluetoothAddresses).asArray()[0], Value(uint32_t{255}));
    EXPECT_EQ(out.get(kQVBluetoothName).asString(), "Wrist display");
    // The record is otherwise the valid one made above, so the reserved word alone causes the
    // refusal.
    rec.uReserved = 1;
    Lines log;
    EXPECT_FALSE(DeviceUtils::bluetoothStruct(&rec, &out));
    EXPECT_TRUE(log.has("Invalid uReserved value: 1"));
}

TEST(DeviceUtilsEmpty, EmptyDictionariesConvert) {
    Dict s = DeviceUtils::emptySubjectConfigDict();
    Dict dsp = DeviceUtils::emptyDisplayConfigDict();
    Dict bt = DeviceUtils::emptyBluetoothConfigDict();
    Array rem = DeviceUtils::emptyRemindersArray();
    // The empty display form names no device, so the conversion must also accept a dictionary
    // without that key.
    EXPECT_FALSE(dsp.contains(kQVnDeviceKey));
    EXPECT_FALSE(dsp.contains(kQVBlueReservedKey));
    EXPECT_EQ(dsp.get(kQVBinValues).asArray().size(), 24u);
    tagQVSUBJECTCONFIG sr;
    tagQVDISPLAYCONFIG dr;
    tagQVBLUETOOTHCONFIG br;
    tagQVREMINDERS rr;
    EXPECT_TRUE(DeviceUtils::subjectDictionary(&s, &sr));
    EXPECT_TRUE(DeviceUtils::displayDictionary(&dsp, &dr));
    EXPECT_TRUE(DeviceUtils::bluetoothDictionary(&bt, &br));
    ASSERT_TRUE(DeviceUtils::remindersArray(&rem, &rr));
    for (auto& r : rr.reminders) EXPECT_EQ(r.nTime, -1);
}

TEST(DeviceUtilsArmbandData, RoundTripRepointsTheDump) {
    Dict in = armbandDataDict(dumpBytes());
    // Receives a record that the conversion allocates. The test owns it and gives it back through
    // freeArmbandDataStruct at the end.
    tagQVARMBANDDATA* rec = nullptr;
    ASSERT_TRUE(DeviceUtils::armbandDataDict(&in, &rec));
    ASSERT_TRUE(IsValidArmbandData(rec));
    tagQVDATADUMP* dump = QVArmbandDataDump(rec);
    EXPECT_TRUE(ValidateDataDump(dump));
    // The record holds its own copy of the dump, so the pointers must lead into that copy, with
    // the calibrations straight after the 64-byte header. Stale ones would still point at the
    // block where the dump was first built.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(dump->pCalibrations), reinterpret_cast<uint8_t*>(dump) + 64);
    EXPECT_STREQ(dump->pSensorData, "0A0B0C0D");
    EXPECT_STREQ(dump->pDiagnostics, "diag ok");
    Dict out;
    ASSERT_TRUE(DeviceUtils::armbandDataStruct(rec, &out));
    EXPECT_EQ(unpointed(out.get(kQVOpaqueData).asData()), unpointed(in.get(kQVOpaqueData).asData()));
    tagQVARMBANDDATA* again = nullptr;
    ASSERT_TRUE(DeviceUtils::armbandDataDict(&out, &again));
    // A byte comparison also covers what lies behind the terminator of a text, so both conversions
    // must leave the same bytes there.
    EXPECT_EQ(std::memcmp(&again->armbandConfig, &rec->armbandConfig, sizeof rec->armbandConfig), 0);
    EXPECT_EQ(std::memcmp(&again->reminders, &rec->reminders, sizeof rec->reminders), 0);
    // The second record has its own dump, whose sensor text starts 64 + 48 = 112 bytes in.
    EXPECT_EQ(QVArmbandDataDump(again)->pSensorData,
              reinterpret_cast<char*>(QVArmbandDataDump(again)) + 64 + 2 * QV_SIZE_CALIBRATION);
    EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(rec));
    EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(again));
    // Freeing null counts as success, so clean-up code can call it without a check.
    EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(nullptr));
}

TEST(DeviceUtilsArmbandData, MissingPartsAreNamed) {
    struct Case {
        const char* key;
        const char* line;
    };
    const std::vector<Case> cases = {
        {kQVArmbandConfigKey, "No Armband Config. Exitting"},     {kQVDisplayConfigKey, "No display Config. Exitting"},
        {kQVSubjectConfigKey, "No Subject Config. Exitting"},     {kQVReminderKey, "No Reminders. Exitting"},
        {kQVBluetoothConfigKey, "No bluetooth Config. Exitting"},
    };
    for (const auto& c : cases) {
        Dict in = armbandDataDict(dumpBytes());
        in.remove(c.key);
        // A new tap for each case keeps a line logged by an earlier case from satisfying this one.
        Lines log;
        tagQVARMBANDDATA* rec = nullptr;
        EXPECT_FALSE(DeviceUtils::armbandDataDict(&in, &rec));
        // After a refusal the pointer is still null, so there is nothing to free.
        EXPECT_EQ(rec, nullptr);
        EXPECT_TRUE(log.has(c.line)) << c.key;
    }
    // the empty Bluetooth dictionary of a model without Bluetooth converts
    Dict in = armbandDataDict(dumpBytes());
    in.set(kQVBluetoothConfigKey, DeviceUtils::emptyBluetoothConfigDict());
    tagQVARMBANDDATA* rec = nullptr;
    ASSERT_TRUE(DeviceUtils::armbandDataDict(&in, &rec));
    EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(rec));
}

TEST(DeviceUtilsArmbandData, ShortOrInconsistentOpaqueDataIsRefused) {
    // This dump has 64 + 48 + 5 = 117 bytes and no diagnostic part. The refused blocks below are
    // derived from it, with the rest of the dictionary left in order.
    qvp::Bytes good = dumpBytes("ABCD", "");
    std::vector<qvp::Bytes> bad;
    bad.push_back(qvp::Bytes(good.begin(), good.begin() + 3));  // no size field
    bad.push_back(qvp::Bytes(good.begin(), good.end() - 1));    // shorter than its size
    qvp::Bytes small = good;
    uint32_t s63 = 63;
    std::memcpy(small.data(), &s63, 4);  // a size below the header
    bad.push_back(small);
    qvp::Bytes sum = good;
    uint32_t sensor = 0;
    std::memcpy(&sensor, sum.data() + 32, 4);
    // The sensor size goes from 5 to 6, so the parts and the header add up to 118 against a
    // recorded size of 117.
    sensor += 1;
    std::memcpy(sum.data() + 32, &sensor, 4);  // parts one byte more
    bad.push_back(sum);
    qvp::Bytes wrap = good;
    uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(wrap.data() + 16, &huge, 4);  // would wrap in 32 bits
    uint32_t calibrationPlusWrap = 0;
    std::memcpy(&calibrationPlusWrap, wrap.data() + 32, 4);
    // The sizes are now 0xFFFFFFF0 and 5 + 16 + 48 = 69, which sum to 2^32 + 53. Cut to 32 bits
    // that is 53, exactly the sum of the true sizes 48 and 5, so a 32-bit addition would accept
    // the block.
    calibrationPlusWrap += 0x10 + 48;
    std::memcpy(wrap.data() + 32, &calibrationPlusWrap, 4);
    bad.push_back(wrap);
    for (size_t i = 0; i < bad.size(); ++i) {
        Dict in = armbandDataDict(bad[i]);
        tagQVARMBANDDATA* rec = nullptr;
        EXPECT_FALSE(DeviceUtils::armbandDataDict(&in, &rec)) << i;
    }
    // longer data than the dump is fine: only the dump is kept
    qvp::Bytes longer = good;
    longer.push_back(0xEE);
    Dict in = armbandDataDict(longer);
    tagQVARMBANDDATA* rec = nullptr;
    ASSERT_TRUE(DeviceUtils::armbandDataDict(&in, &rec));
    Dict out;
    ASSERT_TRUE(DeviceUtils::armbandDataStruct(rec, &out));
    EXPECT_EQ(unpointed(out.get(kQVOpaqueData).asData()), unpointed(good));
    EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(rec));
}

TEST(DeviceUtilsDataRequest, RequestWithAndWithoutItsData) {
    Dict in;
    in.set(kQVDataRequestId, uint32_t{17});
    in.set(kQVDataRequestCalculations, uint32_t{31});
    in.set(kQVArmbandData, armbandDataDict(dumpBytes()));
    tagQVDATAREQUEST* req = nullptr;
    ASSERT_TRUE(DeviceUtils::dataRequestDict(&in, &req));
    EXPECT_TRUE(IsValidDataRequest(req));
    Dict out;
    ASSERT_TRUE(DeviceUtils::dataRequestStruct(req, &out));
    EXPECT_EQ(out.get(kQVDataRequestCalculations).asUInt32(), 31u);
    EXPECT_EQ(unpointed(out.get(kQVArmbandData).asDict().get(kQVOpaqueData).asData()), unpointed(dumpBytes()));
    // The nested armband data is not freed separately: the test hands back just the request.
    EXPECT_TRUE(DeviceUtils::freeDataRequestStruct(req));

    in.remove(kQVArmbandData);
    req = nullptr;
    // Converting is more lenient than validating: a request without armband data converts and
    // holds a null pointer, and IsValidDataRequest then refuses it. Validate before following the
    // pointer.
    ASSERT_TRUE(DeviceUtils::dataRequestDict(&in, &req));
    EXPECT_EQ(req->pArmbandData, nullptr);
    Lines log;
    EXPECT_FALSE(IsValidDataRequest(req));
    EXPECT_TRUE(log.has("pArmbandData is NULL."));
    EXPECT_TRUE(DeviceUtils::freeDataRequestStruct(req));
    tagQVDATAREQUEST wrong{};
    // One more than the right tag of 24. The refusal matters because this record is on the stack
    // and was never allocated.
    wrong.lStructSize = 25;
    EXPECT_FALSE(DeviceUtils::freeDataRequestStruct(&wrong));
}

TEST(DeviceUtilsDataResults, SeriesRoundTripCountsAndFreeing) {
    // The numbers agree with each other: 1000 to 1180 in steps of 60 makes three values, which is
    // also the stated size.
    Dict series;
    series.set(kQVDSStartTime, uint32_t{1000});
    series.set(kQVDSEndTime, uint32_t{1180});
    series.set(kQVDSCalculation, uint32_t{4});
    series.set(kQVDSSessionNum, uint32_t{0});
    series.set(kQVDSPeriod, uint32_t{60});
    series.set(kQVDSSize, uint32_t{3});
    series.set(kQVDSValues, Array{Value(1.25), Value(2.5), Value(3.0)});
    Dict in;
    in.set(kQVDRRequestId, uint32_t{5});
    in.set(kQVDRStartTime, uint32_t{1000});
    in.set(kQVDREndTime, uint32_t{1180});
    in.set(kQVDRCalculations, uint32_t{31});
    in.set(kQVDRSessions, uint32_t{1});
    in.set(kQVDRSize, uint32_t{2});
    in.set(kQVDRDataSeries, Array{Value(series), Value(series)});
    tagQVDATARESULT* r = nullptr;
    ASSERT_TRUE(DeviceUtils::dataResultsDict(&in, &r));
    EXPECT_EQ(r->uSeriesCount, 2u);
    // The series and their values lie behind the fixed heads, so they are reached through accessor
    // functions and not through fields.
    tagQVDATASERIES* s0 = QVDataResultsSeries(r)[0];
    EXPECT_EQ(QVDataSeriesValues(s0)[1], 2.5);
    Dict out;
    ASSERT_TRUE(DeviceUtils::dataResultsStruct(r, &out));
    EXPECT_EQ(out, in);
    // a series carries the result's tag but is never freed as one
    Lines log;
    // The series is reached through the result, so this check has to run before the result is
    // freed.
    EXPECT_FALSE(DeviceUtils::freeDataResultsStruct(reinterpret_cast<tagQVDATARESULT*>(s0)));
    EXPECT_TRUE(DeviceUtils::freeDataResultsStruct(r));

    Dict zero;
    // A count of zero needs no series key on the way in. The way back still supplies an empty
    // array, so readers find the key either way.
    zero.set(kQVDRSize, uint32_t{0});
    r = nullptr;
    ASSERT_TRUE(DeviceUtils::dataResultsDict(&zero, &r));
    ASSERT_TRUE(DeviceUtils::dataResultsStruct(r, &out));
    EXPECT_EQ(out.get(kQVDRSize).asUInt32(), 0u);
    EXPECT_TRUE(out.get(kQVDRDataSeries).isArray());
    EXPECT_TRUE(out.get(kQVDRDataSeries).asArray().empty());
    EXPECT_TRUE(DeviceUtils::freeDataResultsStruct(r));

    // counts beyond the arrays are refused before anything is allocated
    Dict tooMany = in;
    tooMany.set(kQVDRSize, uint32_t{0xFFFFFFFF});
    EXPECT_FALSE(DeviceUtils::dataResultsDict(&tooMany, &r));
    Dict shortValues = series;
    // Claims four values while the array holds three.
    shortValues.set(kQVDSSize, uint32_t{4});
    tagQVDATASERIES* s = nullptr;
    EXPECT_FALSE(DeviceUtils::dataSeriesDict(&shortValues, &s));
    EXPECT_TRUE(DeviceUtils::freeDataResultsStruct(nullptr));
}

TEST(DeviceUtilsFirmware, ImageRoundTripAndShortImages) {
    std::vector<uint8_t> image(16 + 5);
    tagQVFIRMWAREIMAGE header{};
    InitFirmwareImage(&header);
    header.uBoardSeries = 14;
    header.uLength = 5;
    std::memcpy(image.data(), &header, 16);
    for (int i = 0; i < 5; ++i) image[16 + i] = uint8_t(0x40 + i);
    // Hashed in the assembled block, because the hash also covers the bytes behind the header. The
    // header variable on its own has no such bytes.
    HashFirmwareImage(reinterpret_cast<tagQVFIRMWAREIMAGE*>(image.data()));
    Dict in;
    in.set(kQVFWRequestId, uint32_t{3});
    in.set(kQVFWMajor, uint32_t{8});
    in.set(kQVFWMinor, uint32_t{2});
    in.set(kQVFWRevision, uint32_t{1});
    in.set(kQVFWBatteryMinimum, uint32_t{30});
    in.set(kQVFWImage, qvp::Bytes(image));
    tagQVFIRMWARE* fw = nullptr;
    ASSERT_TRUE(DeviceUtils::firmwareDict(&in, &fw));
    EXPECT_TRUE(ValidateFirmwareImage(fw->pImage));
    Dict out;
    ASSERT_TRUE(DeviceUtils::firmwareStruct(fw, &out));
    EXPECT_EQ(out, in);
    EXPECT_TRUE(DeviceUtils::freeFirmwareStruct(fw));

    // 0 and 15 bytes cannot hold the 16-byte header. 20 bytes hold it, but only four of the five
    // bytes that uLength states.
    for (size_t len : {size_t{0}, size_t{15}, size_t{20}}) {
        Dict s = in;
        s.set(kQVFWImage, qvp::Bytes(image.begin(), image.begin() + static_cast<long>(len)));
        fw = nullptr;
        EXPECT_FALSE(DeviceUtils::firmwareDict(&s, &fw)) << len;
    }
    tagQVFIRMWARE noImage{};
    // The tag is valid but the image pointer is still null, and that alone refuses the conversion.
    InitFirmware(&noImage);
    EXPECT_FALSE(DeviceUtils::firmwareStruct(&noImage, &out));
}

TEST(DeviceUtilsFirmwareRequest, EmbeddedConfigurationDecides) {
    tagQVFIRMWAREREQUEST req;
    // The fill pattern shows whether the call wrote anything: a null dictionary has to be refused
    // before the record is touched.
    std::memset(&req, 0x5A, sizeof req);
    EXPECT_FALSE(DeviceUtils::firmwareRequestDict(nullptr, &req));
    EXPECT_EQ(req.lStructSize, 0x5A5A5A5Au);  // untouched
    Dict in;
    in.set(kQVFWRRequestId, uint32_t{9});
    in.set(kQVFWRFlags, uint32_t{1});
    EXPECT_FALSE(DeviceUtils::firmwareRequestDict(&in, &req));
    // The embedded armband dictionary is the one thing added between the refusal above and the
    // success below.
    in.set(kQVFWRArmbandConfig, armbandDict());
    ASSERT_TRUE(DeviceUtils::firmwareRequestDict(&in, &req));
    EXPECT_TRUE(IsValidFirmwareRequest(&req));
    Dict out;
    ASSERT_TRUE(DeviceUtils::firmwareRequestStruct(&req, &out));
    EXPECT_EQ(out, in);
}

TEST(DeviceUtilsMisc, DeviceInfoTextsAndErrors) {
    Dict info;
    info.set("QVDeviceId", uint32_t{3});
    info.set("QVDeviceType", "1");
    info.set("QVDeviceFamily", uint32_t{8});
    tagQVDEVICEINFO rec;
    DeviceUtils::deviceInfo(&info, &rec);
    EXPECT_EQ(rec.lStructSize, 16u);
    EXPECT_EQ(rec.deviceID, 3u);
    EXPECT_EQ(rec.type, 1u);
    EXPECT_EQ(rec.family, 8u);
    EXPECT_EQ(DeviceUtils::stringForQVERROR(0), "Completed successfully");
    EXPECT_EQ(DeviceUtils::stringForQVERROR(21), "Required resource is in use");
    EXPECT_EQ(DeviceUtils::stringForQVERROR(25), "not authorized to access feature or device");
    // The first code past the known texts tested here gets the general text instead of an empty
    // one.
    EXPECT_EQ(DeviceUtils::stringForQVERROR(26), "unknown error");
    EXPECT_EQ(DeviceUtils::stringForCString(nullptr), "");
    char field[4] = {'a', 'b', 'c', 'd'};  // no terminator: never read past the field
    EXPECT_EQ(DeviceUtils::stringForCString(field, sizeof field), "abcd");
    // Letters of either case count: 1 * 256 + 10 * 16 + 15 = 431. A character that is no hex digit
    // gives 0 without an error, as the next check shows, so a caller who cares must test the
    // digits first.
    EXPECT_EQ(DeviceUtils::HextoDec("1aF"), 0x1AFu);
    EXPECT_EQ(DeviceUtils::xtod('g'), 0u);
}

TEST(DeviceUtilsBluetooth, AddressTextOfTheArmbandClass) {
    // The first and last bytes are compared only for texts that convert; in refused cases they are
    // mere fillers.
    struct Case {
        const char* text;
        bool ok;
        uint8_t first, last;
    };
    const std::vector<Case> cases = {
        {"00:1A:2b:3C:4d:5E", true, 0x00, 0x5E},
        {"<none set>", true, 0, 0},
        {"00:1A:2b:3C:4d:5E\r\n", true, 0x00, 0x5E},
        {"00:1A:2b:3C:4d", false, 0, 0},
        {"00:1A:2b:3C:4d:5E:01", false, 0, 0},
        {"100:1A:2b:3C:4d:5E", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        Dict in;
        in.set(kQVBluetoothName, "band");
        in.set(kQVBluetoothAddresses, c.text);
        tagQVBLUETOOTHCONFIG rec;
        EXPECT_EQ(DeviceUtils::bluetoothDictionary(&in, &rec), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(rec.address[0], c.first);
            EXPECT_EQ(rec.address[5], c.last);
        }
    }
}
