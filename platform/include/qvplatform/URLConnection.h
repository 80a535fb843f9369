// URL loading over HTTP and HTTPS (libcurl multi, driven by the run loop of
// the thread that starts the connection).
//
// A connection delivers its callbacks on the starting thread's run loop, in
// this order: the final reply head once, the body in pieces, then exactly one
// of finish or fail. After cancel() nothing more is delivered; cancel() from
// inside a callback is safe. Every failure, a bad or unsupported URL
// included, arrives through the run loop, never during start().
//
// The time-out interval is an idle limit: the load fails with
// kURLErrorTimedOut after that long without a byte moving in either
// direction. Every byte counts: what libcurl hands to the socket or reads
// from it, the socket's send queue draining (a request that the kernel took
// at once and delivers over a slow link is not idle), and each step of the
// set-up (the connect, the proxy's answer, every flight of the TLS
// handshake). The reply limit, when set, bounds the set-up from the start
// and, from the moment the request has wholly left (the peer has
// acknowledged its last byte) or the reply has begun, the wait for the reply
// and its reading, however its bytes move. A request that is still leaving
// is bounded by its progress instead: with a minimum send rate set, a rate
// below it ends it, taken between two growths of the acknowledged bytes at
// least one time-out interval apart (a slow reader's window opens in steps,
// and a steady upload above the rate is never cut). A proxy that has
// acknowledged the whole request (the request line named the whole URL, or
// the load went through its tunnel) may still be feeding a slow link beyond:
// until the reply begins, the idle limit, and the reply limit, grow by the
// time the request's body takes at the minimum send rate (at most the reply
// limit; nothing without a rate). All three fail the load with
// kURLErrorTimedOut. A name lookup that hangs ends with the load: no
// limit waits for the system's resolver. A proxy's name that cannot be found
// fails as the server's does, with kURLErrorCannotFindHost.
//
// Every failure of libcurl is logged with the host and port of the URL only
// (the rest of a URL may carry credentials or tokens) and libcurl's own
// reason, which is also kept under kLocalizedFailureReasonKey; so is the
// limit that ended a load. A reply that is broken once the connection has
// been made (no status line, a status that is not one, a header line beyond
// libcurl's bound) fails with kURLErrorBadServerResponse.
//
// HTTPS takes TLS 1.2 or later. Certificates and host names are always
// verified against the system's trusted certificates (SSL_CERT_FILE, when
// set, names another bundle). A refused TLS connection fails with
// kURLErrorSecureConnectionFailed or kURLErrorServerCertificateUntrusted.
// Redirects are not followed; only http and https.
//
// libcurl sends a request again, unasked, when a kept-alive connection dies
// before the reply begins; a request with freshConnection set goes out on a
// connection of its own, closed after the reply, and so at most once.
// Credentials are held in memory only; nothing is written to disk.
//
// Proxies come from the environment, as libcurl reads it at every load:
// http_proxy for http URLs (lower case only: HTTP_PROXY is ignored, since a
// CGI program gets that name from a request's "Proxy:" field), https_proxy
// or HTTPS_PROXY for https URLs (through CONNECT), all_proxy or ALL_PROXY for
// either when the first is unset, and no_proxy or NO_PROXY, a comma list of
// host names, domain suffixes, IP addresses or CIDR ranges, or "*", that are
// reached directly. The lower-case name wins when both are set. Loopback is
// not exempt by itself: with a proxy set, list 127.0.0.1 and localhost in
// no_proxy to reach local servers directly. Credentials in the proxy URL
// ("http://user:password@host:port") go to the proxy only, as
// Proxy-Authorization; the request's own header fields and credentials go to
// the server only, never into a CONNECT. A proxy that refuses the tunnel
// answers in the server's stead, as it does for an http URL: its status
// arrives as the reply head (without its header fields), then the load
// finishes without a body.
//
// Thread rules: a connection belongs to the thread that started it; start,
// cancel and destruction happen there.
#ifndef QVPLATFORM_URLCONNECTION_H
#define QVPLATFORM_URLCONNECTION_H

#include <qvplatform/Error.h>
#include <qvplatform/Export.h>
#include <qvplatform/HTTPCookie.h>
#include <qvplatform/URL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qvp {

// Error domain and codes of the URL loading.
inline constexpr const char* kURLErrorDomain = "URLErrorDomain";
enum : std::int64_t {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorBadServerResponse = -1011,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};
// User-info key of the failing URL text.
inline constexpr const char* kURLErrorFailingURLStringKey = "FailingURLString";
// User-info key, true in the error of a load that failed after its whole
// request had left and the peer had acknowledged it (a time-out waiting for
// the reply, a connection lost then): the server may have acted on it.
inline constexpr const char* kURLErrorRequestDeliveredKey = "RequestDelivered";

class QVP_API URLRequest {
public:
    URLRequest() = default;
    explicit URLRequest(std::optional<URL> url, double timeoutInterval = 60.0)
        : url_(std::move(url)), timeout_(timeoutInterval) {}

    const std::optional<URL>& url() const { return url_; }
    void setURL(std::optional<URL> url) { url_ = std::move(url); }
    double timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(double seconds) { timeout_ = seconds; }
    // Limit of the set-up, and of the reply from the moment the request has
    // left, in seconds; 0 (the default) for none.
    double timeoutIntervalForReply() const { return replyTimeout_; }
    void setTimeoutIntervalForReply(double seconds) { replyTimeout_ = seconds; }
    // Bytes per second that a request still leaving must reach over one
    // time-out interval; 0 (the default) for no floor.
    double minimumSendRate() const { return minimumSendRate_; }
    void setMinimumSendRate(double bytesPerSecond) { minimumSendRate_ = bytesPerSecond; }
    // Sent on a new connection that is closed after the reply.
    bool freshConnection() const { return freshConnection_; }
    void setFreshConnection(bool fresh) { freshConnection_ = fresh; }
    const std::string& httpMethod() const { return method_; }
    void setHTTPMethod(std::string m) { method_ = std::move(m); }
    const std::string& httpBody() const { return body_; }
    void setHTTPBody(std::string body) { body_ = std::move(body); }

    // Header fields in the order they were first set.
    const HeaderFields& allHTTPHeaderFields() const { return headers_; }
    void setAllHTTPHeaderFields(HeaderFields fields) { headers_ = std::move(fields); }
    // Replaces the field of that name (any letter case) or appends it.
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;

private:
    std::optional<URL> url_;
    double timeout_ = 60.0;
    double replyTimeout_ = 0.0;
    double minimumSendRate_ = 0.0;
    bool freshConnection_ = false;
    std::string method_ = "GET";
    std::string body_;
    HeaderFields headers_;
};

class QVP_API URLResponse {
public:
    std::optional<URL> url;
    long statusCode = 0;
    HeaderFields headerFields;            // in reply order; repeated fields kept apart
    std::optional<std::string> mimeType;  // Content-Type without parameters, as sent
    std::optional<std::string> textEncodingName;

    // The first field of that name (any letter case).
    std::optional<std::string> valueForHeaderField(const std::string& field) const;
    // The standard reason phrase of a status code ("Not Found").
    static std::string localizedStringForStatusCode(long code);
};

struct QVP_API URLCredential {
    enum class Persistence { None, ForSession };
    std::string user;
    std::string password;
    Persistence persistence = Persistence::ForSession;
};

struct URLProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol;
    std::string realm;
    std::string authenticationMethod;  // "Basic"
};

// A server's authentication challenge (a 401 with a Basic WWW-Authenticate).
// The delegate answers it during the callback; no answer counts as
// continueWithoutCredential.
class QVP_API URLAuthenticationChallenge {
public:
    enum class Disposition { None, UseCredential, ContinueWithoutCredential, Cancel };

    URLAuthenticationChallenge(URLProtectionSpace space, long previousFailureCount, URLResponse failureResponse)
        : space_(std::move(space)), failures_(previousFailureCount), response_(std::move(failureResponse)) {}

    const URLProtectionSpace& protectionSpace() const { return space_; }
    // 0 for the first challenge of a load, 1 after one credential failed.
    long previousFailureCount() const { return failures_; }
    const URLResponse& failureResponse() const { return response_; }

    // Sends the request again with this credential.
    void useCredential(const URLCredential& credential);
    // Goes on without a credential: the 401 reply is delivered as it is.
    void continueWithoutCredential() { disposition_ = Disposition::ContinueWithoutCredential; }
    // Cancels the load: nothing more is delivered.
    void cancel() { disposition_ = Disposition::Cancel; }

    Disposition disposition() const { return disposition_; }
    const std::optional<URLCredential>& credential() const { return credential_; }

private:
    URLProtectionSpace space_;
    long failures_;
    URLResponse response_;
    Disposition disposition_ = Disposition::None;
    std::optional<URLCredential> credential_;
};

class URLConnection;

class QVP_API URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate();
    virtual void connectionDidReceiveResponse(URLConnection&, const URLResponse&) {}
    virtual void connectionDidReceiveData(URLConnection&, const std::uint8_t* data, std::size_t size) {
        (void)data;
        (void)size;
    }
    virtual void connectionDidFinishLoading(URLConnection&) {}
    virtual void connectionDidFailWithError(URLConnection&, const Error&) {}
    virtual void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) {
        challenge.continueWithoutCredential();
    }
};

class QVP_API URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    // Starts loading at once on the calling thread's run loop. The connection
    // holds its delegate until its last callback (or cancel) and keeps itself
    // alive while loading.
    static std::shared_ptr<URLConnection> start(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate);

    ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    const URLRequest& originalRequest() const;
    // Stops the load; no further callback. Safe inside a callback.
    void cancel();

    struct Impl;

private:
    URLConnection();
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvp

#endif
