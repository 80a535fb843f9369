// A server session: the key, the service endpoint, network speed and proxy
// taken from the configuration file, the server operations of the object
// interface, and the relay of the registry's device notifications to a C
// callback and a delegate.
//
// Sessions are made by QVSessionManager and shared through shared_ptr; every
// relay and call holds its own reference, so close() on another thread never
// frees a session in use. Properties may be read and set from any thread.
// Relays run on the thread that posts the notification (the device
// maintainer's).
#ifndef QVSDK_QVSESSION_H
#define QVSDK_QVSESSION_H

#include "QVDeviceInfo.h"
#include "QVRecords.h"
#include "QVSessionLink.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QVDeviceManager;

// (callback id, true for connect, record valid only during the call)
typedef void (*QVNotificationCallback)(uint64_t callbackID, bool connect, tagQVDEVICEINFO* deviceInfo);

// Device events for an application object. Override the respondsTo* pair of
// each method you implement; the others are never called.
class QVSessionNotificationDelegate {
public:
    virtual ~QVSessionNotificationDelegate();
    virtual void deviceConnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t callbackID);
    virtual void deviceDisconnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t callbackID);
    virtual bool respondsToDeviceConnect() const { return false; }
    virtual bool respondsToDeviceDisconnect() const { return false; }
};

class QVSession : public QVSessionLink, public std::enable_shared_from_this<QVSession> {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // What a server call needs, copied whole under the session's lock.
    struct Settings {
        std::string key;
        std::string uri;
        int networkSpeed = 0;
        std::string proxyHost;
        int proxyPort = 0;
        std::string proxyUsername;
        std::string proxyPassword;
    };

    QVSession();
    ~QVSession() override;
    QVSession(const QVSession&) = delete;
    QVSession& operator=(const QVSession&) = delete;

    // Server operations; each needs an open session (else error 4,
    // "Invalid instance handle"). Errors only where an out place is given.
    bool testConnect(uint32_t flags, qvp::Error* error);
    bool sendDataRequest(const qvp::Dict* request, qvp::Dict* dataResult, qvp::Error* error);
    bool sendFirmwareRequest(const qvp::Dict* request, qvp::Dict* firmware, qvp::Error* error);
    // Gives up the three operations above, which write nothing: those that
    // run end at once, failing with error 23, and later ones fail so without
    // reaching the service. The clear that the armband API reports is never
    // given up. For a program that quits; any thread.
    void giveUpCalls();

    // A new device manager bound to this session (the framework defines it).
    std::shared_ptr<QVDeviceManager> deviceManager();

    // Ignored for a session that is not open. nullptr clears.
    void setNotificationDelegate(QVSessionNotificationDelegate* delegate, uint64_t callbackID);
    void setNotificationCallback(QVNotificationCallback callback, uint64_t callbackID);

    // Ends the session: drops callback, delegate and observation and takes it
    // out of the manager's list.
    void close();

    // properties
    TimePoint timestamp() const;
    void setTimestamp(TimePoint t);
    std::string key() const override;
    void setKey(const std::string& key);
    std::string URI() const;
    void setURI(const std::string& uri);
    int32_t serverErrorCode() const;
    void setServerErrorCode(int32_t code);
    std::string proxyHost() const;
    void setProxyHost(const std::string& host);
    int32_t proxyPort() const;
    void setProxyPort(int32_t port);
    std::string proxyUsername() const;
    void setProxyUsername(const std::string& name);
    // write-only: the password is never handed out
    void setProxyPassword(const std::string& password);
    int32_t networkSpeed() const;
    void setNetworkSpeed(int32_t speed);

    bool registeredForNotification() const;

    // "<QVSession: 0x...>": the object, never its key or proxy credentials
    std::string description() const override;

private:
    friend struct QVSessionCallAccess;  // the service calls
    Settings settings() const;

    void updateRegistration();
    void deviceListener(bool connect, const qvp::Dict& deviceInfo);

    mutable std::mutex m_lock;
    QVNotificationCallback notificationCallback = nullptr;
    uint64_t notificationCallbackID = 0;
    QVSessionNotificationDelegate* notificationDelegate = nullptr;
    uint64_t notificationDelegateID = 0;
    bool registeredForNotification_ = false;
    uint64_t observerToken_ = 0;
    TimePoint dwTimestamp{};
    std::string csKey;
    std::string csURI;
    int32_t serverErrorCode_ = 0;
    std::string csProxyHost;
    int32_t nProxyPort = 0;
    std::string csProxyUsername;
    std::string csProxyPassword;
    int32_t networkSpeed_ = 0;
};

#endif
