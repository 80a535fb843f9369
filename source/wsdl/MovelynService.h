// The partner service client: bindings, their operations, the envelope
// writer and the service class.
//
// A binding turns each call of an operation into one SOAP 1.1 POST. The
// synchronous calls (<Op>UsingParameters) run the calling thread's run loop
// until the operation has ended and give the response object; the
// asynchronous calls (<Op>AsyncUsingParameters) return at once and tell the
// delegate later, on the same thread. Every call ends exactly once: with the
// reply's body parts, or with the response's error set (transport, status,
// authentication, parsing). A SOAP fault is a body part, not an error.
//
// Thread rules: a binding and its operations belong to the thread that makes
// the call (the main thread in the application); one synchronous call at a
// time per binding.
#ifndef MOVELYN_MOVELYNSERVICE_H
#define MOVELYN_MOVELYNSERVICE_H

#include "MovelynMessages.h"
#include "SoapFault.h"

#include <qvplatform/Error.h>
#include <qvplatform/URLConnection.h>
#include <qvplatform/XmlShape.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movelyn {

class MovelynBinding;
class MovelynOperationBase;

// Names and domains that tell the Basic binding from its WS twin.
struct BindingFlavor {
    const char* httpErrorDomain;
    const char* xmlErrorDomain;
    const char* endpointSuffix;
};
extern const BindingFlavor kBasicHttpFlavor;
extern const BindingFlavor kWSHttpFlavor;

inline constexpr const char* kConnectionAuthenticationDomain = "Connection Authentication";
// What one operation's reply may cost before it reaches the parser: its
// size, and its shape (the parser's cost can grow with the square of the
// attributes in one start tag). A reply beyond either fails as a transport
// error, as soon as the bytes that exceed it arrive.
struct ReplyLimits {
    std::size_t bytes;
    qvp::XmlShapeLimits shape;
};
// A partner reply holds at most one user record (a few KB) or a fault: a
// few hundred elements, a few attributes (namespace declarations, a type).
inline constexpr qvp::XmlShapeLimits kReplyShapeLimits{4096, 64, 64, 4096, 256};
// the replies that carry a user record (Login, GetUserInfo)
inline constexpr ReplyLimits kUserRecordReplyLimits{256u * 1024u, kReplyShapeLimits};
// every other reply: a boolean, a date, an association, nothing
inline constexpr ReplyLimits kShortReplyLimits{64u * 1024u, kReplyShapeLimits};
// The longest a reply may take, in seconds, from the moment the request has
// wholly left, however its bytes move (a reply trickling in stays within the
// idle time-out); it bounds the connection's set-up as well. Beyond it the
// call fails as a time-out does.
inline constexpr double kCallTimeLimit = 60.0;
// What a request still leaving must move, in bytes per second over the idle
// time-out, instead: a server that reads a byte now and then cannot hold the
// call, and an upload that leaves steadily is never cut.
inline constexpr double kMinimumSendRate = 1024.0;
// A new binding's idle time-out, in seconds: a call fails when no byte has
// moved for this long.
inline constexpr double kDefaultTimeout = 10.0;

// The result of one call.
class MovelynBindingResponse {
public:
    using Parts = std::vector<std::shared_ptr<SoapObject>>;
    const std::optional<Parts>& headers() const { return headers_; }
    void setHeaders(std::optional<Parts> h) { headers_ = std::move(h); }
    const std::optional<Parts>& bodyParts() const { return bodyParts_; }
    void setBodyParts(std::optional<Parts> p) { bodyParts_ = std::move(p); }
    const std::optional<qvp::Error>& error() const { return error_; }
    void setError(std::optional<qvp::Error> e) { error_ = std::move(e); }
    // the HTTP status of the answer; 0 when none came
    long httpStatus() const { return httpStatus_; }
    void setHttpStatus(long status) { httpStatus_ = status; }

private:
    std::optional<Parts> headers_;
    std::optional<Parts> bodyParts_;
    std::optional<qvp::Error> error_;
    long httpStatus_ = 0;
};
using BasicHttpBinding_IMovelynServiceBindingResponse = MovelynBindingResponse;
using WSHttpBinding_IMovelynServiceBindingResponse = MovelynBindingResponse;

// Told once when an operation has ended.
class MovelynBindingResponseDelegate {
public:
    virtual ~MovelynBindingResponseDelegate();
    virtual void operationCompletedWithResponse(MovelynOperationBase& operation,
                                                const std::shared_ptr<MovelynBindingResponse>& response) = 0;
};
using BasicHttpBinding_IMovelynServiceBindingResponseDelegate = MovelynBindingResponseDelegate;
using WSHttpBinding_IMovelynServiceBindingResponseDelegate = MovelynBindingResponseDelegate;

// Element name to object, in order; an absent table is nullptr.
using SoapElementTable = std::vector<std::pair<std::string, std::shared_ptr<Serializable>>>;

class MovelynEnvelopeWriter {
public:
    // The envelope text; empty when the document cannot be made.
    std::string serializedFormUsingHeaderElements(const SoapElementTable* headerElements,
                                                  const SoapElementTable* bodyElements) const;
};
class BasicHttpBinding_IMovelynServiceBinding_envelope : public MovelynEnvelopeWriter {
public:
    static BasicHttpBinding_IMovelynServiceBinding_envelope& sharedInstance();
};
class WSHttpBinding_IMovelynServiceBinding_envelope : public MovelynEnvelopeWriter {
public:
    static WSHttpBinding_IMovelynServiceBinding_envelope& sharedInstance();
};

// The operation base: the connection's delegate.
class MovelynOperationBase : public qvp::URLConnectionDelegate,
                             public std::enable_shared_from_this<MovelynOperationBase> {
public:
    MovelynOperationBase(std::shared_ptr<MovelynBinding> binding, MovelynBindingResponseDelegate* delegate);
    ~MovelynOperationBase() override;

    const std::shared_ptr<MovelynBinding>& binding() const { return binding_; }
    void setBinding(std::shared_ptr<MovelynBinding> b) { binding_ = std::move(b); }
    const std::shared_ptr<MovelynBindingResponse>& response() const { return response_; }
    MovelynBindingResponseDelegate* delegate() const { return delegate_; }
    void setDelegate(MovelynBindingResponseDelegate* d) { delegate_ = d; }
    const std::optional<std::string>& responseData() const { return responseData_; }
    void setResponseData(std::optional<std::string> d) { responseData_ = std::move(d); }
    const std::shared_ptr<qvp::URLConnection>& urlConnection() const { return urlConnection_; }
    void setUrlConnection(std::shared_ptr<qvp::URLConnection> c) { urlConnection_ = std::move(c); }

    // Runs main() on the calling thread.
    void start() { main(); }
    virtual void main() = 0;
    virtual const char* operationName() const = 0;
    // Whether the service acts on the request (so that it must not be sent
    // twice), rather than only answering it.
    virtual bool changesState() const = 0;
    // What its reply may cost.
    virtual const ReplyLimits& replyLimits() const = 0;

    void connectionDidReceiveResponse(qvp::URLConnection& connection, const qvp::URLResponse& response) override;
    void connectionDidReceiveData(qvp::URLConnection& connection, const std::uint8_t* data, std::size_t size) override;
    void connectionDidFailWithError(qvp::URLConnection& connection, const qvp::Error& error) override;
    void connectionDidReceiveAuthenticationChallenge(qvp::URLConnection& connection,
                                                     qvp::URLAuthenticationChallenge& challenge) override;

protected:
    void newResponse() { response_ = std::make_shared<MovelynBindingResponse>(); }
    // Tells the delegate, once per call.
    void tellDelegate();
    // Ends the load: its reply is beyond the operation's limits (why); a
    // transport error with code, and a log line.
    void refuseReply(qvp::URLConnection& connection, int code, const std::string& why);
    bool logging() const;

private:
    std::shared_ptr<MovelynBinding> binding_;
    std::shared_ptr<MovelynBindingResponse> response_;
    MovelynBindingResponseDelegate* delegate_;
    std::optional<std::string> responseData_;
    std::optional<qvp::XmlShape> replyShape_;
    std::shared_ptr<qvp::URLConnection> urlConnection_;
    bool told_ = false;
};
using BasicHttpBinding_IMovelynServiceBindingOperation = MovelynOperationBase;
using WSHttpBinding_IMovelynServiceBindingOperation = MovelynOperationBase;

// What tells one operation from another.
#define MOVELYN_OPERATION_TRAITS(Op, acts, replyLimits)                \
    struct Op##Traits {                                                \
        using Request = MovelynService_##Op;                           \
        using Response = MovelynService_##Op##Response;                \
        static constexpr const char* name = #Op;                       \
        static constexpr const char* responseElement = #Op "Response"; \
        static constexpr bool changesState = acts;                     \
        static constexpr const ReplyLimits& limits = replyLimits;      \
    };
MOVELYN_OPERATION_TRAITS(Login, false, kUserRecordReplyLimits)
MOVELYN_OPERATION_TRAITS(GetUserInfo, false, kUserRecordReplyLimits)
MOVELYN_OPERATION_TRAITS(Log, true, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(IsAssociated, false, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(Associate, true, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(UploadData, true, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(Logout, true, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(GetServerTimeUTC, false, kShortReplyLimits)
MOVELYN_OPERATION_TRAITS(ImportUserData, true, kShortReplyLimits)
#undef MOVELYN_OPERATION_TRAITS

// Reads the Body children of a reply into body parts (exposed for tests).
// responseElement is the local name of the operation's response element;
// read turns it into the response message. A reply beyond limits is not
// parsed: it fails as one that does not parse.
std::shared_ptr<MovelynBindingResponse> readReply(const std::string& bytes, const char* responseElement,
                                                  const std::function<std::shared_ptr<SoapObject>(xmlNodePtr)>& read,
                                                  const BindingFlavor& flavor,
                                                  const ReplyLimits& limits = kUserRecordReplyLimits);

template <class Traits>
class MovelynOperation final : public MovelynOperationBase {
public:
    using Request = typename Traits::Request;
    using Response = typename Traits::Response;

    MovelynOperation(std::shared_ptr<MovelynBinding> binding, MovelynBindingResponseDelegate* delegate,
                     std::shared_ptr<Request> parameters)
        : MovelynOperationBase(std::move(binding), delegate), parameters_(std::move(parameters)) {}

    std::shared_ptr<Request> parameters() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return parameters_;
    }
    void setParameters(std::shared_ptr<Request> p) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(parameters_, p);
    }

    const char* operationName() const override { return Traits::name; }
    bool changesState() const override { return Traits::changesState; }
    const ReplyLimits& replyLimits() const override { return Traits::limits; }
    void main() override;
    void connectionDidFinishLoading(qvp::URLConnection& connection) override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Request> parameters_;
};

#define MOVELYN_OPERATION_NAMES(Op)                                                    \
    using BasicHttpBinding_IMovelynServiceBinding_##Op = MovelynOperation<Op##Traits>; \
    using WSHttpBinding_IMovelynServiceBinding_##Op = MovelynOperation<Op##Traits>;
MOVELYN_OPERATION_NAMES(Login)
MOVELYN_OPERATION_NAMES(GetUserInfo)
MOVELYN_OPERATION_NAMES(Log)
MOVELYN_OPERATION_NAMES(IsAssociated)
MOVELYN_OPERATION_NAMES(Associate)
MOVELYN_OPERATION_NAMES(UploadData)
MOVELYN_OPERATION_NAMES(Logout)
MOVELYN_OPERATION_NAMES(GetServerTimeUTC)
MOVELYN_OPERATION_NAMES(ImportUserData)
#undef MOVELYN_OPERATION_NAMES

class MovelynBinding : public MovelynBindingResponseDelegate, public std::enable_shared_from_this<MovelynBinding> {
public:
    ~MovelynBinding() override;

    const BindingFlavor& flavor() const { return flavor_; }

    const std::optional<qvp::URL>& address() const { return address_; }
    void setAddress(std::optional<qvp::URL> a) { address_ = std::move(a); }
    double defaultTimeout() const { return defaultTimeout_; }
    void setDefaultTimeout(double seconds) { defaultTimeout_ = seconds; }
    // The reply limit of each call (kCallTimeLimit); shorter in tests.
    double callTimeLimit() const { return callTimeLimit_; }
    void setCallTimeLimit(double seconds) { callTimeLimit_ = seconds; }
    // The floor of a request still leaving (kMinimumSendRate); other in tests.
    double minimumSendRate() const { return minimumSendRate_; }
    void setMinimumSendRate(double bytesPerSecond) { minimumSendRate_ = bytesPerSecond; }
    const std::optional<std::vector<qvp::HTTPCookie>>& cookies() const { return cookies_; }
    void setCookies(std::optional<std::vector<qvp::HTTPCookie>> c) { cookies_ = std::move(c); }
    bool logXMLInOut() const { return logXMLInOut_; }
    void setLogXMLInOut(bool on) { logXMLInOut_ = on; }
    const std::optional<std::string>& authUsername() const { return authUsername_; }
    void setAuthUsername(std::optional<std::string> u) { authUsername_ = std::move(u); }
    const std::optional<std::string>& authPassword() const { return authPassword_; }
    void setAuthPassword(std::optional<std::string> p) { authPassword_ = std::move(p); }

    void addCookie(const std::optional<qvp::HTTPCookie>& cookie);

    // Builds and starts the POST of one call, with operation as the
    // connection's delegate. A request that changes state goes out at most
    // once: on a connection of its own, never one that was kept alive.
    void sendHTTPCallUsingBody(const std::string& body, const std::string& soapAction, MovelynOperationBase& operation);
    // Starts the operation and runs this thread's run loop until it has ended
    // (or the loop has nothing left to run); gives its response.
    std::shared_ptr<MovelynBindingResponse> performSynchronousOperation(
        const std::shared_ptr<MovelynOperationBase>& operation);
    void performAsynchronousOperation(const std::shared_ptr<MovelynOperationBase>& operation);
    void operationCompletedWithResponse(MovelynOperationBase& operation,
                                        const std::shared_ptr<MovelynBindingResponse>& response) override;

    virtual const MovelynEnvelopeWriter& envelopeWriter() const = 0;

#define MOVELYN_BINDING_CALLS(Op)                                                                              \
    std::shared_ptr<MovelynBindingResponse> Op##UsingParameters(std::shared_ptr<MovelynService_##Op> request); \
    void Op##AsyncUsingParameters(std::shared_ptr<MovelynService_##Op> request,                                \
                                  MovelynBindingResponseDelegate* delegate);
    MOVELYN_BINDING_CALLS(Login)
    MOVELYN_BINDING_CALLS(GetUserInfo)
    MOVELYN_BINDING_CALLS(Log)
    MOVELYN_BINDING_CALLS(IsAssociated)
    MOVELYN_BINDING_CALLS(Associate)
    MOVELYN_BINDING_CALLS(UploadData)
    MOVELYN_BINDING_CALLS(Logout)
    MOVELYN_BINDING_CALLS(GetServerTimeUTC)
    MOVELYN_BINDING_CALLS(ImportUserData)
#undef MOVELYN_BINDING_CALLS

protected:
    explicit MovelynBinding(const BindingFlavor& flavor) : flavor_(flavor) {}

private:
    const BindingFlavor& flavor_;
    std::optional<qvp::URL> address_;
    double defaultTimeout_ = kDefaultTimeout;
    double callTimeLimit_ = kCallTimeLimit;
    double minimumSendRate_ = kMinimumSendRate;
    std::optional<std::vector<qvp::HTTPCookie>> cookies_;
    bool logXMLInOut_ = false;
    bool synchronousOperationComplete_ = false;
    std::optional<std::string> authUsername_;
    std::optional<std::string> authPassword_;
};

class BasicHttpBinding_IMovelynServiceBinding final : public MovelynBinding {
public:
    static std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> create();
    // create(), then the address parsed from the text (absent when it is
    // not a URL).
    static std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> createWithAddress(const std::string& address);
    const MovelynEnvelopeWriter& envelopeWriter() const override;

private:
    BasicHttpBinding_IMovelynServiceBinding() : MovelynBinding(kBasicHttpFlavor) {}
};

class WSHttpBinding_IMovelynServiceBinding final : public MovelynBinding {
public:
    static std::shared_ptr<WSHttpBinding_IMovelynServiceBinding> create();
    static std::shared_ptr<WSHttpBinding_IMovelynServiceBinding> createWithAddress(const std::string& address);
    const MovelynEnvelopeWriter& envelopeWriter() const override;

private:
    WSHttpBinding_IMovelynServiceBinding() : MovelynBinding(kWSHttpFlavor) {}
};

// The service class: fills the registered-prefix table and hands out bindings.
class MovelynService {
public:
    MovelynService() = delete;
    static void initialize();
    // A new Basic binding at the configured endpoint text followed by "/basic".
    static std::shared_ptr<movelyn::BasicHttpBinding_IMovelynServiceBinding> BasicHttpBinding_IMovelynServiceBinding();
    // A new WS binding at the configured endpoint text unchanged.
    static std::shared_ptr<movelyn::WSHttpBinding_IMovelynServiceBinding> WSHttpBinding_IMovelynServiceBinding();

    // Where the configured endpoint text comes from; read at every call. The
    // default reads "quendra-webservice-url" of the "movelyn-config"
    // property list in the resource directory.
    using EndpointProvider = std::function<std::optional<std::string>()>;
    static void setEndpointProvider(EndpointProvider provider);
    // The resource directory of the default provider (the program's directory
    // unless set).
    static void setResourceDirectory(std::optional<std::string> dir);
    static std::optional<std::string> backendURLString();
};

// The string values of a property list file's top-level dictionary; none
// when it cannot be read.
std::optional<std::map<std::string, std::string>> readPropertyListStrings(const std::string& path);

}  // namespace movelyn

#endif
