/*
 * Keeps one process-wide session that belongs to a thread: others block until it is released,
 * while the owner asking again gets false at once instead of waiting for itself.
 */
#include <qvplatform/PortSession.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qvp {
namespace {

std::mutex m;
std::condition_variable cv;
bool held = false;
std::thread::id owner;

}  // namespace

bool acquirePortSession() {
    std::unique_lock<std::mutex> lock(m);
    if (held && owner == std::this_thread::get_id()) return false;
    cv.wait(lock, [] { return !held; });
    held = true;
    owner = std::this_thread::get_id();
    return true;
}

void releasePortSession() {
    {
        std::lock_guard<std::mutex> lock(m);
        // A release by a thread that is not the owner does nothing.
        if (!held || owner != std::this_thread::get_id()) return;
        held = false;
        owner = std::thread::id();
    }
    cv.notify_one();
}

bool threadRunsPortSession() {
    std::lock_guard<std::mutex> lock(m);
    return held && owner == std::this_thread::get_id();
}

}  // namespace qvp
