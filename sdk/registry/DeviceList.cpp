/*
 * Serves one process-wide list of armbands and wireless communicators, and finds, opens, commands
 * and reboots them. Creation registers the arrival and removal handlers, then loads the device
 * libraries, and from then on those handlers feed the device table that the lookups read. A
 * command for a device takes its wrapper, port and stop mark from that device and goes through the
 * shared runner, and the reply text is handed to the parse functions, which give it as typed
 * values. Openings by device ID or serial number need a current session, and an armband reached by
 * radio must first be added through a communicator.
 */
#include "DeviceList.h"

#include "CCUIUtil.h"
#include "PortName.h"
#include "QVError.h"
#include "SdkError.h"
#include "SdkLog.h"

#include <ArmbandModels.h>

#include <libpacket/timing.h>

#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>

#include <chrono>
#include <cstdio>

using qvsdk::logDebug;
using qvsdk::logError;
using qvsdk::logInfo;
using qvsdk::logWarn;

// Serialises creation only. Readers go through the atomic pointer instead, so existingDeviceList()
// takes no lock and gives null before the first creation and after a failed one.
std::mutex DeviceList::s_createMutex;
std::atomic<DeviceList*> DeviceList::s_instance{nullptr};

namespace {

// Shared guard of the parsers: a null pointer, a value that is not a string and an empty string
// are all refused here, so the text parsers get a non-empty C string.
bool usable(const qvp::Value* reply) { return reply && reply->isString() && !reply->asString().empty(); }

}  // namespace

// --- creation ---

DeviceList* DeviceList::existingDeviceList() { return s_instance.load(); }

// Creates the list on the first call and returns the same one afterwards. The lock is held through
// init(), so a second thread waits until the libraries are loaded or the creation has failed. Code
// that init() reaches on this thread must use existingDeviceList(), because a std::mutex cannot be
// locked twice by one thread.
DeviceList* DeviceList::sharedDeviceList() {
    std::lock_guard<std::mutex> lock(s_createMutex);
    if (DeviceList* d = s_instance.load()) return d;
    auto* d = new DeviceList();
    // Published before init(), because handlers that run while the libraries load may need
    // existingDeviceList(). The price is that such a reader can get a list whose loading is not
    // finished.
    s_instance.store(d);
    try {
        d->init();
    } catch (...) {
        // The handlers and libraries go first, then the published pointer, then the object, so the
        // pointer is already null when the memory is freed. The next call to sharedDeviceList()
        // starts afresh.
        d->undoCreation();
        s_instance.store(nullptr);
        delete d;
        throw;
    }
    return d;
}

// The table's notification callback and the runner's port lookup both capture this, so the object
// has to stay at one address for its whole life. The runner asks the table for the device path
// each time it needs one for a port.
DeviceList::DeviceList()
    : table_(libraries_, *this,
             [this](const char* name, const qvp::Dict& info) { postDeviceNotification(name, info); }),
      runner_([this](int64_t port) { return table_.devicePathForPort(port); }) {}

DeviceList::~DeviceList() = default;

void DeviceList::init() {
    logDebug("%s <--", "-[DeviceList init]");
    auto& nc = qvp::NotificationCenter::local();
    // registered before any load, so that no arrival is missed
    m_addedObserver = qvp::ObserverToken(
        nc, nc.addObserver("QVDeviceAdded", nullptr, [this](const qvp::Notification& n) { table_.deviceAdded(n); }));
    m_removedObserver = qvp::ObserverToken(
        nc,
        nc.addObserver("QVDeviceRemoved", nullptr, [this](const qvp::Notification& n) { table_.deviceRemoved(n); }));
    // Throws when a library does not open. The exception passes through here to
    // sharedDeviceList(), which undoes the registrations above.
    libraries_.load();
    logDebug("%s -->", "-[DeviceList init]");
}

// The observers go before the libraries: an arrival handled in between would otherwise look for
// wrappers that clear() is taking away.
void DeviceList::undoCreation() {
    m_addedObserver.reset();
    m_removedObserver.reset();
    libraries_.clear();
}

// --- session, logging, drivers ---

std::shared_ptr<QVSessionLink> DeviceList::currentSession() const {
    std::lock_guard<std::mutex> l(m_sessionMutex);
    return mCurrentSession;
}

// Setting the session that is already current ends early and notifies nobody. The lock is taken
// twice, for the comparison and for the store, and is free during both key notifications, since an
// observer that calls currentSession() from one would otherwise lock the same mutex again.
void DeviceList::setCurrentSession(const std::shared_ptr<QVSessionLink>& session) {
    {
        std::lock_guard<std::mutex> l(m_sessionMutex);
        if (mCurrentSession == session) return;
    }
    // The key is devicesInfoArray because that value depends on the session: devicesInfoArray()
    // gives nothing without one and the listed devices with one.
    willChangeValueForKey("devicesInfoArray");
    {
        std::lock_guard<std::mutex> l(m_sessionMutex);
        mCurrentSession = session;
    }
    didChangeValueForKey("devicesInfoArray");
}

DeviceListDelegate::~DeviceListDelegate() = default;

std::string DeviceListDelegate::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "<DeviceListDelegate: %p>", static_cast<const void*>(this));
    return text;
}

DeviceListDelegate* DeviceList::delegate() const {
    std::lock_guard<std::mutex> l(m_sessionMutex);
    return delegate_;
}

// Keeps the bare pointer without owning it, so the delegate must clear itself here before it is
// destroyed. Its description() is called before the lock is taken, which leaves it free to ask the
// list for its session or delegate.
void DeviceList::setDelegate(DeviceListDelegate* delegate) {
    logDebug("%s --- %s", "-[DeviceList setDelegate:]",
             delegate ? qvp::loggable(delegate->description()).c_str() : "(null)");
    std::lock_guard<std::mutex> l(m_sessionMutex);
    if (delegate_ != delegate) delegate_ = delegate;
}

bool DeviceList::hasSession() const {
    if (currentSession()) return true;
    logInfo("%s --- Current Session is not set", "-[DeviceList hasSession]");
    return false;
}

int DeviceList::deviceFamilyCodeByProductCode(unsigned productCode) const {
    return static_cast<int>(CProductCodes().GetDeviceFamilyCodeByProductCode(productCode));
}

void DeviceList::installDriver(unsigned, qvp::Error* error) {
    if (!error) return;
    logWarn("installDriver not implemented");
    *error = sdkError(QV_ERROR_NOT_IMPLEMENTED, "installDriver not implemented");
}

// One family bit is passed on alone; no bit or several bits get 0x20000 added. The test bits &
// (bits - 1) clears the lowest set bit, so only a single bit leaves zero. With bits that the
// armband mask keeps, 4 gives 4 & 3 = 0 and stays 4, while 6 gives 6 & 5 = 4 and becomes 0x20006.
// An empty mask becomes 0x20000.
unsigned DeviceList::MapFamilyToDriverMode(unsigned familyMask) {
    unsigned bits = familyMask & qvdll::kAllArmbandFamilies;
    if (bits != 0 && (bits & (bits - 1)) == 0) return bits;
    return bits | 0x20000;
}

namespace {

// Builds one text for both the system log and the caller's error. The format in what must take
// exactly one int, the rc. The wrapper's own message is added except for kErrorNotBound.
void driverFailure(const char* method, const char* what, int rc, const std::string& wrapperText, qvp::Error* error) {
    CStr text;
    text.Format(what, rc);
    if (rc != DllWrapper::kErrorNotBound) {
        text.Append(" ");
        text.Append(wrapperText.c_str());
    }
    qvp::writeSystemLog(3, std::string(method) + " - " + qvp::loggable(text.Buffer()));
    if (error) *error = QVDevice::errorWithCode(rc, text.Buffer());
}

}  // namespace

// False has three sources: the driver is not installed, the query failed, or there is no USB
// wrapper yet. Only the failed query fills error, so a caller that must tell the others apart
// cannot do it from error alone.
bool DeviceList::isDriverInstalled(unsigned familyMask, qvp::Error* error) {
    const char* method = "-[DeviceList isDriverInstalled:withError:]";
    USBDllWrapper* qv_usb = libraries_.usbWrapper();
    if (!qv_usb) {
        qvp::writeSystemLog(3, std::string(method) + " - qv_usb not initialized");
        return false;
    }
    // Set on each call, because the one USB wrapper is shared by questions about different
    // families.
    qv_usb->SetDriverMode(MapFamilyToDriverMode(familyMask));
    signed char answer = 0;
    int rc = qv_usb->GetIsInstalled(&answer);
    if (rc == 0) return answer != 0;
    driverFailure(method, "Cannot determine driver install status, rc = %d.", rc, qv_usb->GetErrorMessage(), error);
    return false;
}

// Answers whether at least one of the drivers asked for in typeMask is loaded; the family is not
// used. With typeMask 3, answers of 0 for the armband and 1 for the communicator give true. With
// neither bit set nothing is queried and the answer is false.
bool DeviceList::isDriverLoaded(unsigned, unsigned typeMask, qvp::Error* error) {
    const char* method = "-[DeviceList isDriverLoaded:type:withError:]";
    USBDllWrapper* qv_usb = libraries_.usbWrapper();
    if (!qv_usb) {
        qvp::writeSystemLog(3, std::string(method) + " - qv_usb not initialized");
        return false;
    }
    // type bit 1 the armband driver, 2 the communicator's
    const struct {
        unsigned bit;
        int (USBDllWrapper::*query)(signed char*);
        const char* failure;
    } drivers[] = {
        {1, &USBDllWrapper::GetIsArmbandDriverLoaded, "Cannot determine armband loaded status, rc = %d."},
        {2, &USBDllWrapper::GetIsWirelessDriverLoaded, "Cannot determine communicator loaded status, rc = %d."},
    };
    bool loaded = false;
    for (const auto& d : drivers) {
        if (!(typeMask & d.bit)) continue;
        signed char answer = 0;
        int rc = (qv_usb->*d.query)(&answer);
        // A failed query ends the whole call with false, even if the driver asked before it was
        // loaded, so that error and a true answer do not come together.
        if (rc != 0) {
            driverFailure(method, d.failure, rc, qv_usb->GetErrorMessage(), error);
            return false;
        }
        loaded = loaded || answer != 0;
    }
    return loaded;
}

std::string DeviceList::description() const {
    auto session = currentSession();
    return std::string("current session:\n") + (session ? session->description() : std::string("(null)"));
}

// A communicator is recognised by its product ID in the model table; anything else is reported as
// an armband, with its family found from the listed device's product code. Either output pointer
// may be null.
void DeviceList::getDevice(const qvp::Dict& device, uint32_t* deviceType, uint32_t* deviceFamily, qvp::Error*) const {
    const int32_t productID = device.get(kQVProductID).asInt32();
    logInfo("%s --- ProductID = %d", "-[DeviceList getDevice:deviceType:deviceFamily:withError:]", productID);
    uint32_t type = qvdll::kDeviceTypeArmband, family = 0;
    const qvdll::ArmbandModel* row = qvdll::modelForProductId(static_cast<uint32_t>(productID));
    if (row && row->deviceType == qvdll::kDeviceTypeCommunicator) {
        // the communicator's family, as its arrival gives it (not the 6 of
        // two families alone, which names no device)
        type = row->deviceType;
        family = row->family;
    } else {
        const int code = productCodeByDeviceIdent(device.get(kQVDeviceId).asUInt32());
        family = static_cast<uint32_t>(deviceFamilyCodeByProductCode(static_cast<unsigned>(code)));
    }
    if (deviceType) *deviceType = type;
    if (deviceFamily) *deviceFamily = family;
}

// --- notifications ---

void DeviceList::postDeviceNotification(const char* name, const qvp::Dict& info) {
    // The list is the sender, so an observer can register for this object's notifications only.
    qvp::NotificationCenter::local().post(name, this, info);
}

// --- wireless ---

bool DeviceList::addDeviceWirelessBySerialNumber(const std::string& serial) {
    // A serial number that is already listed counts as success. Otherwise each wireless
    // communicator is tried in list order until one reaches the armband. The loop runs over a copy
    // of the list, so the row that a successful call adds does not disturb it.
    logInfo("add wireless device [%s] to list", qvp::loggable(serial).c_str());
    if (devicePresentBySerialNumber(serial)) return true;
    for (auto& d : allDevices()) {
        if (!std::dynamic_pointer_cast<QVWirelessCOM>(d)) continue;
        if (addDeviceWirelessBySerialNumber(serial, d)) return true;
    }
    return false;
}

bool DeviceList::addDeviceWirelessBySerialNumber(const std::string& serial,
                                                 const std::shared_ptr<QVDevice>& communicator) {
    // The checks that need no radio come first, since asking for the product code sends a command
    // through the communicator. Whether the serial number is already listed is not checked here;
    // the two callers in this class do that beforehand.
    const char* method = "-[DeviceList addDeviceWirelessBySerialNumber:connectedAtCommunicator:]";
    logDebug("%s <--", method);
    auto no = [&] {
        logDebug("%s --> NO", method);
        return false;
    };
    if (table_.isFull()) {
        logInfo("%s --- device Count currently at Maximum: %d. Will not add", method, static_cast<int>(kMaxDevices));
        return no();
    }
    auto com = std::dynamic_pointer_cast<QVWirelessCOM>(communicator);
    if (!com) {
        logInfo("%s --- not a wireless communicator, will not add", method);
        return no();
    }
    if (!QVDevice::isValidSerialNumber(serial)) {
        logInfo("%s --- invalid serial number [%s], will not add", method, qvp::loggable(serial).c_str());
        return no();
    }
    uint32_t code = com->whichDeviceIsReachableWithSerialNumber(serial);
    logInfo("%s --- Got Product Code: %d", method, static_cast<int>(code));
    if (code == 0) {
        logInfo("%s --- Null Product code. Bailing.", method);
        return no();
    }
    // The class name goes to the table along with the code, so a product code that has no class
    // name cannot be added, even though the armband answered.
    const char* className = CProductCodes().GetClassNameByCode(code);
    if (!className || !*className) {
        logInfo("%s --- Empty Product code class name. Bailing", method);
        return no();
    }
    logInfo("%s --- device Product code class name:%s", method, className);
    auto dev = table_.addWirelessDevice(*communicator, serial, code, className);
    if (!dev) return no();
    logInfo("%s --- adding new device:%s", method, qvp::loggable(dev->description()).c_str());
    logDebug("%s --> YES", method);
    return true;
}

// Takes out only a device that is connected by radio (communication type 1) and already closed.
// The caller has to close it first; an open one stays listed and the answer is false.
bool DeviceList::removeDeviceWireless(const std::shared_ptr<QVDevice>& device) {
    const char* method = "-[DeviceList removeDeviceWireless:]";
    logDebug("%s <--", method);
    if (table_.isEmpty()) {
        logInfo("%s --- devices list is empty, nothing to delete, should not get here.", method);
        return false;
    }
    if (!device || device->communicationType() != 1) {
        logInfo("%s --- device is not connected wirelessly, will not be removed.", method);
        return false;
    }
    if (!device->isClosed()) {
        logInfo("%s --- device is still open, will not be removed.", method);
        return false;
    }
    table_.removeWirelessDevice(device);
    logDebug("%s --> YES", method);
    return true;
}

// Sends "get product" through this communicator, addressed to the given serial number. The result
// 0 stands for every failure alike: no list, a command error, an empty reply or one that is not a
// number. It uses existingDeviceList(), so asking never creates the list.
uint32_t QVWirelessCOM::whichDeviceIsReachableWithSerialNumber(const std::string& serial) {
    DeviceList* list = DeviceList::existingDeviceList();
    if (!list) return 0;
    qvp::Error error;
    auto reply = list->executeCommand("get product", communicationWrapper(), comPort(), &serial, &error);
    if (!reply || reply->empty() || error.code() != 0) return 0;
    uint32_t value = 0;
    qvp::Value v(*reply);
    return list->parseUnsigned(&v, &value) ? value : 0;
}

// --- opening and lookups ---

std::shared_ptr<QVDevice> DeviceList::openDevice(const std::shared_ptr<QVDevice>& device, qvp::Error* error) {
    // A device is handed out only after its ownership is taken, and is then linked with the
    // current session. On refusal the error's reason is the device's description, followed by a
    // newline and the refusal text if there is one.
    if (!device) return nullptr;
    if (device->takeOwnership(QVDevice::kMainThreadOwner)) {
        (void)device->linkWithSession(currentSession());
        return device;
    }
    if (error) {
        qvp::Dict info;
        const std::string refusal = device->ownershipRefusal();
        info.set(qvp::kLocalizedFailureReasonKey, device->description() + (refusal.empty() ? "" : "\n" + refusal));
        // Set only when this is the cause, so a missing key means that the refusal had another
        // reason.
        if (device->ownershipRefusedHeld()) info.set(kQVArmbandHeldElsewhere, true);
        auto e = QVError::errorWithQVErrorCode(QV_ERROR_ACCESS_DENIED, &info);
        if (e) *error = *e;
    }
    return nullptr;
}

std::shared_ptr<QVDevice> DeviceList::openDeviceByDeviceID(uint32_t deviceID, qvp::Error* error) {
    // Without a session this returns null and leaves error untouched, as does an ID that matches
    // no device; error is filled only when ownership is refused.
    if (!currentSession()) return nullptr;
    return openDevice(findDeviceByDeviceIdent(deviceID), error);
}

std::shared_ptr<QVDevice> DeviceList::openDeviceBySerialNumber(const std::string& serial, qvp::Error* error) {
    if (!currentSession()) return nullptr;
    if (!QVDevice::isValidSerialNumber(serial)) return nullptr;
    return openDevice(findDeviceBySerialNumber(serial), error);
}

// With both arguments the device ID names the communicator and the serial number the armband to
// open. An armband already listed is opened directly; otherwise it is added through that
// communicator first. With one argument, a serial number may be reached through any listed
// communicator, and a device ID is opened as it is.
std::shared_ptr<QVDevice> DeviceList::openDeviceBySerialNumberOrDeviceID(const std::string* serial,
                                                                         const uint32_t* deviceID, qvp::Error* error) {
    if (serial && deviceID) {
        if (devicePresentBySerialNumber(*serial)) return openDeviceBySerialNumber(*serial, error);
        if (auto com = findDeviceByDeviceIdent(*deviceID)) {
            if (!addDeviceWirelessBySerialNumber(*serial, com)) return nullptr;
            return openDeviceBySerialNumber(*serial, error);
        }
        return openDeviceBySerialNumber(*serial, error);
    }
    if (serial) {
        (void)addDeviceWirelessBySerialNumber(*serial);
        // The result can be dropped: if the armband was not added, the lookup by serial number
        // finds nothing and returns null.
        return openDeviceBySerialNumber(*serial, error);
    }
    if (deviceID) return openDeviceByDeviceID(*deviceID, error);
    return nullptr;
}

std::vector<std::shared_ptr<QVDevice>> DeviceList::allDevices() const { return table_.allDevices(); }

// Valid means listed and open. A device that is listed but closed gives false without an error
// line, and isClosed() is asked only once the table has confirmed the handle.
bool DeviceList::isValidDevice(const QVDevice* handle) const {
    if (!handle) {
        logError("Error - invalid device handle: %u", 0u);
        return false;
    }
    if (!table_.isListed(*handle)) {
        logError("Error - invalid device handle, not class: %lu",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
        return false;
    }
    return !handle->isClosed();
}

// Works without a session, unlike findDeviceBySerialNumber(), which goes through deviceList(). A
// device whose info has no serial number key never matches, not even an empty serial.
bool DeviceList::devicePresentBySerialNumber(const std::string& serial) const {
    for (auto& d : allDevices())
        if (d->deviceInfo().contains(kQVSerialNumberKey) && d->serialNumber() == serial) return true;
    return false;
}

bool DeviceList::deviceConnectedByID(uint32_t deviceID) const {
    for (auto& d : allDevices())
        if (d->deviceID() == deviceID) return true;
    return false;
}

// No value means that no session is set; an empty vector means that there is a session but no
// device. The vector is a copy, so later arrivals and removals do not change it.
std::optional<std::vector<std::shared_ptr<QVDevice>>> DeviceList::deviceList() const {
    const char* method = "-[DeviceList deviceList]";
    if (!hasSession()) return std::nullopt;
    auto all = allDevices();
    logInfo("%s --- Current device array size: %d", method, static_cast<int>(all.size()));
    logInfo("%s --- Enumerating device list...", method);
    logInfo("%s --- Device list enumerated, found %d devices.", method, static_cast<int>(all.size()));
    return all;
}

std::shared_ptr<QVDevice> DeviceList::findDeviceByDeviceID(uint32_t deviceID) const {
    auto list = deviceList();
    if (!list) return nullptr;
    for (auto& d : *list)
        if (d->deviceID() == deviceID) return d;
    return nullptr;
}

std::shared_ptr<QVDevice> DeviceList::findDeviceBySerialNumber(const std::string& serial) const {
    auto list = deviceList();
    if (!list) return nullptr;
    for (auto& d : *list)
        if (d->deviceInfo().contains(kQVSerialNumberKey) && d->serialNumber() == serial) return d;
    return nullptr;
}

int DeviceList::productCodeByDeviceIdent(uint32_t deviceID) const {
    auto d = findDeviceByDeviceIdent(deviceID);
    return d ? d->productCode() : 0;
}

std::optional<qvp::Array> DeviceList::devicesInfoArray() const {
    auto list = deviceList();
    if (!list) return std::nullopt;
    qvp::Array out;
    for (auto& d : *list) out.emplace_back(d->deviceInfo());
    return out;
}

// A device is taken when it shares at least one bit with each mask, so a zero in either mask
// selects nothing. With familyMask 6, a device of family 4 passes because 4 & 6 is 4. No session
// is needed.
std::vector<QVDeviceInfo> DeviceList::enumerateDevicesForFamily(unsigned familyMask, unsigned typeMask,
                                                                qvp::Error*) const {
    std::vector<QVDeviceInfo> out;
    for (auto& d : allDevices()) {
        qvp::Dict info = d->deviceInfo();
        uint32_t family = info.get(kQVDeviceFamily).asUInt32();
        uint32_t type = info.get(kQVDeviceType).asUInt32();
        if (!(family & familyMask) || !(type & typeMask)) continue;
        tagQVDEVICEINFO rec{QV_SIZE_DEVICEINFO, info.get(kQVDeviceId).asUInt32(), type, family};
        QVDeviceInfo di;
        di.setDeviceInfo(&rec);
        out.push_back(di);
    }
    return out;
}

// --- commands ---

qvp::Dict DeviceList::commandWithParam(const char* param, int commandId, int flags, int capability) {
    // A null param gives an empty dictionary, so the caller can tell it from a command by its
    // missing keys.
    qvp::Dict d;
    if (!param) return d;
    d.set(kCmdParam, qvp::Value(param));
    d.set(kCmdId, qvp::Value(static_cast<int32_t>(commandId)));
    d.set(kCmdFlag, qvp::Value(static_cast<int32_t>(flags)));
    d.set(kCmdCapability, qvp::Value(static_cast<int32_t>(capability)));
    return d;
}

// Reports only a device that was listed when the run began and is no longer. One that was not
// listed beforehand is let through, since its absence afterwards says nothing about the run. The
// invalid handle error replaces whatever the run had stored in error.
bool DeviceList::leftDuringRun(const QVDevice& device, bool listedBefore, qvp::Error* error) const {
    if (!listedBefore || table_.isListed(device)) return false;
    logError("%s --- the armband was removed during the command", "-[DeviceList executeCommands:forDevice:withError:]");
    if (error) *error = sdkError(QV_ERROR_INVALID_HANDLE, "Invalid or expired handle.");
    return true;
}

// Common frame of the device commands: it notes whether the device is listed, runs the command,
// then checks again. If the device left meanwhile, the result is dropped, so replies of a removed
// armband are not returned. The serial number is a local copy that outlives the run, and it is
// passed only for a communication type other than 0.
template <typename Run>
auto DeviceList::runForDevice(QVDevice& device, qvp::Error* error, Run run) {
    std::string serial = device.serialNumber();
    const bool listed = table_.isListed(device);
    auto result = run(device.communicationWrapper(), device.comPort(),
                      device.communicationType() != 0 ? &serial : nullptr, &device.commandStop());
    if (leftDuringRun(device, listed, error)) result.reset();
    return result;
}

std::optional<qvp::Array> DeviceList::executeCommands(const qvp::Array& commands, QVDevice& device, qvp::Error* error) {
    return runForDevice(device, error,
                        [&](SerialDllWrapper* wrapper, int64_t port, const std::string* serial, const auto* stop) {
                            return runner_.executeCommands(commands, wrapper, port, serial, error, stop);
                        });
}

// Runs on a bare wrapper and port, without a device. There is therefore no check for removal
// afterwards, and no stop mark is passed that stopCommands() could name.
std::optional<qvp::Array> DeviceList::executeCommands(const qvp::Array& commands, SerialDllWrapper* wrapper,
                                                      int64_t port, const std::string* serial, qvp::Error* error) {
    return runner_.executeCommands(commands, wrapper, port, serial, error);
}

std::optional<std::string> DeviceList::executeCommand(const std::string& command, QVDevice& device, qvp::Error* error) {
    return runForDevice(device, error,
                        [&](SerialDllWrapper* wrapper, int64_t port, const std::string* serial, const auto* stop) {
                            return runner_.executeCommand(command, wrapper, port, serial, error, stop);
                        });
}

std::optional<std::string> DeviceList::executeCommand(const std::string& command, SerialDllWrapper* wrapper,
                                                      int64_t port, const std::string* serial, qvp::Error* error) {
    return runner_.executeCommand(command, wrapper, port, serial, error);
}

// The address of the device's stop mark identifies the batch; it is the same address that
// runForDevice() gave to the runner.
void DeviceList::stopCommands(QVDevice& device) { runner_.stopBatch(&device.commandStop()); }

// --- parse operations ---

bool DeviceList::parseRetX(const qvp::Value* reply, const std::string& key, unsigned char** data, unsigned* size) {
    if (!usable(reply)) return false;
    char* text = nullptr;
    // ParseRetX() answers 0 for success, as ParseCalibrations() does, while the other parsers used
    // here answer with a bool. The data pointer is written only on success.
    bool ok = CCUIUtil::ParseRetX(reply->asString().c_str(), key.c_str(), &text, size) == 0;
    if (ok && data) *data = reinterpret_cast<unsigned char*>(text);
    return ok;
}
bool DeviceList::parseCalibrations(const qvp::Value* reply, tagQVCALIBRATION** calibrations, unsigned* count) {
    return usable(reply) && CCUIUtil::ParseCalibrations(reply->asString().c_str(), calibrations, count) == 0;
}
bool DeviceList::parseLastDataUpdate(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseLastDataUpdate(reply->asString().c_str(), *value);
}
bool DeviceList::armbandHasData(const qvp::Value* reply) {
    return usable(reply) && CCUIUtil::ArmbandHasData(reply->asString().c_str());
}
bool DeviceList::parseBluetoothAddr(const qvp::Value* reply, int32_t* addressValues) {
    return usable(reply) && addressValues && CCUIUtil::ParseBluetoothAddr(reply->asString().c_str(), addressValues);
}
bool DeviceList::parseTimezoneChange(const qvp::Value* reply, uint32_t* time, int32_t* offset) {
    return usable(reply) && time && offset && CCUIUtil::ParseTimezoneChange(reply->asString().c_str(), *time, *offset);
}
bool DeviceList::parseBoardSeries(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseBoardSeries(reply->asString().c_str(), *value);
}
bool DeviceList::parseBinValues(const qvp::Value* reply, int32_t* binValues) {
    return usable(reply) && binValues && CCUIUtil::ParseBinValues(reply->asString().c_str(), binValues);
}
bool DeviceList::parseDisplayTime(const qvp::Value* reply, uint32_t* value) {
    // A reply that holds a null value is a good answer and reads as 0, and value may then be null.
    // A null reply pointer is a failure. parseString(), parseDWord() and parseUnsigned() make the
    // same distinction.
    if (reply && reply->isNull()) {
        if (value) *value = 0;
        return true;
    }
    return usable(reply) && value && CCUIUtil::ParseDisplayTime(reply->asString().c_str(), *value);
}
bool DeviceList::parseCapabilities(const qvp::Value* versionReply, const qvp::Value* capabilityReply, uint32_t* value) {
    return usable(versionReply) && usable(capabilityReply) && value &&
           CCUIUtil::ParseCapabilities(versionReply->asString().c_str(), capabilityReply->asString().c_str(), *value);
}
// A missing or empty reply means a reminder without text: the message is emptied and the call
// succeeds. The index is checked before that write, so one at or beyond QV_REMINDER_COUNT changes
// nothing and still gives true.
bool DeviceList::parseReminderMsg(const qvp::Value* reply, unsigned index, tagQVREMINDERS* reminders) {
    if (!reminders) return false;
    if (!usable(reply)) {
        if (index < QV_REMINDER_COUNT) reminders->reminders[index].szMessage[0] = '\0';
        return true;
    }
    return CCUIUtil::ParseReminderMessage(reply->asString().c_str(), index, reminders);
}
bool DeviceList::parseReminders(const qvp::Value* reply, tagQVREMINDERS* reminders) {
    return usable(reply) && CCUIUtil::ParseReminders(reply->asString().c_str(), reminders);
}
bool DeviceList::parseDayOfBirth(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseDOB(reply->asString().c_str(), *value);
}
bool DeviceList::parseSmoker(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseSmoker(reply->asString().c_str(), *value);
}
bool DeviceList::parseHanded(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseHanded(reply->asString().c_str(), *value);
}
bool DeviceList::parseGender(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseGender(reply->asString().c_str(), *value);
}
bool DeviceList::parseMemory(const qvp::Value* reply, uint32_t* freePct, uint32_t* total) {
    return usable(reply) && freePct && total && CCUIUtil::ParseMemory(reply->asString().c_str(), *freePct, *total, 0);
}
bool DeviceList::parseBattery(const qvp::Value* reply, uint32_t* value) {
    return usable(reply) && value && CCUIUtil::ParseBattery(reply->asString().c_str(), *value);
}
bool DeviceList::parseEpoch(const qvp::Value* reply, uint32_t* time, int32_t* zone) {
    return usable(reply) && time && zone && CCUIUtil::ParseEpoch(reply->asString().c_str(), *time, *zone);
}
bool DeviceList::parseVersion(const qvp::Value* reply, uint32_t* major, uint32_t* minor, uint32_t* revision) {
    return usable(reply) && CCUIUtil::ParseVersion(reply->asString().c_str(), major, minor, revision);
}
bool DeviceList::parseString(const qvp::Value* reply, std::string* value) {
    if (reply && reply->isNull()) {
        if (value) value->clear();
        return true;
    }
    if (!usable(reply) || !value) return false;
    CStr text;
    bool ok = CCUIUtil::CleanString(reply->asString().c_str(), text);
    // The caller's string is written only on success and keeps its old content otherwise.
    if (ok) *value = text.Buffer();
    return ok;
}
bool DeviceList::parseDWord(const qvp::Value* reply, uint32_t* value) {
    if (reply && reply->isNull()) {
        if (value) *value = 0;
        return true;
    }
    return usable(reply) && value && CCUIUtil::CleanDWord(reply->asString().c_str(), *value);
}
bool DeviceList::parseUnsigned(const qvp::Value* reply, uint32_t* value) {
    if (reply && reply->isNull()) {
        if (value) *value = 0;
        return true;
    }
    return usable(reply) && value && CCUIUtil::CleanUnsigned(reply->asString().c_str(), *value);
}
// Reads two numbers from one reply: low from the whole text, high from what CleanString() leaves
// in rest. The result depends on the second part alone, and low may already have been written when
// false is returned.
bool DeviceList::parseHRTarget(const qvp::Value* reply, uint32_t* low, uint32_t* high) {
    if (!usable(reply) || !low || !high) return false;
    const char* text = reply->asString().c_str();
    (void)CCUIUtil::CleanUnsigned(text, *low);
    CStr rest;
    if (!CCUIUtil::CleanString(text, rest)) return false;
    return CCUIUtil::CleanUnsigned(rest.Buffer(), *high);
}
// The reply has the same two-number shape as the heart rate target, with offbody first and onbody
// second.
bool DeviceList::parseGsrThresh(const qvp::Value* reply, uint32_t* offbody, uint32_t* onbody) {
    return parseHRTarget(reply, offbody, onbody);
}

// --- maintenance ---

std::optional<qvp::Error> DeviceList::doRebootDevice(QVDevice& device) {
    uint32_t family = CProductCodes().GetDeviceFamilyCodeByProductCode(static_cast<unsigned>(device.productCode()));
    // a cable device whose product code was never read: its arrival family
    if (family == 0) family = device.deviceInfo().get(kQVDeviceFamily).asUInt32();
    const qvdll::ArmbandModel* model = qvdll::modelForFamily(family);
    // A wireless device is always rebooted by command, whatever its model says, because the other
    // way restarts it through a local port name. A cable device takes this way only if its model
    // is known and asks for it.
    if ((model && model->reboot == qvdll::RebootPath::Command) || device.communicationType() == 1) {
        qvp::Error error;
        (void)executeCommand("reboot", device, &error);
        if (error.code() != 0) {
            logError("Error while rebooting armband: %d, %s", static_cast<int>(error.code()),
                     qvp::loggable(error.localizedDescription()).c_str());
            auto e = QVError::errorWithQVErrorCode(QV_ERROR_DEVICE_COMM, &error.userInfo());
            // The lookup by error code may give nothing; the fallback keeps the original
            // description, so a failed reboot is still returned as an error.
            return e ? *e : sdkError(QV_ERROR_DEVICE_COMM, error.localizedDescription());
        }
        return std::nullopt;
    }
    uint32_t location = device.locationID();
    // Must stay paired with endIgnoringDevice() below. A return placed between the two would leave
    // this location ignored after the restart.
    beginIgnoringDevice(location);
    std::string port = qvdll::ComPortName(device.comPort());
    UpgradeDllWrapper* up = device.upgradeWrapper();
    int rc = up ? up->DoRestart(port.c_str()) : DllWrapper::kErrorNotBound;
    std::string text = up ? up->GetErrorMessage() : "Error: no upgrade library.";
    endIgnoringDevice(location);
    // Only a negative rc is a failure; zero and positive values count as a restart.
    if (rc < 0) {
        logError("Error while rebooting armband: %d, %s", rc, qvp::loggable(text).c_str());
        return sdkError(QV_ERROR_DEVICE_COMM, text);
    }
    return std::nullopt;
}

// Ends within kBootWaitLongest: no pause once the next "noop" could not
// begin before the deadline.
std::optional<qvp::Error> DeviceList::doWaitForArmband(QVDevice& device) {
    namespace timing = libpacket::timing;
    // Converts the pause from milliseconds to ticks at 60 per second, rounding down: a pause of
    // 500 ms would be 500 * 60 / 1000 = 30 ticks.
    constexpr uint64_t kPauseTicks = static_cast<uint64_t>(timing::kBootWaitPause.count()) * 60 / 1000;
    const uint64_t deadline = qvp::tickCount() + timing::kBootWaitTicks;
    std::optional<qvp::Error> last;
    // At least one "noop" is sent, so last holds an error whenever the loop gives up. Every error
    // leads to another try, including the invalid handle reported when the armband drops off the
    // list during its restart.
    for (;;) {
        qvp::Error error;
        (void)executeCommand("noop", device, &error);
        if (error.code() == 0) return std::nullopt;
        last = error;
        // With a deadline of 600 and a pause of 30 ticks, a failure at tick 580 returns at once,
        // as 580 + 30 is past the deadline, while one at 560 still pauses.
        if (qvp::tickCount() + kPauseTicks >= deadline) return last;
        qvp::sleepFor(timing::kBootWaitPause);
        // Checked again because a sleep can last longer than asked.
        if (qvp::tickCount() >= deadline) return last;
    }
}

// Bounded by the number of tries, not by a deadline as in doWaitForArmband(). The pause comes only
// between tries, so an armband that answers at once costs no waiting, and one that stays silent
// costs three commands and two pauses.
bool DeviceList::answersCommands(QVDevice& device) {
    constexpr int kTries = 3;
    for (int i = 0; i < kTries; ++i) {
        if (i > 0) qvp::sleepFor(libpacket::timing::kBootWaitPause);
        qvp::Error error;
        (void)executeCommand("noop", device, &error);
        if (error.code() == 0) return true;
    }
    return false;
}

// The order matters: the files are cleared while the armband still answers, then it restarts, then
// the wait confirms that it takes commands again. The first failing step ends the sequence and its
// error is returned, so a failed clear causes no reboot. No value means that all three steps
// succeeded.
std::optional<qvp::Error> DeviceList::initializeArmband(QVDevice& device) {
    qvp::Error error;
    (void)executeCommand("file clear", device, &error);
    if (error.code() != 0) return error;
    if (auto e = doRebootDevice(device)) return e;
    return doWaitForArmband(device);
}
