// The process-wide clock of the data-processing service: the time stamp of
// the last reply plus the time elapsed since it arrived, measured in whole
// milliseconds on the monotonic clock (qvp::Clock). Safe from any thread.
// It sits beneath its readers and its writer: the service calls set it, the
// armband's clock writes and the firmware transfer's clock restore read it.
#ifndef QVSDK_CSERVERTIME_H
#define QVSDK_CSERVERTIME_H

#include <qvplatform/TimedLock.h>

#include <cstdint>
#include <memory>

class CServerTime {
public:
    // The one instance, made on first use and never destroyed.
    static CServerTime* Instance();

    // serverTime: seconds since 1970 UTC, 0 for the host's current time.
    // tickMs: the monotonic clock's milliseconds at arrival, 0 for now.
    // Times outside 1250000000..2000000000 are logged and stored as given.
    void SetServerTime(long serverTime, unsigned int tickMs);

    // Seconds since 1970 UTC; 0 until a time was stored.
    long GetServerTime();

    CServerTime(const CServerTime&) = delete;
    CServerTime& operator=(const CServerTime&) = delete;

private:
    CServerTime() = default;

    std::shared_ptr<qvp::TimedLock> m_lock = std::make_shared<qvp::TimedLock>();
    std::int64_t m_serverTime = 0;
    std::int64_t m_tickStampMs = 0;
    bool m_set = false;
};

#endif
