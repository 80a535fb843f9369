/*
 * Keeps a process-wide set of batches asked to stop, known only by address and never dereferenced.
 * A request stays until forgetBatchStop erases it, so a batch must be forgotten before its address
 * serves another.
 */
#include <qvplatform/BatchStop.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace qvp {

namespace {

std::mutex& stopsMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<const void*>& stops() {
    static std::unordered_set<const void*> s;
    return s;
}
// the common case, no stop anywhere, without the lock
std::atomic<bool> anyStop{false};

}  // namespace

void requestBatchStop(const void* batch) {
    if (!batch) return;
    std::lock_guard<std::mutex> l(stopsMutex());
    stops().insert(batch);
    anyStop.store(true, std::memory_order_release);
}

bool batchStopRequested(const void* batch) {
    if (!batch || !anyStop.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> l(stopsMutex());
    return stops().count(batch) != 0;
}

void forgetBatchStop(const void* batch) {
    if (!batch || !anyStop.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(stopsMutex());
    stops().erase(batch);
    // Cleared under the mutex that requests hold too, so it cannot overwrite the true of a request
    // just inserted.
    if (stops().empty()) anyStop.store(false, std::memory_order_release);
}

}  // namespace qvp
