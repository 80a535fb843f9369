/*
 * Converts between dictionaries and the flat C records, in both directions. A reader clears and
 * tags the record before filling it from the dictionary, while a writer builds a local dictionary
 * and moves it to the caller only once everything has succeeded. Composite records are put
 * together from the converters of their parts, so one refused part normally refuses the whole.
 * Records of variable size come from malloc or calloc and belong to the caller, who returns them
 * through the matching free function. The only shared state is two sets of block addresses under
 * one mutex, which let the release code tell a data series from a data result.
 */
#include "DeviceUtils.h"

#include "SdkLog.h"
#include "LogDriver.h"

#include <qvplatform/Log.h>
#include <qvplatform/PageRelease.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

using qvsdk::logError;

namespace {

// ---- reading dictionaries

uint32_t u32(const qvp::Dict& d, const char* key) { return d.get(key).asUInt32(); }
int32_t i32(const qvp::Dict& d, const char* key) { return d.get(key).asInt32(); }
double dbl(const qvp::Dict& d, const char* key) { return d.get(key).asDouble(); }
// Returns a reference rather than a copy, so the dictionary must outlive its use; copyField uses
// it up within a single call.
const std::string& text(const qvp::Dict& d, const char* key) { return d.get(key).asString(); }

// The field's size is deduced from the array type, so the limit cannot drift from the record's
// layout, and a plain pointer does not compile here.
template <size_t N>
void copyField(const qvp::Dict& d, const char* key, char (&field)[N]) {
    DeviceUtils::copyText(text(d, key), field, N);
}

// Reads N bytes at most, so a field filled to its last byte without a NUL is still read within its
// bounds.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    return DeviceUtils::stringForCString(field, N);
}

// ---- the trace lines of the Bluetooth conversion (the console log)
void consoleLog(const std::string& line) { qvp::writeSystemLog(7, line); }

// "<none set>" as zeros, else six hexadecimal groups of at most 255 split by ':'
bool parseAddressText(const std::string& textValue, uint8_t (&address)[6]) {
    // Works on a copy trimmed at both ends. The casts to unsigned char are needed because isspace
    // and isxdigit are undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    std::string t = textValue;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t b = 0;
    while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    t = t.substr(b);
    // The marker for an unset address is compared after trimming and must match exactly, case
    // included. It counts as success and gives six zero bytes.
    if (t == "<none set>") {
        std::memset(address, 0, sizeof address);
        return true;
    }
    // Groups are collected here and copied out only after the whole text has been accepted, so a
    // refused text leaves the caller's address as it was.
    uint8_t parsed[6] = {};
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        unsigned v = 0;
        size_t digits = 0;
        // Takes up to three digits, so v stays at or below 4095 and cannot overflow. "0FF" gives
        // 255 and passes, "100" gives 256 and is refused just below. A fourth digit is left unread
        // and then fails the test for ':' or for the end of the text.
        while (pos < t.size() && std::isxdigit(static_cast<unsigned char>(t[pos])) && digits < 3) {
            v = v * 16 + DeviceUtils::xtod(t[pos]);
            ++pos;
            ++digits;
        }
        if (digits == 0 || v > 255) return false;
        parsed[i] = static_cast<uint8_t>(v);
        // Only the first five groups are followed by a separator. After the sixth, pos must
        // already stand at the end of the text.
        if (i < 5) {
            if (pos >= t.size() || t[pos] != ':') return false;
            ++pos;
        }
    }
    // Refuses anything left over, such as a seventh group or a closing ':'.
    if (pos != t.size()) return false;
    std::memcpy(address, parsed, sizeof parsed);
    return true;
}

// ---- blocks made by the allocators: a series carries the result's tag
std::mutex g_blocksMutex;
// The set is built on first use, so it does not depend on the order in which static objects are
// initialised. Callers must hold g_blocksMutex for as long as they use the returned reference.
std::set<const void*>& seriesBlocks() {
    static std::set<const void*> s;
    return s;
}
std::set<const void*>& resultBlocks() {
    static std::set<const void*> s;
    return s;
}

// Must run before the block is freed. Once freed, the address can be handed out again by another
// thread's allocation and registered anew; a late erase would then remove the new block's entry.
// An entry never erased would make a later block at the same address pass for the old kind.
void forget(const void* p) {
    std::lock_guard<std::mutex> l(g_blocksMutex);
    seriesBlocks().erase(p);
    resultBlocks().erase(p);
}

bool isSeriesBlock(const void* p) {
    std::lock_guard<std::mutex> l(g_blocksMutex);
    return seriesBlocks().count(p) != 0;
}

// the dump's sizes add up in 64 bits
bool dumpSizesAddUp(const tagQVDATADUMP* dump) {
    // Summed in 64 bits because three 32-bit sizes can wrap. With a 64-byte header, 0xFFFFFFC0
    // calibration bytes and 64 sensor bytes, a 32-bit sum would come to 64 and match a dump that
    // is only a header; here it is 4294967360 and is refused.
    const uint64_t sum =
        uint64_t{QV_SIZE_DATADUMP_HEADER} + dump->uCalibrationBytes + dump->uSensorBytes + dump->uDiagnosticBytes;
    return dump->lStructSize >= QV_SIZE_DATADUMP_HEADER && sum == dump->lStructSize;
}

// Gives nullptr for a value of another type, which the converters then refuse as a missing part.
// The pointer leads into the dictionary and is good only while that is alive and unchanged.
const qvp::Dict* dictAt(const qvp::Dict& d, const char* key) {
    const qvp::Value& v = d.get(key);
    return v.isDict() ? &v.asDict() : nullptr;
}

// The array counterpart of dictAt, with the same lifetime for its pointer. Callers test for
// nullptr before they ask for the size.
const qvp::Array* arrayAt(const qvp::Dict& d, const char* key) {
    const qvp::Value& v = d.get(key);
    return v.isArray() ? &v.asArray() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- texts

void DeviceUtils::copyText(const std::string& value, char* field, size_t size) {
    if (!field || size == 0) return;
    // Clears the whole field, not just the byte after the text, so that no earlier content stays
    // behind a shorter text. This also supplies the closing NUL.
    std::memset(field, 0, size);
    // Keeps one byte for the NUL: a field of 4 takes at most 3 bytes of text.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    // Applies only when text is cut, which also makes value[n] a valid index. Example: "ab"
    // followed by the two bytes C3 A9, into a field of 4. n starts at 3, where A9 is a
    // continuation byte, so n drops to 2; C3 begins a character, the loop stops and "ab" is
    // stored.
    if (n < value.size()) {
        // never cut a multi-byte character: back off over continuation bytes
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, value.data(), n);
}

std::string DeviceUtils::stringForCString(const char* value, size_t size) {
    if (!value || size == 0) return {};
    // strnlen stops at the first NUL or at size, whichever comes first, so the value need not be
    // terminated.
    return std::string(value, strnlen(value, size));
}

std::string DeviceUtils::stringForQVERROR(uint32_t code) {
    // Indexed directly by the error code, so the order of the entries is the mapping: 0 is
    // success, 4 an invalid parameter, 23 a communications error with the server. Inserting or
    // removing a line shifts the text of every code after it.
    static const char* const kTexts[] = {
        "Completed successfully",
        "General error",
        "Device or platform is unsupported",
        "API library not initialized",
        "Invalid parameter passed to method",
        "Invalid or expired handle",
        "Security violation",
        "Firmware is up to date, nothing newer",
        "Not enough memory is available to process the call",
        "Data area passed to method is too small",
        "Armband has data",
        "Data value is missing",
        "Driver not installed",
        "Subject config is missing or incomplete",
        "Serial number not specified",
        "Communications error with device",
        "Cancelled by user",
        "An unexpected internal error occurred",
        "Error while parsing armband data",
        "Feature is unavailable",
        "Armband battery level is too low",
        "Required resource is in use",
        "Could not load required library",
        "Communications error with server",
        "CServer could not process request",
        "not authorized to access feature or device",
    };
    // The bound follows the table's length. The last entry is code 25, and from 26 on the general
    // text below is given.
    if (code < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[code];
    return "unknown error";
}

// A character that is no hexadecimal digit gives 0, the same as '0', so a caller that must tell
// them apart has to test first, as parseAddressText does with isxdigit.
unsigned DeviceUtils::xtod(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

// Reads to the NUL without refusing anything. A null pointer or an empty text gives 0, and a
// foreign character counts as a zero digit: "0x1F" gives 31, but "1G2" gives 0x102. Beyond eight
// digits the top ones are shifted out, so "123456789" gives 0x23456789.
uint32_t DeviceUtils::HextoDec(const char* value) {
    uint32_t r = 0;
    for (const char* p = value; p && *p; ++p) r = r * 16 + xtod(*p);
    return r;
}

uint32_t DeviceUtils::xstrtoi(const char* value) { return HextoDec(value); }
// Passing c_str() means that a NUL inside the string ends the number there.
uint32_t DeviceUtils::xNSstrtoi(const std::string& value) { return HextoDec(value.c_str()); }

// ---------------------------------------------------------------- armband

bool DeviceUtils::armbandDictionary(const qvp::Dict* dict, tagQVARMBANDCONFIG* out) {
    if (!dict || !out) return false;
    // Comes before any field is filled, since it clears the record and sets its size tag. It runs
    // only after the null test, so a call refused there leaves the record untouched.
    InitArmbandConfig(out);
    const qvp::Dict& d = *dict;
    copyField(d, kQVSerialNumberKey, out->szSerialNumber);
    copyField(d, kQVVersionString, out->szVersion);
    out->uMajor = u32(d, kQVVersionMajor);
    out->uMinor = u32(d, kQVVersionMinor);
    out->uRevision = u32(d, kQVVersionRevision);
    out->uBatteryPct = u32(d, kQVBatteryChargedPct);
    out->uMemoryFreePct = u32(d, kQVMemoryFreePct);
    out->uMemoryTotal = u32(d, kQVMemoryTotal);
    out->dwArmbandTime = u32(d, kQVTime);
    out->dwReferenceTime = u32(d, kQVReferenceTime);
    out->nTimezoneOffset = i32(d, kQVTimeZoneOffset);
    out->dwCapabilities = u32(d, kQVCapabilities);
    out->dwDiagnosticState = u32(d, kQVDiagnosticState);
    out->uBoardSeries = u32(d, kQVBoardSeries);
    out->dwDSTTime = u32(d, kQVDSTTime);
    out->nDSTOffset = i32(d, kQVDSTOffset);
    return true;
}

bool DeviceUtils::armbandStruct(const tagQVARMBANDCONFIG* r, qvp::Dict* out) {
    if (!r || !out) return false;
    // Filled apart from *out, so a caller's dictionary is replaced as a whole and keeps no keys
    // from before.
    qvp::Dict d;
    d.set(kQVSerialNumberKey, fieldText(r->szSerialNumber));
    d.set(kQVVersionString, fieldText(r->szVersion));
    d.set(kQVVersionMajor, r->uMajor);
    d.set(kQVVersionMinor, r->uMinor);
    d.set(kQVVersionRevision, r->uRevision);
    d.set(kQVBatteryChargedPct, r->uBatteryPct);
    d.set(kQVMemoryFreePct, r->uMemoryFreePct);
    d.set(kQVMemoryTotal, r->uMemoryTotal);
    d.set(kQVTime, r->dwArmbandTime);
    d.set(kQVReferenceTime, r->dwReferenceTime);
    d.set(kQVTimeZoneOffset, r->nTimezoneOffset);
    d.set(kQVCapabilities, r->dwCapabilities);
    d.set(kQVDiagnosticState, r->dwDiagnosticState);
    d.set(kQVBoardSeries, r->uBoardSeries);
    d.set(kQVDSTTime, r->dwDSTTime);
    d.set(kQVDSTOffset, r->nDSTOffset);
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- subject

bool DeviceUtils::subjectDictionary(const qvp::Dict* dict, tagQVSUBJECTCONFIG* out) {
    if (!dict || !out) return false;
    // The size tag set here is what subjectStruct later demands through IsValidSubjectConfig, so a
    // record filled by this method can be converted back.
    InitSubjectConfig(out);
    const qvp::Dict& d = *dict;
    copyField(d, kQVSubject, out->szSubject);
    out->dwDOB = u32(d, kQVDob);
    out->uHeight = u32(d, kQVHeight);
    out->uWeight = u32(d, kQVWeight);
    out->uGender = u32(d, kQVGender);
    out->uHanded = u32(d, kQVHanded);
    out->uSmokerStatus = u32(d, kQVSmoker);
    return true;
}

bool DeviceUtils::subjectStruct(const tagQVSUBJECTCONFIG* r, qvp::Dict* out) {
    // The null tests come first and end the chain, so the validator, which logs its refusals, is
    // not reached for a null record.
    if (!r || !out || !IsValidSubjectConfig(r)) return false;
    qvp::Dict d;
    d.set(kQVSubject, fieldText(r->szSubject));
    d.set(kQVDob, r->dwDOB);
    d.set(kQVHeight, r->uHeight);
    d.set(kQVWeight, r->uWeight);
    d.set(kQVGender, r->uGender);
    d.set(kQVHanded, r->uHanded);
    d.set(kQVSmoker, r->uSmokerStatus);
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- display

bool DeviceUtils::displayDictionary(const qvp::Dict* dict, tagQVDISPLAYCONFIG* out) {
    // Can fail at the bin values after most of the record has been filled, so the contents of *out
    // count only when true is returned.
    if (!dict || !out) return false;
    InitDisplayConfig(out);
    const qvp::Dict& d = *dict;
    out->uEETarget = u32(d, kQVEETarget);
    out->uStepsTarget = u32(d, kQVStepsTarget);
    out->uModTarget = u32(d, kQVModTarget);
    out->dModThreshold = dbl(d, kQVModThreshold);
    out->uVigTarget = u32(d, kQVVigTarget);
    out->dVigThreshold = dbl(d, kQVVigThreshold);
    out->nDevice = static_cast<int32_t>(u32(d, kQVnDeviceKey));
    out->uDisplayMode = u32(d, kQVDisplayMode);
    // nDevice decides which member of device is filled: 2 the bluetooth one, 1 the display with
    // its five messages. Any other value leaves device as InitDisplayConfig cleared it.
    // displayStruct makes the same choice, so the two must be changed together.
    if (out->nDevice == 2) {
        out->device.bluetooth.uReserved = u32(d, kQVBlueReservedKey);
    } else if (out->nDevice == 1) {
        tagQVDEVICEDISPLAY& disp = out->device.display;
        disp.uDisplayTime = u32(d, kQVDisplayTime);
        copyField(d, kQVWelcomeMsg, disp.szWelcomeMsg);
        copyField(d, kQVEEGoalMsg, disp.szEEGoalMsg);
        copyField(d, kQVStepsGoalMsg, disp.szStepsGoalMsg);
        copyField(d, kQVModGoalMsg, disp.szModGoalMsg);
        copyField(d, kQVVigGoalMsg, disp.szVigGoalMsg);
    }
    // any non-zero value marks the bins valid (a plain byte cast would turn 256 into "not valid")
    out->bBinValuesValid = u32(d, kQVBinValuesValid) != 0 ? 1 : 0;
    // The bins are optional: without the key they stay cleared and the conversion goes on. If the
    // key is there, its value must be an array of at least QV_BIN_VALUE_COUNT entries, otherwise
    // the whole display is refused. Further entries are ignored.
    if (d.contains(kQVBinValues)) {
        const qvp::Array* bins = arrayAt(d, kQVBinValues);
        if (!bins || bins->size() < QV_BIN_VALUE_COUNT) return false;
        for (size_t i = 0; i < QV_BIN_VALUE_COUNT; ++i) out->nBinValues[i] = (*bins)[i].asInt32();
    }
    return true;
}

bool DeviceUtils::displayStruct(const tagQVDISPLAYCONFIG* r, qvp::Dict* out) {
    if (!r || !out || !IsValidDisplayConfig(r)) return false;
    qvp::Dict d;
    d.set(kQVEETarget, r->uEETarget);
    d.set(kQVStepsTarget, r->uStepsTarget);
    d.set(kQVModTarget, r->uModTarget);
    d.set(kQVModThreshold, r->dModThreshold);
    d.set(kQVVigTarget, r->uVigTarget);
    d.set(kQVVigThreshold, r->dVigThreshold);
    d.set(kQVnDeviceKey, static_cast<double>(r->nDevice));
    d.set(kQVDisplayMode, r->uDisplayMode);
    // Only the keys of the member selected by nDevice are written, because the other member holds
    // nothing meaningful for this record.
    if (r->nDevice == 2) {
        d.set(kQVBlueReservedKey, r->device.bluetooth.uReserved);
    } else if (r->nDevice == 1) {
        const tagQVDEVICEDISPLAY& disp = r->device.display;
        d.set(kQVDisplayTime, disp.uDisplayTime);
        d.set(kQVWelcomeMsg, fieldText(disp.szWelcomeMsg));
        d.set(kQVEEGoalMsg, fieldText(disp.szEEGoalMsg));
        d.set(kQVStepsGoalMsg, fieldText(disp.szStepsGoalMsg));
        d.set(kQVModGoalMsg, fieldText(disp.szModGoalMsg));
        d.set(kQVVigGoalMsg, fieldText(disp.szVigGoalMsg));
    }
    // Written as a boolean, so any non-zero byte in the record comes out as true, matching the way
    // displayDictionary reads it.
    d.set(kQVBinValuesValid, r->bBinValuesValid != 0);
    // The bins are written even when they are not marked valid, so the array always has the full
    // length that displayDictionary asks for.
    qvp::Array bins;
    for (int32_t v : r->nBinValues) bins.emplace_back(v);
    d.set(kQVBinValues, std::move(bins));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- reminders

bool DeviceUtils::remindersArray(const qvp::Array* array, tagQVREMINDERS* out) {
    if (!array || !out) return false;
    InitReminders(out);
    // Tested after InitReminders, so a refused short array still leaves an initialised record in
    // which every nTime is -1. Entries beyond QV_REMINDER_COUNT are ignored.
    if (array->size() < QV_REMINDER_COUNT) return false;
    // Stands in for an entry that is not a dictionary, so one odd entry does not refuse the whole
    // array. It is static so that the reference taken in the loop always has a living object
    // behind it.
    static const qvp::Dict kEmpty;
    for (size_t i = 0; i < QV_REMINDER_COUNT; ++i) {
        const qvp::Value& v = (*array)[i];
        const qvp::Dict& e = v.isDict() ? v.asDict() : kEmpty;
        out->reminders[i].nTime = i32(e, kQVReminderTime);
        copyField(e, kQVReminderMsg, out->reminders[i].szMessage);
    }
    return true;
}

bool DeviceUtils::remindersStruct(const tagQVREMINDERS* r, qvp::Array* out) {
    if (!r || !out || !IsValidReminders(r)) return false;
    qvp::Array a;
    // Every slot is written, unused ones included, because the position in the array is the
    // reminder's slot and remindersArray refuses a shorter array.
    for (const tagQVREMINDER& rem : r->reminders) {
        qvp::Dict e;
        e.set(kQVReminderTime, rem.nTime);
        e.set(kQVReminderMsg, fieldText(rem.szMessage));
        a.emplace_back(std::move(e));
    }
    *out = std::move(a);
    return true;
}

// ---------------------------------------------------------------- Bluetooth

bool DeviceUtils::bluetoothDictionary(const qvp::Dict* dict, tagQVBLUETOOTHCONFIG* out) {
    static const char* const kName = "+[DeviceUtils bluetoothDictionary:toStruct:]";
    // Each way out of this method writes a closing line to match this one, with "FAIL: " in front
    // when it returns false. A new return needs its own.
    consoleLog(std::string(kName) + " <--");
    if (!dict || !out) {
        consoleLog(std::string("FAIL: ") + kName + " -->");
        return false;
    }
    InitBluetoothConfig(out);
    const qvp::Dict& d = *dict;
    copyField(d, kQVBluetoothName, out->szName);
    // The address is accepted in two forms, a text or an array of byte values. The text is tried
    // first; whatever is not a string must then be the array.
    const qvp::Value& addressValue = d.get(kQVBluetoothAddresses);
    if (addressValue.isString()) {
        // the armband class's own read gives the address as text
        if (!parseAddressText(addressValue.asString(), out->address)) {
            consoleLog("Bluetooth address text had no six values.");
            consoleLog(std::string("FAIL: ") + kName + " -->");
            return false;
        }
        consoleLog(std::string(kName) + " -->");
        return true;
    }
    const qvp::Array* addresses = arrayAt(d, kQVBluetoothAddresses);
    const size_t count = addresses ? addresses->size() : 0;
    // The count must be exact, unlike for reminders and bins, where extra entries are ignored. The
    // elements of address are single bytes, so sizeof equals their number, six. A missing or
    // wrongly typed value counts as 0 and is refused here too.
    if (count != sizeof(out->address)) {
        consoleLog("Bluetooth address array had " + std::to_string(count) + " values.");
        consoleLog(std::string("FAIL: ") + kName + " -->");
        return false;
    }
    // Keeps only the low byte of each value, so 256 becomes 0 and -1 becomes 255, whereas the text
    // form refuses a group above 255.
    for (size_t i = 0; i < count; ++i) out->address[i] = static_cast<uint8_t>((*addresses)[i].asInt32() & 0xFF);
    consoleLog(std::string(kName) + " -->");
    return true;
}

bool DeviceUtils::bluetoothStruct(const tagQVBLUETOOTHCONFIG* r, qvp::Dict* out) {
    if (!r || !out || !IsValidBluetoothConfig(r)) return false;
    // A record with something in the reserved field is refused rather than converted, since the
    // dictionary has no key that could carry the value.
    if (r->uReserved != 0) {
        logError("Invalid uReserved value: %u", r->uReserved);
        return false;
    }
    qvp::Dict d;
    d.set(kQVBluetoothName, fieldText(r->szName));
    // Always writes the array form, which bluetoothDictionary takes back as six values. Widening
    // each byte to uint32_t stores it as a number rather than as a character type.
    qvp::Array a;
    for (uint8_t b : r->address) a.emplace_back(static_cast<uint32_t>(b));
    d.set(kQVBluetoothAddresses, std::move(a));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- armband data

bool DeviceUtils::armbandDataDict(const qvp::Dict* dict, tagQVARMBANDDATA** out, bool consumeDump) {
    CLogScope scope("armbandDataDict:toStruct:");
    if (!dict || !out) return false;
    const qvp::Dict& d = *dict;
    // The dump is checked completely before anything is allocated, so the early returns have
    // nothing to release.
    const qvp::Value& opaque = d.get(kQVOpaqueData);
    if (!opaque.isData()) return false;
    const qvp::Bytes& bytes = opaque.asData();
    if (bytes.size() < sizeof(uint32_t)) {
        logError("Opaque data too short: %zu bytes.", bytes.size());
        return false;
    }
    uint32_t dumpSize = 0;
    // The dump's first four bytes hold its total size. They are copied out because the byte buffer
    // need not be aligned for a uint32_t.
    std::memcpy(&dumpSize, bytes.data(), sizeof dumpSize);
    // Ensures that the header copied below lies within the buffer and that the dump is all there.
    // Bytes after dumpSize are tolerated and not copied.
    if (dumpSize < QV_SIZE_DATADUMP_HEADER || bytes.size() < dumpSize) {
        logError("Opaque data too short: %zu bytes for a dump of %u.", bytes.size(), dumpSize);
        return false;
    }
    tagQVDATADUMP header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Header and parts must add up to exactly dumpSize, since FixupDataDump later places the part
    // pointers by these sizes. With a 64-byte header, parts of 10, 20 and 6 bytes need a dumpSize
    // of 100.
    if (!dumpSizesAddUp(&header)) {
        logError("Invalid QVDATADUMP struct size: %u.", dumpSize);
        return false;
    }
    // Record and dump share one block, with the dump directly behind the record: a dump of 100
    // bytes behind the 688-byte record takes 788. The sum is made in size_t so that a 64-bit build
    // cannot wrap.
    const size_t total = size_t{QV_SIZE_ARMBANDDATA} + dumpSize;
    // the dump behind the record is written whole below: only the record is
    // cleared, so the block's pages become resident as the copy reaches them
    auto* block = static_cast<tagQVARMBANDDATA*>(std::malloc(total));
    if (!block) return false;
    std::memset(static_cast<void*>(block), 0, QV_SIZE_ARMBANDDATA);
    InitArmbandData(block);
    const qvp::Dict* armband = dictAt(d, kQVArmbandConfigKey);
    const qvp::Dict* display = dictAt(d, kQVDisplayConfigKey);
    const qvp::Dict* subject = dictAt(d, kQVSubjectConfigKey);
    const qvp::Array* reminders = arrayAt(d, kQVReminderKey);
    const qvp::Dict* bluetooth = dictAt(d, kQVBluetoothConfigKey);
    // The chain stops at the first part that is absent or refused, and failure then names it. All
    // these cases meet in one place below, where the block is freed once and *out stays unset.
    const char* failure = nullptr;
    if (!armbandDictionary(armband, &block->armbandConfig))
        failure = "No Armband Config. Exitting";
    else if (!displayDictionary(display, &block->displayConfig))
        failure = "No display Config. Exitting";
    else if (!subjectDictionary(subject, &block->subjectConfig))
        failure = "No Subject Config. Exitting";
    else if (!remindersArray(reminders, &block->reminders))
        failure = "No Reminders. Exitting";
    else if (!bluetoothDictionary(bluetooth, &block->bluetoothConfig))
        failure = "No bluetooth Config. Exitting";
    if (failure) {
        logError("%s", failure);
        std::free(block);
        return false;
    }
    tagQVDATADUMP* dump = QVArmbandDataDump(block);
    if (consumeDump)
        qvp::copyReleasingSource(dump, bytes.data(), dumpSize);
    else
        std::memcpy(dump, bytes.data(), dumpSize);
    // The copied dump still carries the part pointers of the block it was taken from. They have to
    // be set again to point into this one before anyone follows them.
    FixupDataDump(dump);
    *out = block;
    return true;
}

bool DeviceUtils::armbandDataStruct(const tagQVARMBANDDATA* r, qvp::Dict* out) {
    if (!r || !out || !IsValidArmbandData(r)) return false;
    qvp::Dict d, armband, display, subject, bluetooth;
    qvp::Array reminders;
    // Each part is converted into its own local first, so a refusal by any of them leaves the
    // caller's dictionary as it was.
    if (!armbandStruct(&r->armbandConfig, &armband) || !displayStruct(&r->displayConfig, &display) ||
        !subjectStruct(&r->subjectConfig, &subject) || !remindersStruct(&r->reminders, &reminders) ||
        !bluetoothStruct(&r->bluetoothConfig, &bluetooth))
        return false;
    const tagQVDATADUMP* dump = QVArmbandDataDump(const_cast<tagQVARMBANDDATA*>(r));
    // lStructSize becomes the number of bytes copied below, so it has to agree with the part sizes
    // first.
    if (!dumpSizesAddUp(dump)) {
        logError("Invalid QVDATADUMP struct size: %u.", dump->lStructSize);
        return false;
    }
    const auto* start = reinterpret_cast<const uint8_t*>(dump);
    d.set(kQVArmbandConfigKey, std::move(armband));
    d.set(kQVDisplayConfigKey, std::move(display));
    d.set(kQVSubjectConfigKey, std::move(subject));
    d.set(kQVReminderKey, std::move(reminders));
    d.set(kQVBluetoothConfigKey, std::move(bluetooth));
    // Header and parts go out as one run of bytes, stored pointers included. Those mean nothing in
    // the copy, and armbandDataDict sets them anew on the way back.
    d.set(kQVOpaqueData, qvp::Bytes(start, start + dump->lStructSize));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- data request

bool DeviceUtils::dataRequestDict(const qvp::Dict* dict, tagQVDATAREQUEST** out) {
    if (!dict || !out) return false;
    auto* req = static_cast<tagQVDATAREQUEST*>(std::calloc(1, sizeof(tagQVDATAREQUEST)));
    if (!req) return false;
    InitDataRequest(req);
    req->dwRequestId = u32(*dict, kQVDataRequestId);
    req->dwCalculations = u32(*dict, kQVDataRequestCalculations);
    tagQVARMBANDDATA* data = nullptr;
    // Armband data that is absent or refused does not fail the request: pArmbandData stays null
    // and the method still returns true, so callers have to test the pointer. When present, the
    // data belongs to the request and is released with it by freeDataRequestStruct.
    if (armbandDataDict(dictAt(*dict, kQVArmbandData), &data)) req->pArmbandData = data;
    *out = req;
    return true;
}

bool DeviceUtils::dataRequestStruct(const tagQVDATAREQUEST* r, qvp::Dict* out) {
    if (!r || !out || r->lStructSize != QV_SIZE_DATAREQUEST) return false;
    qvp::Dict data;
    // A request without armband data fails here, because armbandDataStruct refuses a null record.
    if (!armbandDataStruct(r->pArmbandData, &data)) return false;
    qvp::Dict d;
    d.set(kQVDataRequestId, r->dwRequestId);
    d.set(kQVDataRequestCalculations, r->dwCalculations);
    d.set(kQVArmbandData, std::move(data));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- results and series

tagQVDATARESULT* DeviceUtils::allocDataResults(uint32_t count) {
    // Head plus one pointer for each series, computed in 64 bits and held below 4 GiB. With 8-byte
    // pointers, 3 series need 32 + 24 = 56 bytes, while a count of 0x20000000 passes the limit and
    // gives nullptr.
    const uint64_t bytes = uint64_t{QV_SIZE_DATARESULT} + uint64_t{sizeof(tagQVDATASERIES*)} * count;
    if (bytes > UINT32_MAX) return nullptr;
    // calloc leaves every series slot null, so freeDataResultsStruct can be called on a result
    // that is only partly filled.
    auto* r = static_cast<tagQVDATARESULT*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (!r) return nullptr;
    InitDataResults(r);
    // Must follow InitDataResults, which clears the head this count lies in.
    r->uSeriesCount = count;
    std::lock_guard<std::mutex> l(g_blocksMutex);
    // Registered only once the head is complete. The entry stays until freeDataResultsStruct takes
    // it out.
    resultBlocks().insert(r);
    return r;
}

tagQVDATASERIES* DeviceUtils::allocDataSeries(uint32_t count) {
    // The 32-byte head followed by the values as doubles, under the same size limit as a result:
    // 10 values take 32 + 80 = 112 bytes.
    const uint64_t bytes = uint64_t{QV_SIZE_DATASERIES} + uint64_t{sizeof(double)} * count;
    if (bytes > UINT32_MAX) return nullptr;
    auto* s = static_cast<tagQVDATASERIES*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (!s) return nullptr;
    InitDataSeries(s);
    s->uValueCount = count;
    std::lock_guard<std::mutex> l(g_blocksMutex);
    // This entry is what distinguishes the block from a data result, as the size tag is the same
    // for both.
    seriesBlocks().insert(s);
    return s;
}

bool DeviceUtils::isDataSeriesBlock(const void* block) { return block != nullptr && isSeriesBlock(block); }

// Takes null, so the slots of a partly filled result can be passed without a test. The address is
// forgotten before the memory is given back.
void DeviceUtils::freeDataSeries(tagQVDATASERIES* s) {
    if (!s) return;
    forget(s);
    std::free(s);
}

bool DeviceUtils::dataSeriesDict(const qvp::Dict* dict, tagQVDATASERIES** out) {
    if (!dict || !out) return false;
    // The stated size, not the array's length, sets how many values are kept. A longer array is
    // cut to it, a shorter or missing one is refused, and a size of 0 needs no array.
    const uint32_t count = u32(*dict, kQVDSSize);
    const qvp::Array* values = arrayAt(*dict, kQVDSValues);
    // checked before anything is allocated
    if (count > 0 && (!values || values->size() < count)) return false;
    tagQVDATASERIES* s = allocDataSeries(count);
    if (!s) return false;
    s->dwStartTime = u32(*dict, kQVDSStartTime);
    s->dwEndTime = u32(*dict, kQVDSEndTime);
    s->dwCalculation = u32(*dict, kQVDSCalculation);
    s->uSessionNum = u32(*dict, kQVDSSessionNum);
    s->uPeriod = u32(*dict, kQVDSPeriod);
    double* v = QVDataSeriesValues(s);
    for (uint32_t i = 0; i < count; ++i) v[i] = (*values)[i].asDouble();
    *out = s;
    return true;
}

bool DeviceUtils::dataSeriesStruct(const tagQVDATASERIES* r, qvp::Dict* out) {
    // The tag cannot tell a series from a result, so the caller must pass a real series; the count
    // and values are read on that trust in the type.
    if (!r || !out || r->lStructSize != QV_SIZE_DATASERIES) return false;
    qvp::Dict d;
    d.set(kQVDSStartTime, r->dwStartTime);
    d.set(kQVDSEndTime, r->dwEndTime);
    d.set(kQVDSCalculation, r->dwCalculation);
    d.set(kQVDSSessionNum, r->uSessionNum);
    d.set(kQVDSPeriod, r->uPeriod);
    d.set(kQVDSSize, r->uValueCount);
    // The const_cast only satisfies the accessor's signature; the values are read and never
    // written.
    const double* v = QVDataSeriesValues(const_cast<tagQVDATASERIES*>(r));
    qvp::Array a;
    a.reserve(r->uValueCount);
    for (uint32_t i = 0; i < r->uValueCount; ++i) a.emplace_back(v[i]);
    d.set(kQVDSValues, std::move(a));
    *out = std::move(d);
    return true;
}

bool DeviceUtils::dataResultsDict(const qvp::Dict* dict, tagQVDATARESULT** out) {
    if (!dict || !out) return false;
    const uint32_t count = u32(*dict, kQVDRSize);
    const qvp::Array* series = arrayAt(*dict, kQVDRDataSeries);
    if (count > 0 && (!series || series->size() < count)) return false;
    tagQVDATARESULT* r = allocDataResults(count);
    if (!r) return false;
    r->dwRequestId = u32(*dict, kQVDRRequestId);
    r->dwStartTime = u32(*dict, kQVDRStartTime);
    r->dwEndTime = u32(*dict, kQVDREndTime);
    r->dwCalculations = u32(*dict, kQVDRCalculations);
    r->uSessions = u32(*dict, kQVDRSessions);
    tagQVDATASERIES** slots = QVDataResultsSeries(r);
    // dataSeriesDict sets its slot only on success. If the third of five series is refused, slots
    // 0 and 1 hold blocks and the rest are still null, so releasing the result frees exactly what
    // was made.
    for (uint32_t i = 0; i < count; ++i) {
        const qvp::Value& e = (*series)[i];
        if (!e.isDict() || !dataSeriesDict(&e.asDict(), &slots[i])) {
            (void)freeDataResultsStruct(r);
            return false;
        }
    }
    *out = r;
    return true;
}

bool DeviceUtils::dataResultsStruct(const tagQVDATARESULT* r, qvp::Dict* out) {
    if (!r || !out || r->lStructSize != QV_SIZE_DATARESULT) return false;
    qvp::Array series;
    tagQVDATASERIES* const* slots = QVDataResultsSeries(const_cast<tagQVDATARESULT*>(r));
    for (uint32_t i = 0; i < r->uSeriesCount; ++i) {
        qvp::Dict s;
        // A single null or wrongly tagged slot fails the whole conversion, so kQVDRSize always
        // equals the number of series written.
        if (!dataSeriesStruct(slots[i], &s)) return false;
        series.emplace_back(std::move(s));
    }
    qvp::Dict d;
    d.set(kQVDRRequestId, r->dwRequestId);
    d.set(kQVDRStartTime, r->dwStartTime);
    d.set(kQVDREndTime, r->dwEndTime);
    d.set(kQVDRCalculations, r->dwCalculations);
    d.set(kQVDRSessions, r->uSessions);
    d.set(kQVDRSize, r->uSeriesCount);
    d.set(kQVDRDataSeries, std::move(series));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- firmware

bool DeviceUtils::firmwareDict(const qvp::Dict* dict, tagQVFIRMWARE** out) {
    if (!dict || !out) return false;
    const qvp::Value& v = dict->get(kQVFWImage);
    if (!v.isData()) return false;
    const qvp::Bytes& bytes = v.asData();
    // Must come before the subtraction below, which would wrap around for a buffer shorter than
    // the header.
    if (bytes.size() < QV_SIZE_FIRMWAREIMAGE) {
        logError("Firmware image too short: %zu bytes.", bytes.size());
        return false;
    }
    tagQVFIRMWAREIMAGE header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Compares the bytes behind the header with the stated length. With a 16-byte header and a
    // uLength of 100, a buffer of 120 leaves 104 and passes, one of 110 leaves 94 and is refused.
    if (bytes.size() - QV_SIZE_FIRMWAREIMAGE < header.uLength) {
        logError("Firmware image too short: %zu bytes for %u.", bytes.size(), header.uLength);
        return false;
    }
    // The whole buffer is copied, any bytes beyond the stated length included. firmwareStruct
    // writes back only the header and uLength bytes, so such a tail does not survive a round trip.
    auto* image = static_cast<tagQVFIRMWAREIMAGE*>(std::malloc(bytes.size()));
    if (!image) return false;
    std::memcpy(image, bytes.data(), bytes.size());
    auto* fw = static_cast<tagQVFIRMWARE*>(std::calloc(1, sizeof(tagQVFIRMWARE)));
    // The image has no owner until it is stored in the record, so it must be freed here by hand.
    if (!fw) {
        std::free(image);
        return false;
    }
    InitFirmware(fw);
    fw->dwRequestId = u32(*dict, kQVFWRequestId);
    fw->uMajor = u32(*dict, kQVFWMajor);
    fw->uMinor = u32(*dict, kQVFWMinor);
    fw->uRevision = u32(*dict, kQVFWRevision);
    fw->uBatteryMinimum = u32(*dict, kQVFWBatteryMinimum);
    // From here the record owns the image, and freeFirmwareStruct releases both.
    fw->pImage = image;
    *out = fw;
    return true;
}

bool DeviceUtils::firmwareStruct(const tagQVFIRMWARE* r, qvp::Dict* out) {
    if (!r || !out || !r->pImage) return false;
    const auto* start = reinterpret_cast<const uint8_t*>(r->pImage);
    qvp::Dict d;
    d.set(kQVFWRequestId, r->dwRequestId);
    d.set(kQVFWMajor, r->uMajor);
    d.set(kQVFWMinor, r->uMinor);
    d.set(kQVFWRevision, r->uRevision);
    d.set(kQVFWBatteryMinimum, r->uBatteryMinimum);
    // uLength is widened before the addition so that a large image cannot wrap the end of the
    // range on a 64-bit build. The image must really hold that many bytes behind its header.
    d.set(kQVFWImage, qvp::Bytes(start, start + QV_SIZE_FIRMWAREIMAGE + size_t{r->pImage->uLength}));
    *out = std::move(d);
    return true;
}

bool DeviceUtils::firmwareRequestDict(const qvp::Dict* dict, tagQVFIRMWAREREQUEST* out) {
    if (!dict || !out) return false;
    InitFirmwareRequest(out);
    out->dwRequestId = u32(*dict, kQVFWRRequestId);
    out->dwFlags = u32(*dict, kQVFWRFlags);
    // The request is only as good as its armband configuration: without one the result is false,
    // although the id and flags are already filled in.
    return armbandDictionary(dictAt(*dict, kQVFWRArmbandConfig), &out->armbandConfig);
}

bool DeviceUtils::firmwareRequestStruct(const tagQVFIRMWAREREQUEST* r, qvp::Dict* out) {
    if (!r || !out) return false;
    qvp::Dict armband;
    if (!armbandStruct(&r->armbandConfig, &armband)) return false;
    qvp::Dict d;
    d.set(kQVFWRRequestId, r->dwRequestId);
    d.set(kQVFWRFlags, r->dwFlags);
    d.set(kQVFWRArmbandConfig, std::move(armband));
    *out = std::move(d);
    return true;
}

// ---------------------------------------------------------------- release

bool DeviceUtils::freeArmbandDataStruct(tagQVARMBANDDATA* r) {
    if (!r) return true;
    // On a wrong size tag nothing is freed and false is returned, so the block still belongs to
    // the caller. A null record counts as released.
    if (r->lStructSize != QV_SIZE_ARMBANDDATA) return false;
    // A single free covers the dump too, because it lies in the same block as the record.
    std::free(r);
    return true;
}

bool DeviceUtils::freeDataRequestStruct(tagQVDATAREQUEST* r) {
    if (!r) return true;
    if (r->lStructSize != QV_SIZE_DATAREQUEST) return false;
    // Must precede the free of the request, which holds the only pointer to the data used here.
    if (r->pArmbandData) (void)freeArmbandDataStruct(r->pArmbandData);
    std::free(r);
    return true;
}

bool DeviceUtils::freeDataResultsStruct(tagQVDATARESULT* r) {
    if (!r) return true;
    if (r->lStructSize != QV_SIZE_DATARESULT) return false;
    // A series passes the tag test above, so its address is looked up as well. Without this, its
    // value count would be taken for a series count and its doubles would be freed as pointers.
    if (isSeriesBlock(r)) {
        logError("A data series is not a data result.");
        return false;
    }
    tagQVDATASERIES** slots = QVDataResultsSeries(r);
    for (uint32_t i = 0; i < r->uSeriesCount; ++i) freeDataSeries(slots[i]);
    // After the series and before the free, so that the address is out of the set by the time it
    // can be reused.
    forget(r);
    std::free(r);
    return true;
}

bool DeviceUtils::freeFirmwareStruct(tagQVFIRMWARE* r) {
    if (!r) return true;
    if (r->lStructSize != QV_SIZE_FIRMWARE) return false;
    // Freed before the record that points to it. A record without an image is fine, since free
    // accepts null.
    std::free(r->pImage);
    std::free(r);
    return true;
}

// ---------------------------------------------------------------- empty dictionaries

qvp::Dict DeviceUtils::emptySubjectConfigDict() {
    qvp::Dict d;
    d.set(kQVSubject, "");
    for (const char* k : {kQVDob, kQVHeight, kQVWeight, kQVGender, kQVHanded, kQVSmoker}) d.set(k, uint32_t{0});
    return d;
}

qvp::Dict DeviceUtils::emptyDisplayConfigDict() {
    qvp::Dict d;
    for (const char* k : {kQVEETarget, kQVStepsTarget, kQVModTarget, kQVVigTarget, kQVDisplayMode, kQVDisplayTime})
        d.set(k, uint32_t{0});
    d.set(kQVModThreshold, 0.0);
    d.set(kQVVigThreshold, 0.0);
    for (const char* k : {kQVWelcomeMsg, kQVEEGoalMsg, kQVStepsGoalMsg, kQVModGoalMsg, kQVVigGoalMsg}) d.set(k, "");
    // Full length, because displayDictionary refuses a bin array that is present but short.
    d.set(kQVBinValues, qvp::Array(QV_BIN_VALUE_COUNT, qvp::Value(int32_t{0})));
    d.set(kQVBinValuesValid, false);
    return d;
}

qvp::Dict DeviceUtils::emptyBluetoothConfigDict() {
    qvp::Dict d;
    d.set(kQVBluetoothName, "");
    d.set(kQVBluetoothAddresses, qvp::Array(6, qvp::Value(uint32_t{0})));
    return d;
}

qvp::Array DeviceUtils::emptyRemindersArray() {
    qvp::Array a;
    for (int i = 0; i < QV_REMINDER_COUNT; ++i) {
        qvp::Dict e;
        e.set(kQVReminderMsg, "");
        // A time of -1 is what InitReminders gives an unused slot, so the empty array and a
        // freshly initialised record agree.
        e.set(kQVReminderTime, int32_t{-1});
        a.emplace_back(std::move(e));
    }
    return a;
}

// Has no empty form to offer: it returns false and leaves its argument alone.
bool DeviceUtils::emptyArmbandConfigDict(qvp::Dict*) { return false; }

void DeviceUtils::deviceInfo(const qvp::Dict* info, tagQVDEVICEINFO* out) {
    if (!out) return;
    // Runs before info is tested, so a caller without device information still gets a cleared and
    // tagged record rather than whatever was there before.
    InitDeviceInfo(out);
    if (!info) return;
    out->deviceID = u32(*info, kQVDeviceId);
    out->type = u32(*info, kQVDeviceType);
    out->family = u32(*info, kQVDeviceFamily);
}
