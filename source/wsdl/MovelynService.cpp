/*
 * Performs SOAP 1.1 calls over HTTP POST and turns the replies into response objects. A call on a
 * binding makes an operation, whose main() has the envelope written and hands it back to the
 * binding to send with the operation as the connection's delegate. The connection's callbacks then
 * check the reply's head, gather its bytes under the operation's limits and, at the end, parse
 * them with readReply. Success and failure both end in tellDelegate, where told_ keeps the result
 * from being delivered twice. In a synchronous call the delegate is the binding itself, which sets
 * the flag that its run loop waits on.
 */
#include "MovelynService.h"

#include "SoapLogMask.h"
#include "SoapXml.h"

#include <qv_settings.h>
#include <qvplatform/Log.h>
#include <qvplatform/ProcessImage.h>
#include <qvplatform/RegularFile.h>
#include <qvplatform/RunLoop.h>

#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace movelyn {

// A binding keeps a reference to its flavor, not a copy, so these objects must outlive the
// bindings. The suffix is joined to the configured endpoint as plain text: one ending in "/svc"
// becomes "/svc/basic" for Basic and stays "/svc" for WS.
const BindingFlavor kBasicHttpFlavor{"BasicHttpBinding_IMovelynServiceBindingResponseHTTP",
                                     "BasicHttpBinding_IMovelynServiceBindingResponseXML", "/basic"};
const BindingFlavor kWSHttpFlavor{"WSHttpBinding_IMovelynServiceBindingResponseHTTP",
                                  "WSHttpBinding_IMovelynServiceBindingResponseXML", ""};

namespace {

constexpr int kLogSeverity = 6;
// a refused reply is logged whether or not the traffic is
constexpr int kRefusalSeverity = 3;

// libxml2 takes strings as unsigned char in UTF-8. The cast converts nothing, so the text passed
// in must already be UTF-8.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

void logText(const std::string& text) { qvp::writeSystemLog(kLogSeverity, text); }

qvp::Error makeError(const std::string& domain, std::int64_t code, const std::string& description) {
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, description);
    return qvp::Error(domain, code, std::move(info));
}

std::string describeError(const qvp::Error& e) {
    return "Error Domain=" + e.domain() + " Code=" + std::to_string(e.code()) + " \"" +
           qvp::loggable(e.localizedDescription()) + "\"";
}

// Compares the prefixes as written, not the namespace URIs behind them: soap:Fault matches
// soap:Body, while s:Fault does not, even if both prefixes stand for the same URI. Two nodes in
// default namespaces have null prefixes and match.
bool samePrefix(xmlNodePtr a, xmlNodePtr b) {
    if (!a->ns || !b->ns) return false;  // in no namespace at all
    const xmlChar* pa = a->ns->prefix;
    const xmlChar* pb = b->ns->prefix;
    if (!pa || !pb) return !pa && !pb;
    return xmlStrEqual(pa, pb);
}

// libxml2 keeps the prefix apart from the node's name, so this matches both "Body" and
// "soap:Body".
bool localIs(xmlNodePtr n, const char* name) {
    return n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

}  // namespace

MovelynBindingResponseDelegate::~MovelynBindingResponseDelegate() = default;

// --- envelope writer ---

std::string MovelynEnvelopeWriter::serializedFormUsingHeaderElements(const SoapElementTable* headerElements,
                                                                     const SoapElementTable* bodyElements) const {
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (!doc) {
        logText("Error creating the xml document tree");
        return {};
    }
    // A namespace declaration hangs on a node, so the root has to exist before the soap prefix can
    // be declared on it and then given to it. Once it is the root element, the document owns it,
    // and the single xmlFreeDoc below releases the whole tree.
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, X("Envelope"), nullptr);
    xmlDocSetRootElement(doc, root);
    xmlNsPtr soap = xmlNewNs(root, X(kSoap11EnvelopeNamespace), X("soap"));
    xmlSetNs(root, soap);
    xmlNsPtr xsl = xmlNewNs(root, X(kXslNamespace), X("xsl"));
    xmlNewNs(root, X(kXsiNamespace), X("xsi"));
    xmlNewNsProp(root, xsl, X("version"), X("1.0"));
    const std::string service = partnerServiceNamespace();
    const std::string imports = partnerImportsNamespace();
    const std::string contracts = dataContractNamespace();
    // Declared on the root, these prefixes are in scope for every element below it. xmlNewNs
    // copies its strings, so the local namespace texts need to live only until the calls return.
    xmlNewNs(root, X(kXsNamespace), X("xs"));
    xmlNewNs(root, X(service.c_str()), X("MovelynService"));
    xmlNewNs(root, X(imports.c_str()), X("ns1"));
    xmlNewNs(root, X(contracts.c_str()), X("tns1"));
    xmlNewNs(root, X(kSerializationNamespace), X("tns2"));
    xmlNewNs(root, X(kSerializationArraysNamespace), X("tns3"));

    // A missing or empty table writes no section at all. main() passes an empty header table, so
    // its envelopes have no Header; an operation without parameters gets no Body either. A null
    // object inside a table that has entries is skipped, but the section is still written.
    auto addSection = [&](const SoapElementTable* table, const char* name) {
        if (!table || table->empty()) return;
        xmlNodePtr section = xmlNewDocNode(doc, soap, X(name), nullptr);
        xmlAddChild(root, section);
        for (const auto& [element, object] : *table)
            if (object) xmlAddChild(section, object->xmlNodeForDoc(doc, element, {}));
    };
    addSection(headerElements, "Header");
    addSection(bodyElements, "Body");

    xmlChar* buf = nullptr;
    int size = 0;
    // The dump allocates buf, which must go back through xmlFree, so the text is copied out first.
    // If the dump fails, buf stays null and the result is an empty string, the same as when no
    // document could be made.
    xmlDocDumpFormatMemory(doc, &buf, &size, 1);
    std::string text =
        buf ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(size)) : std::string();
    xmlFree(buf);
    xmlFreeDoc(doc);
    return text;
}

// The writer has no data members, so one instance can serve all bindings. The language makes the
// first construction of a local static happen once, even when threads race for it.
BasicHttpBinding_IMovelynServiceBinding_envelope& BasicHttpBinding_IMovelynServiceBinding_envelope::sharedInstance() {
    static BasicHttpBinding_IMovelynServiceBinding_envelope instance;
    return instance;
}

WSHttpBinding_IMovelynServiceBinding_envelope& WSHttpBinding_IMovelynServiceBinding_envelope::sharedInstance() {
    static WSHttpBinding_IMovelynServiceBinding_envelope instance;
    return instance;
}

// --- operation base ---

MovelynOperationBase::MovelynOperationBase(std::shared_ptr<MovelynBinding> binding,
                                           MovelynBindingResponseDelegate* delegate)
    : binding_(std::move(binding)), delegate_(delegate) {}

MovelynOperationBase::~MovelynOperationBase() = default;

// An operation whose binding has been taken away logs no traffic.
bool MovelynOperationBase::logging() const { return binding_ && binding_->logXMLInOut(); }

void MovelynOperationBase::tellDelegate() {
    if (told_) return;
    // Set before the delegate runs, so that a callback triggered from inside the delegate finds
    // the call already ended and cannot tell it again.
    told_ = true;
    // The delegate may drop the last outside reference to this operation, or cause response_ to be
    // replaced. These two copies keep both objects alive until it returns.
    auto hold = shared_from_this();
    auto response = response_;
    if (delegate_) delegate_->operationCompletedWithResponse(*this, response);
}

void MovelynOperationBase::connectionDidReceiveResponse(qvp::URLConnection& connection, const qvp::URLResponse& head) {
    // Once the result has been delivered, late callbacks must not alter the response that the
    // delegate already holds.
    if (told_) return;
    long status = head.statusCode;
    if (response_) response_->setHttpStatus(status);
    std::string mime = head.mimeType.value_or("");
    if (logging()) {
        logText("ResponseStatus: " + std::to_string(status) + "\n");
        logText("ResponseHeaders:\n" + maskedHeaderText(head.headerFields));
        logText("Reported mime type: " + (head.mimeType ? qvp::loggable(mime) : std::string("(null)")));
    }
    // Replaces the binding's whole cookie list instead of merging into it. This comes before the
    // status and type are judged, so a reply that goes on to fail updates the cookies too.
    if (binding_ && binding_->address())
        binding_->setCookies(qvp::HTTPCookie::cookiesWithResponseHeaderFields(head.headerFields, *binding_->address()));
    // The type is judged before the status because SOAP 1.1 sends its faults with HTTP 500: such a
    // reply, when it is XML, goes on to be parsed and its fault becomes a body part.
    if (head.mimeType && (mime == "text/xml" || mime == "application/xml")) {
        // the announced length (at most the limit) is kept in one buffer made
        // now: a growing one would be copied at every doubling; one that
        // announces more than the operation's reply may hold is refused
        // before a byte of it is read
        const std::size_t maxBytes = replyLimits().bytes;
        if (auto length = head.valueForHeaderField("Content-Length")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
            // The value counts only if it was read to its end; an empty one or "12abc" is passed
            // over, and the check on arriving data still holds the limit. strtoull gives a huge
            // number for "-1" and for digits that overflow, so both are refused. With a limit of
            // 65536, a length of 65536 passes and 65537 does not.
            if (end != length->c_str() && *end == '\0') {
                if (n > maxBytes) {
                    refuseReply(
                        connection, qvp::kURLErrorDataLengthExceedsMaximum,
                        "more than " + std::to_string(maxBytes) + " bytes (Content-Length " + std::to_string(n) + ")");
                    return;
                }
                if (!responseData_) responseData_.emplace();
                responseData_->reserve(static_cast<std::size_t>(n));
            }
        }
        return;
    }
    connection.cancel();
    const char* domain = binding_ ? binding_->flavor().httpErrorDomain : kBasicHttpFlavor.httpErrorDomain;
    // A status below 400 got this far only because of its type, so it gets code 1 and a message
    // naming that type: 200 with text/html, for example. From 400 up the status itself is the
    // code, so a 404 page gives code 404.
    qvp::Error error =
        status < 400
            ? makeError(domain, 1,
                        "Unexpected response MIME type to SOAP call:" + (head.mimeType ? mime : std::string("(null)")))
            : makeError(domain, status, qvp::URLResponse::localizedStringForStatusCode(status));
    connectionDidFailWithError(connection, error);
}

void MovelynOperationBase::connectionDidReceiveData(qvp::URLConnection& connection, const std::uint8_t* data,
                                                    std::size_t size) {
    if (told_) return;
    if (!responseData_) responseData_.emplace();
    const ReplyLimits& limits = replyLimits();
    // its shape is counted as it comes, before any parser sees it; the
    // bytes up to the size limit first, so that the limit the reply crosses
    // first is the one told, however its bytes are split
    const std::string_view piece(reinterpret_cast<const char*>(data), size);
    // The bytes still allowed. The min keeps the unsigned subtraction from wrapping, as
    // setResponseData can store a text longer than the limit. With a limit of 65536 and 65000
    // bytes held, room is 536: of a 1000-byte piece the first 536 are counted for shape, then the
    // reply is refused for its size.
    const std::size_t room = limits.bytes - std::min(limits.bytes, responseData_->size());
    if (!replyShape_) replyShape_.emplace(limits.shape);
    if (!replyShape_->add(piece.substr(0, std::min(size, room)))) {
        refuseReply(connection, qvp::kURLErrorBadServerResponse, replyShape_->why());
        return;
    }
    if (size > room) {
        refuseReply(connection, qvp::kURLErrorDataLengthExceedsMaximum,
                    "more than " + std::to_string(limits.bytes) + " bytes");
        return;
    }
    // Only a piece that passed both checks is kept, so appending here never takes the buffer past
    // the limit.
    responseData_->append(reinterpret_cast<const char*>(data), size);
}

// Cancels the load first, then ends the call through the ordinary failure path, so the delegate
// sees a refusal as a transport error. The byte figures of an oversized reply go to the log only;
// a refusal for shape puts its reason in the error as well.
void MovelynOperationBase::refuseReply(qvp::URLConnection& connection, int code, const std::string& why) {
    connection.cancel();
    qvp::writeSystemLog(kRefusalSeverity, std::string("Reply refused: ") + operationName() + ": " + why + ".");
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, code == qvp::kURLErrorDataLengthExceedsMaximum
                                                ? "The reply exceeds the maximum size."
                                                : "The reply exceeds the limits of its shape: " + why + ".");
    connectionDidFailWithError(connection, qvp::Error(qvp::kURLErrorDomain, code, std::move(info)));
}

void MovelynOperationBase::connectionDidFailWithError(qvp::URLConnection&, const qvp::Error& error) {
    if (told_) return;
    if (logging()) logText("ResponseError:\n" + describeError(error));
    // main() has normally made the response already, and it is kept because it may hold the HTTP
    // status. A new one is made only so that the error has somewhere to go.
    if (!response_) newResponse();
    response_->setError(error);
    tellDelegate();
}

void MovelynOperationBase::connectionDidReceiveAuthenticationChallenge(qvp::URLConnection& connection,
                                                                       qvp::URLAuthenticationChallenge& challenge) {
    // Credentials are offered once. A further challenge means that the first answer was not
    // accepted, and repeating it would only loop, so the call ends with an authentication error. A
    // user name without a password is sent with an empty one.
    if (challenge.previousFailureCount() == 0) {
        if (binding_ && binding_->authUsername()) {
            challenge.useCredential(qvp::URLCredential{*binding_->authUsername(), binding_->authPassword().value_or(""),
                                                       qvp::URLCredential::Persistence::ForSession});
        } else {
            // nothing to answer with: the 401 reply itself decides
            challenge.continueWithoutCredential();
        }
        return;
    }
    challenge.cancel();
    connectionDidFailWithError(connection, makeError(kConnectionAuthenticationDomain, 0, "Authentication Error"));
}

// --- reading a reply ---

std::shared_ptr<MovelynBindingResponse> readReply(const std::string& bytes, const char* responseElement,
                                                  const std::function<std::shared_ptr<SoapObject>(xmlNodePtr)>& read,
                                                  const BindingFlavor& flavor, const ReplyLimits& limits) {
    auto response = std::make_shared<MovelynBindingResponse>();
    qvp::XmlShape shape(limits.shape);
    // The order matters: size, then shape, then the parser, each reached only if the one before
    // passed. Tests call this function directly, so it cannot count on the checks made while bytes
    // arrive. All three failures give the same parse error.
    XmlDoc doc = bytes.size() <= limits.bytes && shape.add(bytes) ? parseXmlSafely(bytes) : nullptr;
    if (!doc) {
        response->setError(makeError(flavor.xmlErrorDomain, 1, "Errors while parsing returned XML"));
        return response;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    // A reply without a Body leaves bodyParts absent with no error set, while an empty Body gives
    // an empty list; callers can tell the two apart. If there are several Body elements, the last
    // one's parts replace the earlier ones.
    for (xmlNodePtr body = root->children; body; body = body->next) {
        if (body->type != XML_ELEMENT_NODE || !localIs(body, "Body")) continue;
        MovelynBindingResponse::Parts parts;
        for (xmlNodePtr c = body->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            std::shared_ptr<SoapObject> part;
            if (localIs(c, responseElement))
                part = read(c);
            else if (localIs(c, "Fault") && samePrefix(c, body))
                part = SOAPFault::deserializeNode(c);
            if (part) parts.push_back(std::move(part));
        }
        response->setBodyParts(std::move(parts));
    }
    return response;
}

template <class Traits>
void MovelynOperation<Traits>::main() {
    // Made before the request leaves, so that the callbacks have a response to fill and a repeated
    // start does not write into an earlier result.
    newResponse();
    auto& writer = binding()->envelopeWriter();
    SoapElementTable header;
    SoapElementTable body;
    if (auto p = parameters()) body.emplace_back(Traits::name, p);
    std::string envelope = writer.serializedFormUsingHeaderElements(&header, &body);
    // For Login this gives the partner namespace followed by "/IMovelynService/Login".
    std::string action = partnerServiceNamespace() + "/IMovelynService/" + Traits::name;
    binding()->sendHTTPCallUsingBody(envelope, action, *this);
}

template <class Traits>
void MovelynOperation<Traits>::connectionDidFinishLoading(qvp::URLConnection&) {
    // Without a delegate the reply is not parsed, and response() keeps its HTTP status but gets
    // neither parts nor an error.
    if (!delegate()) return;
    std::string bytes = responseData().value_or("");
    if (logging()) logText("ResponseBody:\n" + qvp::loggable(maskXmlText(bytes)));
    auto flavor = binding() ? &binding()->flavor() : &kBasicHttpFlavor;
    auto read = [](xmlNodePtr n) -> std::shared_ptr<SoapObject> { return Serializable::deserializeNode<Response>(n); };
    auto parsed = readReply(bytes, Traits::responseElement, read, *flavor, Traits::limits);
    if (!response()) newResponse();
    // the response object of this call stays the same; fill it
    response()->setBodyParts(parsed->bodyParts());
    response()->setError(parsed->error());
    tellDelegate();
}

// --- binding ---

MovelynBinding::~MovelynBinding() = default;

void MovelynBinding::addCookie(const std::optional<qvp::HTTPCookie>& cookie) {
    if (!cookie) return;
    if (!cookies_) cookies_.emplace();
    // Appended without looking for a cookie of the same name, so adding one twice keeps both.
    cookies_->push_back(*cookie);
}

void MovelynBinding::sendHTTPCallUsingBody(const std::string& body, const std::string& soapAction,
                                           MovelynOperationBase& operation) {
    qvp::URLRequest request(address_, defaultTimeout_);
    request.setTimeoutIntervalForReply(callTimeLimit_);
    request.setMinimumSendRate(minimumSendRate_);
    request.setFreshConnection(operation.changesState());
    if (cookies_) request.setAllHTTPHeaderFields(qvp::HTTPCookie::requestHeaderFieldsWithCookies(*cookies_));
    request.setValue(QV_PARTNER_USER_AGENT, "User-Agent");
    request.setValue(soapAction, "SOAPAction");
    request.setValue("text/xml; charset=utf-8", "Content-Type");
    // size() counts bytes, as Content-Length requires: an accented letter that takes two bytes in
    // UTF-8 counts as two.
    request.setValue(std::to_string(body.size()), "Content-Length");
    request.setValue(address_ ? address_->hostField() : std::string(), "Host");
    request.setHTTPMethod("POST");
    request.setHTTPBody(body);
    // Masking is applied to the text for the log only; the request keeps the real headers and
    // body.
    if (logXMLInOut_) {
        logText("OutputHeaders:\n" + maskedHeaderText(request.allHTTPHeaderFields()));
        logText("OutputBody:\n" + qvp::loggable(maskEnvelopeTree(body)));
    }
    // a missing or unusable address fails through the run loop like any load
    operation.setUrlConnection(qvp::URLConnection::start(std::move(request), operation.shared_from_this()));
}

std::shared_ptr<MovelynBindingResponse> MovelynBinding::performSynchronousOperation(
    const std::shared_ptr<MovelynOperationBase>& operation) {
    // Cleared before the start: clearing it afterwards could wipe out a completion told during
    // start(), and the loop would then wait for one that never comes. The flag belongs to the
    // binding, not to the call, hence one synchronous call at a time.
    synchronousOperationComplete_ = false;
    operation->start();
    auto& loop = qvp::RunLoop::current();
    // The flag is checked again after each pass, as a pass may have served something else. If the
    // loop has nothing left to run, the wait is given up and the response may hold neither parts
    // nor an error.
    while (!synchronousOperationComplete_)
        if (!loop.runMode(qvp::RunLoop::distantFuture())) break;
    return operation->response();
}

void MovelynBinding::performAsynchronousOperation(const std::shared_ptr<MovelynOperationBase>& operation) {
    operation->start();
}

// Only ends the wait; the caller takes the response from the operation. An asynchronous call must
// not be given the binding as its delegate, or its end would stop the wait of an unrelated
// synchronous call.
void MovelynBinding::operationCompletedWithResponse(MovelynOperationBase&,
                                                    const std::shared_ptr<MovelynBindingResponse>&) {
    synchronousOperationComplete_ = true;
}

// Defines both forms of one call. They differ in the delegate: the binding itself for the
// synchronous form, the caller's for the other, held as a raw pointer that must stay valid until
// the call ends. The closing instantiation is needed because main() and
// connectionDidFinishLoading() are defined in this source file, out of reach of other users of the
// template. A new operation needs its traits and declarations in the header as well as a line
// here.
#define MOVELYN_BINDING_CALLS(Op)                                                                                   \
    std::shared_ptr<MovelynBindingResponse> MovelynBinding::Op##UsingParameters(                                    \
        std::shared_ptr<MovelynService_##Op> request) {                                                             \
        auto op = std::make_shared<MovelynOperation<Op##Traits>>(shared_from_this(), this, std::move(request));     \
        return performSynchronousOperation(op);                                                                     \
    }                                                                                                               \
    void MovelynBinding::Op##AsyncUsingParameters(std::shared_ptr<MovelynService_##Op> request,                     \
                                                  MovelynBindingResponseDelegate* delegate) {                       \
        auto op = std::make_shared<MovelynOperation<Op##Traits>>(shared_from_this(), delegate, std::move(request)); \
        performAsynchronousOperation(op);                                                                           \
    }                                                                                                               \
    template class MovelynOperation<Op##Traits>;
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

std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> BasicHttpBinding_IMovelynServiceBinding::create() {
    MovelynService::initialize();
    // The constructor is private, which std::make_shared cannot reach, so the object is made with
    // new. A shared_ptr must own it from the start, since each call uses shared_from_this().
    return std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding>(new BasicHttpBinding_IMovelynServiceBinding());
}

std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> BasicHttpBinding_IMovelynServiceBinding::createWithAddress(
    const std::string& address) {
    auto b = create();
    b->setAddress(qvp::URL::parse(address));
    return b;
}

const MovelynEnvelopeWriter& BasicHttpBinding_IMovelynServiceBinding::envelopeWriter() const {
    return BasicHttpBinding_IMovelynServiceBinding_envelope::sharedInstance();
}

std::shared_ptr<WSHttpBinding_IMovelynServiceBinding> WSHttpBinding_IMovelynServiceBinding::create() {
    MovelynService::initialize();
    return std::shared_ptr<WSHttpBinding_IMovelynServiceBinding>(new WSHttpBinding_IMovelynServiceBinding());
}

std::shared_ptr<WSHttpBinding_IMovelynServiceBinding> WSHttpBinding_IMovelynServiceBinding::createWithAddress(
    const std::string& address) {
    auto b = create();
    b->setAddress(qvp::URL::parse(address));
    return b;
}

const MovelynEnvelopeWriter& WSHttpBinding_IMovelynServiceBinding::envelopeWriter() const {
    return WSHttpBinding_IMovelynServiceBinding_envelope::sharedInstance();
}

// --- service class ---

namespace {

// Guards both variables below, which are read together in backendURLString().
std::mutex gProviderMutex;
MovelynService::EndpointProvider gProvider;
std::optional<std::string> gResourceDir;

}  // namespace

// Runs for every binding made, and twice for one made through the service functions, so filling
// the prefixes must bear repetition.
void MovelynService::initialize() { fillRegisteredPrefixes(); }

void MovelynService::setEndpointProvider(EndpointProvider provider) {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    // An empty provider brings back the default, the property list.
    gProvider = std::move(provider);
}

void MovelynService::setResourceDirectory(std::optional<std::string> dir) {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    gResourceDir = std::move(dir);
}

// Copies the settings under the lock and calls the provider after releasing it, so a provider may
// itself call the setters without deadlock and a slow one does not block them. A provider that is
// set has the final word: if it gives nothing, the property list is not tried.
std::optional<std::string> MovelynService::backendURLString() {
    EndpointProvider provider;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(gProviderMutex);
        provider = gProvider;
        dir = gResourceDir.value_or(qvp::executableDirectory());
    }
    if (provider) return provider();
    auto plist = readPropertyListStrings(dir + "/movelyn-config.plist");
    if (!plist) return std::nullopt;
    auto it = plist->find("quendra-webservice-url");
    if (it == plist->end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<movelyn::BasicHttpBinding_IMovelynServiceBinding>
MovelynService::BasicHttpBinding_IMovelynServiceBinding() {
    initialize();
    // The namespace is spelled out because the plain name would find this member function instead
    // of the class.
    auto b = movelyn::BasicHttpBinding_IMovelynServiceBinding::create();
    // Without an endpoint the binding is still returned, with no address; the failure shows up
    // when a call is made.
    if (auto endpoint = backendURLString()) b->setAddress(qvp::URL::parse(*endpoint + kBasicHttpFlavor.endpointSuffix));
    return b;
}

std::shared_ptr<movelyn::WSHttpBinding_IMovelynServiceBinding> MovelynService::WSHttpBinding_IMovelynServiceBinding() {
    initialize();
    auto b = movelyn::WSHttpBinding_IMovelynServiceBinding::create();
    if (auto endpoint = backendURLString()) b->setAddress(qvp::URL::parse(*endpoint + kWSHttpFlavor.endpointSuffix));
    return b;
}

// Keeps only string values: a number, an array or a nested dictionary is passed over with its key.
// A file without a dictionary gives none, whereas an empty dictionary gives an empty map.
std::optional<std::map<std::string, std::string>> readPropertyListStrings(const std::string& path) {
    // a regular file only, opened without blocking (a FIFO in its place is
    // refused at once); a property list longer than 1 MiB is none
    std::optional<std::string> read = qvp::readRegularFile(path, 1u << 20);
    if (!read) return std::nullopt;
    std::string bytes = std::move(*read);
    // property lists carry a DOCTYPE; drop it so the safe parser reads the rest
    if (auto d = bytes.find("<!DOCTYPE"); d != std::string::npos) {
        auto e = bytes.find('>', d);
        if (e == std::string::npos) return std::nullopt;
        // Removes everything through the first '>' after the start: with d = 39 and e = 140, that
        // is 102 bytes. A DOCTYPE that is never closed makes the whole file count as unreadable.
        bytes.erase(d, e + 1 - d);
    }
    XmlDoc doc = parseXmlSafely(bytes);
    if (!doc) return std::nullopt;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    xmlNodePtr dict = nullptr;
    // The dictionary may be the root itself or, as in the usual plist wrapper, the first one
    // directly beneath it.
    if (localIs(root, "dict")) dict = root;
    for (xmlNodePtr c = root->children; c && !dict; c = c->next)
        if (c->type == XML_ELEMENT_NODE && localIs(c, "dict")) dict = c;
    if (!dict) return std::nullopt;
    std::map<std::string, std::string> out;
    // The key waiting for its value. For key a, an integer, key b and the string x, the result is
    // just b = x. A repeated key keeps its last string.
    std::optional<std::string> key;
    for (xmlNodePtr c = dict->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (localIs(c, "key")) {
            key = soapNodeText(c).value_or("");
        } else {
            if (key && localIs(c, "string")) out[*key] = soapNodeText(c).value_or("");
            // Dropped after any value, used or not, so that a later string without a key of its
            // own is not stored under an old one.
            key.reset();
        }
    }
    return out;
}

}  // namespace movelyn
