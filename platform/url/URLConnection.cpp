#include <qvplatform/URLConnection.h>

#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <curl/curl.h>
#include <strings.h>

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

Error errorForCurl(CURLcode rc, const std::optional<URL>& url) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL: return urlError(kURLErrorUnsupportedURL, "unsupported URL", url);
        case CURLE_URL_MALFORMAT: return urlError(kURLErrorBadURL, "bad URL", url);
        case CURLE_COULDNT_RESOLVE_HOST:
            return urlError(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.", url);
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
        case CURLE_WEIRD_SERVER_REPLY:
            return urlError(kURLErrorBadServerResponse, "The server sent a response that could not be read.", url);
        default: return urlError(kURLErrorUnknown, std::string("The load failed: ") + curl_easy_strerror(rc), url);
    }
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The TLS layer's reason for a refused connection, logged with the host and
// port only: the rest of a URL may carry credentials or tokens.
Error tlsFailure(CURLcode rc, const std::optional<URL>& url, const char* errorText) {
    std::string reason = errorText && *errorText ? errorText : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string where = url ? url->host() : std::string("?");
    if (url) where += ":" + std::to_string(url->port().value_or(url->scheme() == "https" ? 443 : 80));
    writeSystemLog(kLogSeverity, "TLS connection to " + loggable(where) + " refused: " + loggable(reason));
    Error e = errorForCurl(rc, url);
    e.userInfo().set(kLocalizedFailureReasonKey, reason);
    return e;
}

double limitSeconds(double t) { return t > 0 && t <= 1e7 ? t : 0; }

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
    RunLoop::TimePoint resourceDeadline = RunLoop::TimePoint::max();
    curl_off_t lastDown = 0, lastUp = 0;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (idleTimer && loop) loop->removeSource(idleTimer);
        releaseEasy();
    }

    void touch() { lastActivity = RunLoop::now(); }

    RunLoop::Duration idleLimit() const {
        double t = limitSeconds(request.timeoutInterval());
        return toDuration(t > 0 ? t : 60.0);
    }
    // until the idle limit or the resource deadline, whichever comes first
    RunLoop::Duration timeLeft() const {
        const auto now = RunLoop::now();
        auto left = idleLimit() - (now - lastActivity);
        if (resourceDeadline != RunLoop::TimePoint::max()) left = std::min(left, resourceDeadline - now);
        return left;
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
    void onIdleTimer();

    static size_t headerCallback(char* data, size_t size, size_t n, void* user);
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
        for (auto& [fd, id] : sockets_) loop_.removeSource(id);
        if (timer_) loop_.removeSource(timer_);
        curl_multi_cleanup(multi_);
    }

    RunLoop& loop() { return loop_; }

    void add(URLConnection::Impl* c) {
        conns_[c->easy] = c;
        curl_multi_add_handle(multi_, c->easy);
    }
    void remove(URLConnection::Impl* c) {
        curl_multi_remove_handle(multi_, c->easy);
        conns_.erase(c->easy);
    }

private:
    static int socketCallback(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* d = static_cast<Driver*>(user);
        auto it = d->sockets_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != d->sockets_.end()) {
                d->loop_.removeSource(it->second);
                d->sockets_.erase(it);
            }
            return 0;
        }
        unsigned ev = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev |= RunLoop::kReadable;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev |= RunLoop::kWritable;
        if (it != d->sockets_.end()) {
            d->loop_.updateDescriptor(it->second, ev);
            return 0;
        }
        try {  // nothing may be thrown through libcurl
            d->sockets_[s] = d->loop_.addDescriptor(s, ev, [d, s](unsigned ready) {
                int flags = 0;
                if (ready & RunLoop::kReadable) flags |= CURL_CSELECT_IN;
                if (ready & RunLoop::kWritable) flags |= CURL_CSELECT_OUT;
                if (ready & RunLoop::kError) flags |= CURL_CSELECT_ERR;
                d->action(s, flags);
            });
        } catch (...) {
            return -1;
        }
        return 0;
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

    RunLoop& loop_;
    CURLM* multi_;
    std::map<curl_socket_t, RunLoop::SourceId> sockets_;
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
    touch();
    if (!setupEasy()) {
        postFailure(urlError(kURLErrorUnknown, "The load could not be started.", request.url()));
        return;
    }
    active = true;
    driverOf->add(this);
}

size_t URLConnection::Impl::headerCallback(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Impl*>(user);
    std::size_t len = size * n;
    c->touch();
    std::string_view line(data, len);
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
    if (rc == CURLE_OK)
        events.push_back(Event{EventKind::Finish, {}, {}});
    else if (rc == CURLE_WRITE_ERROR && holdForChallenge)
        events.push_back(Event{
            EventKind::Fail,
            {},
            urlError(kURLErrorDataLengthExceedsMaximum, "The resource exceeds the maximum size.", request.url())});
    else if (isTlsFailure(rc))
        events.push_back(Event{EventKind::Fail, {}, tlsFailure(rc, request.url(), errorText)});
    else
        events.push_back(Event{EventKind::Fail, {}, errorForCurl(rc, request.url())});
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

void URLConnection::Impl::onIdleTimer() {
    idleTimer = 0;
    if (ended) return;
    if (auto left = timeLeft(); left > RunLoop::Duration::zero()) {
        idleTimer = loop->addTimer(left, [this] { onIdleTimer(); });
        return;
    }
    events.push_back(Event{EventKind::Fail, {}, urlError(kURLErrorTimedOut, "The request timed out.", request.url())});
    releaseEasy();
    deliver();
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
        if (double total = limitSeconds(d.request.timeoutIntervalForResource()); total > 0)
            d.resourceDeadline = RunLoop::now() + toDuration(total);
        d.begin();
        if (!d.ended) d.idleTimer = d.loop->addTimer(d.timeLeft(), [&d] { d.onIdleTimer(); });
    }
    return conn;
}

}  // namespace qvp
