// The partner-service steps against the partner stand-in on 127.0.0.1:
// logins, association, and the upload decoded on the partner's side.
#include "QuendraBackendController.h"

#include "MovelynService.h"
#include "PartnerStandIn.h"
#include "UploadDecoder.h"

#include <qv_settings.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

using namespace movelyn;
using qvtest::PartnerBehaviour;
using qvtest::PartnerStandIn;

namespace {

// Both namespaces come from build macros. kNs qualifies the response parts, kDc the fields inside
// a record, so the canned replies below follow the names the build was configured with.
const std::string kNs = QV_PARTNER_SERVICE_NAMESPACE;
const std::string kDc = QV_PARTNER_DATACONTRACT_NAMESPACE;

// The body goes out exactly as given, so this also serves for malformed XML such as "<not xml".
// Status and content type stay at the defaults of PartnerBehaviour.
PartnerBehaviour answer(const std::string& body) {
    PartnerBehaviour b;
    b.body = body;
    return b;
}

PartnerBehaviour mode(PartnerBehaviour::Mode m) {
    PartnerBehaviour b;
    b.mode = m;
    return b;
}

// The body is HTML for every code, so nothing in it can be read as a SOAP reply. The caller has
// only the HTTP status to go by, and even status(200) is no answer.
PartnerBehaviour status(int code) {
    PartnerBehaviour b;
    b.status = code;
    b.body = "<html>no</html>";
    b.contentType = "text/html";
    return b;
}

// Builds the record that both logins return, under a different result element for each. Without a
// token its element is left out altogether, which is not the same as an empty one. The texts are
// put in unescaped, so pass only what is valid inside XML.
std::string record(const std::string& resultElement, const std::optional<std::string>& token,
                   const std::string& user = "member1") {
    std::string r = "<" + resultElement + " xmlns:b=\"" + kDc + "\">";
    if (token)
        r += "<b:_x003C_SecurityToken_x003E_k__BackingField>" + *token +
             "</b:_x003C_SecurityToken_x003E_k__BackingField>";
    r += "<b:_x003C_UserName_x003E_k__BackingField>" + user + "</b:_x003C_UserName_x003E_k__BackingField>";
    return r + "</" + resultElement + ">";
}

std::string loginReply(const std::optional<std::string>& token, const std::string& user = "member1") {
    return qvtest::soapEnvelope("<LoginResponse xmlns=\"" + kNs + "\">" + record("LoginResult", token, user) +
                                "</LoginResponse>");
}

std::string userInfoReply(const std::optional<std::string>& token) {
    return qvtest::soapEnvelope("<GetUserInfoResponse xmlns=\"" + kNs + "\">" + record("GetUserInfoResult", token) +
                                "</GetUserInfoResponse>");
}

// Binds the prefix a for the fields in inner. An empty inner still gives a result element with
// nothing in it; the case with no result element at all has to be written out by hand.
std::string isAssociatedReply(const std::string& inner) {
    return qvtest::soapEnvelope("<IsAssociatedResponse xmlns=\"" + kNs + "\"><IsAssociatedResult xmlns:a=\"" + kDc +
                                "\">" + inner + "</IsAssociatedResult></IsAssociatedResponse>");
}

std::string associateReply(const std::string& value) {
    return qvtest::soapEnvelope("<AssociateResponse xmlns=\"" + kNs + "\"><AssociateResult>" + value +
                                "</AssociateResult></AssociateResponse>");
}

std::string uploadReply() {
    return qvtest::soapEnvelope("<UploadDataResponse xmlns=\"" + kNs +
                                "\"><UploadDataResult>2026-01-15T12:00:00Z</UploadDataResult></UploadDataResponse>");
}

// A bare part that leaves the prefix s to the envelope around it. Kept apart from the envelope so
// that a test can also put it in front of a response part in the same body.
const std::string kFaultPart =
    "<s:Fault><faultcode>s:Client</faultcode><faultstring>No such member</faultstring></s:Fault>";

// The text a field of the request body carries.
std::string fieldText(const qvtest::RecordedRequest& r, const std::string& local) {
    // A std::function because the lambda calls itself. The search is depth first and gives the
    // first element with that local name, whatever its namespace. The pointer leads into r.xml, so
    // it is good only as long as the request is.
    std::function<const qvtest::XmlElement*(const qvtest::XmlElement&)> find =
        [&](const qvtest::XmlElement& e) -> const qvtest::XmlElement* {
        if (e.local == local) return &e;
        for (const auto& c : e.children)
            if (auto f = find(c)) return f;
        return nullptr;
    };
    // The two bracketed texts make a failed comparison say what went wrong, and keep a missing
    // element apart from one that is present but empty, which gives an empty string.
    if (!r.xml) return "(unparsed)";
    const auto* e = find(*r.xml);
    return e ? e->text : "(absent)";
}

// Keeps a copy of each error it is told of, so a test can look at them after the call. It is
// handed to the controller by address and has to be taken out again before it goes out of scope.
class FaultWatcher : public QuendraBackendControllerDelegate {
public:
    bool respondsToQuendraConnectFailedWithError() const override { return true; }
    void quendraConnectFailedWithError(const qvp::Error& e) override { faults.push_back(e); }
    std::vector<qvp::Error> faults;
};

class PartnerSteps : public ::testing::Test {
protected:
    void SetUp() override {
        MovelynService::setEndpointProvider([this] { return std::optional<std::string>(server.baseURL()); });
    }
    void TearDown() override { MovelynService::setEndpointProvider(nullptr); }

    // Logs in through a real exchange, then forgets the request, so that a test counts only its
    // own. The default token is the one AssociationAnswers looks for in each request. ASSERT_TRUE
    // ends only this helper, not the test that called it.
    void loggedIn(const std::string& token = "TOKEN-1") {
        server.enqueue("Login", answer(loginReply(token)));
        ASSERT_TRUE(q.attemptLogin("member1", "secret"));
        server.clearRequests();
    }

    PartnerStandIn server;
    QuendraBackendController q;
};

}  // namespace

TEST_F(PartnerSteps, LoginHoldsTheRecordAndStaysLoggedIn) {
    EXPECT_FALSE(q.isLoggedIn());
    server.enqueue("Login", answer(loginReply("TOKEN-1")));
    EXPECT_TRUE(q.attemptLogin("member1", "secret"));
    EXPECT_TRUE(q.isLoggedIn());
    EXPECT_EQ(q.securityToken(), "TOKEN-1");
    EXPECT_EQ(q.userId(), "member1");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/basic");
    EXPECT_EQ(fieldText(reqs[0], "a_Username"), "member1");
    EXPECT_EQ(fieldText(reqs[0], "a_Password"), "secret");

    // a later attempt with a wrong password: a fault, and still logged in
    server.enqueue("Login", answer(qvtest::soapEnvelope(kFaultPart)));
    // Capturing starts after the first login, so the log looked at below belongs to the failed
    // attempt alone.
    qvp::LogCapture log;
    // True although this call got a fault: the record of the first login is still held. The same
    // fault gives false on a new controller in FailedLoginsGiveFalse.
    EXPECT_TRUE(q.attemptLogin("member1", "wrong"));
    EXPECT_TRUE(log.contains("ERROR: "));
    EXPECT_FALSE(log.contains("wrong"));
    EXPECT_EQ(q.securityToken(), "TOKEN-1");
}

TEST_F(PartnerSteps, FailedLoginsGiveFalse) {
    const PartnerBehaviour cases[] = {answer(qvtest::soapEnvelope(kFaultPart)), status(500),
                                      mode(PartnerBehaviour::Mode::DropBeforeHead), answer("<not xml")};
    for (const auto& c : cases) {
        // A new controller each round, because one that already holds a record would answer true
        // even after a failed attempt.
        QuendraBackendController fresh;
        server.enqueue("Login", c);
        EXPECT_FALSE(fresh.attemptLogin("member1", "pw"));
        EXPECT_FALSE(fresh.isLoggedIn());
        EXPECT_FALSE(fresh.securityToken());
    }
}

// How a call that gave no result ended: no answer, an HTTP 5xx, another
// answer that is no reply, or a fault, whose class tells a refused request
// from a service that could not serve it.
TEST_F(PartnerSteps, ACallWithoutAResultTellsHowItEnded) {
    using Kind = ServiceFailure::Kind;
    // The code is plain text inside faultcode, so its prefix need not be bound. The table uses s,
    // soap, env and a to show that the class is told by what follows the prefix: Client,
    // Client.Authentication and Sender are refusals, Server and an unknown code are not.
    auto fault = [](const std::string& code, const std::string& text) {
        return answer(qvtest::soapEnvelope("<s:Fault><faultcode>" + code + "</faultcode><faultstring>" + text +
                                           "</faultstring></s:Fault>"));
    };
    // A readable fault counts before the HTTP status: this one ends as Fault, while status(503)
    // with its HTML body ends as Unavailable.
    PartnerBehaviour xml503 = fault("s:Server", "down for maintenance");
    xml503.status = 503;
    // Here and in the next reply no fault can be read, so the 5xx status decides and the kind is
    // Unavailable. The same two bodies without an error status are Unreadable in the table.
    PartnerBehaviour bareXml500 = answer(qvtest::soapEnvelope("<Other xmlns=\"urn:x\"/>"));
    bareXml500.status = 500;
    PartnerBehaviour badXml502 = answer("<s:Envelope");
    badXml502.status = 502;
    // The Proxy-Authenticate header is what makes this 403 a proxy's refusal. A 407 counts as one
    // without the header, and a 404 without it is merely Unreadable.
    PartnerBehaviour proxyLogin = status(403);
    proxyLogin.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
    const struct {
        const char* name;
        PartnerBehaviour reply;
        Kind kind;
        bool refused;
        const char* text;  // the fault's, when there is one
    } cases[] = {
        {"client fault", fault("s:Client", "Invalid user name or password"), Kind::Fault, true,
         "Invalid user name or password"},
        {"client fault with a subcode", fault("soap:Client.Authentication", "No"), Kind::Fault, true, "No"},
        {"sender fault", fault("env:Sender", "No"), Kind::Fault, true, "No"},
        {"server fault", fault("s:Server", "The service is down for planned maintenance"), Kind::Fault, false,
         "The service is down for planned maintenance"},
        {"other fault code", fault("a:InternalServiceFault", "oops"), Kind::Fault, false, "oops"},
        {"server fault with HTTP 503", xml503, Kind::Fault, false, "down for maintenance"},
        {"xml 500 without a fault", bareXml500, Kind::Unavailable, false, nullptr},
        {"bad xml with HTTP 502", badXml502, Kind::Unavailable, false, nullptr},
        {"http 503", status(503), Kind::Unavailable, false, nullptr},
        {"http 500", status(500), Kind::Unavailable, false, nullptr},
        {"http 404", status(404), Kind::Unreadable, false, nullptr},
        {"html 200", status(200), Kind::Unreadable, false, nullptr},
        {"bad xml", answer("<s:Envelope"), Kind::Unreadable, false, nullptr},
        {"no response part", answer(qvtest::soapEnvelope("<Other xmlns=\"urn:x\"/>")), Kind::Unreadable, false,
         nullptr},
        {"dropped", mode(PartnerBehaviour::Mode::DropBeforeHead), Kind::NoAnswer, false, nullptr},
        // only a proxy asks for its own login
        {"http 407", status(407), Kind::ProxyRefused, false, nullptr},
        {"http 403 asking for the proxy's login", proxyLogin, Kind::ProxyRefused, false, nullptr},
    };
    // Each reply is played twice, once for each kind of login, on a controller made for that
    // round, so no failure carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuendraBackendController fresh;
        server.enqueue("Login", c.reply);
        EXPECT_FALSE(fresh.attemptLogin("member1", "pw"));
        ASSERT_TRUE(fresh.lastFailure());
        EXPECT_EQ(fresh.lastFailure()->kind, c.kind);
        EXPECT_EQ(fresh.lastFailure()->requestRefused(), c.refused);
        if (c.text) {
            ASSERT_TRUE(fresh.lastFailure()->error);
            EXPECT_EQ(fresh.lastFailure()->error->userInfo().get("faultstring").asString(), c.text);
        }
        // the token login notes it the same way
        server.enqueue("GetUserInfo", c.reply);
        EXPECT_FALSE(fresh.connectWithAuthToken("URLTOKEN"));
        ASSERT_TRUE(fresh.lastFailure());
        EXPECT_EQ(fresh.lastFailure()->kind, c.kind);
    }
    // a call that gives its result leaves none
    server.enqueue("Login", answer(loginReply("TOKEN-1")));
    EXPECT_TRUE(q.attemptLogin("member1", "secret"));
    EXPECT_FALSE(q.lastFailure());
}

// A certificate refused for its validity period is told apart: this
// computer's clock may be wrong; one refused for another reason is not.
TEST_F(PartnerSteps, ARefusedCertificateSaysWhetherItIsOutOfDate) {
    qvtest::TestCertificates certs;
    ASSERT_TRUE(qvtest::makeTestCertificates(certs));
    // OpenSSL takes its default trusted certificates from the file this variable names. With the
    // test CA trusted, the expired certificate has only its dates against it, while the
    // self-signed one still has no trusted issuer.
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    const struct {
        const char* name;
        std::string certFile;
        std::string keyFile;
        bool outOfDate;
    } cases[] = {
        {"expired", certs.expiredCertFile, certs.keyFile, true},
        {"self-signed", certs.selfSignedCertFile, certs.selfSignedKeyFile, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerStandIn tls(PartnerStandIn::Options{true, c.certFile, c.keyFile});
        // The provider refers to this round's TLS server. The next round replaces it, and after
        // the last one TearDown clears it, before another call is made.
        MovelynService::setEndpointProvider([&] { return std::optional<std::string>(tls.baseURL()); });
        QuendraBackendController fresh;
        EXPECT_FALSE(fresh.attemptLogin("member1", "pw"));
        ASSERT_TRUE(fresh.lastFailure());
        EXPECT_EQ(fresh.lastFailure()->kind, ServiceFailure::Kind::CertificateRefused);
        EXPECT_EQ(fresh.lastFailure()->certificateOutOfDate, c.outOfDate);
        // The certificate is refused during the handshake, so the login request with its name and
        // password is never sent.
        EXPECT_TRUE(tls.requests().empty());
    }
    unsetenv("SSL_CERT_FILE");
}

TEST_F(PartnerSteps, FaultIsLoggedAndToldToAWatcher) {
    FaultWatcher watcher;
    q.setDelegate(&watcher);
    server.enqueue("GetUserInfo", answer(qvtest::soapEnvelope(kFaultPart)));
    qvp::LogCapture log;
    EXPECT_FALSE(q.connectWithAuthToken("URLTOKEN"));
    ASSERT_EQ(watcher.faults.size(), 1u);
    EXPECT_EQ(watcher.faults[0].domain(), "SOAPFault");
    EXPECT_EQ(watcher.faults[0].userInfo().get("faultstring").asString(), "No such member");
    EXPECT_TRUE(log.contains("ERROR: "));
    EXPECT_TRUE(log.contains("No such member"));
    EXPECT_FALSE(log.contains("URLTOKEN"));
    // The controller belongs to the fixture and outlives the watcher, which is local to this test.
    q.setDelegate(nullptr);
}

TEST_F(PartnerSteps, AFaultsTextsAreEscapedInTheLog) {
    // The line break is written as character references, since a parser would turn a literal CR LF
    // into a single LF. Decoded, the text holds CR, LF, the control character U+009B, a tab, a
    // quote and a backslash; unescaped, the part after the break would look like a log line of its
    // own.
    server.enqueue("GetUserInfo", answer(qvtest::soapEnvelope(
                                      "<s:Fault><faultcode>s:Client</faultcode><faultstring>No such "
                                      "member&#13;&#10;Movelyn: FAKE&#x9B;31m\t\"x\\</faultstring></s:Fault>")));
    qvp::LogCapture log;
    EXPECT_FALSE(q.connectWithAuthToken("URLTOKEN"));
    // CR, LF and tab come out as short escapes, quote and backslash with a backslash in front.
    // U+009B is the two bytes c2 9b in UTF-8 and is written as \xc2\x9b, byte by byte.
    EXPECT_TRUE(log.contains("faultstring = \"No such member\\r\\nMovelyn: FAKE\\xc2\\x9b31m\\t\\\"x\\\\\";"))
        << (log.records().empty() ? "" : log.records()[0].text);
    // No raw control byte may be left in any record. 0xc2 is the lead byte of U+0080 to U+00BF in
    // UTF-8, so ruling it out covers the C1 controls too. The bytes are read as unsigned because a
    // signed char would make those above 0x7f negative and fail the first comparison.
    for (const auto& r : log.records())
        for (unsigned char c : r.text) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != 0xc2) << r.text;
}

TEST_F(PartnerSteps, TokenLoginTakesTheRecordsToken) {
    server.enqueue("GetUserInfo", answer(userInfoReply("FRESH")));
    EXPECT_TRUE(q.connectWithAuthToken("URLTOKEN"));
    // The token passed in only identifies the request; the one in the returned record is held from
    // then on.
    EXPECT_EQ(q.securityToken(), "FRESH");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(fieldText(reqs[0], "a_SecurityToken"), "URLTOKEN");

    // a record without a token leaves none; later requests carry none
    server.enqueue("GetUserInfo", answer(userInfoReply(std::nullopt)));
    EXPECT_TRUE(q.connectWithAuthToken("FRESH"));
    EXPECT_FALSE(q.securityToken());
    server.clearRequests();
    server.enqueue("IsAssociated", answer(isAssociatedReply("<a:IsAssociated>false</a:IsAssociated>")));
    const std::optional<Association> answered = q.isAssociated("4200117");
    ASSERT_TRUE(answered);
    // Compares the optional itself with false, so an answer without its boolean would fail here.
    // EXPECT_FALSE would only test whether a value is present.
    EXPECT_EQ(answered->associated, false);
    reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string token = fieldText(reqs[0], "a_SecurityToken");
    // Leaving the element out and sending it empty both count as carrying no token.
    EXPECT_TRUE(token == "(absent)" || token.empty()) << token;
}

TEST_F(PartnerSteps, AssociationAnswers) {
    loggedIn();
    struct Case {
        const char* name;
        PartnerBehaviour reply;
        bool answered;                        // the response part came
        std::optional<bool> result;           // its boolean
        std::optional<std::string> userName;  // the account the answer names
    };
    // Two things are kept apart for each reply: whether a response part came at all, and what its
    // boolean says. A response part counts even with a fault in front of it. A missing or
    // unreadable boolean is nullopt, never false, so it cannot be taken for "not associated".
    const Case cases[] = {
        {"associated", answer(isAssociatedReply("<a:IsAssociated>true</a:IsAssociated><a:UserName>other</a:UserName>")),
         true, true, "other"},
        {"associated, no name", answer(isAssociatedReply("<a:IsAssociated>true</a:IsAssociated>")), true, true,
         std::nullopt},
        {"name beyond ASCII",
         answer(isAssociatedReply(
             "<a:IsAssociated>true</a:IsAssociated><a:UserName>\u5c71\u7530 \u82b1\u5b50</a:UserName>")),
         true, true, "\u5c71\u7530 \u82b1\u5b50"},
        {"not associated", answer(isAssociatedReply("<a:IsAssociated>false</a:IsAssociated>")), true, false,
         std::nullopt},
        // an answer without its boolean: answered, but not "not associated"
        {"field absent", answer(isAssociatedReply("")), true, std::nullopt, std::nullopt},
        {"a name and no boolean", answer(isAssociatedReply("<a:UserName>other</a:UserName>")), true, std::nullopt,
         "other"},
        {"boolean unreadable", answer(isAssociatedReply("<a:IsAssociated>maybe</a:IsAssociated>")), true, std::nullopt,
         std::nullopt},
        {"result absent",
         answer(qvtest::soapEnvelope("<IsAssociatedResponse xmlns=\"" + kNs + "\"></IsAssociatedResponse>")), true,
         std::nullopt, std::nullopt},
        {"fault", answer(qvtest::soapEnvelope(kFaultPart)), false, std::nullopt, std::nullopt},
        {"fault then answer",
         answer(qvtest::soapEnvelope(
             kFaultPart + "<IsAssociatedResponse xmlns=\"" + kNs + "\"><IsAssociatedResult xmlns:a=\"" + kDc +
             "\"><a:IsAssociated>true</a:IsAssociated></IsAssociatedResult></IsAssociatedResponse>")),
         true, true, std::nullopt},
        {"http 500", status(500), false, std::nullopt, std::nullopt},
        {"dropped", mode(PartnerBehaviour::Mode::DropBeforeHead), false, std::nullopt, std::nullopt},
        {"cut off", mode(PartnerBehaviour::Mode::DropMidBody), false, std::nullopt, std::nullopt},
        {"no response part", answer(qvtest::soapEnvelope("<Other xmlns=\"urn:x\"/>")), false, std::nullopt,
         std::nullopt},
        {"bad xml", answer("<s:Envelope"), false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        server.clearRequests();
        server.enqueue("IsAssociated", c.reply);
        // The local name hides the helper answer() for the rest of the loop body. The controller
        // stays the same through all rows, so the token check below also shows that a fault or a
        // dropped connection does not log it out.
        const std::optional<Association> answer = q.isAssociated("4200117");
        EXPECT_EQ(answer.has_value(), c.answered) << c.name;
        if (answer) {
            EXPECT_EQ(answer->associated, c.result) << c.name;
            EXPECT_EQ(answer->userName, c.userName) << c.name;
        }
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(fieldText(reqs[0], "a_SerialNumber"), "4200117");
        EXPECT_EQ(fieldText(reqs[0], "a_SecurityToken"), "TOKEN-1");
    }
}

TEST_F(PartnerSteps, Associate) {
    loggedIn();
    struct Case {
        PartnerBehaviour reply;
        bool result;
    };
    // Unlike isAssociated, associate gives a plain bool: a refusal, a reply without its result, a
    // fault and an HTTP error all come out as false.
    const Case cases[] = {{answer(associateReply("true")), true},
                          {answer(associateReply("false")), false},
                          {answer(qvtest::soapEnvelope("<AssociateResponse xmlns=\"" + kNs + "\"/>")), false},
                          {answer(qvtest::soapEnvelope(kFaultPart)), false},
                          {status(503), false}};
    for (const auto& c : cases) {
        server.enqueue("Associate", c.reply);
        EXPECT_EQ(q.associate("4200117"), c.result);
    }
}

TEST_F(PartnerSteps, NoEndpointFailsEveryCall) {
    MovelynService::setEndpointProvider([] { return std::optional<std::string>(); });
    EXPECT_FALSE(q.attemptLogin("member1", "pw"));
    EXPECT_EQ(q.isAssociated("1"), std::nullopt);
    EXPECT_FALSE(q.associate("1"));
    EXPECT_TRUE(server.requests().empty());
}

// --- the upload

namespace {

// Elements of a braced list are evaluated from left to right, so the size is read before values is
// moved from. Keep QVDSSize ahead of QVDSValues.
qvp::Value seriesDict(int session, int code, qvp::Array values, double start, double end) {
    return qvp::Dict{{"QVDSSessionNum", session},
                     {"QVDSCalculation", code},
                     {"QVDSStartTime", start},
                     {"QVDSEndTime", end},
                     {"QVDSPeriod", 60},
                     {"QVDSSize", static_cast<int>(values.size())},
                     {"QVDSValues", std::move(values)}};
}

// The two flags are doubles because every series holds numbers; any value but zero reads as True.
// Mind the order in brace lists, which is not that of the series: {1.5, 1.25, 0, 1, 12} is a
// minute asleep and not lying down.
struct Minute {
    double ee, mets, lying, sleep, steps;
};

// A data result of sessions of minutes, series in the processing order.
qvp::Dict dataResult(const std::vector<std::vector<Minute>>& sessions) {
    qvp::Array all;
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        // Sessions start two hours apart, and each end follows from its count of minutes: a
        // session of three minutes ends 180 seconds after its start.
        const double start = 1768478400 + 7200.0 * static_cast<double>(s);
        const double end = start + 60.0 * static_cast<double>(sessions[s].size());
        // Five series for each session, by ascending code, so a series sits at 5 * session +
        // position. BadDataIsNeverSent relies on this: index 6 is the second series of session 1,
        // its sleep.
        const std::pair<int, double Minute::*> fields[] = {
            {1, &Minute::ee}, {2, &Minute::sleep}, {4, &Minute::lying}, {8, &Minute::steps}, {16, &Minute::mets}};
        for (const auto& [code, member] : fields) {
            qvp::Array values;
            for (const Minute& m : sessions[s]) values.emplace_back(m.*member);
            all.push_back(seriesDict(static_cast<int>(s), code, std::move(values), start, end));
        }
    }
    // The totals have to agree with the series: 31 is 1 + 2 + 4 + 8 + 16, the codes present, and
    // QVDRSize is five for each session, so 15 for three sessions.
    return qvp::Dict{{"QVDRRequestId", 0},
                     {"QVDRStartTime", 1768478400.0},
                     {"QVDREndTime", 1768478400.0 + 7200.0 * static_cast<double>(sessions.size())},
                     {"QVDRCalculations", 31},
                     {"QVDRSessions", static_cast<int>(sessions.size())},
                     {"QVDRSize", static_cast<int>(all.size())},
                     {"QVDRDataSeries", std::move(all)}};
}

// printf takes its decimal sign from the current locale, so the expected texts have to be made
// after the test has put the old locale back.
std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// What the partner must read for each minute.
void expectMinutes(const qvtest::UploadedSession& got, const std::vector<Minute>& want) {
    ASSERT_EQ(got.minutes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.minutes[i].ee, fixed(want[i].ee, 3)) << i;
        EXPECT_EQ(got.minutes[i].mets, fixed(want[i].mets, 3)) << i;
        EXPECT_EQ(got.minutes[i].lyingDown, want[i].lying != 0 ? "True" : "False") << i;
        EXPECT_EQ(got.minutes[i].sleeping, want[i].sleep != 0 ? "True" : "False") << i;
        EXPECT_EQ(got.minutes[i].steps, fixed(want[i].steps, 0)) << i;
    }
}

}  // namespace

TEST_F(PartnerSteps, UploadDecodesOnThePartnersSide) {
    loggedIn("TOKEN-UP");
    // The first session is picked for its rounding to three decimals: 0.0004 becomes 0.000,
    // 10.9996 becomes 11.000 and 1234.5678 becomes 1234.568. A million steps must come out as
    // plain digits, without exponent or grouping.
    std::vector<std::vector<Minute>> sessions = {
        {{1.5, 1.25, 0, 1, 12}, {0.0004, 10.9996, 1, 0, 0}, {1234.5678, 3.0, 0, 0, 1000000}},
        {},
        {{2.25, 1.0, 1, 1, 7}},
    };
    // The flags repeat every six minutes and go through all four pairs of lying and sleeping:
    // minute 0 is only asleep, 1 only lying, 2 neither and 3 both.
    for (int i = 0; i < 2000; ++i)
        sessions[1].push_back({i * 0.013, 1 + i * 0.001, double(i % 2), double(i % 3 == 0), double(i)});

    // German writes a decimal comma. The partner must get a point under either locale, so the same
    // expectations serve for both rounds.
    for (const char* locale : {"C", "de_DE.utf8"}) {
        SCOPED_TRACE(locale);
        // Copied into a string because the pointer setlocale returns may no longer be good after
        // the next call.
        const std::string old = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, locale)) {
            ADD_FAILURE() << "locale " << locale << " missing";
            continue;
        }
        server.clearRequests();
        server.enqueue("UploadData", answer(uploadReply()));
        qvp::LogCapture log;
        const bool ok = q.uploadData(dataResult(sessions));
        // Put back straight after the upload and before any check, so that only the code under
        // test runs in the other locale.
        std::setlocale(LC_ALL, old.c_str());
        EXPECT_TRUE(ok);

        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        std::string why;
        auto pkg = qvtest::decodeUpload(reqs[0], &why);
        ASSERT_TRUE(pkg) << why;
        EXPECT_EQ(pkg->securityToken, "TOKEN-UP");
        EXPECT_EQ(pkg->startTime, "2026-01-15T12:00:00Z");
        ASSERT_EQ(pkg->sessions.size(), 3u);
        for (std::size_t s = 0; s < 3; ++s) expectMinutes(pkg->sessions[s], sessions[s]);
        EXPECT_EQ(pkg->sessions[1].minutesBase64 == "AAAAAA==", false);
        // Within a minute the fields are energy, METs, lying, sleeping and steps with a bar
        // between them; a question mark parts the minutes, with none after the last.
        EXPECT_EQ(pkg->sessions[0].text,
                  "1.500|1.250|False|True|12?0.000|11.000|True|False|0?1234.568|3.000|False|False|1000000");

        // the envelope is logged with the minutes and the token masked
        EXPECT_TRUE(log.contains("UploadData"));
        EXPECT_FALSE(log.contains("TOKEN-UP"));
        for (const auto& s : pkg->sessions) EXPECT_FALSE(log.contains(s.minutesBase64));
    }
}

TEST_F(PartnerSteps, EmptySessionIsFourZeroBytes) {
    loggedIn();
    server.enqueue("UploadData", answer(uploadReply()));
    // One session without minutes: its five series are there but empty. It is neither refused nor
    // left out of the package, and its minutes are not an empty string either.
    EXPECT_TRUE(q.uploadData(dataResult({{}})));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto pkg = qvtest::decodeUpload(reqs[0]);
    ASSERT_TRUE(pkg);
    ASSERT_EQ(pkg->sessions.size(), 1u);
    EXPECT_EQ(pkg->sessions[0].minutesBase64, "AAAAAA==");
    EXPECT_TRUE(pkg->sessions[0].minutes.empty());
}

TEST_F(PartnerSteps, BadDataIsNeverSent) {
    loggedIn();
    // Ten series in all: 0 to 4 belong to session 0 and 5 to 9 to session 1, each block in the
    // order energy, sleep, lying, steps, METs. The indices in the cases below count on it.
    const std::vector<std::vector<Minute>> two = {{{1, 1, 0, 0, 1}}, {{2, 2, 1, 1, 2}}};
    struct Case {
        const char* name;
        std::function<void(qvp::Dict&)> change;
    };
    // Gives the array by value, so a change to it reaches the data only when the case sets it
    // back, and the same goes for a series taken out of the array.
    auto series = [](qvp::Dict& d) -> qvp::Array { return d.get("QVDRDataSeries").asArray(); };
    const Case cases[] = {
        {"more sessions expected", [](qvp::Dict& d) { d.set("QVDRSessions", 3); }},
        {"fewer sessions expected", [](qvp::Dict& d) { d.set("QVDRSessions", 1); }},
        {"unknown calculation",
         [&](qvp::Dict& d) {
             auto a = series(d);
             qvp::Dict s = a[2].asDict();
             s.set("QVDSCalculation", 32);
             a[2] = s;
             d.set("QVDRDataSeries", a);
         }},
        {"a series missing",
         [&](qvp::Dict& d) {
             auto a = series(d);
             a.erase(a.begin() + 6);  // session 1's sleep
             d.set("QVDRDataSeries", a);
         }},
        {"a short series",
         [&](qvp::Dict& d) {
             auto a = series(d);
             qvp::Dict s = a[4].asDict();
             // The declared QVDSSize stays 1 while the values are gone, so this session's METs no
             // longer match its other four series.
             s.set("QVDSValues", qvp::Array{});
             a[4] = s;
             d.set("QVDRDataSeries", a);
         }},
        {"not finite",
         [&](qvp::Dict& d) {
             auto a = series(d);
             qvp::Dict s = a[0].asDict();
             s.set("QVDSValues", qvp::Array{std::numeric_limits<double>::infinity()});
             a[0] = s;
             d.set("QVDRDataSeries", a);
         }},
        {"session numbers with a gap",
         [&](qvp::Dict& d) {
             auto a = series(d);
             // Renumbers all five series of session 1 as 2. The count of two sessions still holds,
             // but the numbers are now 0 and 2.
             for (std::size_t i = 5; i < 10; ++i) {
                 qvp::Dict s = a[i].asDict();
                 s.set("QVDSSessionNum", 2);
                 a[i] = s;
             }
             d.set("QVDRDataSeries", a);
         }},
        {"no series at all", [](qvp::Dict& d) { d.set("QVDRDataSeries", qvp::Array{}); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, since change edits it in place and every case is to have a
        // single defect.
        qvp::Dict d = dataResult(two);
        c.change(d);
        server.clearRequests();
        qvp::LogCapture log;
        EXPECT_FALSE(q.uploadData(d)) << c.name;
        EXPECT_TRUE(server.requests().empty()) << c.name;
        EXPECT_TRUE(log.contains("Upload not sent")) << c.name;
    }
}

TEST_F(PartnerSteps, UploadReplies) {
    loggedIn();
    const std::vector<std::vector<Minute>> one = {{{1, 1, 0, 0, 1}}};
    struct Case {
        const char* name;
        PartnerBehaviour reply;
        bool ok;
    };
    // What counts is that the response part is there: in the second case it follows a fault and
    // has no result inside, and the upload is still taken as done.
    const Case cases[] = {
        {"response", answer(uploadReply()), true},
        {"fault then response",
         answer(qvtest::soapEnvelope(kFaultPart + "<UploadDataResponse xmlns=\"" + kNs + "\"/>")), true},
        {"fault", answer(qvtest::soapEnvelope(kFaultPart)), false},
        {"http 500", status(500), false},
        {"dropped", mode(PartnerBehaviour::Mode::DropBeforeHead), false},
    };
    for (const auto& c : cases) {
        server.enqueue("UploadData", c.reply);
        EXPECT_EQ(q.uploadData(dataResult(one)), c.ok) << c.name;
    }
}
