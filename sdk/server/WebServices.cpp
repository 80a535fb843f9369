#include "WebServices.h"

#include "CServerTime.h"
#include "AdoptedConnect.h"
#include "CSoapUtil.h"
#include "NameLookup.h"
#include "QVSession.h"
#include "QVKeys.h"
#include "QVSessionManager.h"
#include "SoapConversions.h"
#include "SoapNamespaces.h"

#include "SdkErrors.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>
#include <qvplatform/SocketProgress.h>
#include <qvplatform/URLParts.h>
#include <qvplatform/XmlShape.h>

#include <soapH.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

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
// The shape of a reply, counted as its bytes arrive (after gzip or deflate)
// and refused before the runtime parses past it: the runtime's cost grows
// with the square of the attribute names it has seen. A processData reply
// holds its values and a few elements per series; every other reply a few
// dozen elements. No reply needs more than a few attributes (namespace
// declarations, a type).
constexpr qvp::XmlShapeLimits kDataReplyShape{4u << 20, 64, 32, 4u << 20, 64};
constexpr qvp::XmlShapeLimits kShortReplyShape{4096, 64, 32, 4096, 64};

// A call's time-out in seconds by the network speed (1 slow, 2 medium, 3
// fast; 0 and any other value are medium): short calls, all other calls.
struct CallTimeouts {
    int shortCall;
    int otherCall;
};
constexpr CallTimeouts kSlowTimeouts{60, 600};
constexpr CallTimeouts kMediumTimeouts{40, 300};
constexpr CallTimeouts kFastTimeouts{20, 120};

// A request still leaving must move at least this many bytes a second over
// each span of the step's time-out, as curl's low-speed limit has it: a peer
// that takes a byte now and then cannot hold the call.
constexpr uint64_t kFloorBytesPerSecond = 1024;
// While the request leaves it is written in pieces of this size once the
// socket has room: a piece fits at once, so no write waits inside the
// runtime, where its progress could not be seen.
constexpr size_t kRequestPiece = 4096;
// The longest wait between two looks at a request still leaving.
constexpr std::chrono::milliseconds kLookInterval{250};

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

using Clock = std::chrono::steady_clock;

// The bytes that moved over the last span of a time-out, from samples taken
// as the request leaves; trivially destructible.
class ProgressWindow {
public:
    void start(Clock::time_point now, uint64_t moved, Clock::duration span, uint64_t floorBytes) {
        span_ = span;
        every_ = std::max<Clock::duration>(span / (kSlots / 2), std::chrono::milliseconds(1));
        floorBytes_ = floorBytes;
        count_ = 0;
        next_ = 0;
        add(now, moved);
    }
    // false once less than the floor moved over the last span
    bool note(Clock::time_point now, uint64_t moved) {
        const Sample& newest = samples_[(next_ + kSlots - 1) % kSlots];
        if (now - newest.at >= every_) add(now, moved);
        // the newest sample that is a whole span old
        const Sample* base = nullptr;
        for (int i = 1; i <= count_; ++i) {
            const Sample& s = samples_[(next_ + kSlots - i) % kSlots];
            if (now - s.at >= span_) {
                base = &s;
                break;
            }
        }
        return !base || moved - base->moved >= floorBytes_;
    }

private:
    // a span holds kSlots / 2 samples, the ring two spans
    static constexpr int kSlots = 16;
    struct Sample {
        Clock::time_point at;
        uint64_t moved;
    };
    void add(Clock::time_point now, uint64_t moved) {
        samples_[next_] = {now, moved};
        next_ = (next_ + 1) % kSlots;
        count_ = std::min(count_ + 1, kSlots);
    }
    Sample samples_[kSlots];
    int count_ = 0;
    int next_ = 0;
    Clock::duration span_{};
    Clock::duration every_{};
    uint64_t floorBytes_ = 0;
};

// Where a call is: connecting (name lookup, connect, proxy tunnel, TLS),
// its request leaving, or its reply awaited and read.
enum class Phase : unsigned char { connecting, sending, replying };

// Context state the runtime's callbacks need; trivially destructible, as
// InitSoap keeps it in the context's own memory.
struct CallState {
    int (*posthdr)(struct soap*, const char*, const char*) = nullptr;
    int (*parsehdr)(struct soap*, const char*, const char*) = nullptr;
    int (*parse)(struct soap*) = nullptr;
    int (*beginRecv)(struct soap*) = nullptr;
    int (*endRecv)(struct soap*) = nullptr;
    SOAP_SOCKET (*open)(struct soap*, const char*, const char*, int) = nullptr;
    int (*close)(struct soap*) = nullptr;
    size_t (*recv)(struct soap*, char*, size_t) = nullptr;
    int (*send)(struct soap*, const char*, size_t) = nullptr;
    int (*prepareRecv)(struct soap*, const char*, size_t) = nullptr;
    std::optional<qvp::XmlShape> shape;  // of the reply as it is read
    bool tunnel = false;                 // https through a proxy
    const char* host = nullptr;          // the endpoint's host, for TLS (context memory)
    bool hostIsAddress = false;          // a literal IPv4 or IPv6 address
    Phase phase = Phase::connecting;
    // connecting: counted from the call's start; replying: from the moment
    // the request had left
    Clock::time_point deadline;
    int limitSeconds = 0;
    int stepSeconds = 0;      // the network speed's time-out
    ProgressWindow progress;  // of the request while it leaves
    bool overLimit = false;   // the limit ended the call
    bool tooSlow = false;     // the request moved below the floor
    bool connected = false;   // a connection was made (and its TLS handshake done)
    bool timedOut = false;    // a read of the reply ended without bytes at its time-out
    bool notHttp = false;     // what came back had no HTTP status line
    bool replied = false;     // bytes of a reply were read
    bool httpSeen = false;    // the reply was read as HTTP (not as a bare XML document)
    bool earlyReply = false;  // a reply came while the request was leaving: the rest is not sent
    bool statusLine = false;  // the message being read began with an HTTP status line
    bool chunksCut = false;   // a chunked body ended before its last chunk
    // a call that its session may give up (CallSlot): ready once it is
    int wakeFd = -1;
    struct CallSlot* slot = nullptr;
    bool givenUp = false;  // the call was given up
    // the request goes to a proxy (plain, or through its tunnel), and the
    // bytes of it handed to the socket
    bool proxied = false;
    uint64_t handed = 0;
    // a proxy took the request whole before the reply began: its first byte
    // is awaited until firstByteBy, the far link's time for the request at
    // the floor's rate (at most the reply's limit) past the step's time-out
    bool farLink = false;
    Clock::time_point firstByteBy;
};

CallState* stateOf(struct soap* soap) { return static_cast<CallState*>(soap->user); }

// The proxy's credentials go to the proxy only: inside a CONNECT tunnel the
// request is the service's, which must never see them.
int postHeader(struct soap* soap, const char* key, const char* value) {
    auto* state = stateOf(soap);
    if (state && state->tunnel && key && soap->status != SOAP_CONNECT && strcasecmp(key, "Proxy-Authorization") == 0)
        return SOAP_OK;
    return state && state->posthdr ? state->posthdr(soap, key, value) : SOAP_OK;
}

// A Content-Length is digits only, and at most a reply's cap: the runtime
// would take a negative one as huge and allocate for an error reply's body.
bool goodContentLength(const char* value) {
    std::string_view v = value ? value : "";
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return false;
    ULONG64 n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<ULONG64>(c - '0');
        if (n > kMaxReplyBytes) return false;
    }
    return true;
}

int parseHeader(struct soap* soap, const char* key, const char* value) {
    auto* state = stateOf(soap);
    // matched as the runtime matches it: any byte in place of the "-"
    if (key && soap_tag_cmp(key, "Content-Length") == 0 && !goodContentLength(value)) {
        logError("Reply refused: Content-Length \"%s\" is no number of bytes up to the 64 MiB limit of a reply.",
                 qvp::loggable(std::string_view(value ? value : "").substr(0, 40)).c_str());
        return soap_set_receiver_error(soap, "Bad Content-Length", "Content-Length refused", SOAP_HTTP_ERROR);
    }
    return state && state->parsehdr ? state->parsehdr(soap, key, value) : SOAP_OK;
}

// "HTTP/", a digit, ".", a digit, a blank, three digits, then a blank or
// the end: how every HTTP/1 reply begins.
bool isStatusLine(const char* line) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::strncmp(line, "HTTP/", 5) != 0) return false;
    const char* p = line + 5;
    if (!digit(p[0]) || p[1] != '.' || !digit(p[2]) || p[3] != ' ') return false;
    p += 4;
    return digit(p[0]) && digit(p[1]) && digit(p[2]) && (p[3] == '\0' || p[3] == ' ');
}

// A reply that is no whole HTTP reply fails as a transport error.
int refuseReply(struct soap* soap, const char* why) {
    logError("Reply refused: %s.", why);
    return soap_set_receiver_error(soap, "Bad HTTP reply", why, SOAP_HTTP_ERROR);
}

// Reads a reply's status line and header, skipping every interim reply
// (1xx) before the final one: the runtime skips 100 Continue only. 101
// (a protocol switch, never asked for) stays the error it is.
int parseReply(struct soap* soap) {
    auto* state = stateOf(soap);
    // the runtime reads a reply that does not begin with "<" as HTTP
    state->httpSeen = true;
    for (;;) {
        // what an interim reply's header changes does not carry over
        const soap_mode imode = soap->imode;
        const short zlibIn = soap->zlib_in;
        const int rc = state->parse(soap);
        // nothing (more) came, or a line past the runtime's buffer
        if (rc == SOAP_EOF || rc == 414) return rc;
        if (!isStatusLine(soap->msgbuf)) {
            // no status the runtime would report in place of the refusal
            soap->status = 0;
            state->notHttp = true;
            return refuseReply(soap, "no HTTP status line");
        }
        // an interim reply comes back as its status; a refusal of its
        // header stays one
        if (rc == soap->status && soap->status > 101 && soap->status < 200) {
            soap->imode = imode;
            soap->zlib_in = zlibIn;
            soap->error = SOAP_OK;
            continue;
        }
        state->statusLine = true;
        return rc;
    }
}

// Each message read starts unjudged.
int beginReply(struct soap* soap) {
    auto* state = stateOf(soap);
    state->statusLine = false;
    state->chunksCut = false;
    return state->beginRecv ? state->beginRecv(soap) : SOAP_OK;
}

// A message read whole: it came with a status line (the runtime would take
// a bare XML document), and a chunked body ended with its last chunk (the
// runtime takes the connection's end for it).
int endReply(struct soap* soap) {
    auto* state = stateOf(soap);
    if (!state->statusLine) {
        state->notHttp = true;
        return refuseReply(soap, "no HTTP status line");
    }
    if (state->chunksCut) return refuseReply(soap, "the chunked reply ended before its last chunk");
    return state->endRecv ? state->endRecv(soap) : SOAP_OK;
}

// The reply's bytes as the runtime takes them, before it parses them: past
// the limits of its shape the reading ends.
int takeReplyBytes(struct soap* soap, const char* bytes, size_t length) {
    auto* state = stateOf(soap);
    if (state->shape && !state->shape->add(std::string_view(bytes, length))) return SOAP_OCCURS;
    return state->prepareRecv ? state->prepareRecv(soap, bytes, length) : SOAP_OK;
}

// What is left of the whole call, in microseconds; 0 once it is over.
long long microsLeft(const CallState& state) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(state.deadline - Clock::now()).count();
    return std::max(0ll, static_cast<long long>(left));
}

// A time-out as the runtime reads it (seconds, or microseconds when
// negative, 0 for none) in microseconds.
long long micros(int timeout) {
    return timeout > 0 ? timeout * 1000000ll : timeout < 0 ? -static_cast<long long>(timeout) : LLONG_MAX;
}

// One step's time-out cut to what is left of the call.
int cutTimeout(int step, long long left) {
    if (micros(step) <= left) return step;
    return -static_cast<int>(std::clamp(left, 1ll, static_cast<long long>(INT_MAX)));
}

// The call's limit is over: the step fails as a time-out does.
bool overLimit(struct soap* soap, CallState& state, long long left) {
    if (left > 0) return false;
    state.overLimit = true;
    soap->errnum = 0;
    return true;
}

// Keeps one step's time-outs within what is left of the call for as long
// as it lives. The runtime's own transfer limit, checked between the reads
// and writes inside one step, is set to end at the same moment; it counts
// in whole seconds of the wall clock from the message's start.
class StepLimit {
public:
    StepLimit(struct soap* soap, long long left)
        : soap_(soap),
          recv_(soap->recv_timeout),
          send_(soap->send_timeout),
          connect_(soap->connect_timeout),
          transfer_(soap->transfer_timeout) {
        soap->recv_timeout = cutTimeout(recv_, left);
        soap->send_timeout = cutTimeout(send_, left);
        soap->connect_timeout = cutTimeout(connect_, left);
        const long long since =
            std::max(0ll, static_cast<long long>(time(nullptr)) - static_cast<long long>(soap->start));
        soap->transfer_timeout = static_cast<int>(std::min<long long>(since + (left + 999999) / 1000000, INT_MAX));
    }
    ~StepLimit() {
        soap_->recv_timeout = recv_;
        soap_->send_timeout = send_;
        soap_->connect_timeout = connect_;
        soap_->transfer_timeout = transfer_;
    }
    StepLimit(const StepLimit&) = delete;
    StepLimit& operator=(const StepLimit&) = delete;

private:
    struct soap* soap_;
    int recv_, send_, connect_, transfer_;
};

// a step that failed at the end of the call failed for the call's limit
void noteLimit(CallState& state, bool failed) {
    if (failed && microsLeft(state) == 0) state.overLimit = true;
}

// The request has begun to leave: from here its progress bounds it.
void startSending(CallState& state, SOAP_SOCKET sk) {
    const auto progress = qvp::readSocketProgress(sk);
    state.phase = Phase::sending;
    state.progress.start(Clock::now(), progress ? progress->moved() : 0, std::chrono::seconds(state.stepSeconds),
                         kFloorBytesPerSecond * static_cast<uint64_t>(state.stepSeconds));
}

// The request has left (its send queue is empty, or the reply has begun):
// from here the limit bounds the wait for the reply and its reading. A proxy
// that took the whole request may still be feeding the service: the wait
// covers the far link's time for the request at the floor's rate, at most
// the limit, on top.
void startReply(CallState& state, bool replyBegun) {
    state.phase = Phase::replying;
    const auto now = Clock::now();
    const auto limit = std::chrono::seconds(state.limitSeconds);
    state.deadline = now + limit;
    if (!state.proxied || replyBegun || state.handed == 0) return;
    const auto far = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(state.handed) / kFloorBytesPerSecond)),
        limit);
    state.farLink = true;
    state.deadline += far;
    state.firstByteBy = now + std::chrono::seconds(state.stepSeconds) + far;
    logInfo(
        "The proxy took the whole request: its answer is awaited up to %lld seconds longer, while it feeds the "
        "service.",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(far).count()));
}

// The request moved below the floor: the step fails as a time-out does.
bool endTooSlow(struct soap* soap, CallState& state) {
    state.tooSlow = true;
    soap->errnum = 0;
    return false;
}

int lookMillis(const CallState& state) {
    const auto look = std::min(kLookInterval, std::chrono::milliseconds(state.stepSeconds * 1000ll) / 8);
    return std::max(1, static_cast<int>(look.count()));
}

// Whether fd is ready for events within ms; an error or hang-up counts as
// ready, for the runtime's own read or write to report.
bool readyWithin(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r != 0;
}

// Whether reply bytes (or the connection's end, or an error) wait within
// ms. TLS records that carry none (session tickets) are taken and do not
// count: the runtime's read would wait for more inside.
bool replyWaiting(struct soap* soap, int fd, int ms) {
    if (soap->ssl && SSL_pending(soap->ssl) > 0) return true;
    if (!readyWithin(fd, POLLIN, ms)) return false;
    if (!soap->ssl) return true;
    char c;
    const int r = SSL_peek(soap->ssl, &c, 1);
    return r > 0 || SSL_get_error(soap->ssl, r) != SSL_ERROR_WANT_READ;
}

// The request has been handed over whole and may still be leaving: waits
// until its queue is empty or the reply begins, bounded by its progress.
bool awaitReply(struct soap* soap, CallState& state) {
    const int fd = soap->socket;
    bool begun = false;
    for (;;) {
        const auto progress = qvp::readSocketProgress(fd);
        if (!progress || progress->queued == 0) break;
        if (!state.progress.note(Clock::now(), progress->moved())) return endTooSlow(soap, state);
        if (replyWaiting(soap, fd, lookMillis(state))) {
            begun = true;
            break;
        }
    }
    startReply(state, begun);
    return true;
}

// Whether the peer's final reply has begun while the request is still
// leaving: bytes wait that are no interim reply (1xx), which the reading
// skips. Never waits.
bool earlyReplyWaiting(struct soap* soap, int fd) {
    if (!(soap->ssl && SSL_pending(soap->ssl) > 0) && !readyWithin(fd, POLLIN, 0)) return false;
    // "HTTP/1.1 1" is as far as an interim reply needs to be seen
    char head[10];
    int n;
    if (soap->ssl) {
        n = SSL_peek(soap->ssl, head, sizeof head);
    } else {
        while ((n = static_cast<int>(::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT))) < 0 && errno == EINTR) {
        }
    }
    if (n <= 0) return false;
    const std::string_view seen(head, static_cast<size_t>(n));
    const size_t prefix = std::min<size_t>(5, seen.size());
    // no HTTP reply at all: read as it is (and refused)
    if (seen.substr(0, prefix) != std::string_view("HTTP/").substr(0, prefix)) return true;
    // its status not seen yet
    if (seen.size() < sizeof head) return false;
    return seen[9] != '1';
}

// The reply that came while the request was leaving is read: the rest of
// the request is dropped, and the reply's limit runs from here.
void takeEarlyReply(struct soap* soap, CallState& state) {
    logWarn("The service answered before it had the whole request: its answer is read.");
    state.earlyReply = true;
    soap->errnum = 0;
    startReply(state, true);
}

enum class Room { free, replyBegun, tooSlow };

// Waits until the socket has room for a piece of the request, bounded by
// the request's progress; a reply that begins meanwhile ends the wait.
Room awaitRoom(struct soap* soap, CallState& state) {
    const int fd = soap->socket;
    for (int wait = 0;; wait = lookMillis(state)) {
        if (earlyReplyWaiting(soap, fd)) return Room::replyBegun;
        const auto progress = qvp::readSocketProgress(fd);
        // unknown progress: the runtime's own wait and its step time-out
        if (!progress) return Room::free;
        if (!state.progress.note(Clock::now(), progress->moved())) {
            endTooSlow(soap, state);
            return Room::tooSlow;
        }
        if (readyWithin(fd, POLLOUT, wait)) return Room::free;
    }
}

size_t receive(struct soap* soap, char* buffer, size_t length) {
    CallState& state = *stateOf(soap);
    size_t n = 0;
    if (state.phase != Phase::sending || awaitReply(soap, state)) {
        const long long left = microsLeft(state);
        if (!overLimit(soap, state, left)) {
            // the reply's first byte, behind a proxy still feeding the service
            const int stepRecv = soap->recv_timeout;
            if (state.farLink) {
                const auto until =
                    std::chrono::duration_cast<std::chrono::microseconds>(state.firstByteBy - Clock::now());
                soap->recv_timeout = -static_cast<int>(std::clamp<long long>(until.count(), 1, INT_MAX));
            }
            {
                StepLimit limit(soap, left);
                n = state.recv(soap, buffer, length);
            }
            soap->recv_timeout = stepRecv;
            noteLimit(state, n == 0);
            // nothing came: at the time-out when no error was seen and
            // nothing (not even the connection's end) waits
            if (n == 0 && (state.overLimit || (soap->errnum == 0 && !readyWithin(soap->socket, POLLIN, 0))))
                state.timedOut = true;
        } else {
            state.timedOut = true;
        }
    }
    if (n > 0) state.replied = true;
    // the reply's first bytes (not a proxy's answer to a CONNECT): the step's
    // time-out again
    if (n > 0 && state.phase == Phase::replying) state.farLink = false;
    // a chunked body ends at its last chunk, never at the connection's end
    if (n == 0 && (soap->mode & SOAP_IO) == SOAP_IO_CHUNK) state.chunksCut = true;
    return n;
}

int sendBytes(struct soap* soap, const char* bytes, size_t length) {
    CallState& state = *stateOf(soap);
    // what is left of a request that the service answered early
    if (state.earlyReply) return SOAP_OK;
    if (state.phase == Phase::sending) {
        // each step within the network speed's time-out, the whole by its
        // progress
        while (length > 0) {
            const Room room = awaitRoom(soap, state);
            if (room == Room::tooSlow) return SOAP_EOF;
            if (room == Room::replyBegun) {
                takeEarlyReply(soap, state);
                return SOAP_OK;
            }
            const size_t piece = std::min(length, kRequestPiece);
            const int rc = state.send(soap, bytes, piece);
            if (rc == SOAP_OK) state.handed += piece;
            if (rc != SOAP_OK) {
                // a peer that answered and closed before it read the whole
                // request: its answer waits
                if (earlyReplyWaiting(soap, soap->socket)) {
                    takeEarlyReply(soap, state);
                    soap->error = SOAP_OK;
                    return SOAP_OK;
                }
                return rc;
            }
            bytes += piece;
            length -= piece;
        }
        return SOAP_OK;
    }
    const long long left = microsLeft(state);
    if (overLimit(soap, state, left)) return SOAP_EOF;
    StepLimit limit(soap, left);
    const int rc = state.send(soap, bytes, length);
    noteLimit(state, rc != SOAP_OK);
    return rc;
}

// The calls that their session may give up (ping, processData,
// getFirmware: they write nothing the member could lose), with the sockets
// they connect: a give-up shuts those from the giving thread, so that the
// call's own waits end at once. A socket leaves the table before the runtime
// closes it (closeSocket), so no descriptor that another part of the process
// has taken meanwhile is ever shut.
struct CallSlot {
    const QVSession* session = nullptr;
    int wakeFd = -1;  // an eventfd, written at the give-up
    bool givenUp = false;
};

struct CallSlots {
    std::mutex mutex;
    std::vector<CallSlot*> slots;
    std::vector<std::pair<int, CallSlot*>> sockets;  // descriptor, its call
    std::vector<const QVSession*> givenUpSessions;
};

CallSlots& callSlots() {
    static CallSlots* slots = new CallSlots;  // outlives every call, never destroyed
    return *slots;
}

void giveUp(CallSlot& slot, CallSlots& all) {
    slot.givenUp = true;
    const uint64_t one = 1;
    (void)!::write(slot.wakeFd, &one, sizeof one);
    for (const auto& [fd, owner] : all.sockets)
        if (owner == &slot) ::shutdown(fd, SHUT_RDWR);
}

// A connected socket of a call that may be given up.
void watchSocket(CallState& state, int fd) {
    if (!state.slot) return;
    CallSlots& all = callSlots();
    std::lock_guard<std::mutex> l(all.mutex);
    all.sockets.emplace_back(fd, state.slot);
    if (state.slot->givenUp) ::shutdown(fd, SHUT_RDWR);
}

std::atomic<int (*)(struct soap*, SOAP_SOCKET)> runtimeCloseSocket{nullptr};

// Every socket the runtime closes leaves the table first; reads no call
// state (the runtime closes after soap_end has freed it).
int closeSocket(struct soap* soap, SOAP_SOCKET fd) {
    {
        CallSlots& all = callSlots();
        std::lock_guard<std::mutex> l(all.mutex);
        std::erase_if(all.sockets, [fd](const auto& entry) { return entry.first == fd; });
    }
    auto* close = runtimeCloseSocket.load();
    return close ? close(soap, fd) : ::close(fd);
}

bool callGivenUp(const CallState& state) { return state.wakeFd >= 0 && readyWithin(state.wakeFd, POLLIN, 0); }

// The call was given up while it connected.
SOAP_SOCKET givenUp(struct soap* soap, CallState& state) {
    state.givenUp = true;
    soap->errnum = 0;
    soap_set_receiver_error(soap, "Given up", "the call was given up in tcp_connect()", SOAP_TCP_ERROR);
    return SOAP_INVALID_SOCKET;
}

// A later address is tried this long after the one before while that one
// has not answered (at once when it failed), as RFC 8305 has it: a first
// address whose packets vanish costs a moment, not the connect time-out.
constexpr std::chrono::milliseconds kHeadStart{250};

bool isIPv6Text(const std::string& address) { return address.find(':') != std::string::npos; }

// The addresses with the families taking turns, the first's family first,
// each family in the resolver's order.
std::vector<std::string> alternatingFamilies(const std::vector<std::string>& addresses) {
    std::vector<std::string> first, other;
    for (const std::string& a : addresses)
        (isIPv6Text(a) == isIPv6Text(addresses.front()) ? first : other).push_back(a);
    std::vector<std::string> out;
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// One connect attempt to a numeric address.
struct Attempt {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

// Starts a non-blocking connect; false with errno when it failed at once.
bool startAttempt(Attempt& a, const std::string& text, int port) {
    a.text = text;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(text.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        if (res) freeaddrinfo(res);
        errno = EADDRNOTAVAIL;
        return false;
    }
    a.length = std::min<socklen_t>(res->ai_addrlen, sizeof a.address);
    std::memcpy(&a.address, res->ai_addr, a.length);
    a.fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    freeaddrinfo(res);
    if (a.fd < 0) return false;
    if (::connect(a.fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 || errno == EINPROGRESS)
        return true;
    const int err = errno;
    ::close(a.fd);
    a.fd = -1;
    errno = err;
    return false;
}

// Whether a cancel was asked for on the wake descriptor (-1: none).
bool woken(int wakeFd) { return wakeFd >= 0 && readyWithin(wakeFd, POLLIN, 0); }

enum class RaceEnd { connected, failed, timedOut, cancelled };

// Connects to the first of the addresses that answers: each attempt goes
// on while the next starts a head start later (at once when one failed),
// until one connects, all have failed, the limit has passed or the wake
// descriptor is ready. The winner is left in `winner`; err is the last
// attempt's failure.
RaceEnd raceConnect(const std::vector<std::string>& addresses, int port, Clock::time_point end, int wakeFd,
                    Attempt& winner, int& err) {
    std::vector<Attempt> running;
    size_t next = 0;
    auto nextStart = Clock::now();
    const auto closeAll = [&running] {
        for (Attempt& a : running)
            if (a.fd >= 0) ::close(a.fd);
        running.clear();
    };
    err = ECONNREFUSED;
    for (;;) {
        if (woken(wakeFd)) {
            closeAll();
            return RaceEnd::cancelled;
        }
        auto now = Clock::now();
        while (next < addresses.size() && (now >= nextStart || running.empty())) {
            Attempt a;
            if (startAttempt(a, addresses[next++], port)) {
                running.push_back(a);
                nextStart = Clock::now() + kHeadStart;
                break;
            }
            err = errno;
        }
        if (running.empty()) return RaceEnd::failed;
        now = Clock::now();
        if (now >= end) {
            closeAll();
            return RaceEnd::timedOut;
        }
        auto wait = end - now;
        if (next < addresses.size())
            wait = std::min<Clock::duration>(wait, std::max(nextStart - now, Clock::duration::zero()));
        std::vector<pollfd> p;
        for (const Attempt& a : running) p.push_back({a.fd, POLLOUT, 0});
        if (wakeFd >= 0) p.push_back({wakeFd, POLLIN, 0});
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        if (::poll(p.data(), p.size(), static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0 && errno != EINTR) {
            err = errno;
            closeAll();
            return RaceEnd::failed;
        }
        for (size_t i = 0; i < running.size();) {
            if (!p[i].revents) {
                ++i;
                continue;
            }
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (::getsockopt(running[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
            if (soErr == 0) {
                winner = running[i];
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                closeAll();
                return RaceEnd::connected;
            }
            err = soErr;
            ::close(running[i].fd);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            p.erase(p.begin() + static_cast<std::ptrdiff_t>(i));
            // the next address at once
            nextStart = Clock::now();
        }
    }
}

// The runtime looks names up without a time-out of its own: the name (of
// the service or the proxy) is looked up here within the connect time-out,
// and its addresses are raced with a head start each; the runtime takes the
// winner's connection over (ConnectAdoption) and sets up the proxy tunnel
// and TLS on it. TLS still names the endpoint's host (its name indication,
// set by tlsInfo, and the certificate check on the context).
SOAP_SOCKET connectWithinLimit(struct soap* soap, const char* endpoint, const char* host, int port) {
    CallState& state = *stateOf(soap);
    const char* proxy = soap->proxy_host;
    const char* name = proxy ? proxy : host;
    long long left = microsLeft(state);
    const auto timedOut = [soap](const char* what) {
        soap->errnum = 0;
        soap_set_receiver_error(soap, "Timeout", what, SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    };
    if (overLimit(soap, state, left)) return timedOut("connect failed in tcp_connect()");
    if (!name) {
        StepLimit limit(soap, left);
        const SOAP_SOCKET sk = state.open(soap, endpoint, host, port);
        noteLimit(state, !soap_valid_socket(sk));
        return sk;
    }
    // the lookup, then the connect, each within the connect time-out
    const auto within = [soap, &state] {
        return Clock::now() + std::chrono::microseconds(std::min(micros(soap->connect_timeout), microsLeft(state)));
    };
    std::vector<std::string> addresses;
    if (isNumericHost(name)) {
        addresses.emplace_back(name);
    } else {
        const NameLookup found = lookUpHost(name, within());
        if (found.status == NameLookup::Status::timedOut) {
            noteLimit(state, true);
            return timedOut("host name lookup failed in tcp_connect()");
        }
        if (found.status == NameLookup::Status::failed || found.addresses.empty()) {
            soap->errnum = 0;
            soap_set_receiver_error(soap, gai_strerror(found.error), "getaddrinfo failed in tcp_connect()",
                                    SOAP_TCP_ERROR);
            return SOAP_INVALID_SOCKET;
        }
        addresses = alternatingFamilies(found.addresses);
    }
    Attempt winner;
    int err = 0;
    const RaceEnd end = raceConnect(addresses, proxy ? soap->proxy_port : port, within(), state.wakeFd, winner, err);
    if (end == RaceEnd::cancelled) return givenUp(soap, state);
    if (end == RaceEnd::timedOut) {
        noteLimit(state, true);
        return timedOut("connect failed in tcp_connect()");
    }
    if (end == RaceEnd::failed) {
        soap->errnum = err;
        soap_set_receiver_error(soap, std::strerror(err), "connect failed in tcp_connect()", SOAP_TCP_ERROR);
        noteLimit(state, true);
        return SOAP_INVALID_SOCKET;
    }
    if (winner.text != addresses.front())
        logInfo("Connected to %s, not to %s, the first address of %s.", winner.text.c_str(), addresses.front().c_str(),
                name);
    // the runtime connects to the winner's address, and takes its connection
    left = microsLeft(state);
    if (overLimit(soap, state, left)) {
        ::close(winner.fd);
        return timedOut("connect failed in tcp_connect()");
    }
    qvsdk::ConnectAdoption adoption(winner.fd, reinterpret_cast<const sockaddr*>(&winner.address), winner.length,
                                    [&state](int fd) { watchSocket(state, fd); });
    StepLimit limit(soap, left);
    soap->error = SOAP_OK;
    SOAP_SOCKET sk;
    if (proxy) {
        soap->proxy_host = winner.text.c_str();
        sk = state.open(soap, endpoint, host, port);
        soap->proxy_host = proxy;
    } else {
        sk = state.open(soap, endpoint, winner.text.c_str(), port);
    }
    if (!soap_valid_socket(sk) && callGivenUp(state)) return givenUp(soap, state);
    noteLimit(state, !soap_valid_socket(sk));
    return sk;
}

// A failed call drops its connection without the TLS goodbye: the runtime
// would wait up to 5 s for a peer's close_notify, past the call's limits,
// where the peer no longer answers.
// The runtime's own close, kept apart from the call's state: soap_done
// closes after soap_end has freed that state.
std::atomic<int (*)(struct soap*)> runtimeClose{nullptr};

int closeConnection(struct soap* soap) {
    if (soap->ssl && soap->error != SOAP_OK) SSL_set_quiet_shutdown(soap->ssl, 1);
    auto* close = runtimeClose.load();
    return close ? close(soap) : SOAP_OK;
}

// Connecting ends within the limit counted from the call's start; then the
// request leaves.
SOAP_SOCKET openConnection(struct soap* soap, const char* endpoint, const char* host, int port) {
    const SOAP_SOCKET sk = connectWithinLimit(soap, endpoint, host, port);
    if (soap_valid_socket(sk)) {
        stateOf(soap)->connected = true;
        startSending(*stateOf(soap), sk);
    }
    return sk;
}

int tlsStateIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// At the start of each handshake: the name indication is the endpoint's
// host name, whatever address the connection was made to; a literal address
// sends none (a server name is a host name only, RFC 6066), in place of the
// address the runtime would send.
void tlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* state = static_cast<CallState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsStateIndex()));
    if (!state || !state->host) return;
    const char* name = state->hostIsAddress ? nullptr : state->host;
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name);
}

std::atomic<int> g_timeoutOverride{0};

int timeoutFor(int networkSpeed, bool shortCall) {
    switch (networkSpeed) {
        case 1: return shortCall ? kSlowTimeouts.shortCall : kSlowTimeouts.otherCall;
        case 0:
        case 2: return shortCall ? kMediumTimeouts.shortCall : kMediumTimeouts.otherCall;
        case 3: return shortCall ? kFastTimeouts.shortCall : kFastTimeouts.otherCall;
        default:
            logError("Error: invalid network speed (%d), defaulting to MEDIUM.", networkSpeed);
            return shortCall ? kMediumTimeouts.shortCall : kMediumTimeouts.otherCall;
    }
}

// soap is initialised already
int initSoapWith(const QVSession::Settings& s, struct soap* soap, bool shortCall, CallState* state) {
    // texts are UTF-8 both ways
    soap_set_mode(soap, SOAP_C_UTFSTRING);
    soap_set_namespaces(soap, processingNamespaces());
    soap->maxoccurs = kMaxOccurs;
    soap->recv_maxlength = kMaxReplyBytes;
    soap->maxlength = kMaxReplyText;
    // a peer closing mid-send gives an error, never SIGPIPE
    soap->socket_flags = MSG_NOSIGNAL;
    soap->user = state;
    state->posthdr = soap->fposthdr;
    soap->fposthdr = postHeader;
    state->parsehdr = soap->fparsehdr;
    soap->fparsehdr = parseHeader;
    state->parse = soap->fparse;
    soap->fparse = parseReply;
    state->beginRecv = soap->fprepareinitrecv;
    soap->fprepareinitrecv = beginReply;
    state->endRecv = soap->fpreparefinalrecv;
    soap->fpreparefinalrecv = endReply;
    state->open = soap->fopen;
    soap->fopen = openConnection;
    state->close = soap->fclose;
    if (soap->fclose != closeConnection) runtimeClose.store(soap->fclose);
    soap->fclose = closeConnection;
    if (soap->fclosesocket != closeSocket) runtimeCloseSocket.store(soap->fclosesocket);
    soap->fclosesocket = closeSocket;
    state->recv = soap->frecv;
    soap->frecv = receive;
    state->prepareRecv = soap->fpreparerecv;
    soap->fpreparerecv = takeReplyBytes;
    state->shape.emplace(shortCall ? kShortReplyShape : kDataReplyShape);
    state->send = soap->fsend;
    soap->fsend = sendBytes;

    int timeout = timeoutFor(s.networkSpeed, shortCall);
    if (int forced = g_timeoutOverride.load()) timeout = forced;
    logInfo("Setting timeout to %d seconds.", timeout);
    soap->send_timeout = timeout;
    soap->recv_timeout = timeout;
    soap->connect_timeout = timeout;
    soap->accept_timeout = timeout;
    // on top of each step's time-out: connecting within the limit from
    // here, the reply within the limit from the moment the request has left
    state->stepSeconds = timeout;
    state->limitSeconds = 2 * timeout;
    state->deadline = Clock::now() + std::chrono::seconds(state->limitSeconds);

    const auto uri = serviceUri(s.uri);
    if (!uri) {
        logError("Error: no valid server URI, request not sent.");
        return QV_ERROR_SERVER_COMM;
    }
    state->host = soap_strdup(soap, uri->host.c_str());
    unsigned char address[16];
    state->hostIsAddress =
        inet_pton(AF_INET, uri->host.c_str(), address) == 1 || inet_pton(AF_INET6, uri->host.c_str(), address) == 1;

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
        state->proxied = true;
    }

    if (uri->scheme == "https") {
        static std::once_flag once;
        std::call_once(once, [] { soap_ssl_init(); });
        // the host is checked on the context below, against the endpoint's
        // host: the runtime's own check would see the address connected to;
        // the runtime loads the system's certificate authorities itself
        // (SSL_CTX_set_default_verify_paths, without SOAP_SSL_NO_DEFAULT_CA_PATH)
        bool ok =
            soap_ssl_client_context(
                soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                nullptr, nullptr, nullptr, nullptr, nullptr) == SOAP_OK &&
            soap->ctx != nullptr;
        if (ok) {
            SSL_CTX* ctx = soap->ctx;
            ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 && tlsStateIndex() >= 0 &&
                 SSL_CTX_set_ex_data(ctx, tlsStateIndex(), state) == 1;
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_info_callback(ctx, tlsInfo);
            // the library checks the name, with strict wildcards
            X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (ok)
                ok = (state->hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, uri->host.c_str())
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

// One context for one call; ended in every case. A call made with its
// session's handle may be given up (WS_GiveUpCalls).
class Call {
public:
    Call() { std::memset(static_cast<void*>(&soap_), 0, sizeof soap_); }
    ~Call() {
        // the runtime's sockets leave the table as it closes them
        if (initialised_) endSoap(&soap_);
        if (slot_.wakeFd >= 0) {
            CallSlots& all = callSlots();
            {
                std::lock_guard<std::mutex> l(all.mutex);
                std::erase(all.slots, &slot_);
                std::erase_if(all.sockets, [this](const auto& entry) { return entry.second == &slot_; });
            }
            ::close(slot_.wakeFd);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    int init(const QVSession::Settings& s, bool shortCall, const QVSession* mayGiveUp = nullptr) {
        if (mayGiveUp) {
            slot_.session = mayGiveUp;
            slot_.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (slot_.wakeFd < 0) return QV_ERROR_INTERNAL;
            CallSlots& all = callSlots();
            std::lock_guard<std::mutex> l(all.mutex);
            all.slots.push_back(&slot_);
            if (std::find(all.givenUpSessions.begin(), all.givenUpSessions.end(), mayGiveUp) !=
                all.givenUpSessions.end())
                giveUp(slot_, all);
        }
        soap_init1(&soap_, SOAP_IO_DEFAULT);
        initialised_ = true;
        state_.wakeFd = slot_.wakeFd;
        state_.slot = mayGiveUp ? &slot_ : nullptr;
        const int rc = initSoapWith(s, &soap_, shortCall, &state_);
        if (rc == QV_SUCCESS && callGivenUp(state_)) {
            logError("The call was given up before it began: nothing was sent.");
            return QV_ERROR_SERVER_COMM;
        }
        return rc;
    }
    struct soap* soap() {
        return &soap_;
    }
    // a reply of another shape than the call's time-out has it
    void setReplyShape(const qvp::XmlShapeLimits& limits) { state_.shape.emplace(limits); }

private:
    SigpipeBlock sigpipe_;
    struct soap soap_;
    CallState state_;
    CallSlot slot_;
    bool initialised_ = false;
};

// whether the call has an open session's settings; warns when not
bool isOpen(const WSSession& session) {
    if (session.settings) return true;
    logWarn("Invalid instance handle: 0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(session.handle));
    return false;
}

// The final HTTP status of the answer the runtime read, 0 when none came:
// the client's context holds its method (2000 and up) until a status line
// is read, and an interim 1xx is no answer.
int answerStatus(const struct soap* soap) { return soap->status >= 200 && soap->status < 1000 ? soap->status : 0; }

// How a failed call that got no final HTTP answer failed.
WSNoAnswer noAnswerOf(const struct soap* soap) {
    const auto* state = stateOf(const_cast<struct soap*>(soap));
    if (!state || answerStatus(soap) != 0) return WSNoAnswer::none;
    if (!state->connected) return WSNoAnswer::noConnection;
    if (state->tooSlow) return WSNoAnswer::requestStalled;
    if (state->timedOut) return WSNoAnswer::noReplyInTime;
    // the runtime takes a reply that begins with "<" for a bare XML document
    if (state->notHttp || (state->replied && !state->httpSeen)) return WSNoAnswer::notHttp;
    return WSNoAnswer::connectionLost;
}

// after the runtime said OK: was the reply element really there?
int checkReply(struct soap* soap, int status, bool seen, const char* message) {
    if (status == SOAP_OK && !seen) {
        status = SOAP_NO_TAG;
        soap->error = SOAP_NO_TAG;
    }
    // a success cannot stand for a request the service never read whole
    if (status == SOAP_OK && stateOf(soap) && stateOf(soap)->earlyReply) {
        logError("Reply refused: a success answered before the whole request had left.");
        status = SOAP_HTTP_ERROR;
        soap->error = SOAP_HTTP_ERROR;
    }
    if (status != SOAP_OK) {
        const auto* state = stateOf(soap);
        if (state && state->overLimit) {
            if (state->phase == Phase::replying)
                logError("The call was ended at its limit of %d seconds for the reply.", state->limitSeconds);
            else
                logError("The call was ended at its limit of %d seconds in all.", state->limitSeconds);
        }
        if (state && (state->givenUp || callGivenUp(*state)))
            logError("The call was given up at its session's request.");
        if (state && state->tooSlow)
            logError("The call was ended: its request moved less than %" PRIu64 " bytes a second over %d seconds.",
                     kFloorBytesPerSecond, state->stepSeconds);
        if (state && state->shape && state->shape->exceeded())
            logError("Reply refused: %s in the reply.", state->shape->why().c_str());
        else if (soap->count > kMaxReplyBytes)
            logError("Reply refused: more than %llu bytes, the 64 MiB limit of a reply after gzip or deflate.",
                     static_cast<unsigned long long>(kMaxReplyBytes));
        else if (status == SOAP_LENGTH)
            logError("Reply refused: a text of more than %ld characters, the 16 MiB limit of a text in a reply.",
                     kMaxReplyText);
        CSoapUtil::LogError(soap, status, message);
        if (const WSNoAnswer kind = noAnswerOf(soap); kind != WSNoAnswer::none)
            logError("No answer: %s.", WS_NoAnswerName(kind));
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

void WS_GiveUpCalls(const QVSession* handle) {
    CallSlots& all = callSlots();
    std::lock_guard<std::mutex> l(all.mutex);
    if (std::find(all.givenUpSessions.begin(), all.givenUpSessions.end(), handle) == all.givenUpSessions.end())
        all.givenUpSessions.push_back(handle);
    for (CallSlot* slot : all.slots)
        if (slot->session == handle) giveUp(*slot, all);
}

void WS_ForgetSession(const QVSession* handle) {
    CallSlots& all = callSlots();
    std::lock_guard<std::mutex> l(all.mutex);
    std::erase(all.givenUpSessions, handle);
}

const char* WS_NoAnswerName(WSNoAnswer kind) {
    switch (kind) {
        case WSNoAnswer::none: return "";
        case WSNoAnswer::noConnection: return kQVNoAnswerNoConnection;
        case WSNoAnswer::requestStalled: return kQVNoAnswerRequestStalled;
        case WSNoAnswer::connectionLost: return kQVNoAnswerConnectionLost;
        case WSNoAnswer::noReplyInTime: return kQVNoAnswerNoReplyInTime;
        case WSNoAnswer::notHttp: return kQVNoAnswerNotHttp;
    }
    return "";
}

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
    int rc = call.init(s, true, session.handle);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__PingResponse> reply;
    int status = soap_call___ns3__ping(call.soap(), s.uri.c_str(), nullptr, &reply);
    rc = checkReply(call.soap(), status, reply.seen, "Could not ping server");
    if (rc != QV_SUCCESS) return rc;
    CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
    // a ping's result code is not judged
    return QV_SUCCESS;
}

int WS_SendDataRequest(const WSSession& session, const tagQVDATAREQUEST* pDataRequest, tagQVDATARESULT** ppDataResults,
                       int* httpStatus, WSNoAnswer* noAnswer) {
    if (httpStatus) *httpStatus = 0;
    if (noAnswer) *noAnswer = WSNoAnswer::none;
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
    rc = call.init(s, false, session.handle);
    if (rc != QV_SUCCESS) return rc;
    Reply<_ns2__DataResponse> reply;
    int status = soap_call___ns3__processData(call.soap(), s.uri.c_str(), nullptr, &request, &reply);
    if (httpStatus) *httpStatus = answerStatus(call.soap());
    rc = checkReply(call.soap(), status, reply.seen, "Could not send data to server");
    if (noAnswer && rc != QV_SUCCESS) *noAnswer = noAnswerOf(call.soap());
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
    int rc = call.init(s, false, session.handle);
    if (rc != QV_SUCCESS) return rc;
    // one image text, long as it may be
    call.setReplyShape(kShortReplyShape);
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
