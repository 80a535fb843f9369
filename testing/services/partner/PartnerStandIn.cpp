/*
 * Runs a scripted HTTP or HTTPS server on the loopback address for tests, and supplies the XML,
 * SOAP, base64 and certificate helpers they need with it. A serving thread accepts connections;
 * each request is read, recorded and matched by its SOAPAction operation to a queued behaviour,
 * which decides how the connection answers or misbehaves. The test queues behaviours and reads the
 * records from its own thread, so queues, default, credentials and records are shared under
 * mutex_. Waits also watch stopFd_, which the destructor signals before it joins the threads.
 */
#include "PartnerStandIn.h"

#include <expat.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// The limit is tested before a newly read block is appended, so a head can exceed 1 MiB by up to
// one 16 KiB read.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 128u << 20;

// Used when a behaviour gives no reason of its own; an unlisted status still gets a non-empty
// phrase.
std::string reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// A plain or TLS stream over one accepted socket.
class StandInStream {
public:
    // Takes over fd, which the destructor closes, but only borrows stopFd. A null ctx makes a
    // plain stream, and the other methods tell the two apart by ssl_.
    StandInStream(int fd, SSL_CTX* ctx, int stopFd) : fd_(fd), stopFd_(stopFd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
        }
    }
    ~StandInStream() {
        if (ssl_) {
            // Sends the TLS close notice while the socket is still open, so the peer can tell an
            // orderly end from a cut connection.
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    // A plain stream has nothing to negotiate and succeeds at once. The five seconds limit each
    // wait, not the whole handshake.
    bool handshake() {
        if (!ssl_) return true;
        for (;;) {
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 5000)) return false;
                continue;
            }
            return false;
        }
    }
    // waits for readiness, the stop signal or the time limit
    bool wait(short events, int ms) {
        pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(p, 2, ms);
        // The stop signal wins even if the socket is ready too. A hang-up or socket error counts
        // as ready, and the read or write that follows reports it.
        if (r <= 0 || (p[1].revents & POLLIN)) return false;
        return true;
    }
    // bytes read, 0 on end of stream, -1 on error/time-out/stop
    long read(char* buf, std::size_t n, int ms = 5000) {
        for (;;) {
            // Bytes already decrypted inside the SSL object do not make the socket readable, so
            // polling first could time out with data at hand.
            if (ssl_ && SSL_pending(ssl_) > 0) {
                int r = SSL_read(ssl_, buf, static_cast<int>(n));
                if (r > 0) return r;
            }
            if (!wait(POLLIN, ms)) return -1;
            if (ssl_) {
                int r = SSL_read(ssl_, buf, static_cast<int>(n));
                if (r > 0) return r;
                int e = SSL_get_error(ssl_, r);
                // The socket can become readable without a complete record of application data, in
                // which case the wait starts again.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                // Only the peer's TLS close notice counts as a regular end of stream; other
                // failures give -1.
                return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            }
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    bool write(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            if (ssl_) {
                // After a wait, off is unchanged, so the retry passes the same data and length, as
                // OpenSSL requires.
                int r = SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off));
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, r);
                    if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) && wait(POLLOUT, 5000)) continue;
                    return false;
                }
                off += static_cast<std::size_t>(r);
            } else {
                // MSG_NOSIGNAL turns writing to a closed connection into an error return;
                // otherwise SIGPIPE would by default end the whole test process.
                ssize_t r = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN && wait(POLLOUT, 5000)) continue;
                    return false;
                }
                off += static_cast<std::size_t>(r);
            }
        }
        return true;
    }
    // waits until the peer closes or the stand-in stops (at most 60 s)
    void idle() {
        char buf[256];
        for (int i = 0; i < 600; ++i) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int r = ::poll(p, 2, 100);
            if (r < 0 || (p[1].revents & POLLIN)) return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                // Incoming bytes are read straight from the socket, even under TLS, and thrown
                // away: only the end of the connection matters here. The stream is therefore not
                // usable for requests afterwards.
                ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                // EAGAIN means there was nothing to read after all, so the wait goes on; zero or
                // another error ends it.
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) return;
            }
        }
    }

private:
    int fd_;
    int stopFd_;
    SSL* ssl_ = nullptr;
};

namespace {

// The stack holds the open elements as pointers into the tree under root. They stay valid because
// each open element is the last child of its parent, and a parent gets no new child until that one
// ends. Appending may move earlier siblings, but those are already off the stack.
struct ExpatState {
    std::vector<XmlElement*> stack;
    std::optional<XmlElement> root;
    // Expat reports namespace declarations before the start of the element that carries them, so
    // they wait here until onStart takes them.
    Fields pendingDecls;
};

// Expat joins namespace, local name and prefix with the separator byte 1. With "|" standing for
// that byte, "urn:a|Get|p" gives uri "urn:a", local "Get" and prefix "p". A name without a
// namespace has no separator, and one in a default namespace has no third part.
void splitTriplet(const char* name, XmlElement& e) {
    std::string s(name);
    auto a = s.find('\x01');
    if (a == std::string::npos) {
        e.local = s;
        return;
    }
    e.uri = s.substr(0, a);
    auto b = s.find('\x01', a + 1);
    e.local = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) e.prefix = s.substr(b + 1);
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* st = static_cast<ExpatState*>(ud);
    XmlElement e;
    splitTriplet(name, e);
    e.namespaceDecls = std::move(st->pendingDecls);
    // A moved-from vector has no guaranteed content, so it is cleared before the next element's
    // declarations are collected.
    st->pendingDecls.clear();
    // Expat passes names and values in turn and ends the array with null.
    for (int i = 0; atts[i]; i += 2) {
        XmlElement a;
        splitTriplet(atts[i], a);
        // Attributes are stored as "{uri}local", or just the local name without a namespace; the
        // prefix is dropped.
        e.attributes.emplace_back(a.uri.empty() ? a.local : "{" + a.uri + "}" + a.local, atts[i + 1]);
    }
    if (st->stack.empty()) {
        st->root = std::move(e);
        // The element is moved to its final place first, and only then is its address put on the
        // stack.
        st->stack.push_back(&*st->root);
    } else {
        st->stack.back()->children.push_back(std::move(e));
        st->stack.push_back(&st->stack.back()->children.back());
    }
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* st = static_cast<ExpatState*>(ud);
    if (!st->stack.empty()) st->stack.pop_back();
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* st = static_cast<ExpatState*>(ud);
    // Expat may deliver one run of text in several pieces, so they are appended. Text on both
    // sides of a child is joined: "a<b/>c" leaves "ac" in the outer element.
    if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL onNs(void* ud, const XML_Char* prefix, const XML_Char* uri) {
    auto* st = static_cast<ExpatState*>(ud);
    // A null prefix stands for the default namespace, and a null uri for one being undeclared;
    // both become empty strings.
    st->pendingDecls.emplace_back(prefix ? prefix : "", uri ? uri : "");
}

// Strips spaces and tabs at both ends, but a carriage return only at the end.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Looks at direct children only and ignores the namespace. The first match is returned as a
// pointer into this element, so it lasts no longer than the element does.
const XmlElement* XmlElement::child(const std::string& localName) const {
    for (const auto& c : children)
        if (c.local == localName) return &c;
    return nullptr;
}

// Names are compared without regard to case, as HTTP requires, and the first of several equal
// headers wins; headerCount shows whether there were more.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

std::size_t RecordedRequest::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) ++n;
    return n;
}

std::optional<XmlElement> parseWithExpat(const std::string& text, std::string* error) {
    XML_Parser p = XML_ParserCreateNS(nullptr, '\x01');
    // Without this, expat leaves the prefix out of its names and splitTriplet would find no third
    // part.
    XML_SetReturnNSTriplet(p, 1);
    ExpatState st;
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetStartNamespaceDeclHandler(p, onNs);
    // The whole text goes in as one final piece, so a document cut short is reported as an error.
    bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // The error code belongs to the parser and must be fetched before the parser is freed. On
    // success the caller's string is left alone.
    if (!ok && error) *error = XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    if (!ok) return std::nullopt;
    return st.root;
}

// The content is inserted as it is, so the caller must pass well-formed XML; the same holds for
// the code and text of the two fault builders.
std::string soapEnvelope(const std::string& bodyContent) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           bodyContent + "</s:Body></s:Envelope>";
}

std::string soap11Fault(const std::string& code, const std::string& text) {
    return soapEnvelope("<s:Fault><faultcode>" + code + "</faultcode><faultstring>" + text +
                        "</faultstring></s:Fault>");
}

std::string soap12Fault(const std::string& code, const std::string& text) {
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><env:Fault>"
           "<env:Code><env:Value>" +
           code + "</env:Value></env:Code><env:Reason><env:Text xml:lang=\"en\">" + text +
           "</env:Text></env:Reason><env:Node>http://node.example/</env:Node></env:Fault></env:Body></env:Envelope>";
}

// Being inline, the namespace lets respond() call base64 without a qualifier, while the linker
// still sees a name that includes partner.
inline namespace partner {
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, because size() - 2 would wrap round to a huge value for inputs
    // shorter than two bytes.
    while (i + 2 < in.size()) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would spoil the bits
        // of their neighbours.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
        i += 3;
    }
    // One byte is left over. "M" is 0x4D, so v is 0x4D0000 and its top two groups are 19 and 16,
    // which gives "TQ==". Two left-over bytes fill three groups and take a single "=".
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
}  // namespace partner

// Builds the test certificates with the openssl command line and returns false if the directory or
// a command fails, leaving the caller to decide what to do without them.
bool makeTestCertificates(TestCertificates& out) {
    try {
        out.dir = std::make_unique<TempDir>("qvcerts");
    } catch (const std::runtime_error&) {
        return false;
    }
    out.caFile = out.dir->file("ca.pem");
    out.certFile = out.dir->file("server.pem");
    out.keyFile = out.dir->file("server.key");
    out.selfSignedCertFile = out.dir->file("self.pem");
    out.selfSignedKeyFile = out.dir->file("self.key");
    out.expiredCertFile = out.dir->file("expired.pem");
    const std::string d = out.dir->path();
    const std::string q = " >/dev/null 2>&1";
    // The order matters: the authority, the server's key and request, and the extension file must
    // exist before the signing steps use them. The valid and the expired certificate come from the
    // same request, so keyFile fits both; -days -1 puts the expiry in the past.
    std::string cmds[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + out.caFile +
            " -days 2 -subj /CN=QvTestCA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
            q,
        "openssl req -newkey rsa:2048 -nodes -keyout " + out.keyFile + " -out " + d +
            "/server.csr -subj /CN=127.0.0.1" + q,
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " +
            d + "/ext.cnf",
        "openssl x509 -req -in " + d + "/server.csr -CA " + out.caFile + " -CAkey " + d +
            "/ca.key -CAcreateserial -out " + out.certFile + " -days 2 -extfile " + d + "/ext.cnf" + q,
        "openssl x509 -req -in " + d + "/server.csr -CA " + out.caFile + " -CAkey " + d +
            "/ca.key -CAcreateserial -out " + out.expiredCertFile + " -days -1 -extfile " + d + "/ext.cnf" + q,
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + out.selfSignedKeyFile + " -out " +
            out.selfSignedCertFile + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" + q,
    };
    for (const auto& c : cmds)
        if (std::system(c.c_str()) != 0) return false;
    return true;
}

PartnerStandIn::PartnerStandIn() : PartnerStandIn(Options{}) {}

PartnerStandIn::PartnerStandIn(Options options) : options_(std::move(options)) {
    // A request that no test planned for gets a 500 with a telling fault text, until setDefault
    // replaces it.
    default_.status = 500;
    default_.body = soap11Fault("s:Server", "no behaviour queued");
    if (options_.tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // The context is not yet stored in sslCtx_, and the destructor does not run when a
            // constructor throws, so it is freed here.
            if (ctx) SSL_CTX_free(ctx);
            throw std::runtime_error("stand-in: cannot load the TLS certificate");
        }
        // Zero leaves OpenSSL's own upper limit in force.
        if (options_.maxTlsVersion) SSL_CTX_set_max_proto_version(ctx, options_.maxTlsVersion);
        sslCtx_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several instances can run side by side;
    // getsockname then tells which one it was.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("stand-in: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because serve() uses the listening socket, the stop descriptor and the TLS
    // context at once.
    thread_ = std::thread([this] { serve(); });
}

PartnerStandIn::~PartnerStandIn() {
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable after this one write and wakes all threads
    // that poll it, including those that start waiting later.
    ssize_t n = ::write(stopFd_, &one, sizeof one);
    (void)n;
    // Only the serving thread adds to connectionThreads_, so once it is joined the loop below sees
    // the final list. The descriptors are closed after that, when no thread polls them.
    if (thread_.joinable()) thread_.join();
    for (auto& t : connectionThreads_) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string PartnerStandIn::baseURL() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Behaviours for one operation are used once each, in the order they were queued. The name "*"
// serves operations whose own queue is missing or empty.
void PartnerStandIn::enqueue(const std::string& operation, PartnerBehaviour b) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[operation].push_back(std::move(b));
}

void PartnerStandIn::setDefault(PartnerBehaviour b) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(b);
}

// Takes the credentials as one "user:password" string, which respond() encodes whole; nullopt
// turns the check off.
void PartnerStandIn::requireBasicAuth(std::optional<std::string> userPassword) {
    std::lock_guard<std::mutex> lock(mutex_);
    auth_ = std::move(userPassword);
}

std::vector<RecordedRequest> PartnerStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the test can look through it while further requests
    // are being recorded.
    return requests_;
}

void PartnerStandIn::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

PartnerBehaviour PartnerStandIn::next(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& key : {operation, std::string("*")}) {
        auto it = queues_.find(key);
        if (it != queues_.end() && !it->second.empty()) {
            PartnerBehaviour b = std::move(it->second.front());
            it->second.pop_front();
            return b;
        }
    }
    // The default is copied, not taken out, so it can answer any number of requests.
    return default_;
}

bool PartnerStandIn::pause(std::chrono::milliseconds d) {
    pollfd p{stopFd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(d.count()));
    return r == 0;
}

void PartnerStandIn::serve() {
    int connections = 0;
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) return;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections;
            // With keep-alive, a connection may stay open between requests, so each gets a thread
            // and cannot hold up the others. Without it, connections are handled one after another
            // on this thread, and later clients wait in the listen queue.
            if (options_.keepAlive)
                connectionThreads_.emplace_back([this, fd, n = connections] { handle(fd, n); });
            else
                handle(fd, connections);
        }
    }
}

void PartnerStandIn::handle(int fd, int connection) {
    StandInStream s(fd, static_cast<SSL_CTX*>(sslCtx_), stopFd_);
    if (!s.handshake()) return;
    // Holds bytes read beyond the end of one request, which readRequest uses first for the next
    // one on the same connection.
    std::string pending;
    for (;;) {
        RecordedRequest req;
        req.connection = connection;
        // respond() runs only after a complete request, and its true result means the connection
        // may carry another.
        if (!readRequest(s, pending, req) || !respond(s, req) || !options_.keepAlive) return;
    }
}

bool PartnerStandIn::readRequest(StandInStream& s, std::string& data, RecordedRequest& req) {
    char buf[16384];
    std::size_t headEnd;
    // a kept-alive connection waits for its next request until the peer or the stand-in ends it
    const int wait = options_.keepAlive ? 60000 : 5000;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        long n = s.read(buf, sizeof buf, wait);
        if (n <= 0 || data.size() > kMaxHead) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    // For "POST /svc HTTP/1.1" the spaces are at 4 and 9, so the target starts at 5 and is 9 - 4 -
    // 1 = 4 characters long.
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? head.size() : e + 2;
        auto colon = line.find(':');
        // Lines without a colon are skipped; repeated headers are kept as separate entries in the
        // order received.
        if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    std::size_t length = 0;
    // Without a Content-Length header the request is taken to have no body.
    if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (length > kMaxBody) return false;
    // The extra four bytes are the blank line that ends the head. Data may already hold part of
    // the body, so the loop below reads only what is missing.
    data.erase(0, headEnd + 4);
    while (data.size() < length) {
        long n = s.read(buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    req.body = data.substr(0, length);
    data.erase(0, length);  // what follows belongs to the next request
    if (auto action = req.header("SOAPAction")) {
        auto slash = action->rfind('/');
        // "urn:demo/Get" gives "Get", and a value without a slash is used whole. This is the name
        // that enqueue() must have been given.
        req.operation = slash == std::string::npos ? *action : action->substr(slash + 1);
    }
    // A body that does not parse is still recorded and answered; xml is then empty and xmlError
    // says why.
    if (!req.body.empty()) req.xml = parseWithExpat(req.body, &req.xmlError);
    return true;
}

bool PartnerStandIn::respond(StandInStream& s, const RecordedRequest& req) {
    std::optional<std::string> auth;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auth = auth_;
        // Recorded before the credentials are checked, so refused requests appear too. The lock
        // ends with this block and is not held during delays or network writes.
        requests_.push_back(req);
    }
    // A missing header compares unequal, so it is refused like a wrong one. The refusal comes
    // before next(), so it uses up no queued behaviour.
    if (auth && req.header("Authorization") != "Basic " + base64(*auth)) {
        std::string denied = "<html>denied</html>";
        s.write(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"partner\"\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(denied.size()) + "\r\nConnection: close\r\n\r\n" + denied);
        return false;
    }

    PartnerBehaviour b = next(req.operation);
    // Called on the server's thread, without the lock and before the delay, so a test can act
    // while its request is still unanswered.
    if (b.arrived) b.arrived();
    if (b.delay.count() > 0 && !pause(b.delay)) return false;
    using Mode = PartnerBehaviour::Mode;
    if (b.mode == Mode::DropBeforeHead) return false;
    if (b.mode == Mode::Raw) {
        // Sent exactly as given, so a status line and headers appear only if the body contains
        // them.
        s.write(b.body);
        return false;
    }
    if (b.mode == Mode::Silence) {
        s.idle();
        return false;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(b.status) + " " + (b.reason.empty() ? reasonFor(b.status) : b.reason) + "\r\n";
    if (!b.contentType.empty()) out += "Content-Type: " + b.contentType + "\r\n";
    for (const auto& [n, v] : b.headers) out += n + ": " + v + "\r\n";
    // Announces the full body in all the remaining modes, so after a stall or a drop the client is
    // still waiting for bytes it was promised.
    out += "Content-Length: " + std::to_string(b.body.size()) + "\r\n";
    const bool keep = options_.keepAlive && b.mode == Mode::Answer;
    out += keep ? "\r\n" : "Connection: close\r\n\r\n";
    switch (b.mode) {
        // the head first, then the body as it is: a copy of a body of many
        // MB, made before the first byte, took seconds on a loaded machine
        case Mode::Answer: return s.write(out) && s.write(b.body) && keep;
        case Mode::StallAfterHead:
            s.write(out);
            s.idle();
            break;
        case Mode::Trickle: {
            if (!s.write(out)) return false;
            // The pause comes before each piece, the first included. Ten bytes in chunks of four
            // go out as 4, 4 and 2; the chunk size must be above zero for the loop to advance.
            for (std::size_t i = 0; i < b.body.size(); i += b.trickleChunk) {
                if (!pause(b.trickleInterval)) return false;
                if (!s.write(b.body.substr(i, b.trickleChunk))) return false;
            }
            break;
        }
        // Integer division rounds down: of 101 bytes 50 are sent, and of a single byte none.
        case Mode::DropMidBody: s.write(out + b.body.substr(0, b.body.size() / 2)); break;
        default: break;
    }
    // False makes handle() return, and the stream's destructor then closes the connection.
    return false;
}

}  // namespace qvtest
