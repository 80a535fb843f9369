#include <qvplatform/URLConnection.h>

#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>
#include <qvplatform/SocketProgress.h>

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace qvp {

URLConnectionDelegate::~URLConnectionDelegate() = default;

namespace {

constexpr std::size_t kMaxHeldBody = 64u * 1024u * 1024u;
constexpr int kLogSeverity = 4;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Header texts never carry line breaks onto the wire.
std::string oneLine(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

Error urlError(std::int64_t code, const std::string& description, const std::optional<URL>& url) {
    Dict info;
    info.set(kLocalizedDescriptionKey, description);
    if (url) info.set(kURLErrorFailingURLStringKey, url->absoluteString());
    return Error(kURLErrorDomain, code, std::move(info));
}

bool isTlsFailure(CURLcode rc) {
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return true;
        default: return false;
    }
}

// What libcurl reports of a reply that is broken once the connection has
// been made: no status line (taken as HTTP/0.9), a status that is not one, a
// header line beyond its bound (reported as out of memory).
bool isBrokenReply(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return true;
        default: return false;
    }
}

Error errorForCurl(CURLcode rc, const std::optional<URL>& url, bool connected) {
    if (connected && isBrokenReply(rc))
        return urlError(kURLErrorBadServerResponse, "The server sent a response that could not be read.", url);
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL: return urlError(kURLErrorUnsupportedURL, "unsupported URL", url);
        case CURLE_URL_MALFORMAT: return urlError(kURLErrorBadURL, "bad URL", url);
        case CURLE_COULDNT_RESOLVE_HOST:
            return urlError(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.", url);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return urlError(kURLErrorCannotFindHost, "The proxy's host name could not be found.", url);
        case CURLE_COULDNT_CONNECT:
            return urlError(kURLErrorCannotConnectToHost, "Could not connect to the server.", url);
        case CURLE_OPERATION_TIMEDOUT: return urlError(kURLErrorTimedOut, "The request timed out.", url);
        case CURLE_PEER_FAILED_VERIFICATION:
            return urlError(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.", url);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return urlError(kURLErrorSecureConnectionFailed, "A TLS error caused the secure connection to fail.", url);
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return urlError(kURLErrorNetworkConnectionLost, "The network connection was lost.", url);
        default: return urlError(kURLErrorUnknown, std::string("The load failed: ") + curl_easy_strerror(rc), url);
    }
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Host and port of a URL, all that a log line tells of it: the rest may
// carry credentials or tokens.
std::string hostAndPort(const std::optional<URL>& url) {
    std::string where = url ? url->host() : std::string("?");
    if (url) where += ":" + std::to_string(url->port().value_or(url->scheme() == "https" ? 443 : 80));
    return where;
}

// libcurl's reason for a failed load: its error text, else its code's text.
std::string curlReason(CURLcode rc, const char* errorText) {
    std::string reason = errorText && *errorText ? errorText : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return reason;
}

// Logs why a load failed ("refused", "failed", "timed out"), so that a
// refused tunnel, a dropped line and a refused handshake can be told apart.
void logFailure(bool tls, const std::optional<URL>& url, const char* outcome, const std::string& reason) {
    writeSystemLog(kLogSeverity, std::string(tls ? "TLS connection to " : "Connection to ") +
                                     loggable(hostAndPort(url)) + " " + outcome + ": " + loggable(reason));
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

double limitSeconds(double t) { return t > 0 && t <= 1e7 ? t : 0; }

// How often a load that libcurl may not see moving is looked at: its send
// queue draining, its set-up advancing.
RunLoop::Duration sampleInterval(RunLoop::Duration idle) {
    return std::clamp<RunLoop::Duration>(idle / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

RunLoop::Duration toDuration(double seconds) {
    return std::chrono::duration_cast<RunLoop::Duration>(std::chrono::duration<double>(seconds));
}

class Driver;
Driver& driver();

}  // namespace

struct URLConnection::Impl {
    enum class EventKind { Head, Data, Finish, Fail };
    struct Event {
        EventKind kind;
        std::string data;
        Error error;
    };

    URLConnection* self = nullptr;
    std::shared_ptr<URLConnection> keepAlive;  // while loading
    URLRequest request;
    std::shared_ptr<URLConnectionDelegate> delegate;
    RunLoop* loop = nullptr;
    Driver* driverOf = nullptr;  // the starting thread's
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    bool active = false;  // easy handle in the multi
    bool ended = false;   // finished, failed or cancelled

    // head being read
    long status = 0;
    HeaderFields fields;
    bool headDone = false;
    bool holdForChallenge = false;
    URLResponse heldHead;
    std::string heldBody;
    long failureCount = 0;
    std::optional<URLCredential> credential;

    std::deque<Event> events;
    RunLoop::SourceId idleTimer = 0;
    RunLoop::TimePoint lastActivity;
    curl_off_t lastDown = 0, lastUp = 0;
    char errorText[CURL_ERROR_SIZE] = {};

    // Where the load stands: setting up (lookup, connect, tunnel, TLS), its
    // request leaving, or the request gone and the reply awaited or read.
    enum class Stage { SetUp, Sending, Sent };
    Stage stage = Stage::SetUp;
    // the reply limit's end in the set-up and once the request has left
    RunLoop::TimePoint limitDeadline = RunLoop::TimePoint::max();
    // set-up milestones seen so far (libcurl's times of connect and handshake)
    curl_off_t connectedAt = 0, handshakeAt = 0;
    // bytes of the request that have left the send queue, never less than before
    curl_off_t sentBytes = 0;
    // the whole request has left and the peer has acknowledged it
    bool requestDelivered = false;
    // the request went to a proxy (the whole URL in its request line, or a
    // tunnel): the peer that acknowledged it may still be feeding the server
    bool viaProxy = false;
    // how much longer the reply's beginning is awaited, and the reply's limit
    // runs, once a proxy has taken the request whole: the far link's time for
    // the body at the floor's rate, at most the reply limit
    RunLoop::Duration farLink{};
    // The moments the acknowledged bytes grew, as the looks saw them: a
    // growth seen at `at` happened after `after`, the look before. The first
    // is the look when the request began to leave.
    struct SendSample {
        RunLoop::TimePoint at;
        RunLoop::TimePoint after;
        curl_off_t sent;
    };
    std::deque<SendSample> sendSamples;
    RunLoop::TimePoint lastLook;

    ~Impl() {
        if (idleTimer && loop) loop->removeSource(idleTimer);
        releaseEasy();
    }

    void touch() { lastActivity = RunLoop::now(); }

    RunLoop::Duration idleLimit() const {
        double t = limitSeconds(request.timeoutInterval());
        return toDuration(t > 0 ? t : 60.0);
    }
    RunLoop::Duration replyLimit() const { return toDuration(limitSeconds(request.timeoutIntervalForReply())); }
    void startReplyLimit() {
        limitDeadline = limitSeconds(request.timeoutIntervalForReply()) > 0 ? RunLoop::now() + replyLimit()
                                                                            : RunLoop::TimePoint::max();
    }
    // the request has wholly left, or the reply has begun before it had
    void requestGone() {
        if (stage == Stage::Sent) return;
        stage = Stage::Sent;
        sendSamples.clear();
        startReplyLimit();
    }
    // A proxy has the whole request and the reply has not begun.
    void awaitFarLink() {
        const double floor = request.minimumSendRate();
        if (!viaProxy || floor <= 0) return;
        farLink = toDuration(static_cast<double>(request.httpBody().size()) / floor);
        if (limitDeadline != RunLoop::TimePoint::max()) {
            farLink = std::min(farLink, replyLimit());
            limitDeadline += farLink;
        }
    }

    bool challengeReady = false;

    void releaseEasy();
    bool setupEasy();
    void begin();
    void onDone(CURLcode rc);
    void deliver();
    void postFailure(Error error);
    void answerChallenge(URLConnectionDelegate& del);
    void stop();
    void sample();
    bool belowFloor(double& span);
    void timeOut(const std::string& reason);
    void onIdleTimer();
    void watchSoon();

    static size_t headerCallback(char* data, size_t size, size_t n, void* user);
    static int debugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
    static size_t writeCallback(char* data, size_t size, size_t n, void* user);
    static int progressCallback(void* user, curl_off_t dlt, curl_off_t dln, curl_off_t ult, curl_off_t uln);
};

namespace {

// One libcurl multi handle per thread, on that thread's run loop.
class Driver {
public:
    explicit Driver(RunLoop& loop) : loop_(loop), multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::socketCallback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::timerCallback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~Driver() {
        for (auto& [fd, watch] : sockets_) loop_.removeSource(watch.id);
        if (timer_) loop_.removeSource(timer_);
        curl_multi_cleanup(multi_);
    }

    void add(URLConnection::Impl* c) {
        conns_[c->easy] = c;
        curl_multi_add_handle(multi_, c->easy);
    }
    void remove(URLConnection::Impl* c) {
        curl_multi_remove_handle(multi_, c->easy);
        conns_.erase(c->easy);
    }

    // Bytes sent on the load's connection that the peer has not acknowledged
    // yet (the kernel's send queue); -1 when libcurl waits on no TCP socket
    // of the load. libcurl names its socket only once the load has ended.
    int unacknowledged(CURL* easy) const {
        int total = -1;
        for (const auto& [s, watch] : sockets_) {
            if (watch.easy != easy) continue;
            if (const auto progress = readSocketProgress(s))
                total = std::max(total, 0) + static_cast<int>(progress->queued);
        }
        return total;
    }

private:
    static int socketCallback(CURL* easy, curl_socket_t s, int what, void* user, void*) {
        auto* d = static_cast<Driver*>(user);
        auto it = d->sockets_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != d->sockets_.end()) {
                d->loop_.removeSource(it->second.id);
                d->sockets_.erase(it);
            }
            return 0;
        }
        unsigned ev = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev |= RunLoop::kReadable;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev |= RunLoop::kWritable;
        if (it != d->sockets_.end()) {
            it->second.easy = easy;
            d->loop_.updateDescriptor(it->second.id, ev);
            return 0;
        }
        try {  // nothing may be thrown through libcurl
            RunLoop::SourceId id = d->loop_.addDescriptor(s, ev, [d, s](unsigned ready) {
                int flags = 0;
                if (ready & RunLoop::kReadable) flags |= CURL_CSELECT_IN;
                if (ready & RunLoop::kWritable) flags |= CURL_CSELECT_OUT;
                if (ready & RunLoop::kError) flags |= CURL_CSELECT_ERR;
                d->moved(s);
                d->action(s, flags);
            });
            d->sockets_[s] = Watch{id, easy};
        } catch (...) {
            return -1;
        }
        return 0;
    }

    // A socket that libcurl waits on became ready: bytes arrived, the
    // connect completed or sent bytes left the buffer. That is activity of
    // its load, also in a TLS handshake, of which libcurl counts nothing.
    void moved(curl_socket_t s) {
        auto it = sockets_.find(s);
        if (it == sockets_.end()) return;
        auto c = conns_.find(it->second.easy);
        if (c != conns_.end()) c->second->touch();
    }

    static int timerCallback(CURLM*, long ms, void* user) {
        auto* d = static_cast<Driver*>(user);
        if (ms < 0) {
            if (d->timer_) d->loop_.removeSource(d->timer_);
            d->timer_ = 0;
            return 0;
        }
        auto delay = std::chrono::milliseconds(ms);
        if (d->timer_) {
            d->loop_.rescheduleTimer(d->timer_, delay);
        } else {
            d->timer_ = d->loop_.addTimer(delay, [d] {
                d->timer_ = 0;
                d->action(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }

    void action(curl_socket_t s, int flags) {
        int running = 0;
        curl_multi_socket_action(multi_, s, flags, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = conns_.find(msg->easy_handle);
            if (it != conns_.end()) it->second->onDone(msg->data.result);
        }
        // deliver outside libcurl's callbacks: delegates may cancel or start loads
        std::vector<std::pair<std::shared_ptr<URLConnection>, URLConnection::Impl*>> snapshot;
        for (auto& [easy, c] : conns_)
            if ((!c->events.empty() || c->challengeReady) && c->keepAlive) snapshot.emplace_back(c->keepAlive, c);
        for (auto& [conn, c] : snapshot) c->deliver();
    }

    struct Watch {
        RunLoop::SourceId id;
        CURL* easy;
    };
    RunLoop& loop_;
    CURLM* multi_;
    std::map<curl_socket_t, Watch> sockets_;
    RunLoop::SourceId timer_ = 0;
    std::map<CURL*, URLConnection::Impl*> conns_;
};

Driver& driver() {
    thread_local Driver d(RunLoop::current());
    return d;
}

}  // namespace

void URLConnection::Impl::releaseEasy() {
    if (easy) {
        if (active) driverOf->remove(this);
        active = false;
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (headerList) {
        curl_slist_free_all(headerList);
        headerList = nullptr;
    }
}

bool URLConnection::Impl::setupEasy() {
    easy = curl_easy_init();
    if (!easy) return false;
    const URL& url = *request.url();
    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // a lookup still running when the load ends is left to finish on its own
    // thread: removing the handle would otherwise join it, blocking the loop
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    if (request.freshConnection()) {
        // a kept-alive connection that died would have libcurl resend it
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // proxies from the environment (see the header); the request's own
    // fields go to the server only, never into a CONNECT to the proxy, and
    // the proxy's reply to a CONNECT is no reply head of the load
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // our own floor, whatever the system's TLS policy allows
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    errorText[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
    // the request heads as sent, for the route they took (nothing is printed)
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Impl::debugCallback);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const std::string& method = request.httpMethod();
    if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody().size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.httpBody().data());
    } else if (method == "GET" || method.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!request.httpBody().empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody().size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.httpBody().data());
        }
    }

    // the caller's fields exactly; libcurl adds no Expect or Accept of its own
    bool haveAccept = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        std::string n = oneLine(name), v = oneLine(value);
        if (n.empty()) continue;
        if (iequals(n, "Accept")) haveAccept = true;
        std::string line = v.empty() ? n + ";" : n + ": " + v;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    headerList = curl_slist_append(headerList, "Expect:");
    if (!haveAccept) headerList = curl_slist_append(headerList, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

    if (credential) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, credential->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, credential->password.c_str());
    }
    return true;
}

void URLConnection::Impl::begin() {
    status = 0;
    fields.clear();
    headDone = false;
    holdForChallenge = false;
    heldBody.clear();
    lastDown = lastUp = 0;
    stage = Stage::SetUp;
    connectedAt = handshakeAt = 0;
    sentBytes = 0;
    requestDelivered = false;
    viaProxy = false;
    farLink = {};
    sendSamples.clear();
    startReplyLimit();
    touch();
    if (!setupEasy()) {
        postFailure(urlError(kURLErrorUnknown, "The load could not be started.", request.url()));
        return;
    }
    active = true;
    driverOf->add(this);
}

// A request head through a proxy names the whole URL, or asks for a tunnel.
int URLConnection::Impl::debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto* c = static_cast<Impl*>(user);
    const std::string_view head(data, size);
    const auto blank = head.find(' ');
    if (blank == std::string_view::npos) return 0;
    const std::string_view target = head.substr(blank + 1);
    if (head.substr(0, blank) == "CONNECT" || target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://")
        c->viaProxy = true;
    return 0;
}

size_t URLConnection::Impl::headerCallback(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Impl*>(user);
    std::size_t len = size * n;
    c->touch();
    std::string_view line(data, len);
    c->requestGone();  // the reply has begun
    c->farLink = {};
    if (line.substr(0, 5) == "HTTP/") {
        c->status = 0;
        c->fields.clear();
        c->headDone = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            c->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return len;
    }
    std::string t = trim(line);
    if (t.empty()) {
        if (c->status >= 100 && c->status < 200) return len;  // interim reply
        if (c->headDone) return len;                          // trailers
        c->headDone = true;
        URLResponse head;
        head.url = c->request.url();
        head.statusCode = c->status;
        head.headerFields = c->fields;
        if (auto ct = head.valueForHeaderField("Content-Type")) {
            auto semi = ct->find(';');
            std::string type = trim(ct->substr(0, semi));
            if (!type.empty()) head.mimeType = type;
            if (semi != std::string::npos) {
                auto cs = ct->find("charset=", semi);
                if (cs != std::string::npos) {
                    std::string enc = trim(ct->substr(cs + 8));
                    auto end = enc.find(';');
                    head.textEncodingName = trim(enc.substr(0, end));
                }
            }
        }
        bool basic = false;
        for (const auto& [name, value] : c->fields)
            if (iequals(name, "WWW-Authenticate") && value.size() >= 5 &&
                iequals(std::string_view(value).substr(0, 5), "Basic"))
                basic = true;
        if (c->status == 401 && basic) {
            c->holdForChallenge = true;
            c->heldHead = std::move(head);
        } else {
            c->events.push_back(Event{EventKind::Head, {}, {}});
            c->heldHead = std::move(head);
        }
        return len;
    }
    if (t[0] == ' ' || t[0] == '\t') return len;
    auto colon = t.find(':');
    if (colon == std::string::npos) return len;
    c->fields.emplace_back(trim(std::string_view(t).substr(0, colon)), trim(std::string_view(t).substr(colon + 1)));
    return len;
}

size_t URLConnection::Impl::writeCallback(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Impl*>(user);
    std::size_t len = size * n;
    c->touch();
    if (c->ended) return 0;
    if (c->holdForChallenge) {
        if (c->heldBody.size() + len > kMaxHeldBody) return 0;
        c->heldBody.append(data, len);
        return len;
    }
    if (!c->events.empty() && c->events.back().kind == EventKind::Data)
        c->events.back().data.append(data, len);
    else
        c->events.push_back(Event{EventKind::Data, std::string(data, len), {}});
    return len;
}

int URLConnection::Impl::progressCallback(void* user, curl_off_t, curl_off_t dln, curl_off_t, curl_off_t uln) {
    auto* c = static_cast<Impl*>(user);
    if (dln != c->lastDown || uln != c->lastUp) {
        c->lastDown = dln;
        c->lastUp = uln;
        c->touch();
    }
    return 0;
}

void URLConnection::Impl::onDone(CURLcode rc) {
    if (ended) return;
    if (rc == CURLE_OK && holdForChallenge) {
        challengeReady = true;  // answered in deliver(), outside libcurl
        return;
    }
    if (rc == CURLE_OK) {
        events.push_back(Event{EventKind::Finish, {}, {}});
        return;
    }
    const std::string reason = curlReason(rc, errorText);
    const bool tls = isTlsFailure(rc);
    logFailure(tls, request.url(), tls ? "refused" : "failed", reason);
    long proxyStatus = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus >= 300 && !headDone) {
        // the proxy refused the tunnel: its answer stands for the server's,
        // as it would for an http URL through the same proxy
        URLResponse head;
        head.url = request.url();
        head.statusCode = proxyStatus;
        heldHead = std::move(head);
        events.push_back(Event{EventKind::Head, {}, {}});
        events.push_back(Event{EventKind::Finish, {}, {}});
        return;
    }
    curl_off_t connected = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    Error error =
        rc == CURLE_WRITE_ERROR && holdForChallenge
            ? urlError(kURLErrorDataLengthExceedsMaximum, "The resource exceeds the maximum size.", request.url())
            : errorForCurl(rc, request.url(), connected > 0);
    error.userInfo().set(kLocalizedFailureReasonKey, reason);
    if (requestDelivered) error.userInfo().set(kURLErrorRequestDeliveredKey, true);
    events.push_back(Event{EventKind::Fail, {}, std::move(error)});
}

void URLConnection::Impl::stop() {
    ended = true;
    events.clear();
    challengeReady = false;
    if (idleTimer) loop->removeSource(idleTimer);
    idleTimer = 0;
    releaseEasy();
}

void URLConnection::Impl::postFailure(Error error) {
    events.push_back(Event{EventKind::Fail, {}, std::move(error)});
    loop->post([conn = keepAlive] { conn->impl_->deliver(); });
}

// Looks at what libcurl does not report while it waits: the set-up's
// milestones and the request's bytes draining from the send queue.
void URLConnection::Impl::sample() {
    if (!easy || !active) return;
    curl_off_t connect = 0, handshake = 0, pretransfer = 0, handed = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (connect != connectedAt || handshake != handshakeAt) {
        connectedAt = connect;
        handshakeAt = handshake;
        touch();
    }
    if (stage == Stage::Sent || pretransfer == 0) return;
    const auto now = RunLoop::now();
    if (stage == Stage::SetUp) {
        // the request begins to leave: its progress bounds it, not the limit
        stage = Stage::Sending;
        limitDeadline = RunLoop::TimePoint::max();
    }
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &handed);
    // unknown without a socket: then what libcurl handed over counts, and
    // the reply's beginning ends the stage
    const int queued = driverOf->unacknowledged(easy);
    // what was handed over less what still waits for the peer's
    // acknowledgement (the head and TLS framing make it approximate)
    bool grew = false;
    if (const curl_off_t sent = handed - std::max(queued, 0); sent > sentBytes) {
        sentBytes = sent;
        grew = true;
        touch();
    }
    if (handed >= static_cast<curl_off_t>(request.httpBody().size()) && queued == 0) {
        requestDelivered = true;
        if (stage != Stage::Sent) {
            requestGone();
            awaitFarLink();
        }
        return;
    }
    if (sendSamples.empty())
        sendSamples.push_back(SendSample{now, now, sentBytes});
    else if (grew)
        sendSamples.push_back(SendSample{now, lastLook, sentBytes});
    lastLook = now;
}

// Whether the request leaves below the floor: the acknowledged bytes
// arrive in steps (a full receive buffer opens a segment or a few KB at a
// time), so the rate is taken between two growths at least a time-out
// interval apart, over the shortest time they can lie apart. A steady
// upload above the floor is never cut, however coarse its steps; one that
// stops growing ends by the idle limit.
bool URLConnection::Impl::belowFloor(double& span) {
    const double floor = request.minimumSendRate();
    if (stage != Stage::Sending || floor <= 0 || sendSamples.size() < 2) return false;
    const auto window = idleLimit();
    const SendSample& last = sendSamples.back();
    while (sendSamples.size() > 2 && last.after - sendSamples[1].at >= window) sendSamples.pop_front();
    const SendSample& from = sendSamples.front();
    if (last.after - from.at < window) return false;
    span = std::chrono::duration<double>(last.after - from.at).count();
    return static_cast<double>(last.sent - from.sent) < floor * span;
}

void URLConnection::Impl::timeOut(const std::string& reason) {
    logFailure(false, request.url(), "timed out", reason);
    Error error = urlError(kURLErrorTimedOut, "The request timed out.", request.url());
    error.userInfo().set(kLocalizedFailureReasonKey, reason);
    if (requestDelivered) error.userInfo().set(kURLErrorRequestDeliveredKey, true);
    events.push_back(Event{EventKind::Fail, {}, std::move(error)});
    releaseEasy();
    deliver();
}

void URLConnection::Impl::onIdleTimer() {
    idleTimer = 0;
    if (ended) return;
    sample();
    const auto now = RunLoop::now();
    const auto idle = idleLimit() + farLink;
    const double idleSeconds = std::chrono::duration<double>(idle).count();
    const auto idleLeft = idle - (now - lastActivity);
    if (idleLeft <= RunLoop::Duration::zero()) return timeOut("nothing moved for " + secondsText(idleSeconds));
    if (now >= limitDeadline)
        return timeOut(std::string(stage == Stage::Sent ? "the reply" : "the set-up") + " took longer than " +
                       secondsText(std::chrono::duration<double>(replyLimit()).count()));
    if (double span = 0; belowFloor(span))
        return timeOut("less than " + std::to_string(static_cast<long long>(request.minimumSendRate())) +
                       " bytes per second of the request left in " + secondsText(span));
    auto next = std::min(idleLeft, limitDeadline - now);
    if (stage != Stage::Sent) next = std::min(next, sampleInterval(idle));
    idleTimer = loop->addTimer(next, [this] { onIdleTimer(); });
}

// The watch looks again soon: a load (re)started sets up and sends anew.
void URLConnection::Impl::watchSoon() {
    if (ended) return;
    if (idleTimer) loop->removeSource(idleTimer);
    idleTimer = loop->addTimer(sampleInterval(idleLimit()), [this] { onIdleTimer(); });
}

void URLConnection::Impl::answerChallenge(URLConnectionDelegate& del) {
    challengeReady = false;
    URLProtectionSpace space;
    if (request.url()) {
        space.host = request.url()->host();
        space.protocol = request.url()->scheme();
        space.port = request.url()->port().value_or(space.protocol == "https" ? 443 : 80);
    }
    space.authenticationMethod = "Basic";
    if (auto h = heldHead.valueForHeaderField("WWW-Authenticate")) {
        auto r = h->find("realm=");
        if (r != std::string::npos) {
            std::string realm = h->substr(r + 6);
            if (!realm.empty() && realm[0] == '"') {
                auto end = realm.find('"', 1);
                realm = realm.substr(1, end == std::string::npos ? std::string::npos : end - 1);
            }
            space.realm = realm;
        }
    }
    URLAuthenticationChallenge challenge(space, failureCount, heldHead);
    del.connectionDidReceiveAuthenticationChallenge(*self, challenge);
    if (ended) return;
    switch (challenge.disposition()) {
        case URLAuthenticationChallenge::Disposition::UseCredential:
            ++failureCount;
            credential = challenge.credential();
            releaseEasy();
            begin();
            watchSoon();
            return;
        case URLAuthenticationChallenge::Disposition::Cancel:
            stop();
            delegate.reset();
            keepAlive.reset();
            return;
        default:
            events.push_back(Event{EventKind::Head, {}, {}});
            if (!heldBody.empty()) events.push_back(Event{EventKind::Data, std::move(heldBody), {}});
            heldBody.clear();
            events.push_back(Event{EventKind::Finish, {}, {}});
            holdForChallenge = false;
            return;
    }
}

void URLConnection::Impl::deliver() {
    if (ended) return;
    std::shared_ptr<URLConnection> hold = keepAlive;  // delegates may drop the last reference
    std::shared_ptr<URLConnectionDelegate> del = delegate;
    if (!hold || !del) return;
    if (challengeReady) {
        answerChallenge(*del);
        if (ended) return;
    }
    while (!events.empty() && !ended) {
        Event ev = std::move(events.front());
        events.pop_front();
        switch (ev.kind) {
            case EventKind::Head: del->connectionDidReceiveResponse(*self, heldHead); break;
            case EventKind::Data:
                del->connectionDidReceiveData(*self, reinterpret_cast<const std::uint8_t*>(ev.data.data()),
                                              ev.data.size());
                break;
            case EventKind::Finish:
            case EventKind::Fail:
                stop();
                if (ev.kind == EventKind::Finish)
                    del->connectionDidFinishLoading(*self);
                else
                    del->connectionDidFailWithError(*self, ev.error);
                delegate.reset();
                keepAlive.reset();
                return;
        }
    }
}

void URLAuthenticationChallenge::useCredential(const URLCredential& credential) {
    credential_ = credential;
    disposition_ = Disposition::UseCredential;
}

void URLRequest::setValue(const std::string& value, const std::string& field) {
    for (auto& [name, v] : headers_)
        if (iequals(name, field)) {
            v = value;
            return;
        }
    headers_.emplace_back(field, value);
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
    for (const auto& [name, v] : headers_)
        if (iequals(name, field)) return v;
    return std::nullopt;
}

std::optional<std::string> URLResponse::valueForHeaderField(const std::string& field) const {
    for (const auto& [name, v] : headerFields)
        if (iequals(name, field)) return v;
    return std::nullopt;
}

std::string URLResponse::localizedStringForStatusCode(long code) {
    static const std::map<long, const char*> texts = {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non-Authoritative Information"},
                                                      {204, "No Content"},
                                                      {205, "Reset Content"},
                                                      {206, "Partial Content"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {305, "Use Proxy"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {402, "Payment Required"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {406, "Not Acceptable"},
                                                      {407, "Proxy Authentication Required"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {411, "Length Required"},
                                                      {412, "Precondition Failed"},
                                                      {413, "Payload Too Large"},
                                                      {414, "URI Too Long"},
                                                      {415, "Unsupported Media Type"},
                                                      {416, "Range Not Satisfiable"},
                                                      {417, "Expectation Failed"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"},
                                                      {505, "HTTP Version Not Supported"}};
    auto it = texts.find(code);
    if (it != texts.end()) return it->second;
    if (code >= 100 && code < 200) return "Informational";
    if (code >= 200 && code < 300) return "Success";
    if (code >= 300 && code < 400) return "Redirection";
    if (code >= 400 && code < 500) return "Client Error";
    if (code >= 500 && code < 600) return "Server Error";
    return "Unknown Status";
}

URLConnection::URLConnection() : impl_(std::make_unique<Impl>()) {}

URLConnection::~URLConnection() = default;

const URLRequest& URLConnection::originalRequest() const { return impl_->request; }

void URLConnection::cancel() {
    Impl& d = *impl_;
    if (d.ended) return;
    auto hold = shared_from_this();
    d.stop();
    d.delegate.reset();
    d.keepAlive.reset();
}

std::shared_ptr<URLConnection> URLConnection::start(URLRequest request,
                                                    std::shared_ptr<URLConnectionDelegate> delegate) {
    globalInit();
    std::shared_ptr<URLConnection> conn(new URLConnection());
    Impl& d = *conn->impl_;
    d.self = conn.get();
    d.keepAlive = conn;
    d.request = std::move(request);
    d.delegate = std::move(delegate);
    d.loop = &RunLoop::current();
    d.driverOf = &driver();
    const auto& url = d.request.url();
    if (!url) {
        d.postFailure(urlError(kURLErrorBadURL, "bad URL", url));
    } else if (url->scheme() != "http" && url->scheme() != "https") {
        d.postFailure(urlError(kURLErrorUnsupportedURL, "unsupported URL", url));
    } else {
        d.begin();
        d.watchSoon();
    }
    return conn;
}

}  // namespace qvp
