/*
 * Holds a caller's timed mutex for a scope. The constructor waits up to 60 seconds and then
 * throws, in which case no destructor runs and nothing is unlocked.
 */
#include "SdkCriticalSection.h"

#include "SdkLog.h"

#include <qvplatform/Error.h>

#include <chrono>

namespace qvsdk {

SdkCriticalSection::SdkCriticalSection(std::timed_mutex& lock) : lock_(lock) {
    if (!lock_.try_lock_for(std::chrono::seconds(60))) {
        logFatal("Deadlock in critical section!");
        throw qvp::NamedException("QVDeadlock", "A deadlock has occurred");
    }
    logDebug("Entering critical section.");
}

SdkCriticalSection::~SdkCriticalSection() {
    logDebug("Exiting critical section.");
    lock_.unlock();
}

}  // namespace qvsdk
