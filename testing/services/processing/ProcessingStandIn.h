// A scripted stand-in of the data-processing service on 127.0.0.1 (an
// ephemeral port), plain or TLS, and a test-only HTTP proxy. Every request
// is recorded and its SOAP request element checked against the service's
// schema. Replies come from a responder the test sets; a reply can be
// delayed, trickled, cut off or dropped.
#ifndef QVTEST_PROCESSINGSTANDIN_H
#define QVTEST_PROCESSINGSTANDIN_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string serverName;  // the TLS name indication ("" for none or plain)
    // the SOAP Body's first child ("" for an empty Body) and the schema check
    std::string element;
    bool schemaValid = false;
    std::string schemaError;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpReply {
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    std::chrono::milliseconds delay{0};       // before anything is sent
    size_t trickleBytes = 0;                  // send in pieces of this size
    std::chrono::milliseconds trickleGap{0};  // between pieces
    bool drop = false;                        // close without a reply
    std::string contentEncoding;              // sent as Content-Encoding when set
    std::string raw;                          // when set, sent as is
};

// A SOAP 1.1 (or 1.2) Envelope whose Body holds bodyXml; the prefix "ns2"
// is bound to the schema namespace.
std::string soapEnvelope(const std::string& bodyXml, bool soap12 = false);
std::string soapFault(const std::string& code, const std::string& text, bool soap12 = false);

class ProcessingStandIn {
public:
    struct Tls {
        std::string certFile;
        std::string keyFile;
    };
    // listening on address, a numeric IPv4 or IPv6 address
    explicit ProcessingStandIn(const Tls* tls = nullptr, const std::string& address = "127.0.0.1");
    ~ProcessingStandIn();
    ProcessingStandIn(const ProcessingStandIn&) = delete;
    ProcessingStandIn& operator=(const ProcessingStandIn&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/services/APIService" (https with TLS); an
    // IPv6 host goes in brackets ("[::1]")
    std::string uri(const std::string& host = "127.0.0.1") const;

    void setResponder(std::function<HttpReply(const HttpRequest&)> responder);
    std::vector<HttpRequest> requests() const;
    void clearRequests();

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int stopFd_ = -1;
    uint16_t port_ = 0;
    bool tls_ = false;
    void* sslCtx_ = nullptr;
    mutable std::mutex mutex_;
    std::function<HttpReply(const HttpRequest&)> responder_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> workers_;  // one per connection, joined at the end
    std::thread thread_;
};

// A forward proxy: absolute-URI requests are relayed, CONNECT opens a tunnel.
// With credentials set, a request without the matching Proxy-Authorization
// gets 407.
class TestProxy {
public:
    TestProxy();
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    uint16_t port() const { return port_; }
    void requireBasic(const std::string& user, const std::string& password);
    // Answers every request with 403, as a proxy whose rules refuse the client.
    void deny();
    // Passes the client's bytes on at most at this rate (0, the default: at
    // once), as a proxy that has taken a request whole and still feeds it to
    // a slow link beyond: the whole plain request is read first; a tunnel's
    // bytes wait in the proxy's receive buffer.
    void paceUpstream(size_t bytesPerSecond);
    // request lines ("POST http://..." / "CONNECT host:port") and the
    // Proxy-Authorization each carried ("" for none)
    std::vector<std::pair<std::string, std::string>> seen() const;
    // the requests themselves, header fields included (CONNECT has no body)
    std::vector<HttpRequest> requests() const;

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int stopFd_ = -1;
    uint16_t port_ = 0;
    std::string expectedAuth_;
    bool deny_ = false;
    size_t pace_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

// The hex text of a firmware image container ("KR", the version text, NUL
// padding to 16 bytes, then body) scrambled with key, as the service sends it.
std::string scrambledFirmwareHex(const std::string& version, const std::string& body, const std::string& key);

// The gzip stream of the text that next yields piece by piece (false when
// there is no more), made without holding the whole text: a reply that
// inflates to far more than the stand-in keeps.
std::string gzipPieces(const std::function<bool(std::string& piece)>& next);

// Hostile gzip replies, small on the wire and huge inflated: a getFirmware
// reply whose image is hexChars hex digits, and a processData reply of
// `series` series of valuesPerSeries values each.
std::string firmwareBombGzip(std::size_t hexChars);
std::string seriesBombGzip(int series, int valuesPerSeries);

// The socket address of a numeric IPv4 or IPv6 address and a port; false
// for any other text.
bool socketAddress(const std::string& numeric, uint16_t port, sockaddr_storage& out, socklen_t& length);

// Base64 of text, for Basic authorization.
std::string base64(const std::string& text);

}  // namespace qvtest

#endif
