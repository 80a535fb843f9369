// The plain functions of the devices: enumerate, open and close, device
// information, the configuration reads and writes, clock and daylight-saving
// change, data read and clear, and the firmware write.
//
// Every device function holds its own reference on the device for the
// length of the call, so a close or an unplug on another thread never frees
// a device in use.
#include "QVFlatAPI.h"

#include "DeviceList.h"
#include "DeviceUtils.h"
#include "FlatInternal.h"
#include "LogDriver.h"
#include "QVArmband.h"
#include "QVDevice.h"
#include "QVSession.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Turns C calls that carry raw handles and plain records into calls on device objects, and answers
// each with a result code. Work on an opened device runs through deviceCall, which resolves the
// handle and hands the device to a body; readInto and writeFrom build on it and convert between
// the caller's record and the armband's dictionaries or arrays. Enumerating and opening work on
// the registry instead, under one mutex, with the caller's session set as current. A successful
// open enters the device's address in the handle table as the caller's handle, and QV_CloseDevice
// takes it out again.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

using qvflat::addressValue;
using qvflat::guarded;
using qvflat::textOrNull;

namespace {

// The registry's current session is one process-wide value: opening and
// enumerating never overlap.
std::mutex g_currentSessionMutex;

// Sets the registry's current session for a scope, then none again.
class CurrentSession {
public:
    // A null list is allowed and makes the whole scope a no-op; opening without a session can pass
    // one when no registry exists yet.
    CurrentSession(DeviceList* list, const std::shared_ptr<QVSession>& session) : list_(list) {
        if (list_) list_->setCurrentSession(session);
    }
    ~CurrentSession() {
        // A destructor that lets an exception out ends the process, so a failure while clearing
        // the session is swallowed.
        try {
            if (list_) list_->setCurrentSession(nullptr);
        } catch (...) {
        }
    }
    // A copy would clear the current session when it died, while the first scope was still relying
    // on it.
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;

private:
    DeviceList* list_;
};

// Installs a progress function on the device for a scope, then none.
class ProgressScope {
public:
    // Keeps a plain reference, so the device must outlive the scope. The callers hold it through
    // deviceCall's reference.
    ProgressScope(QVDevice& device, QVProgressCallback callback, uint64_t callbackID) : device_(device) {
        device_.setCallback(callback, callbackID);
    }
    // Runs on an exception too, so the device is not left with a callback whose caller has already
    // returned.
    ~ProgressScope() { device_.setCallback(nullptr, 0); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    QVDevice& device_;
};

// The result of a failed method: its code, never 0.
QVERROR failed(const qvp::Error& error, bool logDescription = false) {
    if (logDescription) qvsdk::logError("%s", qvp::loggable(error.localizedDescription()).c_str());
    // A method can fail without filling in its error. Code 0 is therefore turned into
    // QV_ERROR_INTERNAL, while a code such as 5 is passed on as it is.
    return error.code() != 0 ? static_cast<QVERROR>(error.code()) : QV_ERROR_INTERNAL;
}

// The device behind a handle, with a reference for the call: a handle of
// this interface, else a device object of the registry; null when it is
// neither or no longer valid (unplugged, closed).
std::shared_ptr<QVDevice> validDevice(const void* hDevice) {
    DeviceList* list = DeviceList::existingDeviceList();
    if (list == nullptr || hDevice == nullptr) return nullptr;
    // The handle table is asked first. It returns its own shared reference, so the device stays
    // alive even if another thread takes the handle out right after this.
    std::shared_ptr<QVDevice> device = qvflat::deviceForHandle(hDevice);
    if (!device) {
        // The unknown pointer is compared by address and not followed, so a stale or foreign value
        // just fails to match.
        for (auto& d : list->allDevices())
            if (d.get() == hDevice) device = d;
    }
    // Holding a reference does not prove the device is still attached. A device in the handle
    // table stays alive after an unplug, so the registry has the last word for both sources.
    if (!device || !list->isValidDevice(device.get())) return nullptr;
    return device;
}

// Common path of the calls on an opened device: resolve the handle, run the body with the
// reference held, then correct the result if the device went away. The body gets a plain reference
// and must not keep it past the call. Exceptions from the body are left to guarded.
template <class F>
QVERROR deviceCall(const char* name, const void* hDevice, F&& body) {
    return guarded([&]() -> QVERROR {
        CLogScope scope(name);
        std::shared_ptr<QVDevice> device = validDevice(hDevice);
        if (!device) {
            qvsdk::logError("Invalid device handle");
            return QV_ERROR_INVALID_HANDLE;
        }
        const QVERROR rc = body(*device);
        // unplugged (or closed) while the call ran: the handle is gone
        if (rc != QV_SUCCESS && !validDevice(hDevice)) {
            qvsdk::logError("Invalid device handle");
            // Replaces whatever error the body gave, for instance a communication error caused by
            // the unplug, so the caller learns that the handle itself is dead. A success is kept
            // even if the device left just afterwards.
            return QV_ERROR_INVALID_HANDLE;
        }
        return rc;
    });
}

// Reads a dictionary (or array) from an armband into the caller's record.
template <class Record, class Read, class Convert>
QVERROR readInto(const char* name, const char* recordName, void* hDevice, Record* record, QVERROR notArmband, Read read,
                 Convert convert) {
    // The checks run in a fixed order: handle, record pointer, device class, then the read. A null
    // record on a dead handle thus reports the handle, and nothing is asked of the armband before
    // all three have passed.
    return deviceCall(name, hDevice, [&](QVDevice& device) -> QVERROR {
        if (record == nullptr) {
            qvsdk::logWarn("%s parameter is NULL", recordName);
            return QV_ERROR_INVALID_PARAMETER;
        }
        // The handle may stand for another kind of device, such as a wireless communicator, so the
        // class is tested at run time.
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) {
            // notArmband does double duty: it is the code returned, and the message is logged just
            // for callers that chose QV_ERROR_INVALID_PARAMETER.
            if (notArmband == QV_ERROR_INVALID_PARAMETER) qvsdk::logError("Device is not an armband");
            return notArmband;
        }
        qvp::Error error;
        auto value = read(*armband, &error);
        if (!value) return failed(error);
        // The read itself worked here, so a refusal by convert means the content did not fit the
        // record. That is reported as a parsing error, apart from the device errors above.
        return convert(&*value, record) ? QV_SUCCESS : QV_ERROR_PARSING;
    });
}

// Writes the caller's record, converted first, to an armband.
template <class Record, class Value, class Convert, class Write>
QVERROR writeFrom(const char* name, void* hDevice, const Record* record, Convert convert, Write write) {
    return deviceCall(name, hDevice, [&](QVDevice& device) -> QVERROR {
        // Value cannot be deduced from the arguments, so each caller names it: a dictionary for
        // most records, an array for reminders.
        Value value;
        // Conversion comes before the class test, so a bad record on a device that is no armband
        // reports QV_ERROR_INVALID_PARAMETER, not the handle. Nothing has been sent to the device
        // when this line returns.
        if (record == nullptr || !convert(record, &value)) return QV_ERROR_INVALID_PARAMETER;
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) return QV_ERROR_INVALID_HANDLE;
        qvp::Error error;
        return write(*armband, &value, &error) ? QV_SUCCESS : failed(error);
    });
}

// After a failed conversion: whether the record's block could have been
// allocated (else the failure was one of memory).
bool recordFitsInMemory(const qvp::Dict& data) {
    // Without at least four bytes of opaque data there is no size to test. The answer is then
    // true, and the caller reports a parsing error instead of a memory error.
    const qvp::Value& opaque = data.get(kQVOpaqueData);
    if (!opaque.isData() || opaque.asData().size() < sizeof(uint32_t)) return true;
    uint32_t dumpSize = 0;
    // The size sits in the first four bytes, read in the machine's own byte order. Copying it
    // avoids reading through a pointer that may not be aligned for a 32-bit value.
    std::memcpy(&dumpSize, opaque.asData().data(), sizeof dumpSize);
    // Tries an allocation of the fixed record size plus the dump. With a dump size of 100 it asks
    // for QV_SIZE_ARMBANDDATA + 100 bytes. The size_t start makes the addition use that type and
    // not the 32-bit one where size_t is wider.
    void* probe = std::malloc(size_t{QV_SIZE_ARMBANDDATA} + dumpSize);
    std::free(probe);
    return probe != nullptr;
}

// Accepts ASCII digits alone, whatever the locale: "0123" passes, "12-3" does not. Empty text
// passes as well, so a caller that needs a number must test for that separately.
bool decimalDigits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// ------------------------------------------------------------ listing, opening

QV_EXPORT QVERROR QV_EnumerateDevices(void* hInstance, uint32_t dwFamily, uint32_t dwType, tagQVDEVICEINFO* pDevices,
                                      uint32_t* puSize) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_EnumerateDevices");
        const char* name = "QV_EnumerateDevices";
        // With neither an array nor a size there is nothing to report, and the call succeeds
        // without looking at hInstance.
        if (pDevices == nullptr && puSize == nullptr) return QV_SUCCESS;
        if (puSize == nullptr) {
            qvsdk::logWarn("puSize parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        // The caller's capacity is saved now because *puSize is overwritten with the count at the
        // end.
        const uint32_t room = *puSize;
        // Clears all the room the caller declared, so entries past the final count read as zero.
        // *puSize must therefore give the true length of the array on entry.
        if (pDevices != nullptr) std::memset(pDevices, 0, sizeof(tagQVDEVICEINFO) * room);

        // Declared before the CurrentSession below, so it is destroyed after it: the current
        // session is cleared while the mutex is still held.
        std::lock_guard<std::mutex> serial(g_currentSessionMutex);
        std::shared_ptr<QVSession> session;
        if (hInstance != nullptr) {
            // The shared pointer keeps the session alive to the end of the call, even if it is
            // closed on another thread.
            session = qvflat::openSession(hInstance);
            if (!session) {
                qvsdk::logWarn("Invalid instance handle: 0x%llX", addressValue(hInstance));
                return QV_ERROR_INVALID_HANDLE;
            }
        }
        qvsdk::logDebug("%s --- Getting sharedManager", name);
        // Without an instance handle the call uses a registry that already exists and does not ask
        // for a new one.
        DeviceList* list = session ? DeviceList::sharedDeviceList() : DeviceList::existingDeviceList();
        if (list == nullptr) {  // no session ever made the registry: nothing attached to list
            *puSize = 0;
            return QV_SUCCESS;
        }
        qvsdk::logDebug("%s --- Setting sharedManager's current session", name);
        CurrentSession current(list, session);
        qvsdk::logDebug("%s --- Fetching Known devices", name);
        QVERROR result = QV_SUCCESS;
        uint32_t count = 0;
        // A missing array is treated like an empty one: the count stays 0 and the call succeeds.
        if (auto infos = list->devicesInfoArray()) {
            for (const auto& v : *infos) {
                const qvp::Dict& info = v.asDict();
                // Entries with a nonzero communication value are left out. That includes 1, the
                // value for which QV_CloseDevice removes a wireless device.
                if (info.get(kQVDeviceCommunication).asUInt32() != 0) continue;
                const uint32_t type = info.get(kQVDeviceType).asUInt32();
                const uint32_t family = info.get(kQVDeviceFamily).asUInt32();
                // Both filters are bit masks, and each must share a bit with the device. A dwType
                // of 3 lets types 1 and 2 through but not 4, and a mask of 0 matches nothing.
                if ((type & dwType) == 0 || (family & dwFamily) == 0) continue;
                // Tested before writing, so the array is not overrun. With room for 2 and three
                // matches, two entries are filled, the third stops the loop, and the caller gets
                // QV_ERROR_INSUFFICIENT_BUFFER with *puSize at 2. The limit also holds when
                // pDevices is null.
                if (count == room) {
                    qvsdk::logWarn("puSize parameter is insufficient for detected devices");
                    result = QV_ERROR_INSUFFICIENT_BUFFER;
                    break;
                }
                if (pDevices != nullptr) {
                    tagQVDEVICEINFO& entry = pDevices[count];
                    entry.lStructSize = QV_SIZE_DEVICEINFO;
                    entry.deviceID = info.get(kQVDeviceId).asUInt32();
                    entry.type = type;
                    entry.family = family;
                }
                ++count;
            }
        }
        *puSize = count;
        return result;
    });
}

// Finds the listed device, opens it, or the armband behind it if it is a wireless communicator,
// and registers the handle as the last step. cause receives the underlying error when the open or
// the product code query fails; QV_OpenDevice passes null for it. askProductCode set to false
// skips that query. *phDevice is written on success alone.
QVERROR qvflat::openDevice(void* hInstance, uint32_t deviceID, const char* szSerialNumber, void** phDevice,
                           qvp::Error* cause, bool askProductCode) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_OpenDevice");
        qvsdk::logInfo("Opening device, hInstance: 0x%llX, deviceID: 0x%X, SerialNumber: %s", addressValue(hInstance),
                       deviceID, qvp::loggable(textOrNull(szSerialNumber)).c_str());
        // A null serial number becomes an empty string. That passes the check below and is enough
        // for a device that is opened by its ID.
        std::string serial = szSerialNumber != nullptr ? szSerialNumber : "";
        // the serial number becomes a lock-file name and a peer address
        if (serial.size() > 11 || !decimalDigits(serial)) {
            qvsdk::logWarn("Invalid serial number: %s", qvp::loggable(serial).c_str());
            return QV_ERROR_INVALID_PARAMETER;
        }
        if (phDevice == nullptr) {
            qvsdk::logWarn("phDevice parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }

        // Held through the whole open, device traffic included, so another open or an enumeration
        // waits until this one is done.
        std::lock_guard<std::mutex> serialise(g_currentSessionMutex);
        std::shared_ptr<QVSession> session;
        if (hInstance != nullptr) {
            session = qvflat::openSession(hInstance);
            if (!session) {
                qvsdk::logWarn("Invalid instance handle: 0x%llX", addressValue(hInstance));
                return QV_ERROR_INVALID_HANDLE;
            }
        }
        // The list may be null here. The search below then finds nothing and the function returns
        // before the list is used again.
        DeviceList* list = session ? DeviceList::sharedDeviceList() : DeviceList::existingDeviceList();
        CurrentSession current(list, session);
        std::shared_ptr<QVDevice> found;
        if (list != nullptr) {
            if (auto devices = list->deviceList()) {
                for (auto& d : *devices) {
                    if (d->deviceID() == deviceID) {
                        found = d;
                        break;
                    }
                }
            }
        }
        if (!found) {
            qvsdk::logWarn("Device ID %u not found.", deviceID);
            return QV_ERROR_INVALID_PARAMETER;
        }

        qvp::Error error;
        std::shared_ptr<QVDevice> device;
        if (dynamic_cast<QVWirelessCOM*>(found.get()) != nullptr) {
            // the armband behind the communicator, by its serial number
            if (serial.empty()) return QV_ERROR_INVALID_PARAMETER;
            // The armband has to be in the registry before it can be opened by serial number, so
            // this step must come first.
            if (!list->addDeviceWirelessBySerialNumber(serial)) {
                qvsdk::logWarn("Fail to add device by serial number");
                return QV_ERROR_DEVICE_COMM;
            }
            device = list->openDeviceBySerialNumber(serial, &error);
        } else {
            device = list->openDeviceByDeviceID(deviceID, &error);
        }
        // The error code decides, not the pointer: a device that came back together with an error
        // is closed again, so a failed open leaves nothing open.
        if (error.code() != 0) {
            qvsdk::logError("%s", qvp::loggable(error.localizedDescription()).c_str());
            if (device) device->close();
            qvp::setError(cause, error);
            return static_cast<QVERROR>(error.code());
        }
        if (!device) {  // gone meanwhile
            qvsdk::logWarn("Device ID %u not found.", deviceID);
            return QV_ERROR_INVALID_PARAMETER;
        }

        // A product code of 0 means it is not known yet, so the armband is asked for it. Devices
        // of other classes skip the query and open without it.
        if (device->productCode() == 0 && askProductCode) {
            if (auto* armband = dynamic_cast<QVArmband*>(device.get())) {
                qvp::Error codeError;
                auto code = armband->productCode(&codeError);
                // Either sign of failure counts: no value, or a value with an error code. In the
                // first case the code may still be 0, which failed turns into QV_ERROR_INTERNAL.
                if (!code || codeError.code() != 0) {
                    qvsdk::logError("%s", qvp::loggable(codeError.localizedDescription()).c_str());
                    // No handle has been given out yet, so the caller could not close the device;
                    // it has to be done here.
                    device->close();
                    qvp::setError(cause, codeError);
                    return failed(codeError);
                }
            }
        }
        // The table's reference keeps the object alive while the caller holds the bare address, so
        // that address cannot be reused by another device before the handle is closed.
        qvflat::addDeviceHandle(device);
        *phDevice = device.get();
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_OpenDevice(void* hInstance, uint32_t deviceID, const char* szSerialNumber, void** phDevice) {
    return qvflat::openDevice(hInstance, deviceID, szSerialNumber, phDevice, nullptr);
}

// Does without deviceCall, whose validity check would refuse an unplugged device. Just handles
// from the table are accepted, and the entry is taken out before closing, so a second close of the
// same handle returns QV_ERROR_INVALID_PARAMETER.
QV_EXPORT QVERROR QV_CloseDevice(void* hDevice) {
    return guarded([&]() -> QVERROR {
        CLogScope scope("QV_CloseDevice");
        qvsdk::logInfo("Closing hDevice: 0x%llX", addressValue(hDevice));
        // the handle's own reference: an unplugged armband can still be closed
        std::shared_ptr<QVDevice> device = qvflat::takeDeviceHandle(hDevice);
        if (!device) {
            qvp::writeSystemLog(3, "Invalid device class, cannot close");
            return QV_ERROR_INVALID_PARAMETER;
        }
        qvsdk::logInfo("Checking response to close");
        qvsdk::logInfo("Object responds to close:%d", 1);
        qvsdk::logInfo("Object responds to close. Calling Close...");
        device->close();
        qvsdk::logInfo("Called Close...");
        // A wireless device was added to the registry by openDevice, so it is removed again here.
        // The local reference keeps the object alive through the removal.
        if (device->communicationType() == 1) {
            if (DeviceList* list = DeviceList::existingDeviceList()) (void)list->removeDeviceWireless(device);
        }
        return QV_SUCCESS;
    });
}

// Needs no armband class: any valid device can describe itself, and the dictionary is converted
// straight into the caller's record.
QV_EXPORT QVERROR QV_GetDeviceInfo(void* hDevice, tagQVDEVICEINFO* pDeviceInfo) {
    return deviceCall("QV_GetDeviceInfo", hDevice, [&](QVDevice& device) -> QVERROR {
        qvsdk::logInfo("Getting device info for hDevice: 0x%llX", addressValue(hDevice));
        if (pDeviceInfo == nullptr) {
            qvsdk::logWarn("pDeviceInfo parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        const qvp::Dict info = device.deviceInfo();
        DeviceUtils::deviceInfo(&info, pDeviceInfo);
        return QV_SUCCESS;
    });
}

// ------------------------------------------------------------ configuration

QV_EXPORT QVERROR QV_ReadArmbandConfig(void* hDevice, tagQVARMBANDCONFIG* pArmbandConfig) {
    // Differs from the other configuration reads in its answer for a device that is no armband:
    // QV_ERROR_INVALID_PARAMETER, where they give QV_ERROR_INVALID_HANDLE.
    return readInto(
        "QV_ReadArmbandConfig", "pArmbandConfig", hDevice, pArmbandConfig, QV_ERROR_INVALID_PARAMETER,
        [](QVArmband& a, qvp::Error* e) { return a.readArmbandConfig(e); },
        [](const qvp::Dict* d, tagQVARMBANDCONFIG* r) { return DeviceUtils::armbandDictionary(d, r); });
}

QV_EXPORT QVERROR QV_ReadSubjectConfig(void* hDevice, tagQVSUBJECTCONFIG* pSubjectConfig) {
    return readInto(
        "QV_ReadSubjectConfig", "pSubjectConfig", hDevice, pSubjectConfig, QV_ERROR_INVALID_HANDLE,
        [](QVArmband& a, qvp::Error* e) { return a.readSubjectConfig(e); },
        [](const qvp::Dict* d, tagQVSUBJECTCONFIG* r) { return DeviceUtils::subjectDictionary(d, r); });
}

QV_EXPORT QVERROR QV_WriteSubjectConfig(void* hDevice, const tagQVSUBJECTCONFIG* pSubjectConfig) {
    // The first two template arguments are spelled out because Value appears in no parameter; the
    // two function types are still deduced.
    return writeFrom<tagQVSUBJECTCONFIG, qvp::Dict>(
        "QV_WriteSubjectConfig", hDevice, pSubjectConfig,
        [](const tagQVSUBJECTCONFIG* r, qvp::Dict* d) { return DeviceUtils::subjectStruct(r, d); },
        [](QVArmband& a, const qvp::Dict* d, qvp::Error* e) { return a.writeSubjectConfig(d, e); });
}

QV_EXPORT QVERROR QV_ReadDisplayConfig(void* hDevice, tagQVDISPLAYCONFIG* pDisplayConfig) {
    return readInto(
        "QV_ReadDisplayConfig", "pDisplayConfig", hDevice, pDisplayConfig, QV_ERROR_INVALID_HANDLE,
        [](QVArmband& a, qvp::Error* e) { return a.readDisplayConfig(e); },
        [](const qvp::Dict* d, tagQVDISPLAYCONFIG* r) { return DeviceUtils::displayDictionary(d, r); });
}

QV_EXPORT QVERROR QV_WriteDisplayConfig(void* hDevice, const tagQVDISPLAYCONFIG* pDisplayConfig) {
    return writeFrom<tagQVDISPLAYCONFIG, qvp::Dict>(
        "QV_WriteDisplayConfig", hDevice, pDisplayConfig,
        [](const tagQVDISPLAYCONFIG* r, qvp::Dict* d) { return DeviceUtils::displayStruct(r, d); },
        [](QVArmband& a, const qvp::Dict* d, qvp::Error* e) { return a.writeDisplayConfig(d, 0, e); });
}

QV_EXPORT QVERROR QV_ReadReminders(void* hDevice, tagQVREMINDERS* pReminders) {
    // Reminders travel as an array and not a dictionary; readInto takes either, since it passes on
    // whatever the read returned.
    return readInto(
        "QV_ReadReminders", "pReminders", hDevice, pReminders, QV_ERROR_INVALID_HANDLE,
        [](QVArmband& a, qvp::Error* e) { return a.readReminders(e); },
        [](const qvp::Array* d, tagQVREMINDERS* r) { return DeviceUtils::remindersArray(d, r); });
}

QV_EXPORT QVERROR QV_WriteReminders(void* hDevice, const tagQVREMINDERS* pReminders) {
    return writeFrom<tagQVREMINDERS, qvp::Array>(
        "QV_WriteReminders", hDevice, pReminders,
        [](const tagQVREMINDERS* r, qvp::Array* d) { return DeviceUtils::remindersStruct(r, d); },
        [](QVArmband& a, const qvp::Array* d, qvp::Error* e) { return a.writeReminders(d, 0, e); });
}

QV_EXPORT QVERROR QV_ReadBluetoothConfig(void* hDevice, tagQVBLUETOOTHCONFIG* pBluetoothConfig) {
    return readInto(
        "QV_ReadBluetoothConfig", "pBluetoothConfig", hDevice, pBluetoothConfig, QV_ERROR_INVALID_HANDLE,
        [](QVArmband& a, qvp::Error* e) { return a.readBluetoothConfig(e); },
        [](const qvp::Dict* d, tagQVBLUETOOTHCONFIG* r) { return DeviceUtils::bluetoothDictionary(d, r); });
}

QV_EXPORT QVERROR QV_WriteBluetoothConfig(void* hDevice, const tagQVBLUETOOTHCONFIG* pBluetoothConfig) {
    return writeFrom<tagQVBLUETOOTHCONFIG, qvp::Dict>(
        "QV_WriteBluetoothConfig", hDevice, pBluetoothConfig,
        [](const tagQVBLUETOOTHCONFIG* r, qvp::Dict* d) { return DeviceUtils::bluetoothStruct(r, d); },
        [](QVArmband& a, const qvp::Dict* d, qvp::Error* e) { return a.writeBluetoothConfig(d, 0, e); });
}

QV_EXPORT QVERROR QV_WriteArmbandTime(void* hDevice, uint32_t dwTime, int32_t nTimezoneOffset) {
    // There is no record to convert, so this calls deviceCall directly and passes both numbers to
    // the armband unchanged.
    return deviceCall("QV_WriteArmbandTime", hDevice, [&](QVDevice& device) -> QVERROR {
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) return QV_ERROR_INVALID_HANDLE;
        qvp::Error error;
        return armband->writeArmbandTime(dwTime, nTimezoneOffset, &error) ? QV_SUCCESS : failed(error);
    });
}

QV_EXPORT QVERROR QV_WriteDSTAdjustment(void* hDevice, uint32_t dwTime, int32_t nOffset) {
    return deviceCall("QV_WriteDSTAdjustment", hDevice, [&](QVDevice& device) -> QVERROR {
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) return QV_ERROR_INVALID_HANDLE;
        qvp::Error error;
        return armband->writeDSTAdjustment(dwTime, nOffset, &error) ? QV_SUCCESS : failed(error);
    });
}

// ------------------------------------------------------------ data, firmware

QV_EXPORT QVERROR QV_ReadArmbandData(void* hDevice, uint64_t callbackID, QVProgressCallback progress,
                                     tagQVARMBANDDATA** ppArmbandData) {
    return deviceCall("QV_ReadArmbandData", hDevice, [&](QVDevice& device) -> QVERROR {
        if (ppArmbandData == nullptr) {
            qvsdk::logWarn("ppArmbandData parameter is NULL");
            return QV_ERROR_INVALID_PARAMETER;
        }
        *ppArmbandData = nullptr;
        // The output pointer is already null by now, so every failure from here on leaves the
        // caller without a record to release.
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) {
            qvsdk::logError("Device handle does not respond to selector");
            return QV_ERROR_INVALID_HANDLE;
        }
        qvp::Error error;
        std::optional<qvp::Dict> data;
        {
            // The inner block ends the progress scope as soon as the transfer is over, so the
            // callback is gone before the conversion starts.
            ProgressScope installed(device, progress, callbackID);
            data = armband->readArmbandData(&error);
        }
        // Passing true also logs the error's description, which the configuration calls do not do.
        if (!data) return failed(error, true);
        // The record is built through a local pointer and handed over after the checks, so the
        // caller does not see a half-made result.
        tagQVARMBANDDATA* record = nullptr;
        // the dictionary is dropped once its record is made
        if (!DeviceUtils::armbandDataDict(&*data, &record, true) || record == nullptr)
            return recordFitsInMemory(*data) ? QV_ERROR_PARSING : QV_ERROR_INSUFFICIENT_MEMORY;
        *ppArmbandData = record;
        return QV_SUCCESS;
    });
}

QV_EXPORT QVERROR QV_ClearArmbandData(void* hDevice, uint32_t dwFlags) {
    return deviceCall("QV_ClearArmbandData", hDevice, [&](QVDevice& device) -> QVERROR {
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) return QV_ERROR_INVALID_HANDLE;
        qvp::Error error;
        return armband->clearArmbandData(dwFlags, &error) ? QV_SUCCESS : failed(error);
    });
}

QV_EXPORT QVERROR QV_WriteFirmware(void* hDevice, uint32_t dwFlags, uint64_t callbackID, QVProgressCallback progress,
                                   const tagQVFIRMWARE* pFirmware) {
    return deviceCall("QV_WriteFirmware", hDevice, [&](QVDevice& device) -> QVERROR {
        auto* armband = dynamic_cast<QVArmband*>(&device);
        if (armband == nullptr) {
            qvsdk::logError("Device handle does not respond to selector");
            return QV_ERROR_INVALID_HANDLE;
        }
        // a null record is the method's own refusal ("No firmware"), before anything is sent
        qvp::Error error;
        // Declared outside the block because the result is needed after the progress function has
        // been removed.
        bool ok;
        {
            ProgressScope installed(device, progress, callbackID);
            ok = armband->writeFirmwareFromStruct(pFirmware, dwFlags, &error);
        }
        return ok ? QV_SUCCESS : failed(error, true);
    });
}
