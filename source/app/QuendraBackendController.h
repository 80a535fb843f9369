// QuendraBackendController: the program's side of the partner web service.
// It logs the member in (user name and password, or the security token a
// URL brought), keeps the member's user record and security token, asks
// whether an armband is associated and associates it, builds the subject,
// display and reminder dictionaries the armband steps write, and uploads
// the processed minutes.
//
// Thread rules: every call is synchronous and belongs to the main thread
// (the thread that runs qvp::RunLoop::main()); while a call waits for its
// reply that run loop keeps running. The fields are not locked. No call
// throws.
#ifndef MOVELYN_QUENDRABACKENDCONTROLLER_H
#define MOVELYN_QUENDRABACKENDCONTROLLER_H

#include "MovelynService.h"
#include "MovelynTypes.h"
#include "QVKeys.h"
#include "SoapFault.h"
#include "SyncCalls.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <memory>
#include <optional>
#include <string>

namespace movelyn {

class QuendraBackendControllerDelegate {
public:
    virtual ~QuendraBackendControllerDelegate();
    // optional: override the respondsTo* of each one implemented
    virtual bool respondsToQuendraConnectFailed() const { return false; }
    virtual void quendraConnectFailed(const qvp::Error& error);
    virtual bool respondsToQuendraDidConnect() const { return false; }
    virtual void quendraDidConnect();
    // Told of every SOAP fault of a call (not part of the protocol proper;
    // the application does not answer it).
    virtual bool respondsToQuendraConnectFailedWithError() const { return false; }
    virtual void quendraConnectFailedWithError(const qvp::Error& error);
};

// Error domains of the steps that use this controller.
inline constexpr const char* kSOAPFaultDomain = "SOAPFault";
inline constexpr const char* kQuendraFailedAssociation = "QuendraFailedAssociation";
inline constexpr const char* kSubjectConfigNotAvailable = "SubjectConfigNotAvailable";
inline constexpr const char* kDisplayConfigNotAvailable = "DisplayConfigNotAvailable";
inline constexpr const char* kQuendraUploadFailed = "QuendraUploadFailed";
inline constexpr const char* kQuendraconnectWithAuthTokenError = "QuendraconnectWithAuthTokenError";

// The keys of the dictionaries built for the armband are the records'
// (QVKeys.h).

// How a call to the service ended that gave none of its results: what the
// window tells the member depends on whether the service answered at all.
struct ServiceFailure {
    enum class Kind {
        NoAnswer,     // no HTTP answer: no connection, a time-out, TLS
        Unavailable,  // an HTTP 5xx answer without a SOAP fault
        Unreadable,   // another answer without the operation's response or a fault
        Fault,        // a SOAP fault: error is errorFromSoapFault's
    };
    Kind kind = Kind::NoAnswer;
    // No answer came in time (or the connection was lost), though the whole
    // request had reached the service, which acknowledged it: the service
    // may have acted on it (an upload stored, never confirmed).
    bool requestDelivered = false;
    // the fault's error, or the transport's (none when it gave none)
    std::optional<qvp::Error> error;
    // A fault of the Client (SOAP 1.2: Sender) class: the service refused
    // what the request carried (the credentials, the token) rather than
    // failing to serve it.
    bool requestRefused() const;
};

// The answer to IsAssociated.
struct Association {
    // none when the answer lacks its result or the result its boolean (or
    // holds one the reader does not take): no answer, not "not associated"
    std::optional<bool> associated;
    // the account the armband is associated with, when the service named it
    std::optional<std::string> userName;
};

class QuendraBackendController : public PartnerCalls {
public:
    QuendraBackendController();
    ~QuendraBackendController() override;
    QuendraBackendController(const QuendraBackendController&) = delete;
    QuendraBackendController& operator=(const QuendraBackendController&) = delete;

    // --- state
    // true from the first successful login on, for the controller's life
    bool isLoggedIn() const { return loggedIn_; }
    const std::shared_ptr<tns1_UserInfo>& userInfo() const { return userInfo_; }
    void setUserInfo(std::shared_ptr<tns1_UserInfo> info) { userInfo_ = std::move(info); }
    const std::optional<std::string>& securityToken() const { return securityToken_; }
    void setSecurityToken(std::optional<std::string> token) { securityToken_ = std::move(token); }
    QuendraBackendControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(QuendraBackendControllerDelegate* d) { delegate_ = d; }  // not owned
    // the member's user name from the user record; none before a login
    std::optional<std::string> userId() const override;
    // the account's own id (the subject configuration's), which stays when
    // the account is renamed; none before a login or when the record has none
    std::optional<std::string> accountId() const;

    // --- service calls (main thread)
    // Login; gives isLoggedIn() at the end.
    bool attemptLogin(const std::string& username, const std::string& password);
    // GetUserInfo with the token; the returned record's token replaces it.
    // Gives isLoggedIn() at the end.
    bool connectWithAuthToken(const std::string& token);
    // IsAssociated: the answer when the service gave its response part;
    // nullopt when it did not (transport error, time-out, fault, no response
    // part). Neither nullopt nor an answer without its boolean is "not
    // associated": the caller reports a web service error.
    std::optional<Association> isAssociated(const std::string& serialNumber) override;
    // Associate: true only when the service confirmed it.
    bool associate(const std::string& serialNumber) override;
    // UploadData of the data result; true when the reply holds an
    // UploadData response. Every failure of the encoding (unknown
    // calculation, session count, inconsistent or short series, non-finite
    // values) gives false before anything is sent.
    bool uploadData(const qvp::Dict& dataResult) override;

    // --- dictionaries for the armband, built anew from the record
    // nullopt when the record has no complete subject (checked with the
    // framework's isValidSubjectConfig): "SubjectConfigNotAvailable"
    std::optional<qvp::Dict> subjectConfig() const override;
    // nullopt when the record has no display configuration or lacks a
    // target or threshold: "DisplayConfigNotAvailable". Bin values count as
    // valid only when the record says so and holds exactly 24 finite ones.
    std::optional<qvp::Dict> displayConfig() const override;
    // the set reminders in order (minute -1 left out); empty without any
    std::optional<qvp::Array> reminders() const override;
    // The subject dictionary of a record as it stands, unchecked (what
    // subjectConfig checks).
    static qvp::Dict buildSubjectConfig(const tns1_UserInfo& info);

    // The error of a SOAP fault: domain "SOAPFault", code 0, "faultcode",
    // "faultstring", "faultactor", "detail" for each text present and the
    // short text as localized description.
    static qvp::Error errorFromSoapFault(const SOAPFault& fault);
    // The configured partner endpoint text.
    static std::optional<std::string> backendURLString();

    // How the last call ended when it gave none of its results; none after
    // a call that gave them (a login's record, an association's answer, an
    // upload's confirmation).
    const std::optional<ServiceFailure>& lastFailure() const override { return lastFailure_; }

private:
    // Logs the fault, tells the delegate and gives the fault's error.
    qvp::Error reportFault(const SOAPFault& fault);
    // Notes how a call that gave no result ended: its response (none when
    // the call did not get as far) and the first fault among its parts.
    void noteFailure(const MovelynBindingResponse* response, const std::optional<qvp::Error>& fault);
    // Sends one request (send(binding) gives its response) and returns the
    // response's first part of type Answer; none when the call fails, the
    // failure noted. what names the request in the log.
    template <class Answer, class Send>
    std::shared_ptr<Answer> exchange(const char* what, Send&& send);

    bool loggedIn_ = false;
    std::shared_ptr<tns1_UserInfo> userInfo_;
    std::optional<std::string> securityToken_;
    QuendraBackendControllerDelegate* delegate_ = nullptr;
    std::optional<ServiceFailure> lastFailure_;
};

}  // namespace movelyn

#endif
