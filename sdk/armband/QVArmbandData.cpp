// The data read and the data clear.
//
// The read collects the five configurations and the armband's recorded data,
// which leaves the armband scrambled with the session key; it is packed,
// never unscrambled, into one sealed data dump. The clear reports to the
// data-processing service first and wipes the armband only when the service
// accepted the report.
#include "QVArmband.h"

#include "DeviceList.h"
#include "DeviceUtils.h"
#include "QVErrors.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "SdkLog.h"
#include "WebServices.h"

#include <qvplatform/PageRelease.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

namespace {

constexpr const char* kReadMessage = "Determining armband settings.";
constexpr uint32_t kClearFlagsMask = 0x1F;
constexpr uint32_t kClearDisplay = 0x01;
constexpr uint32_t kClearSubject = 0x02;
constexpr uint32_t kClearReminders = 0x04;
constexpr uint32_t kClearDiagnostics = 0x08;
constexpr uint32_t kClearBluetooth = 0x10;
// the reply buffer of the serial command libraries
constexpr uint32_t kReadableDataBytes = 3145728;

// A key goes onto the retrieve line as one argument: only hex digits.
bool usableSessionKey(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!std::isxdigit(c)) return false;
    return true;
}

// frees what the reply parsers allocated
struct ParsedParts {
    tagQVCALIBRATION* calibrations = nullptr;
    unsigned char* sensor = nullptr;
    ~ParsedParts() {
        std::free(calibrations);
        std::free(sensor);
    }
};

// A retrieve reply this long holds a data file's "SECURE" dump.
constexpr size_t kLongRetrieveReply = 1u << 20;
constexpr size_t kSecureHexStart = 38;  // behind "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMP"

// The length of the hex of a "SECURE" dump, up to the reply's trailing
// white space; false when the reply is no such dump.
bool secureHexLength(const std::string& reply, size_t* length) {
    size_t n = reply.size();
    while (n > 0 && (reply[n - 1] == ' ' || (reply[n - 1] >= '\t' && reply[n - 1] <= '\r'))) --n;
    if (n <= kSecureHexStart || reply.compare(0, 6, "SECURE") != 0 || reply.compare(24, 14, "SECURE-HEXDUMP") != 0)
        return false;
    *length = n - kSecureHexStart;
    return true;
}

// A sub-read's outcome as the read passes it on: its error, or
// QV_ERROR_DEVICE_COMM when it failed without one.
Error subReadError(const Error& e) {
    if (e.code() != 0) return e;
    return QVArmband::errorWithCode(
        QV_ERROR_DEVICE_COMM,
        qvsdk::logError("Error while querying armband: %d, %s", QV_ERROR_DEVICE_COMM, "no reply and no error."));
}

// a step of the data read's progress
void reportRead(QVArmband& band, float percent) { band.propagateProgressPercent(percent, kReadMessage, &band); }

}  // namespace

std::optional<Dict> QVArmband::readArmbandDataWithDelegate(QVProgressDelegate* delegate, uint64_t callbackID,
                                                           Error* error) {
    struct Reset {
        QVArmband* self;
        ~Reset() { self->setProgressDelegate(nullptr, 0); }
    } reset{this};
    setProgressDelegate(delegate, callbackID);
    return readArmbandData(error);
}

// The five configurations of a data read, and the bytes of data the armband holds.
struct QVArmband::DataConfigs {
    std::optional<Dict> armband, display, subject;
    std::optional<Array> reminders;
    std::optional<Dict> bluetooth;
    uint32_t usedBytes = 0;
};

std::optional<Dict> QVArmband::readArmbandData(Error* error) {
    qvsdk::logInfo("Determining armband data.");
    if (!checkDevice(error)) return std::nullopt;
    DeviceList* reg = DeviceList::existingDeviceList();

    // the key becomes an argument of a command line: checked before anything
    // is sent, and never written to a log
    const std::shared_ptr<QVSessionLink> s = session();
    const std::string key = s ? s->key() : std::string();
    if (!usableSessionKey(key)) {
        fail(error, QV_ERROR_NOT_AUTHORIZED, qvsdk::logError("Error while querying sssion key"));
        return std::nullopt;
    }

    reportRead(*this, 0);
    // Once the long delay may have reached the armband, every way out of the
    // read sets the short one again, as far as the link still answers.
    struct OffBodyRestore {
        QVArmband& band;
        DeviceList* reg;
        ~OffBodyRestore() {
            try {
                Error ignored;
                (void)reg->executeCommand("set offbodydelay 160", band, &ignored);
            } catch (...) {
            }
        }
    };
    Error oe;
    (void)reg->executeCommand("set offbodydelay 19200", *this, &oe);
    OffBodyRestore restore{*this, reg};
    reportRead(*this, 2);
    if (oe.code() != 0) {
        failComm(error, "Error while setting armband offbody", oe);
        return std::nullopt;
    }

    DataConfigs configs;
    if (!readDataConfigs(configs, error)) return std::nullopt;
    Array replies;
    if (!retrieveDataReplies(key, configs.usedBytes, replies, error)) return std::nullopt;
    std::shared_ptr<qvp::Bytes> block = packDataDump(reg, replies, key, error);
    if (!block) return std::nullopt;

    Dict data;
    data.set(kQVArmbandConfigKey, std::move(*configs.armband));
    data.set(kQVDisplayConfigKey, std::move(*configs.display));
    data.set(kQVSubjectConfigKey, std::move(*configs.subject));
    data.set(kQVReminderKey, std::move(*configs.reminders));
    data.set(kQVBluetoothConfigKey, std::move(*configs.bluetooth));
    data.set(kQVOpaqueData, Value(std::shared_ptr<const qvp::Bytes>(std::move(block))));

    reportRead(*this, 100);
    return data;
}

bool QVArmband::readDataConfigs(DataConfigs& configs, Error* error) {
    Error e;
    configs.armband = readArmbandConfig(&e, &configs.usedBytes);
    reportRead(*this, 4);
    if (!configs.armband) {
        if (error) *error = subReadError(e);
        return false;
    }
    e = Error();
    configs.display = readDisplayConfig(&e);
    reportRead(*this, 8);
    if (!configs.display) {
        if (e.code() != QV_ERROR_UNSUPPORTED) {
            if (error) *error = subReadError(e);
            return false;
        }
        configs.display = DeviceUtils::emptyDisplayConfigDict();
    }
    e = Error();
    configs.subject = readSubjectConfig(&e);
    reportRead(*this, 11);
    if (!configs.subject) {
        if (error) *error = subReadError(e);
        return false;
    }
    e = Error();
    configs.reminders = readReminders(&e);
    reportRead(*this, 14);
    if (!configs.reminders) {
        if (error) *error = subReadError(e);
        return false;
    }
    if (isBluetoothDisplayCapable()) {
        e = Error();
        configs.bluetooth = readBluetoothConfig(&e);
        // an armband without the Bluetooth capability reads as unset, as
        // the display read does
        if (!configs.bluetooth) {
            if (e.code() != QV_ERROR_UNSUPPORTED) {
                if (error) *error = subReadError(e);
                return false;
            }
            configs.bluetooth = DeviceUtils::emptyBluetoothConfigDict();
        }
    } else {
        configs.bluetooth = DeviceUtils::emptyBluetoothConfigDict();
    }
    reportRead(*this, 17);
    return true;
}

bool QVArmband::retrieveDataReplies(const std::string& key, uint32_t usedBytes, Array& replies, Error* error) {
    // a file larger than the command library's reply buffer cannot be read
    // whole: refused before any of it is fetched, and nothing is cleared
    if (usedBytes > kReadableDataBytes) {
        fail(error, QV_ERROR_DEVICE_COMM,
             qvsdk::logError("Error while querying armband: the armband holds %u bytes of data, more "
                             "than the %u bytes one read can take.",
                             usedBytes, kReadableDataBytes));
        if (error) error->userInfo().set(kQVDataTooLarge, true);
        return false;
    }

    const Array commands = {
        Value("get productcode"),
        Value("cal dump"),
        Value("ret X " + key),
        Value(DeviceList::commandWithParam("diag log", 0, CMD_FLAG_CONDITIONAL, kQVCapDiagnostic)),
    };
    qvsdk::logInfo("Retrieving armband data.");
    if (!queryArmband(commands, &replies, error)) return false;
    // replies are read by position
    if (replies.size() != commands.size()) {
        failComm(error, "Error while querying armband", QV_ERROR_DEVICE_COMM, "replies missing.");
        return false;
    }
    reportRead(*this, 96);
    return true;
}

std::shared_ptr<qvp::Bytes> QVArmband::packDataDump(DeviceList* reg, Array& replies, const std::string& key,
                                                    Error* error) {
    uint32_t productCode = 0;
    unsigned calibrationCount = 0, sensorBytes = 0;
    ParsedParts parts;
    // a long dump is taken straight from its reply, never copied beside it
    const std::string* longHex = nullptr;
    size_t hexLength = 0;
    if (replies[2].isString() && replies[2].asString().size() >= kLongRetrieveReply) {
        longHex = &replies[2].asString();
        if (secureHexLength(*longHex, &hexLength) && hexLength < std::numeric_limits<uint32_t>::max())
            sensorBytes = static_cast<unsigned>(hexLength + 1);
    }
    if (!reg->parseUnsigned(&replies[0], &productCode) ||
        !reg->parseCalibrations(&replies[1], &parts.calibrations, &calibrationCount) ||
        (longHex ? sensorBytes == 0 : !reg->parseRetX(&replies[2], key, &parts.sensor, &sensorBytes))) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error parsing data."));
        return nullptr;
    }
    std::string diagnostics;
    if (replies[3].isString()) diagnostics = replies[3].asString();

    const uint64_t calibrationBytes = uint64_t{calibrationCount} * QV_SIZE_CALIBRATION;
    const uint64_t diagnosticBytes = diagnostics.empty() ? 0 : diagnostics.size() + 1;
    const uint64_t total = QV_SIZE_DATADUMP_HEADER + calibrationBytes + sensorBytes + diagnosticBytes;
    // The parts are appended behind the zeroed header in their order; only
    // what is written is ever resident.
    std::shared_ptr<qvp::Bytes> block;
    if (total <= std::numeric_limits<uint32_t>::max()) {
        try {
            block = std::make_shared<qvp::Bytes>();
            block->reserve(static_cast<size_t>(total));
        } catch (const std::bad_alloc&) {
            block.reset();
        }
    }
    if (!block) {
        fail(error, QV_ERROR_INSUFFICIENT_MEMORY,
             qvsdk::logError("Could not allocate %u bytes for armband data.",
                             static_cast<unsigned>(std::min<uint64_t>(total, UINT32_MAX))));
        return nullptr;
    }
    auto append = [&block](const void* bytes, size_t n) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        block->insert(block->end(), p, p + n);
    };
    block->resize(QV_SIZE_DATADUMP_HEADER);
    append(parts.calibrations, static_cast<size_t>(calibrationBytes));
    if (longHex) {
        qvp::consumeInSlices(longHex->data() + kSecureHexStart, hexLength, append);
        block->push_back(0);
        replies[2] = Value();
    } else {
        append(parts.sensor, sensorBytes);
    }
    append(diagnostics.c_str(), static_cast<size_t>(diagnosticBytes));
    std::free(parts.calibrations);
    parts.calibrations = nullptr;
    std::free(parts.sensor);
    parts.sensor = nullptr;

    // the header as a fresh dump has it, its part pointers set as after a copy
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(block->data());
    dump->lStructSize = static_cast<uint32_t>(total);
    dump->dwProductCode = productCode;
    dump->uCalibrationCount = calibrationCount;
    dump->uCalibrationBytes = static_cast<uint32_t>(calibrationBytes);
    dump->uSensorBytes = sensorBytes;
    dump->uDiagnosticBytes = static_cast<uint32_t>(diagnosticBytes);
    FixupDataDump(dump);
    HashDataDump(dump);
    return block;
}

bool QVArmband::clearArmbandData(uint32_t flags, Error* error) {
    if (!checkDevice(error)) return false;
    if (flags & ~kClearFlagsMask)
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logInfo("Invalid dwFlags value: 0x%X", flags));
    qvsdk::logInfo("Clearing armband data.");
    DeviceList* reg = DeviceList::existingDeviceList();

    Error e;
    auto armband = readArmbandConfig(&e);
    std::optional<Dict> subject;
    if (armband) {
        e = Error();
        subject = readSubjectConfig(&e);
    }
    if (!armband || !subject) {
        if (e.code() == 0) e = errorWithCode(QV_ERROR_DEVICE_COMM, "no reply and no error.");
        return failComm(error, "Error while querying armband", e);
    }
    tagQVARMBANDCONFIG armbandRecord;
    tagQVSUBJECTCONFIG subjectRecord;
    if (!DeviceUtils::armbandDictionary(&*armband, &armbandRecord) ||
        !DeviceUtils::subjectDictionary(&*subject, &subjectRecord))
        return fail(error, QV_ERROR_INVALID_PARAMETER,
                    qvsdk::logError("Error while clearing armband: armband or subject config invalid"));

    // the service hears of the clear before anything is wiped
    const std::shared_ptr<QVSession> s = std::dynamic_pointer_cast<QVSession>(session());
    const int rc = WS_ClearDataRequest(WS_Session(s.get()), 0, &armbandRecord, &subjectRecord);
    if (rc != QV_SUCCESS) {
        if (rc == QV_ERROR_SERVER_COMM || rc == QV_ERROR_SERVER_PROCESSING) {
            int32_t serverCode = QV_SERVER_ERROR;
            (void)QVSessionManager::sharedQVSessionManager()->getServerErrorCode(&serverCode, s.get());
            return fail(error, rc, qvsdk::logError("Error while clearing armband: Server Error %d", serverCode));
        }
        return fail(error, rc, qvsdk::logError("Error while clearing armband: WS_ClearDataRequest returned %d", rc));
    }

    Array wipe = {Value("file init")};
    if (flags & kClearDiagnostics)
        wipe.push_back(
            Value(DeviceList::commandWithParam("diag clear all", 0, CMD_FLAG_CONDITIONAL, kQVCapDiagnostic)));
    Error be;
    const bool wiped = runBatch(wipe, nullptr, &be);
    // the cached figures no longer describe the armband once the batch ran,
    // also when only its second line failed
    clearArmbandCache();
    if (!wiped) return failComm(error, "Error while clearing armband", be);

    // a write that fails without an error still fails the clear
    auto passOn = [error](Error& we) {
        if (we.code() == 0) we = errorWithCode(QV_ERROR_DEVICE_COMM, "Error while clearing armband: the write failed.");
        if (error) *error = we;
        return false;
    };
    const int writeFlags = static_cast<int>(flags);
    if (flags & kClearDisplay) {
        qvsdk::logInfo("Clearing display config data.");
        const Dict empty = DeviceUtils::emptyDisplayConfigDict();
        Error we;
        if (!writeDisplayConfig(&empty, writeFlags, &we) && we.code() != QV_ERROR_UNSUPPORTED) return passOn(we);
    }
    if ((flags & kClearBluetooth) && isBluetoothDisplayCapable()) {
        qvsdk::logInfo("Clearing bluetooth config data.");
        const Dict empty = DeviceUtils::emptyBluetoothConfigDict();
        Error we;
        if (!writeBluetoothConfig(&empty, writeFlags, &we) && we.code() != QV_ERROR_UNSUPPORTED) return passOn(we);
    }
    if (flags & kClearSubject) {
        qvsdk::logInfo("Clearing subject config data.");
        const Dict empty = DeviceUtils::emptySubjectConfigDict();
        Error we;
        if (!writeSubjectConfig(&empty, &we)) return passOn(we);
    }
    if (flags & kClearReminders) {
        qvsdk::logInfo("Clearing reminders.");
        const Array empty = DeviceUtils::emptyRemindersArray();
        Error we;
        if (!writeReminders(&empty, writeFlags, &we)) return passOn(we);
    }
    if ((flags & kClearDiagnostics) && (armbandRecord.dwCapabilities & kQVCapDiagnostic))
        (void)reg->doRebootDevice(*this);
    return true;
}
