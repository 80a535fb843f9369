/*
 * Keeps one client session's settings, sends its firmware and data requests, and relays device
 * arrivals and removals to whoever registered. The request methods first ask the session manager
 * whether this session is still listed, then turn a dictionary into a C record, call the WS_
 * layer, and turn the reply back into a dictionary. Setting or clearing a callback or delegate
 * goes through updateRegistration, which holds at most one device observer for both. m_lock guards
 * the mutable fields and is released before calls to the manager, to observers or to user code.
 * close() ends the relay before the session leaves the manager's list.
 */
#include "QVSession.h"

#include "DeviceNotifications.h"
#include "DeviceUtils.h"
#include "QVKeys.h"
#include "QVSessionManager.h"
#include "WebServices.h"

#include "SdkErrors.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace qvsdk;

namespace {

// Callers may pass a null error when they don't want the details; the failure then shows only in
// the return value.
void setErr(qvp::Error* error, int code, const std::string& reason) {
    if (error) *error = makeQVError(code, reason);
}

// fmt must hold exactly one int conversion. With "sendDataRequest failed, server error: %d" and
// 500 it gives "sendDataRequest failed, server error: 500"; text beyond 159 characters is cut, not
// overrun.
std::string format(const char* fmt, int value) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// the firmware the service's reply became, freed as QV_FreeQVFirmware does
int freeFirmware(tagQVFIRMWARE* record) {
    // Null counts as success, so a call that produced no record needs no check of its own.
    if (!record) return QV_SUCCESS;
    // lStructSize serves as the type tag: a record with another size is logged and left unfreed,
    // because its layout is unknown.
    if (record->lStructSize != QV_SIZE_FIRMWARE) {
        logWarn("QV_FreeQVFirmware cannot identify data type: %u", record->lStructSize);
        return QV_ERROR_INVALID_PARAMETER;
    }
    (void)DeviceUtils::freeFirmwareStruct(record);
    return QV_SUCCESS;
}

}  // namespace

QVSessionNotificationDelegate::~QVSessionNotificationDelegate() = default;
// Empty bodies let a delegate override just the event it cares about; deviceListener asks the
// matching respondsTo method before calling either.
void QVSessionNotificationDelegate::deviceConnect(const std::shared_ptr<QVDeviceInfo>&, uint64_t) {}
void QVSessionNotificationDelegate::deviceDisconnect(const std::shared_ptr<QVDeviceInfo>&, uint64_t) {}

QVSession::QVSession() = default;

QVSession::~QVSession() {
    // Covers a session dropped without close(). The token is read without m_lock because no strong
    // reference is left by now, and the observer's weak.lock() already yields null.
    if (observerToken_) removeDeviceNotificationObserver(observerToken_);
    WS_ForgetSession(this);
}

void QVSession::giveUpCalls() { WS_GiveUpCalls(this); }

// Getters return by value, since a reference would be read after the lock had gone. Each access
// locks separately, so two getters in a row may straddle a change; settings() reads the fields
// together.
#define QV_PROPERTY(type, getter, setter, field)  \
    type QVSession::getter() const {              \
        std::lock_guard<std::mutex> lock(m_lock); \
        return field;                             \
    }                                             \
    void QVSession::setter(const type& v) {       \
        std::lock_guard<std::mutex> lock(m_lock); \
        field = v;                                \
    }

QVSession::TimePoint QVSession::timestamp() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return dwTimestamp;
}
void QVSession::setTimestamp(TimePoint t) {
    std::lock_guard<std::mutex> lock(m_lock);
    dwTimestamp = t;
}
QV_PROPERTY(std::string, key, setKey, csKey)
QV_PROPERTY(std::string, URI, setURI, csURI)
QV_PROPERTY(std::string, proxyHost, setProxyHost, csProxyHost)
QV_PROPERTY(std::string, proxyUsername, setProxyUsername, csProxyUsername)
#undef QV_PROPERTY

void QVSession::setProxyPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(m_lock);
    csProxyPassword = password;
}
int32_t QVSession::serverErrorCode() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return serverErrorCode_;
}
// The manager calls this while holding its own list lock, so the order is manager lock, then
// m_lock. Calling the manager with m_lock held would reverse it and could deadlock.
void QVSession::setServerErrorCode(int32_t code) {
    std::lock_guard<std::mutex> lock(m_lock);
    serverErrorCode_ = code;
}
int32_t QVSession::proxyPort() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return nProxyPort;
}
void QVSession::setProxyPort(int32_t port) {
    std::lock_guard<std::mutex> lock(m_lock);
    nProxyPort = port;
}
int32_t QVSession::networkSpeed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return networkSpeed_;
}
void QVSession::setNetworkSpeed(int32_t speed) {
    std::lock_guard<std::mutex> lock(m_lock);
    networkSpeed_ = speed;
}
// Tells whether an observer is wanted, not whether it is in place: updateRegistration sets the
// flag before the token exists.
bool QVSession::registeredForNotification() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return registeredForNotification_;
}

std::string QVSession::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "<QVSession: %p>", static_cast<const void*>(this));
    return text;
}

// One lock spans all the copies, so no setter can run between two of them, and the caller can use
// the result without locking.
QVSession::Settings QVSession::settings() const {
    std::lock_guard<std::mutex> lock(m_lock);
    Settings s;
    s.key = csKey;
    s.uri = csURI;
    s.networkSpeed = networkSpeed_;
    s.proxyHost = csProxyHost;
    s.proxyPort = nProxyPort;
    s.proxyUsername = csProxyUsername;
    s.proxyPassword = csProxyPassword;
    return s;
}

bool QVSession::testConnect(uint32_t flags, qvp::Error* error) {
    if (!QVSessionManager::sharedQVSessionManager()->isValidSession(this)) {
        setErr(error, QV_ERROR_INVALID_PARAMETER, "Invalid instance handle");
        return false;
    }
    // Unlike the two send methods, a failure here reports the WS_ code without adding the stored
    // server error code.
    int rc = WS_TestConnect(WS_Session(*this), flags);
    if (rc == QV_SUCCESS) return true;
    setErr(error, rc, "testConnect error");
    return false;
}

bool QVSession::sendFirmwareRequest(const qvp::Dict* request, qvp::Dict* firmware, qvp::Error* error) {
    auto* manager = QVSessionManager::sharedQVSessionManager();
    if (!manager->isValidSession(this)) {
        setErr(error, QV_ERROR_INVALID_PARAMETER, "Invalid instance handle");
        return false;
    }
    tagQVFIRMWAREREQUEST record;
    // Fields that the conversion doesn't fill reach the service layer as zero rather than as stack
    // garbage.
    std::memset(&record, 0, sizeof record);
    (void)DeviceUtils::firmwareRequestDict(request, &record);
    tagQVFIRMWARE* fw = nullptr;
    int rc = WS_SendFirmwareRequest(WS_Session(*this), &record, &fw);
    if (rc != QV_SUCCESS) {
        // The lookup leaves this untouched when it fails, for instance if the session was closed
        // during the call; the message then ends in "server error: 1".
        int32_t serverCode = 1;
        (void)manager->getServerErrorCode(&serverCode, this);
        setErr(error, rc, format("sendFirmwareRequest failed, server error: %d", serverCode));
        return false;
    }
    // Converting into a local leaves the caller's dictionary unchanged on failure, and the record
    // is freed before ok is tested so that both outcomes release it.
    qvp::Dict out;
    bool ok = DeviceUtils::firmwareStruct(fw, &out);
    (void)freeFirmware(fw);
    if (!ok) return false;
    if (firmware) *firmware = std::move(out);
    return true;
}

bool QVSession::sendDataRequest(const qvp::Dict* request, qvp::Dict* dataResult, qvp::Error* error) {
    auto* manager = QVSessionManager::sharedQVSessionManager();
    if (!manager->isValidSession(this)) {
        setErr(error, QV_ERROR_INVALID_PARAMETER, "Invalid instance handle");
        return false;
    }
    tagQVDATAREQUEST* record = nullptr;
    // Without a request, record stays null and is passed on as such.
    if (request) (void)DeviceUtils::dataRequestDict(request, &record);
    // starts null: a failed call never hands a garbage pointer to the free
    tagQVDATARESULT* result = nullptr;
    int httpStatus = 0;
    WSNoAnswer noAnswer = WSNoAnswer::none;
    int rc = WS_SendDataRequest(WS_Session(*this), record, &result, &httpStatus, &noAnswer);
    // Becomes true only once the reply has been converted. There is no early return from here on,
    // so both records reach the frees at the end whatever happens.
    bool ok = false;
    if (rc != QV_SUCCESS) {
        int32_t serverCode = 1;
        (void)manager->getServerErrorCode(&serverCode, this);
        setErr(error, rc, format("sendDataRequest failed, server error: %d", serverCode));
        // the caller can tell a service that answered from one not reached,
        // and one not reached from one that took the request and said nothing
        if (error && (httpStatus != 0 || noAnswer != WSNoAnswer::none)) {
            // The details are copied, extended and put into a new Error with the same domain and
            // code, so what makeQVError stored is kept. A status of 0 means none was obtained and
            // adds no key.
            qvp::Dict info = error->userInfo();
            if (httpStatus != 0) info.set(kQVHTTPStatus, httpStatus);
            if (noAnswer != WSNoAnswer::none) info.set(kQVNoAnswer, std::string(WS_NoAnswerName(noAnswer)));
            *error = qvp::Error(error->domain(), error->code(), std::move(info));
        }
    } else {
        qvp::Dict out;
        ok = DeviceUtils::dataResultsStruct(result, &out);
        if (ok && dataResult) *dataResult = std::move(out);
    }
    (void)DeviceUtils::freeDataResultsStruct(result);
    (void)DeviceUtils::freeDataRequestStruct(record);
    return ok;
}

void QVSession::setNotificationDelegate(QVSessionNotificationDelegate* delegate, uint64_t callbackID) {
    // A session no longer in the list is ignored silently. The check comes before m_lock because
    // it takes the manager's lock.
    if (!QVSessionManager::sharedQVSessionManager()->isValidSession(this)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The session stores a plain pointer and doesn't own the delegate, so the delegate must
        // stay alive while it is set. Null clears it.
        notificationDelegate = delegate;
        notificationDelegateID = callbackID;
    }
    updateRegistration();
}

void QVSession::setNotificationCallback(QVNotificationCallback callback, uint64_t callbackID) {
    if (!QVSessionManager::sharedQVSessionManager()->isValidSession(this)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        notificationCallback = callback;
        notificationCallbackID = callbackID;
    }
    updateRegistration();
}

// Compares what is wanted with what is registered and acts on the difference. Setting a delegate
// while a callback is already set changes nothing, and clearing one of the two keeps the observer
// for the other.
void QVSession::updateRegistration() {
    uint64_t toRemove = 0;
    bool add = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool wanted = notificationCallback || notificationDelegate;
        if (wanted && !registeredForNotification_) {
            // Set before the observer is added, so a second thread arriving now doesn't add
            // another one.
            registeredForNotification_ = true;
            add = true;
        } else if (!wanted && registeredForNotification_) {
            registeredForNotification_ = false;
            toRemove = observerToken_;
            observerToken_ = 0;
        }
    }
    if (toRemove) removeDeviceNotificationObserver(toRemove);
    if (add) {
        // The observer holds a weak reference; a strong one would keep the session alive for as
        // long as it was registered.
        std::weak_ptr<QVSession> weak = weak_from_this();
        uint64_t token = addDeviceNotificationObserver([weak](const std::string& name, const qvp::Dict& info) {
            // a strong reference for the length of the relay
            std::shared_ptr<QVSession> self = weak.lock();
            if (!self) return;
            if (name == kQVArmbandSDKDeviceConnect)
                self->deviceListener(true, info);
            else if (name == kQVArmbandSDKDeviceDisconnect)
                self->deviceListener(false, info);
        });
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // If another thread cleared and registered again meanwhile, both may arrive here with
            // a token. The first stores its own; the second finds observerToken_ non-zero and
            // removes its own, leaving one observer.
            if (registeredForNotification_ && observerToken_ == 0) {
                observerToken_ = token;
                token = 0;
            }
        }
        // cleared meanwhile: drop the observer just added (never under the
        // lock: removal waits for a relay that may be taking it)
        if (token) removeDeviceNotificationObserver(token);
    }
}

void QVSession::deviceListener(bool connect, const qvp::Dict& deviceInfo) {
    qvp::writeSystemLog(6, connect ? "-[QVSession deviceConnectListener:]" : "-[QVSession deviceDisconnectListener:]");
    // The targets are copied under the lock and called after it is released, because m_lock isn't
    // recursive and a callback reading a session property would otherwise deadlock.
    QVNotificationCallback callback;
    uint64_t callbackID;
    QVSessionNotificationDelegate* delegate;
    uint64_t delegateID;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        callback = notificationCallback;
        callbackID = notificationCallbackID;
        delegate = notificationDelegate;
        delegateID = notificationDelegateID;
    }
    if (!callback && !delegate) return;

    tagQVDEVICEINFO record;
    // Just the id, type and family come from the notification; the other fields keep what
    // InitDeviceInfo gave them.
    InitDeviceInfo(&record);
    record.deviceID = deviceInfo.get(kQVDeviceId).asUInt32();
    record.type = deviceInfo.get(kQVDeviceType).asUInt32();
    record.family = deviceInfo.get(kQVDeviceFamily).asUInt32();

    if (callback) {
        // The callback gets its own copy, valid only during the call: it must neither keep nor
        // free the pointer. If the allocation fails the callback is skipped, but the delegate is
        // still told.
        auto* copy = static_cast<tagQVDEVICEINFO*>(std::malloc(sizeof(tagQVDEVICEINFO)));
        if (copy) {
            *copy = record;
            callback(callbackID, connect, copy);
            std::free(copy);
        }
    }
    if (delegate) {
        bool responds = connect ? delegate->respondsToDeviceConnect() : delegate->respondsToDeviceDisconnect();
        if (responds) {
            auto info = std::make_shared<QVDeviceInfo>();
            info->setDeviceInfo(&record);
            if (connect)
                delegate->deviceConnect(info, delegateID);
            else
                delegate->deviceDisconnect(info, delegateID);
        }
    }
}

void QVSession::close() {
    // alive until close returns, whoever drops the last reference meanwhile
    std::shared_ptr<QVSession> keep = weak_from_this().lock();
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        notificationCallback = nullptr;
        notificationCallbackID = 0;
        notificationDelegate = nullptr;
        notificationDelegateID = 0;
        if (registeredForNotification_) {
            registeredForNotification_ = false;
            token = observerToken_;
            observerToken_ = 0;
        }
    }
    // Done outside m_lock because removal waits for a running relay, which needs that lock. A zero
    // token with the flag set means updateRegistration is still adding; it will see the cleared
    // flag and drop its observer itself.
    if (token) removeDeviceNotificationObserver(token);
    QVSessionManager::sharedQVSessionManager()->closeSession(this);
}
