// The plain functions' common frame: exceptions to results and the handle
// tables.
#include "FlatInternal.h"

#include "QVDevice.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "SdkLog.h"

#include <qvplatform/Error.h>
#include <qvplatform/Log.h>

#include <map>
#include <mutex>
#include <set>

namespace qvflat {

// Holds what the plain functions share: one mapping from C++ exceptions to result codes, and two
// mutex-guarded tables of the handles given out. Instance handles are remembered by address alone,
// while a device handle also owns a reference that keeps its device alive until it is taken out.
// The mapping rethrows the exception being handled, so it must be called from inside a catch
// block; elsewhere the rethrow would end the process.
QVERROR resultForCurrentException() noexcept {
    try {
        throw;
    } catch (const qvp::NamedException& e) {
        // Logging can itself throw, and leaving a noexcept function that way would end the
        // process.
        try {
            qvsdk::logError("%s: %s", e.name().c_str(), qvp::loggable(e.reason()).c_str());
        } catch (...) {
        }
        if (e.name() == "QVMissingLibraryException") return QV_ERROR_LIBRARY;
        if (e.name() == "QVDeadlock") return QV_ERROR_BUSY;
        return QV_ERROR_INTERNAL;
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the std::exception one, which would also match.
        return QV_ERROR_INSUFFICIENT_MEMORY;
    } catch (const std::exception& e) {
        try {
            qvsdk::logError("Unexpected exception: %s", qvp::loggable(e.what()).c_str());
        } catch (...) {
        }
        return QV_ERROR_INTERNAL;
    } catch (...) {
        return QV_ERROR_INTERNAL;
    }
}

namespace {

std::mutex g_handlesMutex;
std::set<const void*>& instanceHandles() {
    // Allocated once and not destroyed, so calls made during process exit still find a usable
    // table.
    static auto* handles = new std::set<const void*>;
    return *handles;
}
std::map<const void*, std::shared_ptr<QVDevice>>& deviceHandles() {
    static auto* handles = new std::map<const void*, std::shared_ptr<QVDevice>>;
    return *handles;
}

}  // namespace

void addInstanceHandle(const void* h) {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    instanceHandles().insert(h);
}

bool removeInstanceHandle(const void* h) {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    return instanceHandles().erase(h) != 0;
}

bool isInstanceHandle(const void* h) {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    return instanceHandles().count(h) != 0;
}

std::shared_ptr<QVSession> openSession(const void* hInstance) {
    if (hInstance == nullptr) return nullptr;
    return QVSessionManager::sharedQVSessionManager()->retainSession(static_cast<const QVSession*>(hInstance));
}

void addDeviceHandle(const std::shared_ptr<QVDevice>& device) {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    // Opening the same device twice leaves one entry, so a single close removes it.
    deviceHandles()[device.get()] = device;
}

std::shared_ptr<QVDevice> deviceForHandle(const void* hDevice) {
    if (hDevice == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = deviceHandles().find(hDevice);
    // The reference is copied under the lock and stays good after it.
    return it == deviceHandles().end() ? nullptr : it->second;
}

std::shared_ptr<QVDevice> takeDeviceHandle(const void* hDevice) {
    if (hDevice == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = deviceHandles().find(hDevice);
    if (it == deviceHandles().end()) return nullptr;
    // Moving and erasing under one lock lets just one of two concurrent closes get the device.
    std::shared_ptr<QVDevice> device = std::move(it->second);
    deviceHandles().erase(it);
    return device;
}

}  // namespace qvflat
