// Scoped hold of a lock that waits at most 60 seconds, then reports a
// deadlock ("QVDeadlock").
#ifndef QVSDK_SDKCRITICALSECTION_H
#define QVSDK_SDKCRITICALSECTION_H

#include <mutex>

namespace qvsdk {

class SdkCriticalSection {
public:
    // Throws qvp::NamedException "QVDeadlock" when the wait runs out.
    explicit SdkCriticalSection(std::timed_mutex& lock);
    ~SdkCriticalSection();
    SdkCriticalSection(const SdkCriticalSection&) = delete;
    SdkCriticalSection& operator=(const SdkCriticalSection&) = delete;

private:
    std::timed_mutex& lock_;
};

}  // namespace qvsdk

#endif
