#include "DeviceList.h"

#include "CCUIUtil.h"
#include "CmdResponseList.h"
#include "LibFunctions.h"
#include "LibNames.h"
#include "LogDriver.h"
#include "QVError.h"

#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>
#include <qvplatform/PageRelease.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

std::mutex DeviceList::s_createMutex;
std::atomic<DeviceList*> DeviceList::s_instance{nullptr};

namespace {

constexpr const char* kDevicesKey = "devices";
constexpr const char* kDevicesInfoArrayKey = "devicesInfoArray";

std::string formatV(const char* format, va_list ap) {
    CStr text;
    text.FormatV(format, ap);
    return text.Buffer();
}

struct ArrivalRow {
    uint32_t productId;
    const char* className;
    uint32_t family;
    uint32_t type;
    const char* logText;
};

constexpr ArrivalRow kArrivals[] = {
    {5, "QVGR24", 2, 1, "%s --- Case GR24"},
    {6, "QVWirelessCOM", 22, 2, "%s --- Case Wireless"},
    {7, "QVWisplet", 4, 1, "%s --- Case Wisplet"},
    {16, "QVRX720", 8, 1, "%s --- Case RX720"},
    {17, "QVRX710", 16, 1, "%s --- Case RX710"},
};

std::mutex& relayMutex() {
    static auto* m = new std::mutex;
    return *m;
}
DeviceList::DeviceRelay& relayFn() {
    static auto* f = new DeviceList::DeviceRelay;
    return *f;
}

std::string portName(int64_t port) { return "\\\\.\\COM" + std::to_string(port); }

qvp::Error sdkError(uint32_t code, const std::string& description) {
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, description);
    auto e = QVError::errorWithQVErrorCode(code, &info);
    return e ? *e : qvp::Error(QVErrorDomain, code, info);
}

bool usable(const qvp::Value* reply) { return reply && reply->isString() && !reply->asString().empty(); }

// Lower-case and upper-case letters of Latin-1 and Latin Extended-A without
// their marks, from U+00C0.
const char* transliterate(uint32_t cp) {
    static const char* const latin1[] = {
        "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",   // C0
        "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "Th", "ss",  // D0
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // E0
        "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y",   // F0
    };
    if (cp >= 0xC0 && cp <= 0xFF) return latin1[cp - 0xC0];
    if (cp >= 0x100 && cp <= 0x17F) {
        static const char base[] =
            "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSs"
            "TtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
        static char one[2];
        (void)one;
        size_t i = cp - 0x100;
        if (i < sizeof(base) - 1) {
            static thread_local char out[2];
            out[0] = base[i];
            out[1] = '\0';
            return out;
        }
    }
    switch (cp) {
        case 0x2018: case 0x2019: return "'";
        case 0x201C: case 0x201D: return "\"";
        case 0x2013: case 0x2014: return "-";
        case 0x00A0: return " ";
        default: return "?";
    }
}

}  // namespace

// --- creation ---

void DeviceList::setDeviceNotificationRelay(DeviceRelay relay) {
    std::lock_guard<std::mutex> l(relayMutex());
    relayFn() = std::move(relay);
}

DeviceList* DeviceList::existingDeviceList() { return s_instance.load(); }

DeviceList* DeviceList::sharedDeviceList() {
    std::lock_guard<std::mutex> lock(s_createMutex);
    if (DeviceList* d = s_instance.load()) return d;
    auto* d = new DeviceList();
    s_instance.store(d);
    try {
        d->init();
    } catch (...) {
        d->undoCreation();
        s_instance.store(nullptr);
        delete d;
        throw;
    }
    return d;
}

DeviceList::DeviceList() = default;

DeviceList::~DeviceList() = default;

void DeviceList::init() {
    logDebug("%s <--", "-[DeviceList init]");
    qv_procuct_codes = new CProductCodes();
    lastDeviceId = 0;
    auto& nc = qvp::NotificationCenter::local();
    // registered before any load, so that no arrival is missed
    m_addedObserver = qvp::ObserverToken(nc, nc.addObserver("QVDeviceAdded", nullptr,
                                                            [this](const qvp::Notification& n) { QVDeviceAdded(n); }));
    m_removedObserver = qvp::ObserverToken(
        nc, nc.addObserver("QVDeviceRemoved", nullptr, [this](const qvp::Notification& n) { QVDeviceRemoved(n); }));

    struct Step {
        unsigned id;
        void** handle;
        const char* failText;
    } steps[] = {
        {kLibSerialOrvio24, &GR24SerialDylib, "Can_t load lib: %s"},
        {kLibSerialOrvio25, &wispletSerialDylib, "Can_t load lib: %s"},
        {kLibSerialOrvio26, &RX720SerialDylib, "Can't load lib: %s"},
        {kLibUpgradeOrvio24, &GR24UpgradeDylib, "Can't load lib: %s"},
        {kLibUpgradeOrvio25, &wispletUpgradeDylib, "Can't load lib: %s"},
        {kLibUpgradeOrvio26, &RX720UpgradeDylib, "Can't load lib: %s"},
        {kLibUsbOrvio5, &USBDylib, "Can't load lib: %s"},
    };
    for (auto& s : steps) {
        char path[QVDLL_LIBPATH_CSTR_SIZE] = {};
        LoadString(nullptr, s.id, path, sizeof path);
        logInfo("Attempting open on {%s}", path);
        *s.handle = MyLoadLibrary(nullptr, path);
        if (!*s.handle) {
            logError(s.failText, path);
            throw qvp::NamedException(kQVMissingLibraryException, std::string("Unable to load ") + path);
        }
        switch (s.id) {
            case kLibSerialOrvio24: qv_GR24Serial = new SerialDllWrapper(path); break;
            case kLibSerialOrvio25: qv_wispletSerial = new SerialDllWrapper(path); break;
            case kLibSerialOrvio26:
                qv_RX720Serial = new SerialDllWrapper(path);
                qv_RX710Serial = new SerialDllWrapper(path);
                break;
            case kLibUpgradeOrvio24: qv_GR24Upgrade = new UpgradeDllWrapper(path); break;
            case kLibUpgradeOrvio25: qv_wispletUpgrade = new UpgradeDllWrapper(path); break;
            case kLibUpgradeOrvio26:
                qv_RX720Upgrade = new UpgradeDllWrapper(path);
                qv_RX710Upgrade = new UpgradeDllWrapper(path);
                break;
            default: break;
        }
        // the USB wrapper comes after its load: the arrivals during the load
        // need only the serial and upgrade wrappers
        if (s.id == kLibUsbOrvio5) qv_usb = new USBDllWrapper(path, nullptr, 30);
    }
    logDebug("%s -->", "-[DeviceList init]");
}

void DeviceList::undoCreation() {
    m_addedObserver.reset();
    m_removedObserver.reset();
    for (void** h : {&USBDylib, &GR24SerialDylib, &wispletSerialDylib, &RX720SerialDylib, &GR24UpgradeDylib,
                     &wispletUpgradeDylib, &RX720UpgradeDylib}) {
        if (*h) dlclose(*h);
        *h = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        m_devices.clear();
    }
    delete qv_usb;
    delete qv_GR24Serial;
    delete qv_wispletSerial;
    delete qv_RX720Serial;
    delete qv_RX710Serial;
    delete qv_GR24Upgrade;
    delete qv_wispletUpgrade;
    delete qv_RX720Upgrade;
    delete qv_RX710Upgrade;
    delete qv_procuct_codes;
    qv_usb = nullptr;
    qv_GR24Serial = qv_wispletSerial = qv_RX720Serial = qv_RX710Serial = nullptr;
    qv_GR24Upgrade = qv_wispletUpgrade = qv_RX720Upgrade = qv_RX710Upgrade = nullptr;
    qv_procuct_codes = nullptr;
}

SerialDllWrapper* DeviceList::serialWrapperForFamily(uint32_t family) const {
    switch (family) {
        case 2: return qv_GR24Serial;
        case 8: return qv_RX720Serial;
        case 16: return qv_RX710Serial;
        default: return qv_wispletSerial;
    }
}

UpgradeDllWrapper* DeviceList::upgradeWrapperForFamily(uint32_t family) const {
    switch (family) {
        case 2: return qv_GR24Upgrade;
        case 8: return qv_RX720Upgrade;
        case 16: return qv_RX710Upgrade;
        default: return qv_wispletUpgrade;
    }
}

// --- session, logging, drivers ---

std::shared_ptr<QVSession> DeviceList::currentSession() const {
    std::lock_guard<std::mutex> l(m_sessionMutex);
    return mCurrentSession;
}

void DeviceList::setCurrentSession(const std::shared_ptr<QVSession>& session) {
    {
        std::lock_guard<std::mutex> l(m_sessionMutex);
        if (mCurrentSession == session) return;
    }
    willChangeValueForKey(kDevicesInfoArrayKey);
    {
        std::lock_guard<std::mutex> l(m_sessionMutex);
        mCurrentSession = session;
    }
    didChangeValueForKey(kDevicesInfoArrayKey);
}

bool DeviceList::hasSession() const {
    if (currentSession()) return true;
    logInfo("%s --- Current Session is not set", "-[DeviceList hasSession]");
    return false;
}

int DeviceList::deviceFamilyCodeByProductCode(unsigned productCode) const {
    return static_cast<int>(CProductCodes().GetDeviceFamilyCodeByProductCode(productCode));
}

#define QV_LOG_FORWARDER(name, method)          \
    std::string DeviceList::name(const char* format, ...) { \
        va_list ap;                             \
        va_start(ap, format);                   \
        std::string text = formatV(format, ap); \
        va_end(ap);                             \
        CLogDriver::Instance()->method("%s", text.c_str()); \
        return text;                            \
    }
QV_LOG_FORWARDER(logInfo, Info)
QV_LOG_FORWARDER(logWarn, Warn)
QV_LOG_FORWARDER(logDebug, Debug)
QV_LOG_FORWARDER(logError, Error)
#undef QV_LOG_FORWARDER

void DeviceList::installDriver(unsigned, qvp::Error* error) {
    if (!error) return;
    logWarn("installDriver not implemented");
    *error = sdkError(19, "installDriver not implemented");
}

unsigned DeviceList::MapFamilyToDriverMode(unsigned familyMask) {
    unsigned bits = familyMask & 30;
    if (bits != 0 && (bits & (bits - 1)) == 0) return bits;
    return bits | 0x20000;
}

namespace {

void driverFailure(const char* method, const char* what, int rc, const std::string& wrapperText, qvp::Error* error) {
    CStr text;
    text.Format(what, rc);
    if (rc != DllWrapper::kErrorNotBound) {
        text.Append(" ");
        text.Append(wrapperText.c_str());
    }
    qvp::writeSystemLog(3, std::string(method) + " - " + text.Buffer());
    if (error) *error = QVDevice::errorWithCode(rc, text.Buffer());
}

}  // namespace

bool DeviceList::isDriverInstalled(unsigned familyMask, qvp::Error* error) {
    const char* method = "-[DeviceList isDriverInstalled:withError:]";
    if (!qv_usb) {
        qvp::writeSystemLog(3, std::string(method) + " - qv_usb not initialized");
        return false;
    }
    qv_usb->SetDriverMode(MapFamilyToDriverMode(familyMask));
    signed char answer = 0;
    int rc = qv_usb->GetIsInstalled(&answer);
    if (rc == 0) return answer != 0;
    driverFailure(method, "Cannot determine driver install status, rc = %d.", rc, qv_usb->GetErrorMessage(), error);
    return false;
}

bool DeviceList::isDriverLoaded(unsigned, unsigned typeMask, qvp::Error* error) {
    const char* method = "-[DeviceList isDriverLoaded:type:withError:]";
    if (!qv_usb) {
        qvp::writeSystemLog(3, std::string(method) + " - qv_usb not initialized");
        return false;
    }
    bool loaded = false;
    if (typeMask & 1) {
        signed char answer = 0;
        int rc = qv_usb->GetIsArmbandDriverLoaded(&answer);
        if (rc != 0) {
            driverFailure(method, "Cannot determine armband loaded status, rc = %d.", rc, qv_usb->GetErrorMessage(),
                          error);
            return false;
        }
        loaded = loaded || answer != 0;
    }
    if (typeMask & 2) {
        signed char answer = 0;
        int rc = qv_usb->GetIsWirelessDriverLoaded(&answer);
        if (rc != 0) {
            driverFailure(method, "Cannot determine communicator loaded status, rc = %d.", rc,
                          qv_usb->GetErrorMessage(), error);
            return false;
        }
        loaded = loaded || answer != 0;
    }
    return loaded;
}

std::string DeviceList::description() const {
    return std::string("current session:\n") + (currentSession() ? "session" : "(null)");
}

// --- arrival and removal (maintainer thread) ---

void DeviceList::rememberMaintainerList(const qvp::Notification& n) {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    m_maintainerDevices = n.userInfo.get(kDevicesKey).asArray();
}

bool DeviceList::isIgnoredLocation(uint32_t locationID) {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    if (m_ignoredLocations.count(locationID) == 0) return false;
    m_ignoredEventSeen.insert(locationID);
    return true;
}

void DeviceList::postDeviceNotification(const char* name, const qvp::Dict& info) {
    qvp::NotificationCenter::local().post(name, this, info);
    DeviceRelay relay;
    {
        std::lock_guard<std::mutex> l(relayMutex());
        relay = relayFn();
    }
    if (relay) relay(name, info);
}

void DeviceList::QVDeviceAdded(const qvp::Notification& n) {
    const char* method = "-[DeviceList QVDeviceAdded:]";
    logDebug("%s <--", method);
    rememberMaintainerList(n);
    const qvp::Dict& device = n.userInfo.get("modifiedDevice").asDict();
    if (ignoringDeviceEvents() && isIgnoredLocation(device.get(kQVLocationID).asUInt32())) {
        logInfo("%s --- ignore connects.", method);
        logDebug("%s -->", method);
        return;
    }
    addArrivedDevice(device);
    logInfo("DeviceList:QVDeviceAdded");
    logDebug("%s -->", method);
}

void DeviceList::addArrivedDevice(const qvp::Dict& device) {
    const char* method = "-[DeviceList QVDeviceAdded:]";
    logInfo("%s --- device arrived at location %u", method, device.get(kQVLocationID).asUInt32());
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        if (m_devices.size() >= kMaxDevices) return;
    }
    int32_t productId = device.get(kQVProductID).asInt32();
    const ArrivalRow* row = nullptr;
    for (const auto& r : kArrivals)
        if (static_cast<int32_t>(r.productId) == productId) row = &r;
    if (!row) {
        logDebug("%s -- unrecognized device type (%d), ignoring it.", method, productId);
        return;
    }
    logInfo(row->logText, method);
    auto dev = QVDevice::makeDeviceOfClass(row->className);
    if (!dev) {
        logDebug("%s --X ERROR: could not make new device.", method);
        return;
    }
    dev->initWithDeviceInfo(device);
    dev->setCommunicationWrapper(serialWrapperForFamily(row->family == 22 ? 4 : row->family));
    dev->setUpgradeWrapper(upgradeWrapperForFamily(row->family == 22 ? 4 : row->family));
    dev->setCommunicationType(0);
    dev->setValue(qvp::Value(static_cast<uint32_t>(row->family)), kQVDeviceFamilyKey);
    dev->setValue(qvp::Value(static_cast<uint32_t>(row->type)), kQVDeviceTypeKey);
    dev->setValue(qvp::Value(static_cast<uint32_t>(0)), kQVDeviceCommunication);

    willChangeValueForKey(kDevicesInfoArrayKey);
    logInfo("%s --- Adding new device to master device list", method);
    bool added = false;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        if (m_devices.size() < kMaxDevices) {
            dev->setValue(qvp::Value(++lastDeviceId), kQVDeviceIdKey);
            m_devices.push_back(dev);
            added = true;
        }
    }
    didChangeValueForKey(kDevicesInfoArrayKey);
    if (!added) return;
    logDebug("%s --- Posting device connect notification", method);
    postDeviceNotification(kQVArmbandSDKDeviceConnectName, dev->deviceInfo());
}

void DeviceList::QVDeviceRemoved(const qvp::Notification& n) {
    const char* method = "-[DeviceList QVDeviceRemoved:]";
    logDebug("%s <--", method);
    rememberMaintainerList(n);
    uint32_t location = n.userInfo.get("modifiedDevice").asDict().get(kQVLocationID).asUInt32();
    if (ignoringDeviceEvents() && isIgnoredLocation(location)) {
        logInfo("%s --- ignore disconnects.", method);
        logDebug("%s -->", method);
        return;
    }
    removeDevicesAtLocation(location, false);
    logDebug("%s -->", method);
}

void DeviceList::removeDevicesAtLocation(uint32_t locationID, bool) {
    const char* method = "-[DeviceList QVDeviceRemoved:]";
    std::vector<std::shared_ptr<QVDevice>> noted;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        for (auto& d : m_devices)
            if (d->locationID() == locationID) noted.push_back(d);
    }
    for (auto& d : noted) {
        logDebug("%s --- Removing a device: %u", method, d->deviceID());
        if (d->communicationType() == 0) {
            logDebug("%s --- Posting device disconnect notification", method);
            postDeviceNotification(kQVArmbandSDKDeviceDisconnectName, d->deviceInfo());
        }
        d->close();
    }
    if (noted.empty()) return;
    willChangeValueForKey(kDevicesKey);
    willChangeValueForKey(kDevicesInfoArrayKey);
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        for (auto& d : noted) std::erase(m_devices, d);
    }
    didChangeValueForKey(kDevicesKey);
    didChangeValueForKey(kDevicesInfoArrayKey);
}

void DeviceList::beginIgnoringDevice(uint32_t locationID) {
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        m_ignoredLocations.insert(locationID);
    }
    m_ignoreDepth.fetch_add(1);
}

void DeviceList::endIgnoringDevice(uint32_t locationID) {
    bool stillIgnored;
    bool present = false;
    bool listed = false;
    qvp::Dict arrived;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        auto it = m_ignoredLocations.find(locationID);
        if (it != m_ignoredLocations.end()) m_ignoredLocations.erase(it);
        stillIgnored = m_ignoredLocations.count(locationID) != 0;
        if (!stillIgnored && m_ignoredEventSeen.erase(locationID) == 0) {
            // nothing happened to the device during the window
            m_ignoreDepth.fetch_sub(1);
            return;
        }
        for (const auto& v : m_maintainerDevices) {
            if (v.asDict().get(kQVLocationID).asUInt32() == locationID) {
                present = true;
                arrived = v.asDict();
            }
        }
        for (auto& d : m_devices)
            if (d->locationID() == locationID) listed = true;
    }
    m_ignoreDepth.fetch_sub(1);
    if (stillIgnored) return;
    // what happened to the device during the window, as usual
    if (listed && !present) {
        removeDevicesAtLocation(locationID, true);
    } else if (!listed && present) {
        addArrivedDevice(arrived);
    } else if (listed && present) {
        refreshDevicesAtLocation(locationID, arrived);
    }
}

// A device that left and came back at its location in an ignore window: the
// same device again, maybe under another COM number and node (they are taken
// over, so its commands reach it); another model there replaces it.
void DeviceList::refreshDevicesAtLocation(uint32_t locationID, const qvp::Dict& arrived) {
    std::vector<std::shared_ptr<QVDevice>> here;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        for (auto& d : m_devices)
            if (d->locationID() == locationID) here.push_back(d);
    }
    bool sameModel = true;
    for (auto& d : here)
        if (d->communicationType() == 0 &&
            d->valueForKey(kQVProductID).asInt32() != arrived.get(kQVProductID).asInt32())
            sameModel = false;
    if (!sameModel) {
        removeDevicesAtLocation(locationID, true);
        addArrivedDevice(arrived);
        return;
    }
    for (auto& d : here) {
        if (d->comPort() == arrived.get(kQVComPort).asInt32() &&
            d->valueForKey(kQVBSDPath).asString() == arrived.get(kQVBSDPath).asString())
            continue;
        logInfo("-[DeviceList QVDeviceAdded:] --- device %u is back as COM%d", d->deviceID(),
                arrived.get(kQVComPort).asInt32());
        d->setValue(arrived.get(kQVComPort), kQVComPort);
        d->setValue(arrived.get(kQVBSDPath), kQVBSDPath);
    }
}

// --- wireless ---

bool DeviceList::addDeviceWirelessBySerialNumber(const std::string& serial) {
    logInfo("add wireless device [%s] to list", serial.c_str());
    if (devicePresentBySerialNumber(serial)) return true;
    for (auto& d : allDevices()) {
        if (!std::dynamic_pointer_cast<QVWirelessCOM>(d)) continue;
        if (addDeviceWirelessBySerialNumber(serial, d)) return true;
    }
    return false;
}

bool DeviceList::addDeviceWirelessBySerialNumber(const std::string& serial,
                                                 const std::shared_ptr<QVDevice>& communicator) {
    const char* method = "-[DeviceList addDeviceWirelessBySerialNumber:connectedAtCommunicator:]";
    logDebug("%s <--", method);
    auto no = [&] {
        logDebug("%s --> NO", method);
        return false;
    };
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        if (m_devices.size() >= kMaxDevices) {
            logInfo("%s --- device Count currently at Maximum: %d. Will not add", method, static_cast<int>(kMaxDevices));
            return no();
        }
    }
    auto com = std::dynamic_pointer_cast<QVWirelessCOM>(communicator);
    if (!com) {
        logInfo("%s --- not a wireless communicator, will not add", method);
        return no();
    }
    if (!QVDevice::isValidSerialNumber(serial)) {
        logInfo("%s --- invalid serial number [%s], will not add", method, serial.c_str());
        return no();
    }
    uint32_t code = com->whichDeviceIsReachableWithSerialNumber(serial);
    logInfo("%s --- Got Product Code: %d", method, static_cast<int>(code));
    if (code == 0) {
        logInfo("%s --- Null Product code. Bailing.", method);
        return no();
    }
    const char* className = CProductCodes().GetClassNameByCode(code);
    if (!className || !*className) {
        logInfo("%s --- Empty Product code class name. Bailing", method);
        return no();
    }
    logInfo("%s --- device Product code class name:%s", method, className);
    auto dev = QVDevice::makeDeviceOfClass(className);
    if (!dev) {
        logInfo("%s --- Could not load Product code class. Bailing", method);
        return no();
    }
    logInfo("%s --- loaded Product code class:%s", method, className);
    qvp::Dict info = communicator->deviceInfo();
    info.set(kQVSerialNumber, qvp::Value(serial));
    dev->initWithDeviceInfo(info);
    dev->setProductCode(static_cast<int>(code));
    dev->setCommunicationType(1);
    uint32_t family = CProductCodes().GetDeviceFamilyCodeByProductCode(code);
    dev->setCommunicationWrapper(serialWrapperForFamily(family));
    dev->setUpgradeWrapper(upgradeWrapperForFamily(family));
    dev->setValue(qvp::Value(static_cast<uint32_t>(1)), kQVDeviceCommunication);

    willChangeValueForKey(kDevicesKey);
    willChangeValueForKey(kDevicesInfoArrayKey);
    bool added = false;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        if (m_devices.size() < kMaxDevices) {
            // the id is kept as the last one given, so it is never given twice
            dev->setValue(qvp::Value(++lastDeviceId), kQVDeviceIdKey);
            m_devices.push_back(dev);
            added = true;
        }
    }
    didChangeValueForKey(kDevicesKey);
    didChangeValueForKey(kDevicesInfoArrayKey);
    if (!added) return no();
    logInfo("%s --- adding new device:%s", method, dev->description().c_str());
    logDebug("%s --> YES", method);
    return true;
}

bool DeviceList::removeDeviceWireless(const std::shared_ptr<QVDevice>& device) {
    const char* method = "-[DeviceList removeDeviceWireless:]";
    logDebug("%s <--", method);
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        if (m_devices.empty()) {
            logInfo("%s --- devices list is empty, nothing to delete, should not get here.", method);
            return false;
        }
    }
    if (!device || device->communicationType() != 1) {
        logInfo("%s --- device is not connected wirelessly, will not be removed.", method);
        return false;
    }
    if (!device->isClosed()) {
        logInfo("%s --- device is still open, will not be removed.", method);
        return false;
    }
    willChangeValueForKey(kDevicesKey);
    willChangeValueForKey(kDevicesInfoArrayKey);
    logInfo("%s --- removing device", method);
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        std::erase(m_devices, device);
    }
    didChangeValueForKey(kDevicesKey);
    didChangeValueForKey(kDevicesInfoArrayKey);
    logDebug("%s --> YES", method);
    return true;
}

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
    if (!device) return nullptr;
    if (device->takeOwnership(QVDevice::kMainThreadOwner)) {
        (void)device->linkWithSession(currentSession());
        return device;
    }
    if (error) {
        qvp::Dict info;
        const std::string refusal = device->ownershipRefusal();
        info.set(qvp::kLocalizedFailureReasonKey, device->description() + (refusal.empty() ? "" : "\n" + refusal));
        auto e = QVError::errorWithQVErrorCode(6, &info);
        if (e) *error = *e;
    }
    return nullptr;
}

std::shared_ptr<QVDevice> DeviceList::openDeviceByDeviceID(uint32_t deviceID, qvp::Error* error) {
    if (!currentSession()) return nullptr;
    return openDevice(findDeviceByDeviceIdent(deviceID), error);
}

std::shared_ptr<QVDevice> DeviceList::openDeviceBySerialNumber(const std::string& serial, qvp::Error* error) {
    if (!currentSession()) return nullptr;
    if (!QVDevice::isValidSerialNumber(serial)) return nullptr;
    return openDevice(findDeviceBySerialNumber(serial), error);
}

std::shared_ptr<QVDevice> DeviceList::openDeviceBySerialNumberOrDeviceID(const std::string* serial,
                                                                          const uint32_t* deviceID,
                                                                          qvp::Error* error) {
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
        return openDeviceBySerialNumber(*serial, error);
    }
    if (deviceID) return openDeviceByDeviceID(*deviceID, error);
    return nullptr;
}

std::vector<std::shared_ptr<QVDevice>> DeviceList::allDevices() const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    return m_devices;
}

bool DeviceList::isValidDevice(const QVDevice* handle) const {
    if (!handle) {
        logError("Error - invalid device handle: %u", 0u);
        return false;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        for (auto& d : m_devices)
            if (d.get() == handle) found = true;
    }
    if (!found) {
        logError("Error - invalid device handle, not class: %lu",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
        return false;
    }
    return !handle->isClosed();
}

bool DeviceList::devicePresentBySerialNumber(const std::string& serial) const {
    for (auto& d : allDevices())
        if (d->deviceInfo().contains(kQVSerialNumber) && d->serialNumber() == serial) return true;
    return false;
}

bool DeviceList::deviceConnectedByID(uint32_t deviceID) const {
    for (auto& d : allDevices())
        if (d->deviceID() == deviceID) return true;
    return false;
}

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
        if (d->deviceInfo().contains(kQVSerialNumber) && d->serialNumber() == serial) return d;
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

std::vector<QVDeviceInfo> DeviceList::enumerateDevicesForFamily(unsigned familyMask, unsigned typeMask,
                                                                qvp::Error*) const {
    std::vector<QVDeviceInfo> out;
    for (auto& d : allDevices()) {
        qvp::Dict info = d->deviceInfo();
        uint32_t family = info.get(kQVDeviceFamilyKey).asUInt32();
        uint32_t type = info.get(kQVDeviceTypeKey).asUInt32();
        if (!(family & familyMask) || !(type & typeMask)) continue;
        tagQVDEVICEINFO rec{QV_SIZE_DEVICEINFO, info.get(kQVDeviceIdKey).asUInt32(), type, family};
        QVDeviceInfo di;
        di.setDeviceInfo(&rec);
        out.push_back(di);
    }
    return out;
}

// --- commands ---

qvp::Dict DeviceList::commandWithParam(const char* param, int commandId, int flags, int capability) {
    qvp::Dict d;
    if (!param) return d;
    d.set(kCmdParam, qvp::Value(param));
    d.set(kCmdId, qvp::Value(static_cast<int32_t>(commandId)));
    d.set(kCmdFlag, qvp::Value(static_cast<int32_t>(flags)));
    d.set(kCmdCapability, qvp::Value(static_cast<int32_t>(capability)));
    return d;
}

std::string DeviceList::asciiForm(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        uint32_t cp = n == 3 ? (c & 0x07u) : n == 2 ? (c & 0x0Fu) : (c & 0x1Fu);
        bool ok = n > 0 && i + static_cast<size_t>(n) < text.size() + 0;
        for (int k = 1; ok && k <= n; ++k) {
            auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += transliterate(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}

namespace {

// A long reply (a data file's dump) is taken over with the batch's pages
// given back behind the copy, so it is never resident twice; the batch does
// not read its replies again.
qvp::Value replyValue(const char* reply) {
    constexpr size_t kLongReply = 1u << 20;
    const size_t n = std::strlen(reply);
    if (n < kLongReply) return qvp::Value(reply);
    std::string text;
    text.reserve(n);
    qvp::consumeInSlices(reply, n, [&text](const char* bytes, size_t len) { text.append(bytes, len); });
    return qvp::Value(std::move(text));
}

}  // namespace

std::optional<qvp::Array> DeviceList::runBatch(CCmdResponseList& batch, SerialDllWrapper* wrapper, int64_t port,
                                               const std::string* serial, qvp::Error* error, int* result) {
    std::string name = portName(port);
    int32_t peer = 0;
    if (serial) {
        // the serial becomes the peer address: plain decimal serials only
        if (!QVDevice::isValidSerialNumber(*serial)) {
            logWarn("Invalid serial number [%s]", serial->c_str());
            if (error) *error = sdkError(4, "Invalid serial number.");
            return std::nullopt;
        }
        peer = static_cast<int32_t>(static_cast<uint32_t>(std::stoull(*serial)));
    }
    if (!commandExecuteLock.try_lock()) {
        const char* text = "Another command  is in execution. Try again later.";
        logWarn("%s", text);
        if (error) *error = sdkError(21, text);
        return std::nullopt;
    }
    int rc = wrapper ? wrapper->Send(name.c_str(), serial ? 1 : 0, peer, nullptr, batch) : DllWrapper::kErrorNotBound;
    std::string lastError;
    if (rc < 0) lastError = wrapper ? wrapper->GetErrorMessage() : "Error: no device library.";
    commandExecuteLock.unlock();
    *result = rc;
    qvp::Error failure;
    if (rc < 0) {
        failure = QVDevice::errorWithCode(rc, lastError);
        if (!serial && wrapper) (void)noteDevicePermission(devicePathForPort(port), &failure);
    }

    qvp::Array replies, codes;
    for (uint32_t i = 0; i < batch.GetCount(); ++i) {
        const char* r = batch.GetResponseString(i);
        replies.emplace_back(r ? replyValue(r) : qvp::Value());
        codes.emplace_back(qvp::Value(static_cast<int32_t>(batch.GetResponseCode(i))));
    }
    if (error) {
        if (rc < 0) {
            *error = std::move(failure);
        } else {
            qvp::Dict info;
            info.set(kQVResponseCodes, qvp::Value(std::move(codes)));
            *error = qvp::Error(qvp::kGeneralErrorDomain, 0, std::move(info));
        }
    }
    return replies;
}

bool DeviceList::isListed(const QVDevice& device) const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    for (const auto& d : m_devices)
        if (d.get() == &device) return true;
    return false;
}

bool DeviceList::leftDuringRun(const QVDevice& device, bool listedBefore, qvp::Error* error) const {
    if (!listedBefore || isListed(device)) return false;
    logError("%s --- the armband was removed during the command", "-[DeviceList executeCommands:forDevice:withError:]");
    if (error) *error = sdkError(5, "Invalid or expired handle.");
    return true;
}

std::string DeviceList::devicePathForPort(int64_t port) const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    for (const auto& d : m_devices)
        if (d->communicationType() == 0 && d->comPort() == port) return d->valueForKey(kQVBSDPath).asString();
    return {};
}

bool devicePermissionDenied(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return false;
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM;
}

bool noteDevicePermission(const std::string& path, qvp::Error* error) {
    if (!devicePermissionDenied(path)) return false;
    DeviceList::logError("Error - cannot open %s: permission denied", path.c_str());
    if (error) {
        error->userInfo().set(qvp::kLocalizedFailureReasonKey, path + ": permission denied");
        error->userInfo().set(kQVBSDPath, path);
    }
    return true;
}

std::optional<qvp::Array> DeviceList::executeCommands(const qvp::Array& commands, QVDevice& device,
                                                      qvp::Error* error) {
    std::string serial = device.serialNumber();
    const bool listed = isListed(device);
    auto replies = executeCommands(commands, device.communicationWrapper(), device.comPort(),
                                   device.communicationType() != 0 ? &serial : nullptr, error);
    if (leftDuringRun(device, listed, error)) return std::nullopt;
    return replies;
}

std::optional<qvp::Array> DeviceList::executeCommands(const qvp::Array& commands, SerialDllWrapper* wrapper,
                                                      int64_t port, const std::string* serial, qvp::Error* error) {
    CCmdResponseList batch;
    for (const auto& item : commands) {
        if (item.isString()) {
            (void)batch.AddCmd(asciiForm(item.asString()).c_str(), 0, 0, 0);
        } else if (item.isDict()) {
            const qvp::Dict& d = item.asDict();
            if (!d.get(kCmdParam).isString()) continue;
            (void)batch.AddCmd(asciiForm(d.get(kCmdParam).asString()).c_str(), d.get(kCmdId).asInt32(),
                               d.get(kCmdFlag).asUInt32(), d.get(kCmdCapability).asUInt32());
        }
    }
    int rc = 0;
    return runBatch(batch, wrapper, port, serial, error, &rc);
}

std::optional<std::string> DeviceList::executeCommand(const std::string& command, QVDevice& device,
                                                      qvp::Error* error) {
    std::string serial = device.serialNumber();
    const bool listed = isListed(device);
    auto reply = executeCommand(command, device.communicationWrapper(), device.comPort(),
                                device.communicationType() != 0 ? &serial : nullptr, error);
    if (leftDuringRun(device, listed, error)) return std::nullopt;
    return reply;
}

std::optional<std::string> DeviceList::executeCommand(const std::string& command, SerialDllWrapper* wrapper,
                                                      int64_t port, const std::string* serial, qvp::Error* error) {
    CCmdResponseList batch;
    (void)batch.AddCmd(asciiForm(command).c_str(), 0, 0, 0);
    int rc = 0;
    qvp::Error local;
    auto replies = runBatch(batch, wrapper, port, serial, &local, &rc);
    if (!replies) {
        if (error) *error = local;
        return std::nullopt;
    }
    if (rc < 0) {
        if (error) *error = local;
        return std::nullopt;
    }
    const char* r = batch.GetCount() ? batch.GetResponseString(0) : nullptr;
    if (!r) return std::nullopt;
    return std::string(r);
}

bool DeviceList::runBatchLocked(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch,
                                std::chrono::milliseconds timeout, int* result, std::string* errorText) {
    if (!commandExecuteLock.try_lock_for(timeout)) return false;
    int rc = wrapper ? wrapper->Send(port, 0, 0, nullptr, batch) : DllWrapper::kErrorNotBound;
    if (rc < 0 && errorText) *errorText = wrapper ? wrapper->GetErrorMessage() : "Error: no device library.";
    commandExecuteLock.unlock();
    if (result) *result = rc;
    return true;
}

// --- parse operations ---

bool DeviceList::parseRetX(const qvp::Value* reply, const std::string& key, unsigned char** data, unsigned* size) {
    if (!usable(reply)) return false;
    char* text = nullptr;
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
    if (reply && reply->isNull()) {
        if (value) *value = 0;
        return true;
    }
    return usable(reply) && value && CCUIUtil::ParseDisplayTime(reply->asString().c_str(), *value);
}
bool DeviceList::parseCapabilities(const qvp::Value* versionReply, const qvp::Value* capabilityReply,
                                   uint32_t* value) {
    return usable(versionReply) && usable(capabilityReply) && value &&
           CCUIUtil::ParseCapabilities(versionReply->asString().c_str(), capabilityReply->asString().c_str(), *value);
}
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
bool DeviceList::parseHRTarget(const qvp::Value* reply, uint32_t* low, uint32_t* high) {
    if (!usable(reply) || !low || !high) return false;
    const char* text = reply->asString().c_str();
    (void)CCUIUtil::CleanUnsigned(text, *low);
    CStr rest;
    if (!CCUIUtil::CleanString(text, rest)) return false;
    return CCUIUtil::CleanUnsigned(rest.Buffer(), *high);
}
bool DeviceList::parseGsrThresh(const qvp::Value* reply, uint32_t* offbody, uint32_t* onbody) {
    return parseHRTarget(reply, offbody, onbody);
}

// --- maintenance ---

std::optional<qvp::Error> DeviceList::doRebootDevice(QVDevice& device) {
    uint32_t family = CProductCodes().GetDeviceFamilyCodeByProductCode(static_cast<unsigned>(device.productCode()));
    // a cable device whose product code was never read: its arrival family
    if (family == 0) family = device.deviceInfo().get(kQVDeviceFamilyKey).asUInt32();
    if (family == 2 || device.communicationType() == 1) {
        qvp::Error error;
        (void)executeCommand("reboot", device, &error);
        if (error.code() != 0) {
            logError("Error while rebooting armband: %d, %s", static_cast<int>(error.code()),
                     error.localizedDescription().c_str());
            auto e = QVError::errorWithQVErrorCode(15, &error.userInfo());
            return e ? *e : sdkError(15, error.localizedDescription());
        }
        return std::nullopt;
    }
    uint32_t location = device.locationID();
    beginIgnoringDevice(location);
    std::string port = portName(device.comPort());
    UpgradeDllWrapper* up = device.upgradeWrapper();
    int rc = up ? up->DoRestart(port.c_str()) : DllWrapper::kErrorNotBound;
    std::string text = up ? up->GetErrorMessage() : "Error: no upgrade library.";
    endIgnoringDevice(location);
    if (rc < 0) {
        logError("Error while rebooting armband: %d, %s", rc, text.c_str());
        return sdkError(15, text);
    }
    return std::nullopt;
}

std::optional<qvp::Error> DeviceList::doWaitForArmband(QVDevice& device) {
    uint64_t start = qvp::tickCount();
    std::optional<qvp::Error> last;
    while (qvp::tickCount() - start < 600) {
        qvp::Error error;
        (void)executeCommand("noop", device, &error);
        if (error.code() == 0) return std::nullopt;
        last = error;
        qvp::sleepFor(std::chrono::seconds(1));
    }
    return last;
}

std::optional<qvp::Error> DeviceList::initializeArmband(QVDevice& device) {
    qvp::Error error;
    (void)executeCommand("file clear", device, &error);
    if (error.code() != 0) return error;
    if (auto e = doRebootDevice(device)) return e;
    return doWaitForArmband(device);
}

