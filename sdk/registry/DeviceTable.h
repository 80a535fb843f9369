// DeviceTable: the registry's device array. It turns the device maintainer's
// "QVDeviceAdded" and "QVDeviceRemoved" into device objects of the model's
// class (at most 20), gives each the next device id (never one twice), keeps
// the ignore window around a restarting device, and hands the connect and
// disconnect notifications to the registry's poster.
//
// Thread rules: the handlers run on the maintainer's thread, everything else
// on callers' threads. m_devicesMutex guards the array, lastDeviceId, the
// ignore window's locations and the maintainer's last device list; it is
// held for each walk or change only (walks hand out snapshots) and never
// while posting, telling key-value observers or calling a device's progress
// target.
//
// The ignore window (a restart through the upgrade library or a firmware
// transfer) is a nesting counter with the restarting devices' location ids:
// only their events are ignored, and at the end of the outermost window a
// device whose location left the maintainer's list is removed as usual; one
// that came back at its location keeps its object (and what a failed
// transfer saved on it) and takes over its new COM number and node.
#ifndef QVSDK_DEVICETABLE_H
#define QVSDK_DEVICETABLE_H

#include "DeviceLibraries.h"
#include "QVDevice.h"
#include "QVKeys.h"

#include <qvplatform/KeyValueObserving.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/Value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class DeviceTable {
public:
    static constexpr unsigned kMaxDevices = 20;

    // posts a connect or disconnect notification with a copy of the device
    // information
    using Poster = std::function<void(const char* name, const qvp::Dict& deviceInfo)>;
    // libraries: where a new device's wrappers come from; observed: told of
    // the changes of "devices" and "devicesInfoArray"
    DeviceTable(const DeviceLibraries& libraries, qvp::KeyValueObservable& observed, Poster post);
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // the maintainer's notifications
    void deviceAdded(const qvp::Notification& n);
    void deviceRemoved(const qvp::Notification& n);

    // The ignore window around a restart of the device at locationID; the
    // windows nest.
    void beginIgnoringDevice(uint32_t locationID);
    void endIgnoringDevice(uint32_t locationID);
    bool ignoringDeviceEvents() const { return m_ignoreDepth.load() > 0; }

    // a snapshot of the array, in order of arrival
    std::vector<std::shared_ptr<QVDevice>> allDevices() const;
    bool isEmpty() const;
    bool isFull() const;
    bool isListed(const QVDevice& device) const;
    // the device node of a cable-attached device at that COM number, or ""
    std::string devicePathForPort(int64_t port) const;

    // An armband of className reached through communicator under serial:
    // made from a copy of the communicator's information, with the product
    // code and the wrappers of its family, and appended with the next id,
    // observers of "devices" and "devicesInfoArray" told around it. Null
    // when the class cannot be made or the array is full.
    std::shared_ptr<QVDevice> addWirelessDevice(const QVDevice& communicator, const std::string& serial,
                                                uint32_t productCode, const char* className);
    // takes a device out, observers told around it
    void removeWirelessDevice(const std::shared_ptr<QVDevice>& device);

private:
    void addArrivedDevice(const qvp::Dict& device);
    void removeDevicesAtLocation(uint32_t locationID);
    void refreshDevicesAtLocation(uint32_t locationID, const qvp::Dict& arrived);
    void rememberMaintainerList(const qvp::Notification& n);
    bool isIgnoredLocation(uint32_t locationID);
    std::vector<std::shared_ptr<QVDevice>> devicesAt(uint32_t locationID) const;
    // appends with the next id under the limit, observers of keys told
    // around it and the info line note (if any) logged before it goes in
    bool append(const std::shared_ptr<QVDevice>& device, std::initializer_list<const char*> keys, const char* note);
    void willChange(std::initializer_list<const char*> keys);
    void didChange(std::initializer_list<const char*> keys);

    const DeviceLibraries& m_libraries;
    qvp::KeyValueObservable& m_observed;
    Poster m_post;

    mutable std::mutex m_devicesMutex;
    std::vector<std::shared_ptr<QVDevice>> m_devices;
    uint32_t lastDeviceId = 0;
    std::multiset<uint32_t> m_ignoredLocations;
    std::set<uint32_t> m_ignoredEventSeen;  // locations with an event ignored in the window
    qvp::Array m_maintainerDevices;
    std::atomic<int> m_ignoreDepth{0};
};

#endif
