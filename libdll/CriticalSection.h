// CCriticalSection: holds a lock for one scope, waiting at most 60 seconds of
// the process clock for it. A wait that runs out is taken for a deadlock:
// the fatal line "Deadlock in critical section!" and the exception
// qvp::NamedException("QVDeadlock", "A deadlock has occurred"); the section
// is then not made and the lock stays as it was. The lock is not recursive:
// a thread that asks again for a lock it holds ends in that exception too.
//
// The section keeps its own reference to the lock, so the lock outlives the
// section even when its owner lets go of it meanwhile.
#ifndef QVDLL_CRITICALSECTION_H
#define QVDLL_CRITICALSECTION_H

#include <qvplatform/TimedLock.h>

#include <chrono>
#include <memory>

class CCriticalSection {
public:
    static constexpr std::chrono::seconds kWait{60};

    // Takes the lock; a null lock never locks and ends in the exception at once.
    explicit CCriticalSection(std::shared_ptr<qvp::TimedLock> lock);
    // Logs "Exiting critical section." and gives the lock back.
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

private:
    std::shared_ptr<qvp::TimedLock> m_lock;
};

#endif
