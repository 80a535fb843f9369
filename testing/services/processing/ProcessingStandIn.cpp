/*
 * Runs a small HTTP or HTTPS service and an HTTP proxy on real sockets, and builds the SOAP and
 * gzip bodies that tests feed to a client. The service gives each connection a worker that reads
 * one request, checks its SOAP body against the schema, records it, asks the responder and writes
 * the reply. The proxy handles one connection at a time: it records the request, refuses it or
 * connects to a loopback port, then relays bytes. Each fixture has an eventfd that its destructor
 * writes and nobody reads, so it stays readable and wakes all the polls that watch it. A mutex
 * guards the recorded requests and the settings that tests change while the threads run.
 */
#include "ProcessingStandIn.h"

#include "Confoodler.h"

#include <qv_settings.h>

#include <libxml/parser.h>
#include <zlib.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qvtest {

// Tries the text as IPv4, then as IPv6, without any name lookup, so "localhost" gives false. The
// port is taken in host order, and length is set to the size of the family found, as bind expects.
bool socketAddress(const std::string& numeric, uint16_t port, sockaddr_storage& out, socklen_t& length) {
    out = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return true;
    }
    return false;
}
namespace {

// Limits a single wait for input, not a whole request: a client that keeps sending a little can
// take longer.
constexpr int kIoTimeoutMs = 5000;

// A connection: plain socket or TLS on it.
class Conn {
public:
    // Takes over fd and ssl and releases both in the destructor. stopFd stays the fixture's; with
    // -1 no stop signal is watched.
    Conn(int fd, SSL* ssl, int stopFd = -1) : fd_(fd), ssl_(ssl), stopFd_(stopFd) {}
    ~Conn() {
        // The TLS closing message has to go out while the socket is still open. SSL_free leaves a
        // descriptor given by SSL_set_fd open, so it is closed separately.
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }

    // -1 on error or end; waits at most kIoTimeoutMs
    ssize_t read(char* buf, size_t n) {
        // OpenSSL may already hold decrypted bytes from an earlier record. The socket then shows
        // nothing to read, and polling it would wait for data that is already here.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            // the fixture's stop ends a wait at once
            pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            // Without a stop descriptor only the first entry is polled, and p[1].revents keeps its
            // initial 0.
            if (::poll(p, stopFd_ >= 0 ? 2 : 1, kIoTimeoutMs) <= 0 || p[1].revents) return -1;
        }
        if (ssl_) {
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        return r > 0 ? r : -1;
    }

    bool write(const std::string& data) {
        size_t off = 0;
        // One call may take only part of the data, so the loop goes on from off. On a plain socket
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test program.
        while (off < data.size()) {
            ssize_t r;
            if (ssl_)
                r = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
            else
                r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
    int stopFd_;
};

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one request; false when none arrived whole.
bool readRequest(Conn& c, HttpRequest& req, std::string& pending) {
    // pending holds bytes received but not yet used. Whatever follows this request stays in it for
    // the caller; TestProxy needs that for data sent right behind a CONNECT.
    char buf[8192];
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = c.read(buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        // A head still without its blank line after 1 MiB is given up.
        if (pending.size() > (1u << 20)) return false;
    }
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos) return false;
    req.method = first.substr(0, sp1);
    // In "POST /a HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from 5.
    // Without a second space it runs to the end of the line.
    req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            // Blanks before the value go; a value of blanks alone becomes empty, as erasing up to
            // npos removes it all.
            v.erase(0, v.find_first_not_of(" \t"));
            // Names are stored in lower case, so lookups must use lower case too. A repeated field
            // replaces the earlier value.
            req.headers[lower(line.substr(0, colon))] = v;
        }
        pos = e + 2;
    }
    if (lower(req.header("transfer-encoding")) == "chunked") {
        for (;;) {
            size_t le;
            while ((le = pending.find("\r\n")) == std::string::npos) {
                ssize_t n = c.read(buf, sizeof buf);
                if (n <= 0) return false;
                pending.append(buf, static_cast<size_t>(n));
            }
            // The size is hexadecimal, and strtoul stops at the first other character, such as the
            // ";" of a chunk extension. "1A" means 26 bytes of data, so the loop below waits for
            // 28 with the closing line break.
            size_t size = std::strtoul(pending.substr(0, le).c_str(), nullptr, 16);
            pending.erase(0, le + 2);
            while (pending.size() < size + 2) {
                ssize_t n = c.read(buf, sizeof buf);
                if (n <= 0) return false;
                pending.append(buf, static_cast<size_t>(n));
            }
            req.body.append(pending, 0, size);
            pending.erase(0, size + 2);
            // The chunk of size 0 ends the body; it adds nothing, but its line break has been
            // consumed by now.
            if (size == 0) break;
        }
        return true;
    }
    // Empty text converts to 0, which gives an empty body without another read.
    size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
    while (pending.size() < length) {
        ssize_t n = c.read(buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    req.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

void schemaErrors(void* ctx, const xmlError* err) {
    // Messages are appended, so a request with several schema errors reports them all in one
    // string.
    auto* out = static_cast<std::string*>(ctx);
    if (err && err->message) *out += err->message;
}

// Finds the Body's first element and validates it against the schema.
void checkSoap(HttpRequest& req) {
    // The parser may not fetch anything from the network. The tree belongs to this function, so
    // every return after a successful parse frees it.
    xmlDocPtr doc = xmlReadMemory(req.body.data(), static_cast<int>(req.body.size()), "request.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) {
        req.schemaError = "not well-formed";
        return;
    }
    xmlNodePtr env = xmlDocGetRootElement(doc);
    xmlNodePtr body = nullptr;
    // Only local names are compared, so SOAP 1.1 and 1.2 envelopes are both accepted.
    if (env && xmlStrEqual(env->name, BAD_CAST "Envelope"))
        for (xmlNodePtr n = env->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "Body")) body = n;
    if (!body) {
        req.schemaError = "no Body";
        xmlFreeDoc(doc);
        return;
    }
    xmlNodePtr elem = nullptr;
    for (xmlNodePtr n = body->children; n && !elem; n = n->next)
        if (n->type == XML_ELEMENT_NODE) elem = n;
    if (!elem) {
        req.element = "";
        req.schemaValid = true;  // ping: an empty Body
        xmlFreeDoc(doc);
        return;
    }
    // The name is copied into the request because the tree it lives in is freed below.
    req.element = reinterpret_cast<const char*>(elem->name);
    // The schema is loaded anew for each request, so workers running at the same time share no
    // schema objects.
    xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(QVTEST_PROCESSING_XSD);
    xmlSchemaPtr schema = pctx ? xmlSchemaParse(pctx) : nullptr;
    if (!schema) {
        req.schemaError = "schema does not load";
    } else {
        xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
        xmlSchemaSetValidStructuredErrors(vctx, reinterpret_cast<xmlStructuredErrorFunc>(schemaErrors),
                                          &req.schemaError);
        // Only the element inside the Body is validated, not the envelope around it. Zero means
        // valid; a positive result is a schema error and -1 an internal one.
        req.schemaValid = xmlSchemaValidateOneElement(vctx, elem) == 0;
        // The validation context refers to the schema and so is freed first.
        xmlSchemaFreeValidCtxt(vctx);
        xmlSchemaFree(schema);
    }
    if (pctx) xmlSchemaFreeParserCtxt(pctx);
    xmlFreeDoc(doc);
}

// a listening socket on address (numeric) and an ephemeral port
int listenOn(const std::string& address, uint16_t& port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    // Port 0 asks the kernel for a free port, so fixtures can run side by side without agreeing on
    // numbers.
    if (!socketAddress(address, 0, a, len)) throw std::runtime_error("no numeric address: " + address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The descriptor has no owner yet, so it is closed before the exception leaves.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind " + address);
    }
    // Only after bind does the socket know its real port; this call reads it back over the 0 in a.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

int listenLocal(uint16_t& port) { return listenOn("127.0.0.1", port); }

// waits for a connection or the stop signal; -1 on stop
int acceptOrStop(int listenFd, int stopFd) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        // A poll interrupted by a signal is simply repeated.
        if (::poll(p, 2, -1) < 0) continue;
        // The stop is looked at first, so a connection that arrives together with it is not taken.
        if (p[1].revents) return -1;
        if (p[0].revents) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may be gone before accept gets to it; the loop then waits for the next one.
            if (fd >= 0) return fd;
        }
    }
}

// sleeps unless stopped; false when stopped
bool pause(int stopFd, std::chrono::milliseconds d) {
    // Without a delay the answer is true even when the stop is already signalled.
    if (d.count() <= 0) return true;
    pollfd p{stopFd, POLLIN, 0};
    // Zero from poll means the whole time passed; a readable stop descriptor gives 1 and ends the
    // sleep early.
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

const char* reasonText(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Connects to the loopback address whatever host the proxy was asked for. The caller owns the
// returned descriptor; -1 means nothing could be reached on the port.
int connectLocal(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// bodyXml goes in unescaped and may use the ns2 prefix, which the envelope declares. An empty
// bodyXml gives an empty Body.
std::string soapEnvelope(const std::string& bodyXml, bool soap12) {
    const char* env = soap12 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + env +
           "\" xmlns:ns2=\"" QV_PROCESSING_NS2 "\"><SOAP-ENV:Body>" + bodyXml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The two versions differ in shape, not just in namespace: 1.2 nests the code in Code/Value and
// the text in Reason/Text, while 1.1 has two children without a prefix. Neither argument is
// escaped, so markup characters must arrive already escaped.
std::string soapFault(const std::string& code, const std::string& text, bool soap12) {
    if (soap12)
        return soapEnvelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>" + code +
                                "</SOAP-ENV:Value></SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" +
                                text + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>",
                            true);
    return soapEnvelope("<SOAP-ENV:Fault><faultcode>" + code + "</faultcode><faultstring>" + text +
                        "</faultstring></SOAP-ENV:Fault>");
}

std::string scrambledFirmwareHex(const std::string& version, const std::string& body, const std::string& key) {
    // The image starts with a 16-byte header: "KR", at most 13 characters of the version, then
    // zero bytes. Version "9.9.9" takes 7 bytes and leaves 9 zeros; even the longest leaves one.
    std::string image = "KR" + version.substr(0, 13);
    image.resize(16, '\0');
    image += body;
    std::vector<unsigned char> bytes(image.begin(), image.end());
    CConfoodler scrambler(key.c_str());
    // The header is scrambled together with the body, in place, before the hex text is made.
    if (scrambler.Confoodle(bytes.data(), static_cast<unsigned>(bytes.size())) != 0)
        throw std::runtime_error("test key refused");
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        // High half first: 0x4B becomes "4B".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Compresses piece by piece, so the full text is never in memory at once. next fills piece and
// returns false with the last one, whose content still counts.
std::string gzipPieces(const std::function<bool(std::string& piece)>& next) {
    z_stream z{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out, piece;
    char buf[65536];
    bool more = true;
    while (more) {
        piece.clear();
        more = next(piece);
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        int flush = more ? Z_NO_FLUSH : Z_FINISH;
        // A full output buffer means deflate may have more to give, so it is called again with
        // fresh room. Room left over means it has taken all the input, and only then may piece be
        // refilled, since next_in points into it.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in != 0));
    }
    deflateEnd(&z);
    return out;
}

namespace {

// Envelope text before and after a Body of bodyHead, `repeat` copies of
// unit (in pieces), then bodyTail: gzipped as it is made.
std::string gzipEnvelope(const std::string& bodyHead, const std::string& unit, std::size_t repeat,
                         const std::string& bodyTail) {
    // A byte that the envelope text does not contain marks where the Body content belongs; the
    // text is cut there into head and tail.
    const std::string marker = "\x01";
    std::string env = soapEnvelope(marker);
    std::size_t at = env.find(marker);
    std::string head = env.substr(0, at) + bodyHead;
    std::string tail = bodyTail + env.substr(at + marker.size());
    // About 1 MiB per piece: the unit "00" is repeated 524288 times. The inner max avoids dividing
    // by zero for an empty unit, and the outer one still sends a unit larger than 1 MiB.
    std::size_t perPiece = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, unit.size()));
    std::size_t done = 0;
    int stage = 0;
    return gzipPieces([&](std::string& piece) {
        // The first call gives the head, the following ones the repeated units, and the last one
        // the tail with false. With repeat 0 the tail comes straight after the head.
        if (stage == 0) {
            piece = head;
            stage = 1;
            return true;
        }
        if (stage == 1 && done < repeat) {
            std::size_t n = std::min(perPiece, repeat - done);
            piece.reserve(n * unit.size());
            for (std::size_t i = 0; i < n; ++i) piece += unit;
            done += n;
            return true;
        }
        piece = tail;
        return false;
    });
}

}  // namespace

// The image text is "4B52", the hex of "KR", followed by "00" pairs. For hexChars 10 that is 4
// digits and 3 pairs; an odd count comes out one digit shorter. hexChars must be at least 4, as
// the subtraction is unsigned.
std::string firmwareBombGzip(std::size_t hexChars) {
    return gzipEnvelope(
        "<ns2:FirmwareResponse><ns2:responseCode>0</ns2:responseCode>"
        "<ns2:responseTime>1700000000</ns2:responseTime><ns2:requestId>1</ns2:requestId>"
        "<ns2:boardSeries>16</ns2:boardSeries><ns2:major>9</ns2:major><ns2:minor>9</ns2:minor>"
        "<ns2:revision>9</ns2:revision><ns2:firmwareImage>4B52",
        "00", (hexChars - 4) / 2, "</ns2:firmwareImage></ns2:FirmwareResponse>");
}

std::string seriesBombGzip(int series, int valuesPerSeries) {
    // the schema namespace as the default one: the shortest values there are
    std::string values;
    // One "<values>1</values>" is 18 characters long.
    values.reserve(static_cast<std::size_t>(valuesPerSeries) * 18);
    for (int i = 0; i < valuesPerSeries; ++i) values += "<values>1</values>";
    // Only one series is built in memory and gzipEnvelope repeats it. 1000 series of 1000 values
    // make over 18 million characters before compression, and the counts stated in the reply match
    // its content.
    return gzipEnvelope("<DataResponse xmlns=\"" QV_PROCESSING_NS2
                        "\"><responseCode>0</responseCode>"
                        "<responseTime>1700000000</responseTime><requestId>1</requestId><start>1</start><end>2</end>"
                        "<sessionCount>1</sessionCount><seriesCount>" +
                            std::to_string(series) +
                            "</seriesCount>"
                            "<calculations>31</calculations>",
                        "<series><start>1</start><end>2</end><period>60</period><type>1</type><size>" +
                            std::to_string(valuesPerSeries) + "</size><sessionNum>0</sessionNum>" + values +
                            "</series>",
                        static_cast<std::size_t>(series), "</DataResponse>");
}

std::string base64(const std::string& text) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    // One byte is left: "A" is 0x410000 in v, whose two top groups are both 16, giving "QQ==".
    if (i + 1 == text.size()) {
        unsigned v = (unsigned char)text[i] << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        // Two bytes are left: "AB" is 0x414200 in v, with groups 16, 20 and 8, giving "QUI=".
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A null tls means plain HTTP. The thread starts last, since it uses the descriptors, the TLS
// context and the responder at once.
ProcessingStandIn::ProcessingStandIn(const Tls* tls, const std::string& address) {
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here.
            if (ctx) SSL_CTX_free(ctx);
            throw std::runtime_error("stand-in TLS set-up");
        }
        sslCtx_ = ctx;
        tls_ = true;
    }
    listenFd_ = listenOn(address, port_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Until a test sets its own responder, requests get a default-constructed reply.
    responder_ = [](const HttpRequest&) { return HttpReply{}; };
    thread_ = std::thread([this] { run(); });
}

ProcessingStandIn::~ProcessingStandIn() {
    // An eventfd takes writes of exactly 8 bytes.
    uint64_t one = 1;
    ssize_t n = ::write(stopFd_, &one, sizeof one);
    (void)n;
    // run joins its workers before it returns, so after this join no thread uses the descriptors
    // or the TLS context released below.
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

// The host is the caller's choice, so a TLS test can pick the name that the certificate is checked
// against. An IPv6 address must come with its brackets.
std::string ProcessingStandIn::uri(const std::string& host) const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/services/APIService";
}

void ProcessingStandIn::setResponder(std::function<HttpReply(const HttpRequest&)> responder) {
    // A request already recorded goes on with the responder it copied; later ones get the new one.
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<HttpRequest> ProcessingStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ProcessingStandIn::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void ProcessingStandIn::run() {
    for (;;) {
        int fd = acceptOrStop(listenFd_, stopFd_);
        if (fd < 0) break;
        // Only this thread touches workers_, so it needs no lock. Finished workers stay in the
        // list until the stop, when they are joined.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& w : workers_) w.join();
}

void ProcessingStandIn::serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        SSL_set_fd(ssl, fd);
        // SSL_accept does not watch the stop descriptor, so a receive timeout of 5 seconds keeps a
        // silent client from holding the worker, and with it the destructor, for good.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) != 1) {
            // A failed handshake is an expected case, for instance when the client rejects the
            // certificate. No Conn owns the socket yet, so it is released by hand.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    // From here on c closes the connection on every return.
    Conn c(fd, ssl, stopFd_);
    std::string pending;
    HttpRequest req;
    if (!readRequest(c, req, pending)) return;
    if (ssl) {
        // The name is null when the client sent no server name, and an empty string is recorded
        // instead.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        req.serverName = name ? name : "";
    }
    // Done before the lock is taken, so a slow validation holds up no other worker.
    checkSoap(req);
    std::function<HttpReply(const HttpRequest&)> responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        // The responder is copied and called without the lock, so it may itself call requests()
        // without a deadlock. Workers can call it at the same time, so any state it keeps needs
        // its own protection.
        responder = responder_;
    }
    HttpReply reply = responder(req);
    // The delay comes before the drop, so a dropped connection can also be held open for a while
    // first.
    if (!pause(stopFd_, reply.delay)) return;
    if (reply.drop) return;
    // A non-empty raw text replaces the whole reply, head included; status, body and content type
    // are then ignored.
    std::string out = reply.raw;
    if (out.empty()) {
        out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonText(reply.status) + "\r\n";
        // A 200 names its content type even with an empty body; other statuses do so only when
        // there is a body.
        if (!reply.body.empty() || reply.status == 200) out += "Content-Type: " + reply.contentType + "\r\n";
        if (!reply.contentEncoding.empty()) out += "Content-Encoding: " + reply.contentEncoding + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    }
    if (reply.trickleBytes == 0) {
        (void)c.write(out);
        return;
    }
    // The head is trickled as well as the body. Ten bytes with trickleBytes 4 go out as 4, 4 and
    // 2, as substr stops at the end.
    for (size_t off = 0; off < out.size(); off += reply.trickleBytes) {
        if (!c.write(out.substr(off, reply.trickleBytes))) return;
        if (!pause(stopFd_, reply.trickleGap)) return;
    }
}

TestProxy::TestProxy() {
    listenFd_ = listenLocal(port_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

TestProxy::~TestProxy() {
    uint64_t one = 1;
    ssize_t n = ::write(stopFd_, &one, sizeof one);
    (void)n;
    // The thread may still be polling both descriptors, so they are closed only after it has
    // ended.
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
}

void TestProxy::requireBasic(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The complete field value is prepared here, so serve compares plain strings and does not
    // decode what the client sent.
    expectedAuth_ = "Basic " + base64(user + ":" + password);
}

void TestProxy::deny() {
    std::lock_guard<std::mutex> lock(mutex_);
    // serve tests this before the credentials, so a denied client gets 403 even with the right
    // password.
    deny_ = true;
}

void TestProxy::paceUpstream(size_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    // serve copies the rate once per connection, so a relay already running keeps its old one.
    pace_ = bytesPerSecond;
}

namespace {

// The client's bytes passed on at most at rate bytes a second (0: at once),
// in pieces of a twentieth of a second's, counted from the first.
class Pacer {
public:
    Pacer(size_t rate, int stopFd) : rate_(rate), stopFd_(stopFd) {}
    // false on an error or the fixture's stop
    bool send(int fd, const char* data, size_t n) {
        // At 1000 bytes a second a piece is 50 bytes. Rates below 20 would round to 0 and never
        // advance, hence the minimum of 1.
        const size_t piece = rate_ ? std::max<size_t>(1, rate_ / 20) : n;
        for (size_t done = 0; done < n;) {
            if (rate_) {
                // The due time follows from all bytes sent since the start, so small delays do not
                // add up. At 1000 bytes a second the first piece goes at once and the next is due
                // 50 ms after the start.
                const auto due = start_ + std::chrono::microseconds(sent_ * 1000000ull / rate_);
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
                if (wait.count() > 0 && !pause(stopFd_, wait)) return false;
            }
            const ssize_t w = ::send(fd, data + done, std::min(piece, n - done), MSG_NOSIGNAL);
            if (w <= 0) return false;
            // send may take less than a piece, so both counters grow by what was really sent.
            done += static_cast<size_t>(w);
            sent_ += static_cast<size_t>(w);
        }
        return true;
    }
    // what one read may take
    size_t piece(size_t room) const { return rate_ ? std::min(room, std::max<size_t>(1, rate_ / 20)) : room; }

private:
    size_t rate_;
    int stopFd_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    size_t sent_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> TestProxy::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<HttpRequest> TestProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TestProxy::run() {
    for (;;) {
        int fd = acceptOrStop(listenFd_, stopFd_);
        if (fd < 0) return;
        // Runs on the accepting thread, so a second client waits in the listen queue until this
        // connection has ended.
        serve(fd);
    }
}

void TestProxy::serve(int fd) {
    Conn client(fd, nullptr, stopFd_);
    std::string pending;
    HttpRequest req;
    if (!readRequest(client, req, pending)) return;
    std::string auth = req.header("proxy-authorization");
    std::string expected;
    bool deny = false;
    size_t pace = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any decision, so tests also see the requests that are refused below.
        seen_.emplace_back(req.method + " " + req.target, auth);
        requests_.push_back(req);
        // The settings are copied so that no lock is held during the relay, which may last long.
        expected = expectedAuth_;
        deny = deny_;
        pace = pace_;
    }
    if (deny) {
        (void)client.write(
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
            "<p>Denied.</p>\n");
        return;
    }
    if (!expected.empty() && auth != expected) {
        (void)client.write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // the target: "host:port" for CONNECT, "http://host:port/path" otherwise
    std::string target = req.target;
    std::string path = "/";
    if (req.method != "CONNECT") {
        auto s = target.find("://");
        if (s == std::string::npos) return;
        target = target.substr(s + 3);
        auto slash = target.find('/');
        if (slash != std::string::npos) {
            path = target.substr(slash);
            target = target.substr(0, slash);
        }
    }
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return;  // loopback only
    uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
    int up = connectLocal(port);
    if (up < 0) return;
    // Holds the socket only to close it on return. It needs no stop descriptor, since the relay
    // polls the socket itself.
    Conn upstream(up, nullptr);
    Pacer pacer(pace, stopFd_);
    if (req.method == "CONNECT") {
        // The client waits for this line before it treats the connection as a tunnel, so it must
        // precede any byte from upstream.
        if (!client.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else {
        // The server gets the path alone, not the full address, and the fields meant for the proxy
        // are left out, so the proxy password does not reach it.
        std::string out = req.method + " " + path + " HTTP/1.1\r\n";
        for (auto& [k, v] : req.headers)
            if (k != "proxy-authorization" && k != "proxy-connection") out += k + ": " + v + "\r\n";
        out += "\r\n" + req.body;
        if (!pacer.send(upstream.fd(), out.data(), out.size())) return;
    }
    // These bytes came in the same reads as the request, such as the start of a TLS handshake sent
    // right after CONNECT. The relay below reads only from the socket and would lose them.
    if (!pending.empty() && !pacer.send(upstream.fd(), pending.data(), pending.size())) return;
    // relay both ways until either side closes
    char buf[16384];
    for (;;) {
        pollfd p[3] = {{client.fd(), POLLIN, 0}, {upstream.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Five seconds without a byte from either side also end the relay.
        if (::poll(p, 3, kIoTimeoutMs) <= 0 || p[2].revents) return;
        if (p[0].revents) {
            // Reading at most one piece leaves the rest in the socket, so once its buffers fill
            // the client itself is slowed down.
            ssize_t n = ::recv(client.fd(), buf, pacer.piece(sizeof buf), 0);
            if (n <= 0 || !pacer.send(upstream.fd(), buf, static_cast<size_t>(n))) return;
        }
        if (p[1].revents) {
            ssize_t n = ::recv(upstream.fd(), buf, sizeof buf, 0);
            // Replies are passed on unpaced, and a short send ends the connection, as the rest of
            // buf is not sent again.
            if (n <= 0 || ::send(client.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

}  // namespace qvtest
