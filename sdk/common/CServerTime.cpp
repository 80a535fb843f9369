#include "CServerTime.h"

#include "CriticalSection.h"
#include "SdkLog.h"

#include <qvplatform/Clock.h>

#include <chrono>
#include <ctime>

namespace {

std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(qvp::monotonicNow()).count();
}

}  // namespace

CServerTime* CServerTime::Instance() {
    static CServerTime* const instance = new CServerTime();
    return instance;
}

void CServerTime::SetServerTime(long serverTime, unsigned int tickMs) {
    CCriticalSection cs(m_lock);
    if (serverTime == 0) serverTime = static_cast<long>(std::time(nullptr));
    m_serverTime = serverTime;
    const std::int64_t now = monotonicMs();
    // a given stamp holds the low 32 bits of the clock's milliseconds: take
    // the latest moment that matches them
    m_tickStampMs = tickMs != 0 ? now - static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - tickMs) : now;
    m_set = true;
    if (serverTime < 1250000000L || serverTime > 2000000000L) qvsdk::logWarn("Invalid server time: %ld.", serverTime);
}

long CServerTime::GetServerTime() {
    CCriticalSection cs(m_lock);
    // before the first reply the clock is unknown: 0, never the uptime
    if (!m_set) return 0;
    std::int64_t elapsed = monotonicMs() - m_tickStampMs;
    if (elapsed < 0) elapsed = 0;
    return static_cast<long>(m_serverTime + (elapsed + 500) / 1000);
}
