// DeviceList: the framework's process-wide device registry.
//
// Threads and locks
// -----------------
// Threads that enter the registry:
//  - callers' threads (operation queue, flat-interface callers): creation,
//    lookups, opening, wireless add/remove, command batches, driver queries;
//  - the device maintainer's thread of libpacket: QVDeviceAdded/Removed
//    handlers, synchronously inside its posting. During creation they run
//    while the creating thread is inside dlopen of the USB port library,
//    which waits for the maintainer (bounded, 1 s);
//  - a device's firmware-transfer thread: save/restore batches, "noop",
//    "file clear", reboot.
// Its work is done by three parts it owns: DeviceLibraries (the loaded
// libraries and their wrappers), DeviceTable (arrival, removal, the ignore
// window and the ids) and CommandRunner (the command lock and the batches).
// Locks, outermost first (a thread holding one takes only those below it):
//  1. s_createMutex (class-wide): held for the whole creation. Handlers
//     never take it: they use the instance they were registered with, never
//     sharedDeviceList(), and make no dlopen/dlsym of their own.
//  2. CommandRunner's command lock: one batch at a time, process-wide, held
//     as a scoped guard around the library call and the copy of the
//     wrapper's last error text, nothing else. The registry's batches only
//     try it (busy: SDK error 21); runBatchLocked, the firmware transfer's
//     road, waits for it, for at most the time it is given.
//  3. DeviceTable's mutex: the device array, lastDeviceId, the ignore
//     window's location ids and the maintainer's last device list. Held for
//     each walk or change only; walks hand out snapshots. Never held while
//     posting a notification, telling key-value observers, calling a library
//     or a device's progress target.
//  4. per-device mutex (QVDevice), the wrappers' binding mutex, the
//     notification centre's and key-value lists' own mutexes: innermost.
#ifndef QVSDK_DEVICELIST_H
#define QVSDK_DEVICELIST_H

#include "CProductCodes.h"
#include "CommandRunner.h"
#include "DeviceLibraries.h"
#include "DeviceTable.h"
#include "DllWrapper.h"
#include "QVDevice.h"
#include "QVDeviceInfo.h"

#include <qvplatform/Error.h>
#include <qvplatform/KeyValueObserving.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/Value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The registry's delegate: any object of the application's. Nothing calls
// it; its description is what the registry logs of it.
class DeviceListDelegate {
public:
    virtual ~DeviceListDelegate();
    // "<DeviceListDelegate: 0x...>" unless overridden
    virtual std::string description() const;
};

class DeviceList : public qvp::KeyValueObservable {
public:
    static constexpr unsigned kMaxDevices = DeviceTable::kMaxDevices;

    // The registry, made on first call. A library that does not open throws
    // qvp::NamedException "QVMissingLibraryException" ("Unable to load %s")
    // and leaves no registry: the next call tries the whole creation again.
    static DeviceList* sharedDeviceList();
    // the registry when it exists, else null; never creates
    static DeviceList* existingDeviceList();

    // session
    std::shared_ptr<QVSessionLink> currentSession() const;
    void setCurrentSession(const std::shared_ptr<QVSessionLink>& session);
    bool hasSession() const;

    // An object of the application's, never retained and never called: the
    // setter logs it (its description) at debug level.
    DeviceListDelegate* delegate() const;
    void setDelegate(DeviceListDelegate* delegate);

    int deviceFamilyCodeByProductCode(unsigned productCode) const;

    // drivers
    void installDriver(unsigned familyMask, qvp::Error* error);
    bool isDriverInstalled(unsigned familyMask, qvp::Error* error);
    bool isDriverLoaded(unsigned familyMask, unsigned typeMask, qvp::Error* error);
    static unsigned MapFamilyToDriverMode(unsigned familyMask);
    // "current session:\n" and the current session's description, or
    // "(null)" without one
    std::string description() const;

    // The type and family of a maintainer's device dictionary: the
    // communicator's for its product id, else an armband's (type 1) with the
    // family of the product code of the listed device of its "QVDeviceId"
    // (0 for none). Logs its "ProductID"; null out places are skipped.
    void getDevice(const qvp::Dict& device, uint32_t* deviceType, uint32_t* deviceFamily, qvp::Error* error) const;

    // wireless communicator
    bool addDeviceWirelessBySerialNumber(const std::string& serial);
    bool addDeviceWirelessBySerialNumber(const std::string& serial, const std::shared_ptr<QVDevice>& communicator);
    bool removeDeviceWireless(const std::shared_ptr<QVDevice>& device);

    // opening: null without a session or an unknown device (error untouched);
    // null with SDK error 6 when the device is held
    std::shared_ptr<QVDevice> openDeviceByDeviceID(uint32_t deviceID, qvp::Error* error);
    std::shared_ptr<QVDevice> openDeviceBySerialNumber(const std::string& serial, qvp::Error* error);
    std::shared_ptr<QVDevice> openDeviceBySerialNumberOrDeviceID(const std::string* serial, const uint32_t* deviceID,
                                                                 qvp::Error* error);

    // lookups
    bool isValidDevice(const QVDevice* handle) const;
    bool devicePresentBySerialNumber(const std::string& serial) const;
    bool deviceConnectedByID(uint32_t deviceID) const;
    std::shared_ptr<QVDevice> findDeviceByDeviceID(uint32_t deviceID) const;
    std::shared_ptr<QVDevice> findDeviceByDeviceIdent(uint32_t deviceID) const {
        return findDeviceByDeviceID(deviceID);
    }
    std::shared_ptr<QVDevice> findDeviceBySerialNumber(const std::string& serial) const;
    int productCodeByDeviceIdent(uint32_t deviceID) const;
    // nullopt without a session
    std::optional<std::vector<std::shared_ptr<QVDevice>>> deviceList() const;
    std::optional<qvp::Array> devicesInfoArray() const;
    std::vector<QVDeviceInfo> enumerateDevicesForFamily(unsigned familyMask, unsigned typeMask,
                                                        qvp::Error* error) const;
    // every device, session or not (tests, reconciliation)
    std::vector<std::shared_ptr<QVDevice>> allDevices() const;

    // commands
    static qvp::Dict commandWithParam(const char* param, int commandId, int flags, int capability);
    // Reply array (a string or null per batch entry), or nullopt when the
    // command lock is busy (SDK error 21). A completed run stores an error of
    // code 0 whose user information holds "QVResponseCodes". A device
    // unplugged during the run gives nullopt and SDK error 5: its port fails
    // at once from the removal on, so the run ends without waiting.
    std::optional<qvp::Array> executeCommands(const qvp::Array& commands, QVDevice& device, qvp::Error* error);
    std::optional<qvp::Array> executeCommands(const qvp::Array& commands, SerialDllWrapper* wrapper, int64_t port,
                                              const std::string* serial, qvp::Error* error);
    std::optional<std::string> executeCommand(const std::string& command, QVDevice& device, qvp::Error* error);
    // Ends the device's batch that runs, if one does, before its next
    // exchange (QVDevice::stopCommands).
    void stopCommands(QVDevice& device);
    std::optional<std::string> executeCommand(const std::string& command, SerialDllWrapper* wrapper, int64_t port,
                                              const std::string* serial, qvp::Error* error);
    // the ASCII form of a command line: letters with marks lose them, other
    // characters outside ASCII become '?'
    static std::string asciiForm(const std::string& text) { return CommandRunner::asciiForm(text); }

    // parse operations; reply: nullptr for none, a null value for an entry
    // without reply text, else a string
    bool parseRetX(const qvp::Value* reply, const std::string& key, unsigned char** data, unsigned* size);
    bool parseCalibrations(const qvp::Value* reply, tagQVCALIBRATION** calibrations, unsigned* count);
    bool parseLastDataUpdate(const qvp::Value* reply, uint32_t* value);
    bool armbandHasData(const qvp::Value* reply);
    bool parseBluetoothAddr(const qvp::Value* reply, int32_t* addressValues);
    bool parseTimezoneChange(const qvp::Value* reply, uint32_t* time, int32_t* offset);
    bool parseBoardSeries(const qvp::Value* reply, uint32_t* value);
    bool parseBinValues(const qvp::Value* reply, int32_t* binValues);
    bool parseDisplayTime(const qvp::Value* reply, uint32_t* value);
    bool parseCapabilities(const qvp::Value* versionReply, const qvp::Value* capabilityReply, uint32_t* value);
    bool parseReminderMsg(const qvp::Value* reply, unsigned index, tagQVREMINDERS* reminders);
    bool parseReminders(const qvp::Value* reply, tagQVREMINDERS* reminders);
    bool parseDayOfBirth(const qvp::Value* reply, uint32_t* value);
    bool parseSmoker(const qvp::Value* reply, uint32_t* value);
    bool parseHanded(const qvp::Value* reply, uint32_t* value);
    bool parseGender(const qvp::Value* reply, uint32_t* value);
    bool parseMemory(const qvp::Value* reply, uint32_t* freePct, uint32_t* total);
    bool parseBattery(const qvp::Value* reply, uint32_t* value);
    bool parseEpoch(const qvp::Value* reply, uint32_t* time, int32_t* zone);
    bool parseVersion(const qvp::Value* reply, uint32_t* major, uint32_t* minor, uint32_t* revision);
    bool parseString(const qvp::Value* reply, std::string* value);
    bool parseDWord(const qvp::Value* reply, uint32_t* value);
    bool parseUnsigned(const qvp::Value* reply, uint32_t* value);
    bool parseHRTarget(const qvp::Value* reply, uint32_t* low, uint32_t* high);
    bool parseGsrThresh(const qvp::Value* reply, uint32_t* offbody, uint32_t* onbody);

    // maintenance: nullopt on success
    std::optional<qvp::Error> doRebootDevice(QVDevice& device);
    std::optional<qvp::Error> doWaitForArmband(QVDevice& device);
    // "noop" up to three times, a pause of the wait's between: true at the
    // first answer
    bool answersCommands(QVDevice& device);
    std::optional<qvp::Error> initializeArmband(QVDevice& device);

    // The ignore window around a restart of the device at locationID; the
    // windows nest.
    void beginIgnoringDevice(uint32_t locationID) { table_.beginIgnoringDevice(locationID); }
    void endIgnoringDevice(uint32_t locationID) { table_.endIgnoringDevice(locationID); }
    bool ignoringDeviceEvents() const { return table_.ignoringDeviceEvents(); }

    // Runs a batch through wrapper (not wireless) under the command lock,
    // waiting for the lock at most timeout. False when the lock was not had;
    // else *result is the library's result and *errorText the wrapper's text
    // of a negative result.
    bool runBatchLocked(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch,
                        std::chrono::milliseconds timeout, int* result, std::string* errorText) {
        return runner_.runBatchLocked(wrapper, port, batch, timeout, result, errorText);
    }

    // the wrappers (for tests and the armband API)
    SerialDllWrapper* serialWrapperForFamily(uint32_t family) const {
        return libraries_.serialWrapperForFamily(family);
    }
    UpgradeDllWrapper* upgradeWrapperForFamily(uint32_t family) const {
        return libraries_.upgradeWrapperForFamily(family);
    }
    USBDllWrapper* usbWrapper() const { return libraries_.usbWrapper(); }

    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

private:
    // after a run for device: SDK error 5 when the device left meanwhile
    bool leftDuringRun(const QVDevice& device, bool listedBefore, qvp::Error* error) const;
    // run(wrapper, port, serial or null) with the device's own; nullopt when
    // the device left during the run
    template <typename Run>
    auto runForDevice(QVDevice& device, qvp::Error* error, Run run);
    DeviceList();
    ~DeviceList() override;
    void init();          // throws on a missing library
    void undoCreation();  // what a failed creation made

    // "QVArmbandSDKDeviceConnect"/"Disconnect", once per event: the registry
    // as object, the device information as user info (what the sessions read)
    void postDeviceNotification(const char* name, const qvp::Dict& info);
    std::shared_ptr<QVDevice> openDevice(const std::shared_ptr<QVDevice>& device, qvp::Error* error);

    DeviceLibraries libraries_;
    DeviceTable table_;
    CommandRunner runner_;

    mutable std::mutex m_sessionMutex;
    std::shared_ptr<QVSessionLink> mCurrentSession;
    DeviceListDelegate* delegate_ = nullptr;  // guarded by m_sessionMutex

    qvp::ObserverToken m_addedObserver;
    qvp::ObserverToken m_removedObserver;

    static std::mutex s_createMutex;
    static std::atomic<DeviceList*> s_instance;
};

#endif
