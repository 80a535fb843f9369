#include "WebServices.h"

#include "CServerTime.h"
#include "CSoapUtil.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "SoapConversions.h"
#include "SoapNamespaces.h"

#include "SdkErrors.h"
#include "SdkLog.h"

#include <qvplatform/URLParts.h>

#include <soapH.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

using namespace qvsdk;

// the service calls copy a session's settings whole, under its lock
struct QVSessionCallAccess {
    static QVSession::Settings settings(const QVSession& s) { return s.settings(); }
};

namespace {

// A year of per-minute values: above any series an armband can hold, low
// enough that a hostile reply cannot make the reader exhaust memory.
constexpr size_t kMaxOccurs = 527040;
// A reply as read, after gzip or deflate: far above any real reply, so that a
// small compressed reply cannot make the reader hold gigabytes.
constexpr ULONG64 kMaxReplyBytes = 64ull << 20;
// One text of a reply, in characters: the firmware image's hex text is the
// only long one, and 8 MiB is far above any armband image.
constexpr long kMaxReplyText = 16l << 20;
// Values in all series of one reply: a year of minutes for each of the five
// calculations. The largest data file an armband hands over (the 3 MiB that
// the retrieve reads, from 1 MiB of armband memory) holds far fewer minutes.
constexpr size_t kMaxReplyValues = 5 * kMaxOccurs;

// Whether the runtime, by its own parse of the endpoint, connects to the host
// and port checked: it takes everything before an "@" anywhere in the text as
// a user part, and ends the host at "/", ":" or "?" only.
bool runtimeConnectsTo(const std::string& uri, const qvp::URLParts& checked) {
    struct soap* probe = soap_new();
    if (!probe) return false;
    bool same = false;
    // a longer text the runtime would cut
    if (uri.size() < sizeof probe->endpoint) {
        soap_set_endpoint(probe, uri.c_str());
        const int port = checked.port.empty() ? (checked.scheme == "https" ? 443 : 80) : *checked.portNumber();
        same = checked.host == probe->host && probe->port == port && !probe->userid;
    }
    soap_free(probe);
    return same;
}

// the service's endpoint: http or https, no user part and no "@" at all, a
// port of at most five digits from 1 to 65535; and the runtime's own parse
// of it names the same host and port
std::optional<qvp::URLParts> serviceUri(const std::string& uri) {
    for (unsigned char c : uri)
        if (c >= 0x7F) return std::nullopt;
    if (uri.find('@') != std::string::npos) return std::nullopt;
    auto p = qvp::URLParts::parse(uri);
    if (!p || (p->scheme != "http" && p->scheme != "https") || p->userinfo) return std::nullopt;
    if (!p->port.empty() && (p->port.size() > 5 || p->portNumber().value_or(0) < 1)) return std::nullopt;
    if (!runtimeConnectsTo(uri, *p)) return std::nullopt;
    return p;
}

// Context state the runtime's callbacks need.
struct CallState {
    int (*posthdr)(struct soap*, const char*, const char*) = nullptr;
    bool tunnel = false;  // https through a proxy
};

// The proxy's credentials go to the proxy only: inside a CONNECT tunnel the
// request is the service's, which must never see them.
int postHeader(struct soap* soap, const char* key, const char* value) {
    auto* state = static_cast<CallState*>(soap->user);
    if (state && state->tunnel && key && soap->status != SOAP_CONNECT && strcasecmp(key, "Proxy-Authorization") == 0)
        return SOAP_OK;
    return state && state->posthdr ? state->posthdr(soap, key, value) : SOAP_OK;
}

std::atomic<int> g_timeoutOverride{0};

int timeoutFor(int networkSpeed, bool shortCall) {
    switch (networkSpeed) {
        case 1: return shortCall ? 60 : 600;
        case 0:
        case 2: return shortCall ? 40 : 300;
        case 3: return shortCall ? 20 : 120;
        default:
            logError("Error: invalid network speed (%d), defaulting to MEDIUM.", networkSpeed);
            return shortCall ? 40 : 300;
    }
}

// soap is initialised already
int initSoapWith(const QVSession::Settings& s, struct soap* soap, bool shortCall, CallState* state) {
    soap_set_namespaces(soap, processingNamespaces());
    soap->maxoccurs = kMaxOccurs;
    soap->recv_maxlength = kMaxReplyBytes;
    soap->maxlength = kMaxReplyText;
    // a peer closing mid-send gives an error, never SIGPIPE
    soap->socket_flags = MSG_NOSIGNAL;
    soap->user = state;
    state->posthdr = soap->fposthdr;
    soap->fposthdr = postHeader;

    int timeout = timeoutFor(s.networkSpeed, shortCall);
    if (int forced = g_timeoutOverride.load()) timeout = forced;
    logInfo("Setting timeout to %d seconds.", timeout);
    soap->send_timeout = timeout;
    soap->recv_timeout = timeout;
    soap->connect_timeout = timeout;
    soap->accept_timeout = timeout;

    const auto uri = serviceUri(s.uri);
    if (!uri) {
        logError("Error: no valid server URI, request not sent.");
        return QV_ERROR_SERVER_COMM;
    }

    if (!s.proxyHost.empty()) {
        logDebug("Setting proxy server: %s, port: %d", s.proxyHost.c_str(), s.proxyPort);
        soap->proxy_host = soap_strdup(soap, s.proxyHost.c_str());
        soap->proxy_port = s.proxyPort;
        if (!s.proxyUsername.empty()) {
            logDebug("Setting proxy server authentication info.");
            soap->proxy_userid = soap_strdup(soap, s.proxyUsername.c_str());
            soap->proxy_passwd = soap_strdup(soap, s.proxyPassword.c_str());
        }
        state->tunnel = uri->scheme == "https";
    }

    if (uri->scheme == "https") {
        static std::once_flag once;
        std::call_once(once, [] { soap_ssl_init(); });
        bool ok = soap_ssl_client_context(soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                          nullptr, nullptr, nullptr, nullptr, nullptr) == SOAP_OK &&
                  soap->ctx != nullptr;
        if (ok) {
            SSL_CTX* ctx = soap->ctx;
            ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 && SSL_CTX_set_default_verify_paths(ctx) == 1;
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            // the library checks the name too, with strict wildcards
            X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            unsigned char addr[16];
            bool isIp =
                inet_pton(AF_INET, uri->host.c_str(), addr) == 1 || inet_pton(AF_INET6, uri->host.c_str(), addr) == 1;
            if (ok)
                ok = (isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, uri->host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, uri->host.c_str(), 0)) == 1;
        }
        if (!ok) {
            CSoapUtil::LogError(soap, soap->error, "Could not initialize for https");
            return QV_ERROR_SERVER_COMM;
        }
    }
    return QV_SUCCESS;
}

void endSoap(struct soap* soap) {
    soap_destroy(soap);
    soap_end(soap);
    soap_done(soap);
}

// A reply object that notes whether its element was read at all: an empty
// Body under HTTP 2xx is no answer.
template <typename T>
class Reply : public T {
public:
    void* soap_get(struct soap* soap, const char* tag, const char* type) override {
        void* r = T::soap_get(soap, tag, type);
        seen = r != nullptr && soap->error == SOAP_OK;
        return r;
    }
    bool seen = false;
};

// Holds SIGPIPE blocked on this thread for one call: the TLS layer writes
// with write(2), which MSG_NOSIGNAL does not cover. A SIGPIPE raised meanwhile
// is taken back before the mask is restored, so the process never sees it.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_) return;
        if (!alreadyPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
    bool blocked_ = false;
    bool alreadyPending_ = false;
};

// One context for one call; ended in every case.
class Call {
public:
    Call() { std::memset(static_cast<void*>(&soap_), 0, sizeof soap_); }
    ~Call() {
        if (initialised_) endSoap(&soap_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    int init(const QVSession::Settings& s, bool shortCall) {
        soap_init1(&soap_, SOAP_IO_DEFAULT);
        initialised_ = true;
        return initSoapWith(s, &soap_, shortCall, &state_);
    }
    struct soap* soap() {
        return &soap_;
    }

private:
    SigpipeBlock sigpipe_;
    struct soap soap_;
    CallState state_;
    bool initialised_ = false;
};

// whether the call has an open session's settings; warns when not
bool isOpen(const WSSession& session) {
    if (session.settings) return true;
    logWarn("Invalid instance handle: 0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(session.handle));
    return false;
}

// after the runtime said OK: was the reply element really there?
int checkReply(struct soap* soap, int status, bool seen, const char* message) {
    if (status == SOAP_OK && !seen) {
        status = SOAP_NO_TAG;
        soap->error = SOAP_NO_TAG;
    }
    if (status != SOAP_OK) {
        if (soap->count > kMaxReplyBytes)
            logError("Reply refused: more than %llu bytes, the 64 MiB limit of a reply after gzip or deflate.",
                     static_cast<unsigned long long>(kMaxReplyBytes));
        else if (status == SOAP_LENGTH)
            logError("Reply refused: a text of more than %ld characters, the 16 MiB limit of a text in a reply.",
                     kMaxReplyText);
        CSoapUtil::LogError(soap, status, message);
        return QV_ERROR_SERVER_COMM;
    }
    return QV_SUCCESS;
}

// The values of all series together; past the limit the reply is refused
// like one that cannot be read.
int checkValueCount(const _ns2__DataResponse& reply, const char* message) {
    size_t total = 0;
    for (const ns2__DataSeries* series : reply.series)
        if (series) total += series->values.size();
    if (total <= kMaxReplyValues) return QV_SUCCESS;
    logError("Reply refused: %zu values in all series, more than the limit of %zu values in all.", total,
             kMaxReplyValues);
    logError("%s", message);
    return QV_ERROR_SERVER_COMM;
}

}  // namespace

void qvsdk::setSoapTimeoutOverrideForTests(int seconds) { g_timeoutOverride.store(seconds); }

WSSession WS_Session(const QVSession& open) { return {&open, QVSessionCallAccess::settings(open)}; }

WSSession WS_Session(const QVSession* handle) {
    auto open = QVSessionManager::sharedQVSessionManager()->retainSession(handle);
    if (!open) return {handle, std::nullopt};
    return WS_Session(*open);
}

int InitSoap(const WSSession& session, struct soap* soap, int shortTimeout) {
    // the callbacks' state lives as long as the context (trivially destructible)
    soap_init1(soap, SOAP_IO_DEFAULT);
    void* room = soap_malloc(soap, sizeof(CallState));
    if (!room) return QV_ERROR_INSUFFICIENT_MEMORY;
    auto* state = new (room) CallState{};
    soap->user = state;
    return initSoapWith(session.settings.value_or(QVSession::Settings{}), soap, shortTimeout != 0, state);
}

int WS_TestConnect(const WSSession& session, uint32_t dwFlags) {
    if (!isOpen(session)) return QV_ERROR_INVALID_HANDLE;
    if (dwFlags != 0) {
        logWarn("Unsupported/invalid dwFlags values: 0x%X.", dwFlags);
        return QV_ERROR_INVALID_PARAMETER;
    }
    const QVSession::Settings& s = *session.settings;
    Call call;
    int rc = call.init(s, true);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__PingResponse> reply;
    int status = soap_call___ns3__ping(call.soap(), s.uri.c_str(), nullptr, &reply);
    rc = checkReply(call.soap(), status, reply.seen, "Could not ping server");
    if (rc != QV_SUCCESS) return rc;
    CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
    // a ping's result code is not judged
    return QV_SUCCESS;
}

int WS_SendDataRequest(const WSSession& session, const tagQVDATAREQUEST* pDataRequest,
                       tagQVDATARESULT** ppDataResults) {
    logInfo("Preparing to send data request.");
    if (!isOpen(session)) return QV_ERROR_INVALID_HANDLE;
    if (!IsValidDataRequest(pDataRequest)) return QV_ERROR_INVALID_PARAMETER;
    if (!ppDataResults) {
        logWarn("ppDataResults is NULL.");
        return QV_ERROR_INVALID_PARAMETER;
    }
    const QVSession::Settings& s = *session.settings;
    CSoapDataRequest request;
    int rc = DataRequestToSoap(s.key, pDataRequest, &request);
    if (rc != QV_SUCCESS) return rc;

    Call call;
    rc = call.init(s, false);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__DataResponse> reply;
    int status = soap_call___ns3__processData(call.soap(), s.uri.c_str(), nullptr, &request, &reply);
    rc = checkReply(call.soap(), status, reply.seen, "Could not send data to server");
    if (rc == QV_SUCCESS) rc = checkValueCount(reply, "Could not send data to server");
    if (rc != QV_SUCCESS) return rc;
    CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
    logDebug("processData compression ratio: %f%% (in) %f%% (out)", call.soap()->z_ratio_in * 100.0,
             call.soap()->z_ratio_out * 100.0);
    SetServerErrorCode(session.handle, reply.responseCode);
    if (reply.responseCode != 0) {
        logError("Error, server could not process data request, rc = %d.", reply.responseCode);
        return QV_ERROR_SERVER_PROCESSING;
    }
    return SoapToDataResults(&reply, ppDataResults);
}

int WS_SendFirmwareRequest(const WSSession& session, const tagQVFIRMWAREREQUEST* pFirmwareRequest,
                           tagQVFIRMWARE** ppFirmware) {
    logInfo("Preparing to send firmware request.");
    if (!isOpen(session)) return QV_ERROR_INVALID_HANDLE;
    if (!IsValidFirmwareRequest(pFirmwareRequest)) return QV_ERROR_INVALID_PARAMETER;
    if (pFirmwareRequest->dwFlags & ~1u) {
        logWarn("Unsupported/invalid dwFlags values: 0x%X.", pFirmwareRequest->dwFlags);
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (!ppFirmware) {
        logWarn("ppFirmware is NULL.");
        return QV_ERROR_INVALID_PARAMETER;
    }
    const QVSession::Settings& s = *session.settings;
    _ns2__FirmwareRequest request;
    (void)FirmwareRequestToSoap(s.key, pFirmwareRequest, &request);

    Call call;
    int rc = call.init(s, false);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__FirmwareResponse> reply;
    int status = soap_call___ns3__getFirmware(call.soap(), s.uri.c_str(), nullptr, &request, &reply);
    rc = checkReply(call.soap(), status, reply.seen, "Could not send firmware request to server");
    if (rc != QV_SUCCESS) return rc;
    CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
    SetServerErrorCode(session.handle, reply.responseCode);
    if (reply.responseCode == QV_SERVER_NO_NEWER_FIRMWARE) return QV_ERROR_ALREADY_LATEST;
    if (reply.responseCode != 0) {
        logError("Error, server could not process firmware request, rc = %d.", reply.responseCode);
        return QV_ERROR_SERVER_PROCESSING;
    }
    return SoapToFirmware(&reply, ppFirmware);
}

int WS_ClearDataRequest(const WSSession& session, uint32_t dwRequestId, const tagQVARMBANDCONFIG* pArmbandConfig,
                        const tagQVSUBJECTCONFIG* pSubjectConfig) {
    logInfo("Preparing to send clearData request.");
    if (!isOpen(session)) return QV_ERROR_INVALID_HANDLE;
    const QVSession::Settings& s = *session.settings;
    CSoapClearRequest request;
    int rc = ClearDataRequestToSoap(s.key, dwRequestId, pArmbandConfig, pSubjectConfig, &request);
    if (rc != QV_SUCCESS) return rc;

    Call call;
    rc = call.init(s, true);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__ClearResponse> reply;
    int status = soap_call___ns3__clearData(call.soap(), s.uri.c_str(), nullptr, &request, &reply);
    rc = checkReply(call.soap(), status, reply.seen, "Could not send clearData request to server");
    if (rc != QV_SUCCESS) return rc;
    CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
    SetServerErrorCode(session.handle, reply.responseCode);
    if (reply.responseCode != 0) {
        logError("Error, server could not process clearData request, rc = %d.", reply.responseCode);
        return QV_ERROR_SERVER_PROCESSING;
    }
    return QV_SUCCESS;
}
