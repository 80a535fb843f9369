// The process-wide list of open sessions and their last server codes.
//
// Every member is safe from any thread; the list lock waits at most 60
// seconds, then reports a deadlock (qvp::NamedException "QVDeadlock").
// Observers of "sessions" are told before and after each change, never
// under the lock.
#ifndef QVSDK_QVSESSIONMANAGER_H
#define QVSDK_QVSESSIONMANAGER_H

#include "QVSession.h"

#include <qvplatform/Error.h>
#include <qvplatform/TimedLock.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVSessionManager {
public:
    // (true before a change, false after it)
    using SessionsObserver = std::function<void(bool prior)>;

    static QVSessionManager* sharedQVSessionManager();

    // A copy of the open sessions, oldest first; empty before the first.
    std::vector<std::shared_ptr<QVSession>> sessions() const;
    int32_t sessionCount() const;

    // A new open session, or nullptr with *error set (when given): flags
    // other than 0 and configuration errors give 4. Making the first
    // session makes the device registry, whose exceptions pass through.
    std::shared_ptr<QVSession> sessionWithKey(const std::string& key, const std::string& configFilePath, uint32_t flags,
                                              qvp::Error* error);

    bool isValidSession(const QVSession* session) const;
    // A strong reference to the session while it is open, else nullptr.
    std::shared_ptr<QVSession> retainSession(const QVSession* session) const;
    void closeSession(QVSession* session);

    [[nodiscard]] int getServerErrorCode(int32_t* pnResponseCode, const QVSession* session);
    void setServerErrorCode(int32_t code, const QVSession* session);

    uint64_t addSessionsObserver(SessionsObserver observer);
    void removeSessionsObserver(uint64_t token);

    QVSessionManager(const QVSessionManager&) = delete;
    QVSessionManager& operator=(const QVSessionManager&) = delete;

private:
    QVSessionManager() = default;
    void notifySessions(bool prior);

    std::shared_ptr<qvp::TimedLock> m_cs = std::make_shared<qvp::TimedLock>();
    std::optional<std::vector<std::shared_ptr<QVSession>>> m_list;

    std::mutex observersMutex_;
    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::shared_ptr<SessionsObserver>> observers_;
};

// For the server calls: stores the code through the shared manager.
void SetServerErrorCode(const QVSession* session, int32_t code);

#endif
