/*
 * Turns the maintainer's arrival and removal notifications into changes of the device array. An
 * arrival is looked up in the model table, made into a QVDevice with its family's wrappers and put
 * in by append; a removal notifies, closes and then erases what is listed at that location. Both
 * handlers first store the maintainer's current list, then drop events of locations under an
 * ignore window, noting that one was seen. When a location's last window ends, the stored list is
 * compared with the array and the missed change is made up for. The mutex is not recursive, so
 * helpers that lock it are called outside the caller's own guard.
 */
#include "DeviceTable.h"

#include "ArmbandModels.h"
#include "CProductCodes.h"
#include "LogDriver.h"

namespace {

constexpr const char* kDevicesKey = "devices";
constexpr const char* kDevicesInfoArrayKey = "devicesInfoArray";
constexpr const char* kAddedMethod = "-[DeviceList QVDeviceAdded:]";
constexpr const char* kRemovedMethod = "-[DeviceList QVDeviceRemoved:]";

CLogDriver& log() { return *CLogDriver::Instance(); }

}  // namespace

DeviceTable::DeviceTable(const DeviceLibraries& libraries, qvp::KeyValueObservable& observed, Poster post)
    : m_libraries(libraries), m_observed(observed), m_post(std::move(post)) {}

void DeviceTable::willChange(std::initializer_list<const char*> keys) {
    for (const char* k : keys) m_observed.willChangeValueForKey(k);
}

void DeviceTable::didChange(std::initializer_list<const char*> keys) {
    for (const char* k : keys) m_observed.didChangeValueForKey(k);
}

// --- arrival and removal (maintainer thread) ---

void DeviceTable::rememberMaintainerList(const qvp::Notification& n) {
    // Stores the maintainer's whole list, not just the modified device, because endIgnoringDevice
    // later searches it to learn whether the location is still occupied.
    std::lock_guard<std::mutex> l(m_devicesMutex);
    m_maintainerDevices = n.userInfo.get(kDevicesKey).asArray();
}

// A test with a side effect: a hit also records that an event was swallowed, which is what makes
// endIgnoringDevice compare the lists later. Events of other locations return false and are
// handled normally even while a window is open.
bool DeviceTable::isIgnoredLocation(uint32_t locationID) {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    if (m_ignoredLocations.count(locationID) == 0) return false;
    m_ignoredEventSeen.insert(locationID);
    return true;
}

void DeviceTable::deviceAdded(const qvp::Notification& n) {
    log().Debug("%s <--", kAddedMethod);
    // Must come before the ignore test: an ignored arrival still has to update the stored list, or
    // the end of the window would judge the device by an outdated one.
    rememberMaintainerList(n);
    const qvp::Dict& device = n.userInfo.get("modifiedDevice").asDict();
    // The atomic depth is read first, so outside a window no event takes the lock for this check.
    if (ignoringDeviceEvents() && isIgnoredLocation(device.get(kQVLocationID).asUInt32())) {
        log().Info("%s --- ignore connects.", kAddedMethod);
        log().Debug("%s -->", kAddedMethod);
        return;
    }
    addArrivedDevice(device);
    log().Info("DeviceList:QVDeviceAdded");
    log().Debug("%s -->", kAddedMethod);
}

// Returns false when the array is full; no id is used up then. With 19 devices and last id 25, the
// new device gets 26; the next append is refused and lastDeviceId stays 26. The note serves as a
// format string and receives the method name as its one argument.
bool DeviceTable::append(const std::shared_ptr<QVDevice>& device, std::initializer_list<const char*> keys,
                         const char* note) {
    willChange(keys);
    if (note) log().Info(note, kAddedMethod);
    bool added = false;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        // Limit check, id and insertion share one lock, so two threads cannot both take the last
        // place. The id is set before push_back, so no snapshot shows a device without its new id.
        if (m_devices.size() < kMaxDevices) {
            // the id is kept as the last one given, so it is never given twice
            device->setValue(qvp::Value(++lastDeviceId), kQVDeviceId);
            m_devices.push_back(device);
            added = true;
        }
    }
    // Sent on refusal too, since each willChange needs its matching didChange.
    didChange(keys);
    return added;
}

void DeviceTable::addArrivedDevice(const qvp::Dict& device) {
    log().Info("%s --- device arrived at location %u", kAddedMethod, device.get(kQVLocationID).asUInt32());
    // An early way out that spares making a device for nothing; append checks the limit again
    // under its lock, because another thread may fill the array in between.
    if (isFull()) return;
    // Read as signed so that zero and negative ids are rejected here and never reach the table
    // lookup as large unsigned numbers.
    int32_t productId = device.get(kQVProductID).asInt32();
    const qvdll::ArmbandModel* row =
        productId > 0 ? qvdll::modelForProductId(static_cast<uint32_t>(productId)) : nullptr;
    if (!row) {
        log().Debug("%s -- unrecognized device type (%d), ignoring it.", kAddedMethod, productId);
        return;
    }
    // The row's text is itself the format string, so each model's text must fit a single string
    // argument.
    log().Info(row->arrivalLogText, kAddedMethod);
    auto dev = QVDevice::makeDeviceOfClass(row->className);
    if (!dev) {
        log().Debug("%s --X ERROR: could not make new device.", kAddedMethod);
        return;
    }
    dev->initWithDeviceInfo(device);
    // Wrappers, type and family are all set before append, because from then on other threads can
    // find the device.
    dev->setCommunicationWrapper(m_libraries.serialWrapperForFamily(row->family));
    dev->setUpgradeWrapper(m_libraries.upgradeWrapperForFamily(row->family));
    dev->setCommunicationType(0);
    dev->setValue(qvp::Value(static_cast<uint32_t>(row->family)), kQVDeviceFamily);
    dev->setValue(qvp::Value(static_cast<uint32_t>(row->deviceType)), kQVDeviceType);
    dev->setValue(qvp::Value(static_cast<uint32_t>(0)), kQVDeviceCommunication);

    if (!append(dev, {kDevicesInfoArrayKey}, "%s --- Adding new device to master device list")) return;
    log().Debug("%s --- Posting device connect notification", kAddedMethod);
    // Comes after append so that the information posted already holds the new device id.
    m_post(kQVArmbandSDKDeviceConnect, dev->deviceInfo());
}

void DeviceTable::deviceRemoved(const qvp::Notification& n) {
    log().Debug("%s <--", kRemovedMethod);
    rememberMaintainerList(n);
    uint32_t location = n.userInfo.get("modifiedDevice").asDict().get(kQVLocationID).asUInt32();
    if (ignoringDeviceEvents() && isIgnoredLocation(location)) {
        log().Info("%s --- ignore disconnects.", kRemovedMethod);
        log().Debug("%s -->", kRemovedMethod);
        return;
    }
    // Takes out whatever is listed at the location, not one particular device; an unknown location
    // changes nothing.
    removeDevicesAtLocation(location);
    log().Debug("%s -->", kRemovedMethod);
}

std::vector<std::shared_ptr<QVDevice>> DeviceTable::devicesAt(uint32_t locationID) const {
    std::vector<std::shared_ptr<QVDevice>> here;
    std::lock_guard<std::mutex> l(m_devicesMutex);
    for (const auto& d : m_devices)
        if (d->locationID() == locationID) here.push_back(d);
    return here;
}

// Works on a snapshot in three steps: notify, close, erase. The shared pointers in the snapshot
// keep the devices alive throughout, and the lock is free while notifications and close run.
void DeviceTable::removeDevicesAtLocation(uint32_t locationID) {
    const auto noted = devicesAt(locationID);
    for (const auto& d : noted) {
        log().Debug("%s --- Removing a device: %u", kRemovedMethod, d->deviceID());
        // Communication type 0 is a cable device; wireless entries (type 1) are closed and erased
        // without a disconnect notification.
        if (d->communicationType() == 0) {
            log().Debug("%s --- Posting device disconnect notification", kRemovedMethod);
            m_post(kQVArmbandSDKDeviceDisconnect, d->deviceInfo());
        }
        d->close();
    }
    if (noted.empty()) return;
    willChange({kDevicesKey, kDevicesInfoArrayKey});
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        // Erases by pointer rather than by location, so a device appended at the same place since
        // the snapshot stays listed.
        for (const auto& d : noted) std::erase(m_devices, d);
    }
    didChange({kDevicesKey, kDevicesInfoArrayKey});
}

// --- the ignore window ---

void DeviceTable::beginIgnoringDevice(uint32_t locationID) {
    {
        // The location goes in before the depth rises, so a handler that sees the raised depth
        // also finds this location.
        std::lock_guard<std::mutex> l(m_devicesMutex);
        m_ignoredLocations.insert(locationID);
    }
    m_ignoreDepth.fetch_add(1);
}

// Call once for each begin. The decision is made under the lock from the stored list and the
// array; the resulting change runs after the lock is released, because the helpers take it
// themselves.
void DeviceTable::endIgnoringDevice(uint32_t locationID) {
    bool stillIgnored;
    bool present = false;
    bool listed = false;
    qvp::Dict arrived;
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        auto it = m_ignoredLocations.find(locationID);
        // Erasing through the iterator removes one entry of the multiset; erasing by value would
        // end all nested windows of this location at once. After two begins at location 5, the
        // first end leaves one entry and only the second one compares.
        if (it != m_ignoredLocations.end()) m_ignoredLocations.erase(it);
        stillIgnored = m_ignoredLocations.count(locationID) != 0;
        // The seen mark is consumed only by the last window of the location; an inner end leaves
        // it for the outer one.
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
        for (const auto& d : m_devices)
            if (d->locationID() == locationID) listed = true;
    }
    // Lowered before the reconciliation, which itself handles the device as a normal arrival or
    // removal.
    m_ignoreDepth.fetch_sub(1);
    if (stillIgnored) return;
    // what happened to the device during the window, as usual
    if (listed && !present) {
        removeDevicesAtLocation(locationID);
    } else if (!listed && present) {
        addArrivedDevice(arrived);
    } else if (listed && present) {
        refreshDevicesAtLocation(locationID, arrived);
    }
}

// A device that left and came back at its location in an ignore window: the
// same device again, maybe under another COM number and node (they are taken
// over, so its commands reach it); another model there replaces it.
void DeviceTable::refreshDevicesAtLocation(uint32_t locationID, const qvp::Dict& arrived) {
    // Compares product ids of cable devices only; wireless entries do not decide whether the model
    // changed. A device that went from COM3 to COM5 with the same product id keeps its object and
    // device id, while a different product id leads to a removal and an arrival with a new id.
    const auto here = devicesAt(locationID);
    bool sameModel = true;
    for (const auto& d : here)
        if (d->communicationType() == 0 &&
            d->valueForKey(kQVProductID).asInt32() != arrived.get(kQVProductID).asInt32())
            sameModel = false;
    if (!sameModel) {
        removeDevicesAtLocation(locationID);
        addArrivedDevice(arrived);
        return;
    }
    for (const auto& d : here) {
        if (d->comPort() != arrived.get(kQVComPort).asInt32() ||
            d->valueForKey(kQVBSDPath).asString() != arrived.get(kQVBSDPath).asString()) {
            log().Info("%s --- device %u is back as COM%d", kAddedMethod, d->deviceID(),
                       arrived.get(kQVComPort).asInt32());
            d->setValue(arrived.get(kQVComPort), kQVComPort);
            d->setValue(arrived.get(kQVBSDPath), kQVBSDPath);
        }
        // an owned device is held on the node it came back on, also one made
        // anew under the old name
        (void)d->holdNodeAgain();
    }
}

// --- the array ---

std::vector<std::shared_ptr<QVDevice>> DeviceTable::allDevices() const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    // Copies the vector of shared pointers, so callers can walk it without the lock and the
    // devices stay alive even if they are removed meanwhile.
    return m_devices;
}

bool DeviceTable::isEmpty() const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    return m_devices.empty();
}

bool DeviceTable::isFull() const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    return m_devices.size() >= kMaxDevices;
}

bool DeviceTable::isListed(const QVDevice& device) const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    // Compares addresses, not ids: another object for the same hardware does not count.
    for (const auto& d : m_devices)
        if (d.get() == &device) return true;
    return false;
}

std::string DeviceTable::devicePathForPort(int64_t port) const {
    std::lock_guard<std::mutex> l(m_devicesMutex);
    // Wireless entries are skipped because they start from a copy of their communicator's
    // information; the port has to resolve to the cable device.
    for (const auto& d : m_devices)
        if (d->communicationType() == 0 && d->comPort() == port) return d->valueForKey(kQVBSDPath).asString();
    return {};
}

std::shared_ptr<QVDevice> DeviceTable::addWirelessDevice(const QVDevice& communicator, const std::string& serial,
                                                         uint32_t productCode, const char* className) {
    const char* method = "-[DeviceList addDeviceWirelessBySerialNumber:connectedAtCommunicator:]";
    auto dev = QVDevice::makeDeviceOfClass(className);
    if (!dev) {
        log().Info("%s --- Could not load Product code class. Bailing", method);
        return nullptr;
    }
    log().Info("%s --- loaded Product code class:%s", method, className);
    // Works on a copy, so the serial number set next does not change the communicator. The values
    // set after initWithDeviceInfo replace what was copied, and append gives a device id of its
    // own.
    qvp::Dict info = communicator.deviceInfo();
    info.set(kQVSerialNumberKey, qvp::Value(serial));
    dev->initWithDeviceInfo(info);
    dev->setProductCode(static_cast<int>(productCode));
    dev->setCommunicationType(1);
    uint32_t family = CProductCodes().GetDeviceFamilyCodeByProductCode(productCode);
    dev->setCommunicationWrapper(m_libraries.serialWrapperForFamily(family));
    dev->setUpgradeWrapper(m_libraries.upgradeWrapperForFamily(family));
    dev->setValue(qvp::Value(static_cast<uint32_t>(1)), kQVDeviceCommunication);
    // When the array is full the new object is dropped here and the caller gets null.
    if (!append(dev, {kDevicesKey, kDevicesInfoArrayKey}, nullptr)) return nullptr;
    return dev;
}

void DeviceTable::removeWirelessDevice(const std::shared_ptr<QVDevice>& device) {
    willChange({kDevicesKey, kDevicesInfoArrayKey});
    log().Info("%s --- removing device", "-[DeviceList removeDeviceWireless:]");
    {
        std::lock_guard<std::mutex> l(m_devicesMutex);
        // Nothing is erased when the device is not listed, but observers are told all the same.
        std::erase(m_devices, device);
    }
    didChange({kDevicesKey, kDevicesInfoArrayKey});
}
