/*
 * Keeps the list of attached USB serial devices of one vendor, giving each a COM number. A thread
 * waits on the device source and on a stop eventfd; an arrival or removal changes the list under
 * the device-list lock, and the notification goes out after the lock is released, with a snapshot
 * taken under it. Start publishes an empty list, spawns the thread and waits for the devices
 * already attached to be handled. Stop signals the eventfd, joins the thread and then drops the
 * list. Lookups take the same lock and walk the list.
 */
#include <libpacket/maintainer.h>

#include "PortName.h"
#include "internal.h"

#include <qvplatform/Log.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/UsbSerialSource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace libpacket {

namespace {

using qvp::Array;
using qvp::Dict;
using qvp::Value;

// The device-list lock: one mutex for the life of the process, never
// destroyed, so a late caller can never meet a dead lock.
std::mutex& deviceListLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Guarded by deviceListLock().
struct Lists {
    bool present = false;  // no device list before start and after stop
    std::vector<Dict> devices;
    std::vector<Dict> removed;  // kept for reconnection
};
// never destroyed: the maintainer thread may outlive static destruction
Lists& gLists = *new Lists;

// Incremented before use under deviceListLock(), so the first device gets 1. It survives stop and
// start: a number given in one run is not handed out again in the next.
std::int32_t gLastComPortNumber = 0;  // never lowered
std::atomic<std::uint32_t> gVendorID{0};
std::atomic<bool> gWaitForReconnection{false};
std::atomic<std::uint32_t> gWaitForReconnectionDevicesCount{0};

// Start and stop state, guarded by gControlLock. gStarted is set before the
// thread exists, so a second start while the first one handles the devices
// already attached (its observers run on the new thread) does nothing.
std::mutex gControlLock;
std::atomic<bool> gStarted{false};
std::thread& gThread = *new std::thread;
// Eventfd that ends the thread's poll. The thread gets the descriptor as an argument, so resetting
// this to -1 does not disturb a running loop.
int gStopFd = -1;
std::mutex gRunLock;
std::condition_variable& gRunCond = *new std::condition_variable;
bool gRunning = false;  // guarded by gRunLock: initial handling done, loop running
bool gEnded = false;    // guarded by gRunLock: the thread has ended

// The caller must hold deviceListLock(); the mutex is not recursive, so this function cannot take
// it itself.
Array snapshotLocked() {
    Array a;
    a.reserve(gLists.devices.size());
    for (const auto& d : gLists.devices) a.emplace_back(d);
    return a;
}

// Call without deviceListLock(): an observer that calls a lookup of this library would otherwise
// lock the same mutex twice on one thread.
void post(const char* name, Array devices, const Dict& device) {
    Dict info;
    info.set(QV_DEVICES_KEY, Value(std::move(devices)));
    info.set(QV_MODIFIED_DEVICE_KEY, Value(device));
    qvp::NotificationCenter::local().post(name, nullptr, info);
}

// The location id identifies a device. With waiting for reconnection on, COM 3 that leaves and
// returns at its location is COM 3 again; with it off, the same device is new and gets the next
// free number, say 4.
void deviceArrived(const qvp::UsbSerialDevice& dev) {
    if (dev.vendorId != gVendorID.load()) return;
    Dict entry;
    Array list;
    {
        std::lock_guard<std::mutex> g(deviceListLock());
        if (!gLists.present) return;
        for (const auto& d : gLists.devices)
            if (d.get(QV_DEVICE_KEY_LOCATIONID).asUInt32() == dev.locationId) return;  // listed already
        bool kept = false;
        if (gWaitForReconnection.load()) {
            for (auto it = gLists.removed.begin(); it != gLists.removed.end(); ++it) {
                if (it->get(QV_DEVICE_KEY_LOCATIONID).asUInt32() == dev.locationId) {
                    // keeps its COM number, product id and name
                    entry = *it;
                    gLists.removed.erase(it);
                    kept = true;
                    break;
                }
            }
        }
        if (!kept) {
            entry.set(QV_DEVICE_KEY_PRODUCTID, Value(dev.productId));
            entry.set(QV_DEVICE_KEY_LOCATIONID, Value(dev.locationId));
            entry.set(QV_DEVICE_KEY_PRODUCTNAME, Value(dev.productName));
            entry.set(QV_DEVICE_KEY_COMPORT, Value(static_cast<std::int32_t>(++gLastComPortNumber)));
        }
        // Set for kept entries too, because a device plugged in again can appear under another
        // device node.
        entry.set(QV_DEVICE_KEY_BSDPATH, Value(dev.devNode));
        gLists.devices.push_back(entry);
        list = snapshotLocked();
    }
    post(QV_DEVICE_ADDED_NOTIFICATION, std::move(list), entry);
}

// There is no vendor check here: a device that was not listed is not found by its location, and
// then nothing is posted.
void deviceRemoved(const qvp::UsbSerialDevice& dev) {
    Dict entry;
    bool found = false;
    bool listGone = false;
    Array list;
    {
        std::lock_guard<std::mutex> g(deviceListLock());
        if (!gLists.present) {
            listGone = true;
        } else {
            for (auto it = gLists.devices.begin(); it != gLists.devices.end(); ++it) {
                if (it->get(QV_DEVICE_KEY_LOCATIONID).asUInt32() == dev.locationId) {
                    entry = *it;
                    gLists.devices.erase(it);
                    found = true;
                    break;
                }
            }
            // Remembering the entry lets deviceArrived restore its number. The counter counts
            // departures; a return does not lower it.
            if (found && gWaitForReconnection.load()) {
                gLists.removed.push_back(entry);
                gWaitForReconnectionDevicesCount.fetch_add(1);
            }
            list = snapshotLocked();
        }
    }
    if (listGone) {
        qvp::writeSystemLog(LOG_ERR, "Device list or device was NULL in deviceRemoved");
        return;
    }
    if (found) post(QV_DEVICE_REMOVED_NOTIFICATION, std::move(list), entry);
}

// source.start() reports the devices already present through deviceArrived on this thread, so the
// first list is complete before gRunning wakes the starter.
void maintainerThreadFunc(int stopFd) {
    qvp::UsbSerialSource source(deviceArrived, deviceRemoved);
    const bool ok = source.start();  // lists and posts the devices present
    {
        std::lock_guard<std::mutex> g(gRunLock);
        gRunning = ok;
        gEnded = !ok;
    }
    gRunCond.notify_all();
    if (!ok) return;
    for (;;) {
        pollfd fds[2] = {{source.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop is tested first, so it wins over device events that are ready at the same time.
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) source.dispatch();
        // A broken source descriptor would make every further poll return at once, so the loop
        // ends after dispatching what was readable.
        if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    }
    std::lock_guard<std::mutex> g(gRunLock);
    gRunning = false;
    gEnded = true;
}

// The caller holds gControlLock. A thread cannot join itself, so a stop made by an observer on the
// maintainer thread detaches it instead and leaves the eventfd open, since the loop must still
// poll it to see the signal.
void joinThread() {
    bool own = false;
    if (gThread.joinable()) {
        if (gThread.get_id() == std::this_thread::get_id()) {
            // stop from an observer: the loop ends by itself on the signal
            own = true;
            gThread.detach();
        } else {
            gThread.join();
        }
    }
    if (gStopFd >= 0 && !own) close(gStopFd);
    gStopFd = -1;
}

// With present false, an arrival that a detached thread still reports is ignored instead of
// filling the list again.
void dropLists() {
    std::lock_guard<std::mutex> g(deviceListLock());
    gLists.present = false;
    gLists.devices.clear();
    gLists.removed.clear();
}

}  // namespace

// The lock is held while open runs, so the entry cannot leave the list between lookup and open.
// The callback must therefore not call any function that takes the device-list lock.
int openListedDevice(unsigned comNumber, const std::function<int(const char*)>& open) {
    std::lock_guard<std::mutex> g(deviceListLock());
    if (!gLists.present) return -1;
    for (const auto& d : gLists.devices) {
        if (d.get(QV_DEVICE_KEY_COMPORT).asUInt32() == comNumber) {
            const std::string& path = d.get(QV_DEVICE_KEY_BSDPATH).asString();
            if (path.empty()) return -1;
            return open(path.c_str());
        }
    }
    return -1;
}

}  // namespace libpacket

using namespace libpacket;

extern "C" void startSerialDeviceMaintainer(uint32_t vendorId) {
    // Trying the lock instead of waiting matters: stop holds it while joining the thread, so an
    // observer on that thread blocking here would deadlock both.
    std::unique_lock<std::mutex> control(gControlLock, std::try_to_lock);
    // a start from an observer during the first start's initial handling
    if (!control.owns_lock() || gStarted.load()) return;
    gStarted = true;
    // The vendor id and the list must be in place before the thread exists, because deviceArrived
    // discards devices of another vendor and any arrival without a list.
    gVendorID = vendorId;
    {
        std::lock_guard<std::mutex> g(deviceListLock());
        gLists.present = true;
        gLists.devices.clear();
        gLists.removed.clear();
    }
    {
        // Clears what an earlier run left; a stale gEnded would end the wait below at once and
        // look like a failed start.
        std::lock_guard<std::mutex> g(gRunLock);
        gRunning = false;
        gEnded = false;
    }
    gStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (gStopFd < 0) {
        dropLists();
        gStarted = false;
        return;
    }
    // The std::thread constructor throws when no thread can be created; everything set so far is
    // then undone so that a later start can try again.
    try {
        gThread = std::thread(maintainerThreadFunc, gStopFd);
    } catch (...) {
        close(gStopFd);
        gStopFd = -1;
        dropLists();
        gStarted = false;
        return;
    }
    bool failed = false;
    {
        std::unique_lock<std::mutex> g(gRunLock);
        // the thread handles the devices already attached before it runs
        gRunCond.wait_for(g, std::chrono::seconds(1), [] { return gRunning || gEnded; });
        // A wait that runs out after one second leaves gEnded false, so a slow start counts as
        // success and the thread carries on with the attached devices.
        failed = gEnded && !gRunning;
    }
    if (failed) {
        joinThread();
        dropLists();
        gVendorID = 0;
        gStarted = false;
    }
}

// Does nothing when not started or while another start or stop is under way. The signal has to
// come before the join, since the thread polls without a time-out.
extern "C" void stopSerialDeviceMaintainer(void) {
    std::unique_lock<std::mutex> control(gControlLock, std::try_to_lock);
    if (!control.owns_lock() || !gStarted.load()) return;
    const std::uint64_t one = 1;
    if (gStopFd >= 0 && write(gStopFd, &one, sizeof one) < 0) {
        // an eventfd write only fails on overflow; the counter is set already
    }
    // the thread has ended before anything it uses is released
    joinThread();
    dropLists();
    gVendorID = 0;
    gStarted = false;
}

// No value means the maintainer is not started; an empty array means it is started but no device
// is listed.
std::optional<qvp::Array> getSerialDeviceList() {
    std::lock_guard<std::mutex> g(deviceListLock());
    if (!gLists.present) return std::nullopt;
    return snapshotLocked();
}

// A null path, a zero COM number or a zero product id matches anything, but path and number may
// not both be left open. For example, (null, 3, 0) is true when COM 3 is listed, whatever its
// product.
extern "C" bool validSerialDevice(const char* path, int32_t comNumber, uint32_t productId) {
    if (!path && comNumber == 0) return false;
    std::lock_guard<std::mutex> g(deviceListLock());
    for (const auto& d : gLists.devices) {
        if (path && d.get(QV_DEVICE_KEY_BSDPATH).asString() != path) continue;
        if (comNumber != 0 && d.get(QV_DEVICE_KEY_COMPORT).asInt32() != comNumber) continue;
        if (productId != 0 && d.get(QV_DEVICE_KEY_PRODUCTID).asUInt32() != productId) continue;
        return true;
    }
    return false;
}

// Gives -1 for an unknown location, and also before start and after stop, when the list is empty.
extern "C" int32_t comportForLocationID(uint32_t locationId) {
    std::lock_guard<std::mutex> g(deviceListLock());
    for (const auto& d : gLists.devices)
        if (d.get(QV_DEVICE_KEY_LOCATIONID).asUInt32() == locationId) return d.get(QV_DEVICE_KEY_COMPORT).asInt32();
    return -1;
}

extern "C" uint32_t locationIDForComport(uint32_t comNumber) {
    std::lock_guard<std::mutex> g(deviceListLock());
    for (const auto& d : gLists.devices)
        if (d.get(QV_DEVICE_KEY_COMPORT).asUInt32() == comNumber) return d.get(QV_DEVICE_KEY_LOCATIONID).asUInt32();
    return 0xFFFFFFFFu;
}

// Setting the current value again keeps the count. The count is reset before the flag is set, so a
// removal that sees the new flag is not lost from it. Switching off forgets the removed devices,
// which then get new numbers when they return.
extern "C" void setWaitForReconnection(bool on) {
    if (gWaitForReconnection.load() == on) return;
    gWaitForReconnectionDevicesCount = 0;
    gWaitForReconnection = on;
    if (!on) {
        std::lock_guard<std::mutex> g(deviceListLock());
        gLists.removed.clear();
    }
}

extern "C" bool waitForReconnection(void) { return gWaitForReconnection.load(); }

extern "C" uint32_t waitForReconnectionDevicesCount(void) { return gWaitForReconnectionDevicesCount.load(); }

// The result is a malloc copy that the caller must free, so it stays valid after the device leaves
// the list. Null when no entry has the number or memory runs out.
extern "C" char* createBsdPathFromComPortPath(const char* portName) {
    const unsigned com = GetPortNumberFromComPortStr(portName);
    std::lock_guard<std::mutex> g(deviceListLock());
    for (const auto& d : gLists.devices) {
        if (d.get(QV_DEVICE_KEY_COMPORT).asUInt32() == com) {
            const std::string& p = d.get(QV_DEVICE_KEY_BSDPATH).asString();
            char* copy = static_cast<char*>(std::malloc(p.size() + 1));
            if (copy) std::memcpy(copy, p.c_str(), p.size() + 1);
            return copy;
        }
    }
    return nullptr;
}
