/*
 * Ties a lock to a scope: the constructor takes it and the destructor gives it back.
 */
#include "CriticalSection.h"

#include "LogDriver.h"

#include <qvplatform/Error.h>

CCriticalSection::CCriticalSection(std::shared_ptr<qvp::TimedLock> lock) : m_lock(std::move(lock)) {
    if (!m_lock || !m_lock->lockFor(kWait)) {
        CLogDriver::Instance()->Fatal("Deadlock in critical section!");
        // Throwing here means the destructor does not run, so a lock not taken is not unlocked.
        throw qvp::NamedException("QVDeadlock", "A deadlock has occurred");
    }
    CLogDriver::Instance()->Debug("Entering critical section.");
}

CCriticalSection::~CCriticalSection() {
    CLogDriver::Instance()->Debug("Exiting critical section.");
    m_lock->unlock();
}
