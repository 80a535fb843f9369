// A stand-in of the partner web service on 127.0.0.1 (ephemeral port), for
// tests. Each operation (the last segment of the request's SOAPAction)
// answers from its own queue of behaviours, then from the default; every
// request is recorded and its body parsed with expat (independent of the
// client's libxml2). Optional TLS with a certificate made at test time and
// optional Basic authentication.
//
// One connection at a time; every answer closes its connection. With
// keepAlive, answers keep their connection open for the next request and
// every connection is served on its own thread. Every wait of the server ends
// when the stand-in is destroyed.
#ifndef QVTEST_PARTNERSTANDIN_H
#define QVTEST_PARTNERSTANDIN_H

#include <qvtest/TempDir.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

using Fields = std::vector<std::pair<std::string, std::string>>;
class StandInStream;

struct PartnerBehaviour {
    enum class Mode {
        Answer,          // head and body
        Silence,         // read the request, never answer
        StallAfterHead,  // the head, then nothing
        Trickle,         // the head, then the body a few bytes at a time
        DropBeforeHead,  // close the connection after reading the request (an
                         // idle kept-alive connection that dies under it)
        DropMidBody,     // the head with the full length, half the body, close
        Raw,             // the body's bytes alone, as they are (no head), then close
    };
    int status = 200;
    std::string reason;                                   // standard phrase when empty
    std::string contentType = "text/xml; charset=utf-8";  // no field when empty
    Fields headers;                                       // extra fields, in order
    std::string body;
    Mode mode = Mode::Answer;
    std::chrono::milliseconds delay{0};  // before the head
    std::chrono::milliseconds trickleInterval{20};
    std::size_t trickleChunk = 1;
    // called on the stand-in's thread once the request has arrived, before
    // the delay: the answer waits for it to return
    std::function<void()> arrived;
};

// A parsed XML element (expat, with namespace triplets).
struct XmlElement {
    std::string uri;
    std::string local;
    std::string prefix;     // empty for none
    Fields namespaceDecls;  // prefix ("" for default) to URI, in document order
    Fields attributes;      // "{uri}local" or "local" to value
    std::string text;       // character data directly inside
    std::vector<XmlElement> children;

    std::string qname() const { return prefix.empty() ? local : prefix + ":" + local; }
    const XmlElement* child(const std::string& localName) const;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    Fields headers;  // in order
    std::string body;
    std::string operation;          // last segment of SOAPAction
    std::optional<XmlElement> xml;  // none when the body does not parse
    std::string xmlError;
    int connection = 0;  // accepted connections counted from 1

    std::optional<std::string> header(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

class PartnerStandIn {
public:
    struct Options {
        bool tls = false;
        std::string certFile;  // PEM server certificate (chain)
        std::string keyFile;   // PEM key
        bool keepAlive = false;
        int maxTlsVersion = 0;  // TLS1_VERSION and the like; 0: no limit
    };

    PartnerStandIn();
    explicit PartnerStandIn(Options options);
    ~PartnerStandIn();
    PartnerStandIn(const PartnerStandIn&) = delete;
    PartnerStandIn& operator=(const PartnerStandIn&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS)
    std::string baseURL() const;

    void enqueue(const std::string& operation, PartnerBehaviour b);
    void setDefault(PartnerBehaviour b);
    // Requests without this "user:password" get a 401 Basic challenge.
    void requireBasicAuth(std::optional<std::string> userPassword);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    void serve();
    void handle(int fd, int connection);
    // one request from the stream into req; false when there is none
    bool readRequest(StandInStream& s, std::string& pending, RecordedRequest& req);
    // answers req; false when the connection ends with it
    bool respond(StandInStream& s, const RecordedRequest& req);
    PartnerBehaviour next(const std::string& operation);
    // waits up to d, less when stopping; false when stopping
    bool pause(std::chrono::milliseconds d);

    Options options_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    int port_ = 0;
    void* sslCtx_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<PartnerBehaviour>> queues_;
    PartnerBehaviour default_;
    std::optional<std::string> auth_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
    std::vector<std::thread> connectionThreads_;  // with keepAlive
};

// Parses XML text with expat; none (and the error text) when it does not parse.
std::optional<XmlElement> parseWithExpat(const std::string& text, std::string* error = nullptr);

// A SOAP 1.1 envelope around body content.
std::string soapEnvelope(const std::string& bodyContent);
// A SOAP 1.1 fault reply body.
std::string soap11Fault(const std::string& code, const std::string& text);
// A SOAP 1.2 fault reply body.
std::string soap12Fault(const std::string& code, const std::string& text);

// Makes a test CA and a server certificate for 127.0.0.1 and localhost in a
// fresh directory; false when openssl fails. Keys live only there.
struct TestCertificates {
    std::unique_ptr<TempDir> dir;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string selfSignedCertFile;
    std::string selfSignedKeyFile;
    // signed by the CA for keyFile, with a validity that ended a day ago
    std::string expiredCertFile;
};
bool makeTestCertificates(TestCertificates& out);

// In a namespace of its own, so that a program may link the processing
// stand-in (which has its own base64) beside this one.
inline namespace partner {
std::string base64(const std::string& in);
}

}  // namespace qvtest

#endif
