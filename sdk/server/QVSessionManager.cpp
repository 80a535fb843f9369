/*
 * Creates sessions from a key and a config file, keeps the list of open ones, and answers whether
 * a given pointer is among them. The list holds a strong reference to each session from
 * sessionWithKey until closeSession, and m_cs guards it. Observers are called with true before a
 * change to the list and false after it, outside both locks. The per-session server error code is
 * also written and read through here, so that a closed session is never touched.
 */
#include "QVSessionManager.h"

#include "ConfigFile.h"
#include "DeviceList.h"

#include "CriticalSection.h"
#include "SdkErrors.h"
#include "SdkLog.h"

#include "LogDriver.h"

#include <cinttypes>
#include <cstdio>

using namespace qvsdk;

// Initialisation of a function-local static is thread-safe, and the object is never deleted, so it
// remains usable during program exit.
QVSessionManager* QVSessionManager::sharedQVSessionManager() {
    static QVSessionManager* const instance = new QVSessionManager();
    return instance;
}

// The copy holds strong references, so its sessions stay alive even if they are closed while the
// caller walks it.
std::vector<std::shared_ptr<QVSession>> QVSessionManager::sessions() const {
    CCriticalSection cs(m_cs);
    return m_list ? *m_list : std::vector<std::shared_ptr<QVSession>>{};
}

int32_t QVSessionManager::sessionCount() const {
    CCriticalSection cs(m_cs);
    return m_list ? static_cast<int32_t>(m_list->size()) : 0;
}

// Compares addresses without dereferencing the argument, so a pointer to a destroyed session can
// be passed. The returned reference keeps a match alive.
std::shared_ptr<QVSession> QVSessionManager::retainSession(const QVSession* session) const {
    if (!session) return nullptr;
    CCriticalSection cs(m_cs);
    if (!m_list) return nullptr;
    for (const auto& s : *m_list)
        if (s.get() == session) return s;
    return nullptr;
}

// The reference is dropped on return, so true holds only for the moment of the check; use
// retainSession to keep the session.
bool QVSessionManager::isValidSession(const QVSession* session) const { return retainSession(session) != nullptr; }

std::shared_ptr<QVSession> QVSessionManager::sessionWithKey(const std::string& key, const std::string& configFilePath,
                                                            uint32_t flags, qvp::Error* error) {
    CLogScope scope("CInstanceList::Add");
    // No flags are accepted: 0x10 fails with "Invalid dwFlags value: 0x10" before the config file
    // is looked at.
    if (flags != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Invalid dwFlags value: 0x%X", flags);
        logWarn("%s", text);
        if (error) *error = makeQVError(QV_ERROR_INVALID_PARAMETER, text);
        return nullptr;
    }

    auto config = ConfigFile::configFileWithPath(configFilePath);
    std::string uri, proxyHost, proxyUser, proxyPassword;
    int speed = 0, proxyPort = 0;
    // Each read runs only if the previous ones succeeded, so rc keeps the first failure and no
    // session is built from partial settings.
    int rc = config->getURI(&uri);
    if (rc == QV_SUCCESS) rc = config->getNetworkSpeed(&speed);
    if (rc == QV_SUCCESS) rc = config->getProxyServer(&proxyHost, &proxyPort);
    if (rc == QV_SUCCESS) rc = config->getProxyAuth(&proxyUser, &proxyPassword);
    config.reset();
    if (rc != QV_SUCCESS) {
        if (error) *error = makeQVError(rc, "Config file error");
        return nullptr;
    }

    // the registry, made with the first session; a library that does not
    // open ends the creation with its exception, no session made
    (void)DeviceList::sharedDeviceList();

    auto session = std::make_shared<QVSession>();
    session->setTimestamp(std::chrono::system_clock::now());
    session->setKey(key);
    session->setURI(uri);
    session->setNetworkSpeed(speed);
    session->setProxyHost(proxyHost);
    // A port has no meaning without a host: an empty host with port 8080 is stored as 0.
    session->setProxyPort(proxyHost.empty() ? 0 : proxyPort);
    session->setProxyUsername(proxyUser);
    session->setProxyPassword(proxyPassword);

    // Every failure return lies above, so observers told of a coming change also get the closing
    // call.
    notifySessions(true);
    {
        CCriticalSection cs(m_cs);
        if (!m_list) m_list.emplace();
        // Keys aren't compared, so using the same key twice gives two separate sessions.
        m_list->push_back(session);
    }
    notifySessions(false);
    return session;
}

void QVSessionManager::closeSession(QVSession* session) {
    notifySessions(true);
    std::shared_ptr<QVSession> removed;
    {
        CCriticalSection cs(m_cs);
        if (m_list) {
            for (auto it = m_list->begin(); it != m_list->end(); ++it) {
                if (it->get() == session) {
                    // Takes over the reference before the erase, so the session's destructor,
                    // which removes observers, can't run while m_cs is held. If the session isn't
                    // found, observers still get both calls.
                    removed = *it;
                    m_list->erase(it);
                    break;
                }
            }
        }
    }
    notifySessions(false);
    // the list's reference ends here, outside the lock
    removed.reset();
}

// A session that has left the list is ignored, so a late reply can't write to a destroyed object.
void QVSessionManager::setServerErrorCode(int32_t code, const QVSession* session) {
    CLogScope scope("CInstanceList::SetServerErrorCode");
    if (!session) {
        logWarn("hInstance is NULL");
        return;
    }
    CCriticalSection cs(m_cs);
    if (!m_list) return;
    for (const auto& s : *m_list) {
        if (s.get() == session) {
            s->setServerErrorCode(code);
            return;
        }
    }
}

// Writes the output only on success, and callers rely on this to preset a default. A null argument
// gives the invalid parameter code, an unlisted session the invalid handle code.
int QVSessionManager::getServerErrorCode(int32_t* pnResponseCode, const QVSession* session) {
    CLogScope scope("CInstanceList::GetServerErrorCode");
    if (!session) {
        logWarn("hInstance is NULL");
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (!pnResponseCode) {
        logWarn("pnResponseCode is NULL");
        return QV_ERROR_INVALID_PARAMETER;
    }
    CCriticalSection cs(m_cs);
    if (m_list) {
        for (const auto& s : *m_list) {
            if (s.get() == session) {
                *pnResponseCode = s->serverErrorCode();
                logInfo("Server error code: %d", *pnResponseCode);
                return QV_SUCCESS;
            }
        }
    }
    logWarn("Could not find server response code, handle not found: 0x%016" PRIXPTR,
            reinterpret_cast<uintptr_t>(session));
    return QV_ERROR_INVALID_HANDLE;
}

uint64_t QVSessionManager::addSessionsObserver(SessionsObserver observer) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    uint64_t token = nextObserver_++;
    // Held by shared_ptr so that a snapshot in notifySessions keeps the function alive if it is
    // removed meanwhile.
    observers_.emplace(token, std::make_shared<SessionsObserver>(std::move(observer)));
    return token;
}

// An unknown token does nothing. This doesn't wait for a notification under way, which may still
// call the removed observer.
void QVSessionManager::removeSessionsObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    observers_.erase(token);
}

void QVSessionManager::notifySessions(bool prior) {
    // Calling from a copy, with the mutex released, lets an observer add or remove observers
    // without deadlock.
    std::vector<std::shared_ptr<SessionsObserver>> snapshot;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        for (auto& [token, fn] : observers_) snapshot.push_back(fn);
    }
    for (auto& fn : snapshot) (*fn)(prior);
}

// Takes the session first and the code second, the reverse of the method it calls.
void SetServerErrorCode(const QVSession* session, int32_t code) {
    QVSessionManager::sharedQVSessionManager()->setServerErrorCode(code, session);
}
