// The client end to end against the partner stand-in on 127.0.0.1.
#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <qv_settings.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <functional>

using namespace movelyn;
using qvtest::PartnerBehaviour;
using qvtest::PartnerStandIn;
using Clock = std::chrono::steady_clock;

namespace {

// The expected wire text is put together from the same build settings as the client's, so a build
// for another partner namespace needs no change in this file.
const std::string kNs = QV_PARTNER_SERVICE_NAMESPACE;
const std::string kDc = QV_PARTNER_DATACONTRACT_NAMESPACE;
const std::string kSoap = "http://schemas.xmlsoap.org/soap/envelope/";

// The request envelope as the partner expects it, written out by hand.
std::string expectedEnvelope(const std::string& bodyLines) {
    // The comparison with the sent body is exact, so the order of the namespace declarations, the
    // two-space indentation and the closing line break all count. A change in how the client
    // prints its tree shows up here first.
    std::string head =
        "<?xml version=\"1.0\"?>\n"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:MovelynService=\"" +
        kNs + "\" xmlns:ns1=\"" + kNs + "/Imports\" xmlns:tns1=\"" + kDc +
        "\" "
        "xmlns:tns2=\"http://schemas.microsoft.com/2003/10/Serialization/\" "
        "xmlns:tns3=\"http://schemas.microsoft.com/2003/10/Serialization/Arrays\" xsl:version=\"1.0\"";
    // With no body lines the envelope has no Body element at all: the start tag closes itself,
    // head + "/>". The logout call without a request near the end of the asynchronous test relies
    // on this form.
    if (bodyLines.empty()) return head + "/>\n";
    return head + ">\n  <soap:Body>\n" + bodyLines + "  </soap:Body>\n</soap:Envelope>\n";
}

PartnerBehaviour answer(const std::string& body, int status = 200,
                        const std::string& type = "text/xml; charset=utf-8") {
    PartnerBehaviour b;
    b.status = status;
    b.contentType = type;
    b.body = body;
    return b;
}

std::string envelope11(const std::string& inner) {
    // Adds two elements, Envelope and Body, around inner. The element and nesting limits tested
    // further down count them too, so those cases subtract them from their own numbers.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n <s:Body>\n  " +
           inner + "\n </s:Body>\n</s:Envelope>";
}

class PartnerCalls : public ::testing::Test {
protected:
    // The address contains the port the server was given, so the binding is made here, when the
    // server member already exists.
    void SetUp() override { binding = fresh(); }
    // The timeout is in seconds. Two seconds is ample for a local answer and still keeps a hanging
    // test short.
    std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> fresh(double timeout = 2.0) {
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(server.baseURL() + "/basic");
        b->setDefaultTimeout(timeout);
        return b;
    }
    std::shared_ptr<MovelynBindingResponse> login(const std::shared_ptr<MovelynBinding>& b,
                                                  const std::string& user = "member",
                                                  const std::string& password = "pw") {
        // The default password "pw" is also one of the strings that the cookie test looks for in
        // the log, so the two must change together.
        auto r = std::make_shared<MovelynService_Login>();
        r->setA_Username(user);
        r->setA_Password(password);
        return b->LoginUsingParameters(r);
    }
    template <class T>
    static std::shared_ptr<T> part(const MovelynBindingResponse& r, std::size_t i = 0) {
        // An absent part list, an index past its end and a part of another class all give null.
        // Callers therefore test the pointer, except where a crash on a wrong part is accepted in
        // exchange for a shorter check.
        if (!r.bodyParts() || r.bodyParts()->size() <= i) return nullptr;
        return std::dynamic_pointer_cast<T>(r.bodyParts()->at(i));
    }

    // Declared before the binding, so it is destroyed after it: members go in reverse order, and
    // the server outlives the client object that talks to it.
    PartnerStandIn server;
    std::shared_ptr<BasicHttpBinding_IMovelynServiceBinding> binding;
};

// One row for an operation: how to call it, the body lines it must send, the reply it gets and
// what must be read from that reply. The strings are written by hand so that writing and reading
// are not checked against themselves.
struct OperationCase {
    std::string op;
    // Receives the binding by reference, so the table can be built once and every row run on a new
    // binding.
    std::function<std::shared_ptr<MovelynBindingResponse>(MovelynBinding&)> call;
    std::string expectedBody;  // hand-written
    std::string reply;
    std::function<void(const MovelynBindingResponse&)> check;
};

}  // namespace

// Sends each operation once under a locale with a decimal comma, and compares both directions: the
// request byte for byte with its headers, and the reply through the typed accessors. The rows also
// carry reading and writing rules, such as field order, foreign prefixes and unknown elements, so
// a row is more than a sample of its operation.
TEST_F(PartnerCalls, NineOperations) {
    // The record holds several reading traps at once. The token is split into a CDATA section
    // "tok" and plain text "en" and must come back as "token"; a comment stands between two
    // fields; "m&amp;m" must be decoded to "m&m"; and the trailing Unknown element must be passed
    // over.
    const std::string userRecord =
        "<LoginResult xmlns:b=\"" + kDc +
        "\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:type=\"b:UserInfo\">"
        "<b:_x003C_SecurityToken_x003E_k__BackingField><![CDATA[tok]]>en</b:_x003C_SecurityToken_x003E_k__BackingField>"
        "<!-- the member --><b:_x003C_UserName_x003E_k__BackingField>m&amp;m</b:_x003C_UserName_x003E_k__BackingField>"
        "<b:_x003C_SubjectConfig_x003E_k__BackingField><b:_x003C_Weight_x003E_k__BackingField>70.25</b:_x003C_Weight_x003E_k__BackingField>"
        "<b:_x003C_DateOfBirth_x003E_k__BackingField>1980-05-06T00:00:00Z</b:_x003C_DateOfBirth_x003E_k__BackingField>"
        "<b:_x003C_Gender_x003E_k__BackingField>Female</b:_x003C_Gender_x003E_k__BackingField></b:_x003C_SubjectConfig_x003E_k__BackingField>"
        "<b:_x003C_DisplayConfig_x003E_k__BackingField><b:_x003C_BinValue_x003E_k__BackingField xmlns:c=\"http://schemas.microsoft.com/2003/10/Serialization/Arrays\">"
        "<c:int>10</c:int><c:int>20</c:int></b:_x003C_BinValue_x003E_k__BackingField></b:_x003C_DisplayConfig_x003E_k__BackingField>"
        "<b:_x003C_Reminders_x003E_k__BackingField><b:Reminder><b:_Message>walk</b:_Message><b:_x003C_Time_x003E_k__BackingField>"
        "<b:_Hour>7</b:_Hour><b:_Minute>30</b:_Minute></b:_x003C_Time_x003E_k__BackingField></b:Reminder></b:_x003C_Reminders_x003E_k__BackingField>"
        "<b:Unknown>x</b:Unknown></LoginResult>";
    // A generic lambda that hands back the same pointer type it was given, so the caller can go on
    // to set the fields peculiar to its operation.
    auto tokenReq = [](auto req) {
        req->setA_SecurityToken(std::string("T1"));
        return req;
    };
    std::vector<OperationCase> cases = {
        {"Login",
         [&](MovelynBinding& b) {
             // The password contains "<" so that the expected body proves the escaping to "&lt;".
             auto r = std::make_shared<MovelynService_Login>();
             r->setA_Username(std::string("member"));
             r->setA_Password(std::string("p<w"));
             return b.LoginUsingParameters(r);
         },
         "    <MovelynService:Login>\n      <MovelynService:a_Username>member</MovelynService:a_Username>\n"
         "      <MovelynService:a_Password>p&lt;w</MovelynService:a_Password>\n    </MovelynService:Login>\n",
         envelope11("<LoginResponse xmlns=\"" + kNs + "\">" + userRecord + "</LoginResponse>"),
         [](const MovelynBindingResponse& r) {
             auto p = part<MovelynService_LoginResponse>(r);
             // An ASSERT inside this lambda returns from the lambda alone. The loop that called it
             // goes on to compare the request, so a bad reply and a bad request are both reported.
             ASSERT_TRUE(p && p->LoginResult());
             auto u = p->LoginResult();
             EXPECT_EQ(u->SecurityToken(), "token");
             EXPECT_EQ(u->UserName(), "m&m");
             EXPECT_EQ(u->SubjectConfig()->Weight(), 70.25);
             // 1980-05-06 is 3778 days after 1970-01-01, and 3778 * 86400 = 326419200.
             EXPECT_EQ(u->SubjectConfig()->DateOfBirth(), DateTime{326419200});
             EXPECT_EQ(u->SubjectConfig()->Gender(), tns1_Gender_Female);
             // List items that are numbers come back as doubles, in document order, even though
             // their element is named int.
             EXPECT_EQ(u->DisplayConfig()->BinValue()->int_(), (std::vector<double>{10, 20}));
             auto rem = u->Reminders()->Reminder();
             ASSERT_EQ(rem.size(), 1u);
             EXPECT_EQ(rem[0]->Message(), "walk");
             EXPECT_EQ(rem[0]->Time()->Hour(), 7.0);
             EXPECT_EQ(rem[0]->Time()->Minute(), 30.0);
             // ArmbandConfig does not occur in the record, and a contract field without an element
             // reads as null, not as an empty object.
             EXPECT_FALSE(u->ArmbandConfig());
         }},
        {"GetUserInfo",
         [&](MovelynBinding& b) {
             // The reply to this row uses a prefix and namespace, urn:q, that the client has no
             // entry for, and it is still read because children are matched by local name. It also
             // has a Header.
             return b.GetUserInfoUsingParameters(tokenReq(std::make_shared<MovelynService_GetUserInfo>()));
         },
         "    <MovelynService:GetUserInfo>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n    </MovelynService:GetUserInfo>\n",
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header><h/></soapenv:Header><soapenv:Body>"
         "<q:Other xmlns:q=\"urn:q\"/><q:GetUserInfoResponse xmlns:q=\"urn:q\"><q:GetUserInfoResult><q:_x003C_HasDisplay_x003E_k__BackingField>true"
         "</q:_x003C_HasDisplay_x003E_k__BackingField><q:_x003C_LogLevel_x003E_k__BackingField>Warning</q:_x003C_LogLevel_x003E_k__BackingField>"
         "</q:GetUserInfoResult></q:GetUserInfoResponse></soapenv:Body></soapenv:Envelope>",
         [](const MovelynBindingResponse& r) {
             // The Body holds two elements, Other and GetUserInfoResponse. The one that does not
             // belong to the operation adds no part, so the count is one and the wanted part is at
             // index 0.
             ASSERT_EQ(r.bodyParts()->size(), 1u);
             auto p = part<MovelynService_GetUserInfoResponse>(r);
             ASSERT_TRUE(p && p->GetUserInfoResult());
             EXPECT_EQ(p->GetUserInfoResult()->HasDisplay(), true);
             EXPECT_EQ(p->GetUserInfoResult()->LogLevel(), tns1_LogLevel_Warning);
         }},
        {"Log",
         [&](MovelynBinding& b) {
             auto r = tokenReq(std::make_shared<MovelynService_Log>());
             auto e = std::make_shared<tns1_LogEntry>();
             // Level is set before EventDetail, yet the expected body has EventDetail first. The
             // order on the wire comes from the field table of the class, not from the order of
             // the setter calls.
             e->setLevel(tns1_LogLevel_Fatal);
             e->setEventDetail(std::string("x"));
             r->setA_LogEntry(e);
             return b.LogUsingParameters(r);
         },
         "    <MovelynService:Log>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n      <MovelynService:a_LogEntry>\n"
         "        <tns1:_x003C_EventDetail_x003E_k__BackingField>x</tns1:_x003C_EventDetail_x003E_k__BackingField>\n"
         "        <tns1:_x003C_Level_x003E_k__BackingField>Fatal</tns1:_x003C_Level_x003E_k__BackingField>\n"
         "      </MovelynService:a_LogEntry>\n    </MovelynService:Log>\n",
         envelope11("<LogResponse xmlns=\"" + kNs + "\"><junk>1</junk></LogResponse>"),
         [](const MovelynBindingResponse& r) { EXPECT_TRUE(part<MovelynService_LogResponse>(r)); }},
        {"IsAssociated",
         [&](MovelynBinding& b) {
             // The nested result in this reply is read through the prefix "a", while the client
             // itself writes data contract fields with "tns1". The prefix makes no difference to
             // reading.
             auto r = tokenReq(std::make_shared<MovelynService_IsAssociated>());
             r->setA_SerialNumber(std::string("SN-1"));
             return b.IsAssociatedUsingParameters(r);
         },
         "    <MovelynService:IsAssociated>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n"
         "      <MovelynService:a_SerialNumber>SN-1</MovelynService:a_SerialNumber>\n    </MovelynService:IsAssociated>\n",
         envelope11("<IsAssociatedResponse xmlns=\"" + kNs + "\"><IsAssociatedResult xmlns:a=\"" + kDc +
                    "\"><a:IsAssociated>true</a:IsAssociated>"
                    "<a:UserName>member</a:UserName></IsAssociatedResult></IsAssociatedResponse>"),
         [](const MovelynBindingResponse& r) {
             auto p = part<MovelynService_IsAssociatedResponse>(r);
             ASSERT_TRUE(p && p->IsAssociatedResult());
             EXPECT_EQ(p->IsAssociatedResult()->IsAssociated(), true);
             EXPECT_EQ(p->IsAssociatedResult()->UserName(), "member");
         }},
        {"Associate",
         [&](MovelynBinding& b) {
             auto r = tokenReq(std::make_shared<MovelynService_Associate>());
             r->setA_SerialNumber(std::string("SN-2"));
             return b.AssociateUsingParameters(r);
         },
         "    <MovelynService:Associate>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n"
         "      <MovelynService:a_SerialNumber>SN-2</MovelynService:a_SerialNumber>\n    </MovelynService:Associate>\n",
         envelope11("<AssociateResponse xmlns=\"" + kNs +
                    "\"><AssociateResult>true</AssociateResult></AssociateResponse>"),
         [](const MovelynBindingResponse& r) {
             // part() is dereferenced without a test, so a reply without the expected part would
             // end the test program here instead of failing one check.
             EXPECT_EQ(part<MovelynService_AssociateResponse>(r)->AssociateResult(), true);
         }},
        {"UploadData",
         [&](MovelynBinding& b) {
             auto r = tokenReq(std::make_shared<MovelynService_UploadData>());
             auto pkg = std::make_shared<tns1_DataPackage>();
             auto list = std::make_shared<tns1_ArrayOfDataSession>();
             auto s = std::make_shared<tns1_DataSession>();
             // Start is set before end, but EndTime is expected first, again by the field table.
             // The times are small on purpose: 60 and 120 seconds after 1970 must print as
             // 00:01:00Z and 00:02:00Z, which shows at once whether UTC was used.
             s->setStartTime(DateTime{60});
             s->setEndTime(DateTime{120});
             s->setMinutes(std::string("AQAAAA=="));
             list->addDataSession(s);
             pkg->setSessions(list);
             // Zero is a value like any other and must be written as 1970-01-01T00:00:00Z. A
             // writer that took 0 for an absent field would drop the element.
             pkg->setStartTime(DateTime{0});
             r->setA_Result(pkg);
             return b.UploadDataUsingParameters(r);
         },
         "    <MovelynService:UploadData>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n      <MovelynService:a_Result>\n"
         "        <tns1:_x003C_Sessions_x003E_k__BackingField>\n          <tns1:DataSession>\n"
         "            <tns1:EndTime>1970-01-01T00:02:00Z</tns1:EndTime>\n            <tns1:Minutes>AQAAAA==</tns1:Minutes>\n"
         "            <tns1:StartTime>1970-01-01T00:01:00Z</tns1:StartTime>\n          </tns1:DataSession>\n"
         "        </tns1:_x003C_Sessions_x003E_k__BackingField>\n"
         "        <tns1:_x003C_StartTime_x003E_k__BackingField>1970-01-01T00:00:00Z</tns1:_x003C_StartTime_x003E_k__BackingField>\n"
         "      </MovelynService:a_Result>\n    </MovelynService:UploadData>\n",
         envelope11("<UploadDataResponse xmlns=\"" + kNs +
                    "\"><UploadDataResult>2020-01-01T02:00:00+02:00</UploadDataResult></UploadDataResponse>"),
         [](const MovelynBindingResponse& r) {
             // The reply says 02:00 with an offset of two hours, which is midnight UTC on
             // 2020-01-01: 18262 days * 86400 = 1577836800.
             EXPECT_EQ(part<MovelynService_UploadDataResponse>(r)->UploadDataResult(), DateTime{1577836800});
         }},
        {"Logout",
         [&](MovelynBinding& b) {
             return b.LogoutUsingParameters(tokenReq(std::make_shared<MovelynService_Logout>()));
         },
         "    <MovelynService:Logout>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n    </MovelynService:Logout>\n",
         envelope11("<LogoutResponse xmlns=\"" + kNs + "\"/>"),
         [](const MovelynBindingResponse& r) { EXPECT_TRUE(part<MovelynService_LogoutResponse>(r)); }},
        {"GetServerTimeUTC",
         [&](MovelynBinding& b) {
             // A request object without fields still gives an element, written as an empty tag.
             // That differs from passing no request, which leaves out the whole Body.
             return b.GetServerTimeUTCUsingParameters(std::make_shared<MovelynService_GetServerTimeUTC>());
         },
         "    <MovelynService:GetServerTimeUTC/>\n",
         envelope11(
             "<GetServerTimeUTCResponse xmlns=\"" + kNs +
             "\"><GetServerTimeUTCResult>2001-09-09T01:46:40.25Z</GetServerTimeUTCResult></GetServerTimeUTCResponse>"),
         [](const MovelynBindingResponse& r) {
             // The quarter of a second survives reading, although dates are written without
             // fractions. 0.25 has an exact binary form, so comparing for equality is sound at
             // this size.
             EXPECT_EQ(part<MovelynService_GetServerTimeUTCResponse>(r)->GetServerTimeUTCResult(),
                       DateTime{1000000000.25});
         }},
        {"ImportUserData",
         [&](MovelynBinding& b) {
             auto r = tokenReq(std::make_shared<MovelynService_ImportUserData>());
             // 2.5 under the German locale is the writing half of the locale check: text made with
             // the process locale would say "2,5" and fail the exact comparison. The weight 70.25
             // in the login reply is the reading half.
             r->setUid(2.5);
             return b.ImportUserDataUsingParameters(r);
         },
         "    <MovelynService:ImportUserData>\n      <MovelynService:a_SecurityToken>T1</MovelynService:a_SecurityToken>\n"
         "      <MovelynService:uid>2.5</MovelynService:uid>\n    </MovelynService:ImportUserData>\n",
         envelope11("<ImportUserDataResponse xmlns=\"" + kNs +
                    "\"><ImportUserDataResult>false</ImportUserDataResult></ImportUserDataResponse>"),
         [](const MovelynBindingResponse& r) {
             // Compares with false, not with a failed test for presence: an absent result would be
             // an empty optional and would not equal false.
             EXPECT_EQ(part<MovelynService_ImportUserDataResponse>(r)->ImportUserDataResult(), false);
         }},
    };
    // numbers must not follow the process locale
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied into a string at once, because the buffer that setlocale returns may be overwritten
    // by the next call to it.
    std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Leaves the request list with this row's traffic alone, which is what makes the count of
        // exactly one below meaningful.
        server.clearRequests();
        server.enqueue(c.op, answer(c.reply));
        // A new binding per row keeps cookies and other settings from one operation out of the
        // headers of the next.
        auto b = fresh();
        auto r = c.call(*b);
        ASSERT_TRUE(r);
        // GoogleTest evaluates what is streamed after the check only when the check fails, so
        // error() is not dereferenced when it is null.
        EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
        ASSERT_TRUE(r->bodyParts());
        c.check(*r);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const auto& q = reqs[0];
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.target, "/basic");
        // This single comparison covers the declaration, the prefixes, the field order and the
        // escaping, with no allowance for equivalent XML.
        EXPECT_EQ(q.body, expectedEnvelope(c.expectedBody));
        EXPECT_EQ(q.header("SOAPAction"), kNs + "/IMovelynService/" + c.op);
        EXPECT_EQ(q.header("Content-Type"), "text/xml; charset=utf-8");
        // Checked against the bytes the server received, so a length that counted characters would
        // differ as soon as the body had text outside ASCII. A separate test below sends such a
        // body.
        EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
        EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(q.header("User-Agent"), QV_PARTNER_USER_AGENT);
        // libcurl can add "Expect: 100-continue" to a larger POST on its own, which would make the
        // client wait for a go-ahead before sending the body.
        EXPECT_FALSE(q.header("Expect"));
        EXPECT_FALSE(q.header("Cookie"));
        EXPECT_FALSE(q.header("Authorization"));
        EXPECT_EQ(q.headerCount("Content-Length"), 1u);
        // the peer's own parser sees namespace-correct elements
        ASSERT_TRUE(q.xml) << q.xmlError;
        // The comparison of text above cannot tell whether the prefixes resolve. Here the server's
        // parser has resolved them, and the names are checked as namespace and local name.
        EXPECT_EQ(q.xml->uri, kSoap);
        const auto* body = q.xml->child("Body");
        ASSERT_TRUE(body);
        ASSERT_EQ(body->children.size(), 1u);
        EXPECT_EQ(body->children[0].uri, kNs);
        EXPECT_EQ(body->children[0].local, c.op);
        // Direct children of the operation element carry the service namespace, even a_LogEntry
        // and a_Result whose own type is a data contract. The contract's namespace begins one
        // level deeper, with the tns1 fields.
        for (const auto& field : body->children[0].children) EXPECT_EQ(field.uri, kNs) << field.local;
    }
    // Puts the locale back, since it belongs to the whole process and later tests in the same
    // program would run under it.
    std::setlocale(LC_ALL, saved.c_str());
}

// Runs one login per row and checks how status, media type and body together decide between an
// error and body parts. The domain tells which stage refused the reply: the one ending in HTTP for
// status and type, the one ending in XML for a body that does not parse.
TEST_F(PartnerCalls, StatusesAndMediaTypes) {
    struct Case {
        std::string name;
        PartnerBehaviour reply;
        std::string domain;  // empty: no error
        std::int64_t code;
        std::string description;
        // The number of body parts expected when there is no error. Zero stands for no list at
        // all, and the check below asks for exactly that.
        std::size_t parts;
    };
    const std::string http = "BasicHttpBinding_IMovelynServiceBindingResponseHTTP";
    const std::string xml = "BasicHttpBinding_IMovelynServiceBindingResponseXML";
    // The fault text has the exception class in front and a stack trace on the next line.
    // simpleFaultString must be reduced to what lies between them, "Wrong password".
    const std::string fault =
        qvtest::soap11Fault("s:Client", "System.Web.Services.Protocols.SoapException: Wrong password\n   at A.B()");
    // A status of 500 with an accepted type is still read, as the first two rows show, because
    // SOAP faults arrive that way. With text/html the code is the status itself for 404 but 1 for
    // 200. The type is compared case-sensitively, so TEXT/XML is refused, and parameters after ";"
    // are cut from the message. A 503 with type text/xml gets as far as the parser and fails
    // there.
    const std::vector<Case> cases = {
        {"fault 500", answer(fault, 500), "", 0, "", 1},
        {"soap 1.2 fault 500", answer(qvtest::soap12Fault("env:Sender", "no"), 500, "application/xml"), "", 0, "", 1},
        {"html 200", answer("<html/>", 200, "text/html"), http, 1,
         "Unexpected response MIME type to SOAP call:text/html", 0},
        {"html 404", answer("<html/>", 404, "text/html; charset=iso-8859-1"), http, 404, "Not Found", 0},
        {"soap+xml", answer(fault, 200, "application/soap+xml; charset=utf-8"), http, 1,
         "Unexpected response MIME type to SOAP call:application/soap+xml", 0},
        {"upper case", answer(fault, 200, "TEXT/XML"), http, 1, "Unexpected response MIME type to SOAP call:TEXT/XML",
         0},
        {"no type", answer(fault, 200, ""), http, 1, "Unexpected response MIME type to SOAP call:(null)", 0},
        {"empty body", answer("", 200), xml, 1, "Errors while parsing returned XML", 0},
        {"not xml 503", answer("Service down", 503), xml, 1, "Errors while parsing returned XML", 0},
        {"no body element", answer("<s:Envelope xmlns:s=\"" + kSoap + "\"/>", 200, "application/xml"), "", 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue("Login", c.reply);
        auto r = login(fresh());
        // An empty domain marks the rows without an error; their code and description are fillers
        // and are not compared.
        if (c.domain.empty()) {
            EXPECT_FALSE(r->error());
            if (c.parts) {
                ASSERT_TRUE(r->bodyParts());
                ASSERT_EQ(r->bodyParts()->size(), c.parts);
                auto f = part<SOAPFault>(*r);
                ASSERT_TRUE(f);
                // The first row alone compares the text. The SOAP 1.2 fault has a different
                // wording, and for it the class of the part is enough.
                if (c.name == "fault 500") {
                    EXPECT_EQ(f->simpleFaultString, "Wrong password");
                }
            } else {
                // An envelope without a Body is neither an error nor an empty list: the response
                // has no list, and callers have to allow for both being null.
                EXPECT_FALSE(r->bodyParts());
            }
        } else {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->domain(), c.domain);
            EXPECT_EQ(r->error()->code(), c.code);
            EXPECT_EQ(r->error()->localizedDescription(), c.description);
            EXPECT_FALSE(r->bodyParts());
        }
    }
}

// Checks that the default timeout measures silence and not the length of the call. With half a
// second allowed, a reply that pauses longer fails, while one that keeps delivering small pieces
// succeeds although it takes longer in all. Connections that break are told apart from those that
// fall silent by the error code.
TEST_F(PartnerCalls, Timing) {
    const std::string ok = envelope11("<LoginResponse/>");
    // The delay defaults to zero and matters for the row that answers after 300 ms, inside the 500
    // ms allowed.
    auto make = [&](PartnerBehaviour::Mode mode, std::chrono::milliseconds delay = {}) {
        PartnerBehaviour b = answer(ok);
        b.mode = mode;
        b.delay = delay;
        return b;
    };
    PartnerBehaviour trickle = make(PartnerBehaviour::Mode::Trickle);
    // The 400 spaces make the reply long enough for many chunks, and as white space inside the
    // response element they have no effect on what is read.
    trickle.body = envelope11("<LoginResponse>" + std::string(400, ' ') + "</LoginResponse>");
    trickle.trickleChunk = 40;
    trickle.trickleInterval = std::chrono::milliseconds(150);  // 1.7 s in all, never 0.5 s idle
    struct Case {
        std::string name;
        PartnerBehaviour reply;
        std::int64_t code;  // 0: success
        // A generous upper bound in seconds. It catches a call that ignores its timeout without
        // failing on a slow machine.
        double maxSeconds;
    };
    const std::vector<Case> cases = {
        {"silence", make(PartnerBehaviour::Mode::Silence), qvp::kURLErrorTimedOut, 3},
        {"just in time", make(PartnerBehaviour::Mode::Answer, std::chrono::milliseconds(300)), 0, 3},
        {"head then silence", make(PartnerBehaviour::Mode::StallAfterHead), qvp::kURLErrorTimedOut, 3},
        {"trickle", trickle, 0, 6},
        {"drop before head", make(PartnerBehaviour::Mode::DropBeforeHead), qvp::kURLErrorNetworkConnectionLost, 3},
        {"drop mid body", make(PartnerBehaviour::Mode::DropMidBody), qvp::kURLErrorNetworkConnectionLost, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue("Login", c.reply);
        // Half a second is the allowed silence. It has to stay above the 300 ms delay and the 150
        // ms between chunks, or the rows that should succeed would time out.
        auto b = fresh(0.5);
        auto start = Clock::now();
        auto r = login(b);
        // Measured with the steady clock, so a change of the system time during the test cannot
        // distort it.
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(took, c.maxSeconds);
        if (c.code == 0) {
            EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
            EXPECT_TRUE(part<MovelynService_LoginResponse>(*r));
        } else {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain);
            EXPECT_EQ(r->error()->code(), c.code) << r->error()->localizedDescription();
            EXPECT_FALSE(r->bodyParts());
            if (c.code == qvp::kURLErrorTimedOut) {
                // The lower bound is a little under 0.5 to leave room for timer rounding. It shows
                // that the call really waited and did not fail for another reason that ends in the
                // same code.
                EXPECT_GE(took, 0.45);
            }
        }
    }
}

// The idle timeout cannot end a reply that keeps arriving, so a second limit covers the whole
// call. The call must end near that limit, with the ordinary timeout code and no partial result.
TEST_F(PartnerCalls, ReplyThatTricklesEndsAtTheCallLimit) {
    // Fixes the default in the source as well as the value a new binding starts with, since the
    // test below replaces it with a much shorter one.
    EXPECT_EQ(kCallTimeLimit, 60.0);
    EXPECT_EQ(BasicHttpBinding_IMovelynServiceBinding::create()->callTimeLimit(), kCallTimeLimit);
    PartnerBehaviour trickle = answer(envelope11("<LoginResponse>" + std::string(200, ' ') + "</LoginResponse>"));
    trickle.mode = PartnerBehaviour::Mode::Trickle;
    trickle.trickleInterval = std::chrono::milliseconds(100);  // 30 s in all, never idle for 2 s
    server.enqueue("Login", trickle);
    // Two seconds of allowed silence against 100 ms between chunks: the idle timeout cannot fire
    // here, so a timeout must come from the 1.5 seconds set next.
    auto b = fresh(2.0);
    b->setCallTimeLimit(1.5);
    auto start = Clock::now();
    auto r = login(b);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain);
    EXPECT_EQ(r->error()->code(), qvp::kURLErrorTimedOut);
    EXPECT_FALSE(r->bodyParts());
    // Again a small margin below the limit. The upper bound of 10 seconds lies far above 1.5 but
    // well before the trickle would end by itself.
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 10.0);
    // A call cut off by its limit is not sent again.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Replies that are not HTTP once the connection was made are bad server
// responses, and libcurl's reason is logged with the host and port only.
TEST_F(PartnerCalls, BrokenRepliesAreBadServerResponses) {
    const std::string xml = envelope11("<LoginResponse/>");
    // The length is right for the XML that follows, so in the rows that use this tail the status
    // line or the long header is the sole reason for the failure.
    const std::string tail =
        "Content-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml;
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // part of libcurl's text
    };
    // The first row sends XML where a status line belongs, which libcurl takes for an HTTP/0.9
    // answer. "Out of memory" is the wording expected for the over-long header line, and does not
    // mean that the test ran short of memory. The texts are libcurl's own, so an update of the
    // library may change them.
    const Case cases[] = {
        {"no status line", xml, "HTTP/0.9"},
        {"status of four digits", "HTTP/1.1 2000 OK\r\n" + tail, "Unsupported response code"},
        {"header line of 200 KB", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(200 * 1024, 'f') + "\r\n" + tail,
         "Out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerBehaviour raw;
        raw.mode = PartnerBehaviour::Mode::Raw;
        raw.body = c.bytes;
        server.enqueue("Login", raw);
        // Made before the call and anew for each row, so it holds the records of this call alone.
        qvp::LogCapture log;
        auto r = login(fresh(), "member", "s3cret-pw");
        ASSERT_TRUE(r->error());
        EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain);
        EXPECT_EQ(r->error()->code(), qvp::kURLErrorBadServerResponse) << r->error()->localizedDescription();
        EXPECT_FALSE(r->bodyParts());
        // The caller gets libcurl's text as the failure reason, apart from the general error code,
        // and the log below must carry the same text.
        EXPECT_NE(r->error()->localizedFailureReason().find(c.reason), std::string::npos)
            << r->error()->localizedFailureReason();
        EXPECT_TRUE(log.contains("Connection to 127.0.0.1:" + std::to_string(server.port()) + " failed: "));
        EXPECT_TRUE(log.contains(c.reason));
        // The path of the address and the password must be in no record, although logging of
        // traffic is off here and this line is written anyway because of the failure.
        for (const auto& rec : log.records()) {
            EXPECT_EQ(rec.text.find("/basic"), std::string::npos) << rec.text;
            EXPECT_EQ(rec.text.find("s3cret-pw"), std::string::npos) << rec.text;
        }
    }
}

// Checks that a bad address ends in an error with a fitting code, quickly and without an
// exception. The rows differ in how far they get: a refused connection, a scheme that is not
// supported, and text that is no usable URL.
TEST_F(PartnerCalls, AddressesThatCannotBeLoaded) {
    // a port nobody listens on
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Goes in as the size of the buffer and comes back as the size of the address, hence a
    // variable and not a constant.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // The port stands in network byte order. It is read before the socket is closed; since the
    // socket was never listening and is then closed, a connection to that port is refused.
    int port = ntohs(a.sin_port);
    ::close(s);
    struct Case {
        std::string address;
        std::int64_t code;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/basic", qvp::kURLErrorCannotConnectToHost},
        {"not a url", qvp::kURLErrorBadURL},
        {"", qvp::kURLErrorBadURL},
        {"ftp://127.0.0.1/basic", qvp::kURLErrorUnsupportedURL},
        {"file:///etc/passwd", qvp::kURLErrorBadURL},  // no host: not a URL the loading takes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(c.address);
        auto start = Clock::now();
        auto r = login(b);
        // None of these rows may wait for a timeout: a local refusal and a rejected URL are both
        // known at once. The bindings here keep their default timeout.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
        ASSERT_TRUE(r->error());
        EXPECT_EQ(r->error()->code(), c.code);
    }
    // A binding made without any address behaves like one with a bad address: the call returns a
    // response with an error.
    auto none = BasicHttpBinding_IMovelynServiceBinding::create();
    EXPECT_TRUE(login(none)->error());
}

// Follows cookies through two calls on one binding: received, sent back, then replaced by what the
// next reply sets, here nothing. Traffic logging is on, so the test also shows that cookie values
// and the password are masked in what is logged.
TEST_F(PartnerCalls, Cookies) {
    PartnerBehaviour set = answer(envelope11("<LoginResponse/>"));
    // Two separate Set-Cookie fields, the second without attributes. For that one the domain has
    // to come from the host of the address, which is checked below.
    set.headers = {{"Set-Cookie", "ASP.NET_SessionId=abc123; path=/; HttpOnly"}, {"Set-Cookie", "lb=node7"}};
    server.enqueue("Login", set);
    server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
    // Without logging of the traffic the search for the secrets would have nothing to look
    // through.
    binding->setLogXMLInOut(true);
    qvp::LogCapture log;
    EXPECT_FALSE(login(binding)->error());
    ASSERT_TRUE(binding->cookies());
    ASSERT_EQ(binding->cookies()->size(), 2u);
    EXPECT_EQ(binding->cookies()->at(0).name, "ASP.NET_SessionId");
    EXPECT_EQ(binding->cookies()->at(0).value, "abc123");
    EXPECT_TRUE(binding->cookies()->at(0).httpOnly);
    EXPECT_EQ(binding->cookies()->at(1).domain, "127.0.0.1");
    EXPECT_FALSE(login(binding)->error());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].header("Cookie"));
    // Both cookies go into one Cookie field, name and value alone, separated by "; " and in the
    // order they were received. Attributes such as path and HttpOnly are not sent back.
    EXPECT_EQ(reqs[1].header("Cookie"), "ASP.NET_SessionId=abc123; lb=node7");
    // the second reply set none: the list is replaced by an empty one
    ASSERT_TRUE(binding->cookies());
    // Cookies are taken from the latest reply and are not gathered over several. The list is still
    // there but empty, which differs from a binding that has made no call.
    EXPECT_TRUE(binding->cookies()->empty());
    for (const char* secret : {"abc123", "node7", "pw"})
        for (const auto& rec : log.records()) EXPECT_EQ(rec.text.find(secret), std::string::npos) << rec.text;
    // The field names stay in the log, and the values become eight asterisks, for the reply's
    // field and for the request's alike.
    EXPECT_TRUE(log.contains("Set-Cookie: ********"));
    EXPECT_TRUE(log.contains("Cookie: ********"));

    // an empty list sends no field; a cookie added by hand goes out
    auto b = fresh();
    // An explicit empty list, as opposed to none being set, must not lead to a Cookie field with
    // nothing in it.
    b->setCookies(std::vector<qvp::HTTPCookie>{});
    server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
    (void)login(b);
    EXPECT_FALSE(server.requests().back().header("Cookie"));
    // Added after the first call, because the reply to that call has just replaced the list.
    b->addCookie(qvp::HTTPCookie{"k", "v", "127.0.0.1", "/", std::nullopt});
    // An empty optional is accepted and adds nothing: the field sent next is exactly "k=v", with
    // no trailing separator.
    b->addCookie(std::nullopt);
    server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
    (void)login(b);
    EXPECT_EQ(server.requests().back().header("Cookie"), "k=v");
}

// The client sends its first request without credentials and adds them when the server asks. The
// number of requests is therefore part of each row: two when there are credentials to try, one
// when there are none.
TEST_F(PartnerCalls, Authentication) {
    server.requireBasicAuth(std::string("svc:secret"));
    struct Case {
        std::optional<std::string> user, password;
        std::string domain;
        // Code 0 occurs both for success and for the refused password. The domain tells them
        // apart: it is empty for success.
        std::int64_t code;
        std::size_t requests;
    };
    // Wrong credentials are tried once and then reported in a domain of their own. Without
    // credentials the 401 is treated like any other HTTP status, so domain and text are those of a
    // status error.
    const std::vector<Case> cases = {
        {"svc", "secret", "", 0, 2},
        {"svc", "wrong", "Connection Authentication", 0, 2},
        {std::nullopt, std::nullopt, "BasicHttpBinding_IMovelynServiceBindingResponseHTTP", 401, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.value_or("none"));
        // The server is shared by the rows, so requests of the row before would spoil the count.
        server.clearRequests();
        server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
        auto b = fresh();
        b->setAuthUsername(c.user);
        b->setAuthPassword(c.password);
        b->setLogXMLInOut(true);
        qvp::LogCapture log;
        auto r = login(b);
        if (c.domain.empty()) {
            EXPECT_FALSE(r->error());
            EXPECT_TRUE(part<MovelynService_LoginResponse>(*r));
        } else {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->domain(), c.domain);
            EXPECT_EQ(r->error()->code(), c.code);
            // Reached in the branch with an error, so code 0 here means the refused password and
            // not success.
            if (c.code == 0) {
                EXPECT_EQ(r->error()->localizedDescription(), "Authentication Error");
            }
            if (c.code == 401) {
                EXPECT_EQ(r->error()->localizedDescription(), "Unauthorized");
            }
        }
        auto reqs = server.requests();
        EXPECT_EQ(reqs.size(), c.requests);
        // Credentials are not volunteered: even when the binding has them, the first request goes
        // without.
        EXPECT_FALSE(reqs.at(0).header("Authorization"));
        if (c.requests == 2) {
            // Both optionals hold a value here, because a row with two requests is one with
            // credentials.
            EXPECT_EQ(reqs[1].header("Authorization"), "Basic " + qvtest::base64(*c.user + ":" + *c.password));
        }
        for (const auto& rec : log.records()) {
            // The row without credentials has no password to look for, and value_or turns it into
            // "pw". In that case a control character is searched for instead, which no record is
            // expected to contain, so the line stays valid for every row and the empty optional is
            // not dereferenced.
            EXPECT_EQ(rec.text.find(c.password.value_or("pw") == "pw" ? "\x01" : *c.password), std::string::npos);
            // The encoded form matters as much as the plain one, since base64 can be read back by
            // anyone.
            EXPECT_EQ(rec.text.find(qvtest::base64("svc:secret")), std::string::npos);
        }
    }
    server.requireBasicAuth(std::nullopt);
}

// Calls two TLS servers, one with a certificate from a test authority and one with a self-signed
// certificate, while SSL_CERT_FILE is changed between the calls. The order counts: the first call
// must run before the test authority is made known.
TEST_F(PartnerCalls, Tls) {
    qvtest::TestCertificates certs;
    // Makes the files whose paths are used below; without them neither server could start, so the
    // test ends here on failure.
    ASSERT_TRUE(qvtest::makeTestCertificates(certs));
    PartnerStandIn tls({true, certs.certFile, certs.keyFile});
    PartnerStandIn self({true, certs.selfSignedCertFile, certs.selfSignedKeyFile});
    const std::string reply = envelope11("<LoginResponse/>");
    // Builds a new binding on every call, with the https address of the server it is given. The
    // host is a parameter, because it is the name the certificate is compared with.
    auto call = [&](PartnerStandIn& s, const std::string& host) {
        s.enqueue("Login", answer(reply));
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress("https://" + host + ":" +
                                                                            std::to_string(s.port()) + "/basic");
        b->setDefaultTimeout(3);
        return login(b);
    };
    // not trusted by the system store
    unsetenv("SSL_CERT_FILE");
    // The same server and certificate as in the next call. The environment is the single
    // difference, so the change of outcome can be put down to trust.
    auto r = call(tls, "127.0.0.1");
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), qvp::kURLErrorServerCertificateUntrusted);
    // trusted through the test CA
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    r = call(tls, "127.0.0.1");
    EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_TRUE(part<MovelynService_LoginResponse>(*r));
    // The Host field carries the port here too, as the port is not the usual one for https.
    EXPECT_EQ(tls.requests().back().header("Host"), "127.0.0.1:" + std::to_string(tls.port()));
    // a self-signed certificate stays untrusted
    r = call(self, "127.0.0.1");
    ASSERT_TRUE(r->error());
    // SSL_CERT_FILE still names the test authority at this point. Having one trusted authority
    // must not open the way to certificates it did not issue.
    EXPECT_EQ(r->error()->code(), qvp::kURLErrorServerCertificateUntrusted);
    // The variable belongs to the process, so it is removed again for the tests that follow.
    unsetenv("SSL_CERT_FILE");
}

// Builds a small document whose entities would expand to an enormous text, and checks that the
// call ends in a parse error with little growth in memory. The refusal happens at the DOCTYPE
// itself, so it does not depend on any limit on expansion.
TEST_F(PartnerCalls, DoctypeWithNestedEntitiesIsRefusedInBoundedMemory) {
    std::string dtd = "<!DOCTYPE s:Envelope [<!ENTITY a \"" + std::string(100, 'a') + "\">";
    std::string prev = "a";
    // Ten entities, b to k, each made of ten references to the one before. With 100 characters in
    // a, b stands for 1,000, c for 10,000, and k for 100 * 10^10 = 10^12 characters.
    for (char c = 'b'; c <= 'k'; ++c) {
        dtd += "<!ENTITY " + std::string(1, c) + " \"";
        for (int i = 0; i < 10; ++i) dtd += "&" + prev + ";";
        dtd += "\">";
        prev = std::string(1, c);
    }
    dtd += "]>";
    server.enqueue(
        "Login",
        answer("<?xml version=\"1.0\"?>" + dtd + "<s:Envelope xmlns:s=\"" + kSoap +
               "\"><s:Body><LoginResponse><LoginResult><_x003C_UserName_x003E_k__BackingField>&k;"
               "</_x003C_UserName_x003E_k__BackingField></LoginResult></LoginResponse></s:Body></s:Envelope>"));
    // ru_maxrss is the highest memory use of the process so far, so the difference shows by how
    // much this call raised that peak.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto r = login(binding);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(r->error());
    // To the caller a refused DOCTYPE looks like any reply that does not parse, with the same
    // domain as an empty body.
    EXPECT_EQ(r->error()->domain(), "BasicHttpBinding_IMovelynServiceBindingResponseXML");
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

namespace {
// n attributes in the start tag of the result
std::string attributesReply(std::size_t n) {
    std::string tag = "<LoginResult";
    // The names are numbered because XML forbids the same attribute twice in a tag. The reply must
    // be well-formed, so that its size and shape are the one thing that can get it refused.
    for (std::size_t i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
    return envelope11("<LoginResponse>" + tag + "/></LoginResponse>");
}
std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    // The whole size is reserved up front. For the largest case, 15 million copies of four bytes,
    // that avoids growing the string over and over while 60 MB are put together.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}
// the reply as it is, after a head without a length: read to the end of the
// connection, so that only what arrives can be judged
PartnerBehaviour unannounced(const std::string& body) {
    PartnerBehaviour b;
    b.mode = PartnerBehaviour::Mode::Raw;
    // There is no Content-Length, and "Connection: close" tells the client that the body ends when
    // the connection does.
    b.body = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    return b;
}
}  // namespace

// A reply's cost is bounded by its size, whatever its shape: the size an
// operation's reply can really have, and attributes, elements, nesting and
// attribute names, counted as the bytes arrive. Beyond any of them the call
// fails as a transport error before a parser sees the reply, in memory far
// below the reply's size.
TEST_F(PartnerCalls, RepliesBeyondTheirLimitsFailAsTransportErrors) {
    // Two codes for two kinds of limit: this one for a reply that is too long, the next for one
    // with too many attributes, elements, levels or names.
    constexpr int tooLong = qvp::kURLErrorDataLengthExceedsMaximum;
    constexpr int badShape = qvp::kURLErrorBadServerResponse;
    struct Case {
        std::string name;
        std::string op;
        // A function and not a finished reply, so that each body is built when its row runs and
        // the large ones are not all held in memory together.
        std::function<PartnerBehaviour()> reply;
        int code;  // 0: read
    };
    std::string names;
    // One attribute per element, so the limit on attributes in a single tag is not touched, and
    // 257 elements stay far below the limit on elements. What is left to fail is the number of
    // different names, n0 to n256.
    for (int i = 0; i < 257; ++i) names += "<e n" + std::to_string(i) + "=\"1\"/>";
    // The numbers sit just past their limits and count the wrapping elements: 4,094 empty elements
    // with Envelope, Body and LoginResponse make 4,097, and 62 nested ones with the same three
    // make 65 levels. The same 60,000 attributes give two different codes: with an announced
    // length the size decides at once, without it the shape is noticed first.
    const std::vector<Case> cases = {
        // one element with many attributes, announced and not
        {"60,000 attributes (0.7 MB)", "Login", [] { return answer(attributesReply(60000)); }, tooLong},
        {"60,000 attributes, unannounced", "Login", [] { return unannounced(attributesReply(60000)); }, badShape},
        {"300,000 attributes (3.4 MB), unannounced", "Login", [] { return unannounced(attributesReply(300000)); },
         badShape},
        {"15 million empty elements (60 MB), unannounced", "Login",
         [] { return unannounced(envelope11("<LoginResponse>" + repeated("<a/>", 15000000) + "</LoginResponse>")); },
         badShape},
        {"65 attributes in one start tag", "Login", [] { return answer(attributesReply(65)); }, badShape},
        {"4,097 elements", "Login",
         [] { return answer(envelope11("<LoginResponse>" + repeated("<a/>", 4094) + "</LoginResponse>")); }, badShape},
        {"elements nested 65 deep", "Login",
         [] {
             // Nesting is counted with the elements around it, and 62 pairs are far too few to
             // reach the limit on the number of elements.
             return answer(
                 envelope11("<LoginResponse>" + repeated("<a>", 62) + repeated("</a>", 62) + "</LoginResponse>"));
         },
         badShape},
        {"257 attribute names", "Login",
         [&] { return answer(envelope11("<LoginResponse>" + names + "</LoginResponse>")); }, badShape},
        {"an IsAssociated answer of 65 KiB", "IsAssociated",
         [] {
             // The same amount of text would pass in a login reply, as the last row shows with
             // about 200 KiB. The allowed size depends on the operation, and this one has a short
             // answer.
             return answer(
                 envelope11("<IsAssociatedResponse>" + std::string(65 * 1024, ' ') + "</IsAssociatedResponse>"));
         },
         tooLong},
        // within every limit: read
        {"64 attributes, 4,000 elements, 200 KiB", "Login",
         [] {
             // The accepted row goes up to the limit for attributes with exactly 64 in one tag.
             // The 3,990 empty elements take 15,960 bytes, and the spaces are reduced by 16,000 so
             // that the whole stays close to 200 KiB.
             std::string tag = "<LoginResult";
             for (int i = 0; i < 64; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
             return answer(envelope11("<LoginResponse>" + tag + "/>" + repeated("<a/>", 3990) +
                                      std::string(200 * 1024 - 16000, ' ') + "</LoginResponse>"));
         },
         0},
    };
    for (const Case& c : cases) {
        // The reply is built and queued before the first reading of the memory peak, so the test's
        // own large strings are already part of it and are not charged to the client.
        server.enqueue(c.op, c.reply());
        std::shared_ptr<MovelynBindingResponse> r;
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        if (c.op == "Login") {
            // Five seconds, more than elsewhere, because the larger replies take time to travel
            // even on the local interface.
            r = login(fresh(5));
        } else {
            // An empty request will do: the limits concern the reply.
            auto request = std::make_shared<MovelynService_IsAssociated>();
            r = fresh(5)->IsAssociatedUsingParameters(request);
        }
        getrusage(RUSAGE_SELF, &after);
        if (c.code == 0) {
            EXPECT_FALSE(r->error()) << c.name << ": " << r->error()->localizedDescription();
            EXPECT_TRUE(part<MovelynService_LoginResponse>(*r)) << c.name;
            // The accepted row ends here, since the checks that follow are about errors.
            continue;
        }
        ASSERT_TRUE(r->error()) << c.name;
        EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain) << c.name;
        EXPECT_EQ(r->error()->code(), c.code) << c.name << ": " << r->error()->localizedDescription();
        EXPECT_FALSE(r->bodyParts()) << c.name;
        // At most 8 MiB of growth. A client that kept the 60 MB reply before judging it would go
        // far beyond that.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << c.name;  // KiB
    }
}

// Turns traffic logging on and looks at every record. Passwords, tokens and measured data must not
// appear, while enough of the traffic stays readable for finding faults, and control characters
// are escaped so that a reply cannot start a log line of its own. The last check confirms that
// masking affects the log and not what is sent.
TEST_F(PartnerCalls, LoggedTrafficIsMasked) {
    const std::string token = "TOKEN-4711";
    const std::string minutes = "H4sIAAAAAAAAA2VhYmM=";
    struct Case {
        std::string name;
        std::function<std::shared_ptr<MovelynBindingResponse>(MovelynBinding&)> call;
        std::string op, reply;
        // Strings that no record may contain. For the password the first four characters are
        // given, since "&" is escaped in the body and the full text would be found in neither form
        // reliably.
        std::vector<std::string> secrets;
        // Strings that must still be there, so a client that logged nothing, or masked everything,
        // would fail as well.
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"login",
         [&](MovelynBinding& b) {
             auto r = std::make_shared<MovelynService_Login>();
             r->setA_Username(std::string("member"));
             // The "&" forces the password through escaping, so the masking has to cope with a
             // value containing an entity reference.
             r->setA_Password(std::string("Pa55&word"));
             return b.LoginUsingParameters(r);
         },
         "Login",
         envelope11(
             "<LoginResponse><LoginResult><_x003C_SecurityToken_x003E_k__BackingField><![CDATA[" + token +
             "]]></_x003C_SecurityToken_x003E_k__BackingField>"
             "<_x003C_UserName_x003E_k__BackingField>member</_x003C_UserName_x003E_k__BackingField></LoginResult></LoginResponse>"),
         {"Pa55", token},
         {"OutputHeaders:", "OutputBody:", "<MovelynService:a_Username>member", "ResponseStatus: 200",
          "ResponseBody:"}},
        {"upload",
         [&](MovelynBinding& b) {
             auto r = std::make_shared<MovelynService_UploadData>();
             r->setA_SecurityToken(token);
             auto pkg = std::make_shared<tns1_DataPackage>();
             auto list = std::make_shared<tns1_ArrayOfDataSession>();
             auto s = std::make_shared<tns1_DataSession>();
             // The minutes are measured data and are masked like a token. The elements around them
             // stay in the log, as the expected strings of this row show.
             s->setMinutes(minutes);
             list->addDataSession(s);
             pkg->setSessions(list);
             r->setA_Result(pkg);
             return b.UploadDataUsingParameters(r);
         },
         "UploadData",
         envelope11(
             "<UploadDataResponse><UploadDataResult>2020-01-01T00:00:00Z</UploadDataResult></UploadDataResponse>"),
         {token, minutes},
         {"<tns1:DataSession>", "<tns1:Minutes>********</tns1:Minutes>"}},
        {"unparsable reply",
         [&](MovelynBinding& b) {
             // The reply of this row is not well-formed, so masking cannot depend on a parsed
             // tree. It also has a line break followed by text that looks like a new record, and
             // an escape sequence for terminal colours. Both must be logged as visible "\r\n" and
             // "\x1b".
             auto r = std::make_shared<MovelynService_GetUserInfo>();
             r->setA_SecurityToken(token);
             return b.GetUserInfoUsingParameters(r);
         },
         "GetUserInfo",
         "<x><_x003C_SecurityToken_x003E_k__BackingField>" + token +
             "</_x003C_SecurityToken_x003E_k__BackingField><broken\r\nMovelyn: FAKE\x1b[31m",
         {token},
         {"<broken\\r\\nMovelyn: FAKE\\x1b[31m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.op, answer(c.reply));
        auto b = fresh();
        b->setLogXMLInOut(true);
        qvp::LogCapture log;
        (void)c.call(*b);
        // Guards the loops below, which would pass without checking anything if nothing had been
        // logged.
        ASSERT_FALSE(log.records().empty());
        for (const auto& rec : log.records())
            for (const auto& s : c.secrets) EXPECT_EQ(rec.text.find(s), std::string::npos) << rec.text;
        for (const auto& k : c.kept) EXPECT_TRUE(log.contains(k)) << k;
        // a body is one line after its label: its line breaks and controls escaped
        for (const auto& rec : log.records()) {
            // rfind with position 0 can match at the start alone, so this asks whether the record
            // begins with one of the two labels. Other records are passed over.
            if (rec.text.rfind("ResponseBody:\n", 0) != 0 && rec.text.rfind("OutputBody:\n", 0) != 0) continue;
            // Starts after the line break that belongs to the label. The unsigned type matters:
            // bytes of UTF-8 text are 0x80 and above and would be negative as a signed char,
            // failing the comparison.
            for (unsigned char ch : rec.text.substr(rec.text.find('\n') + 1))
                EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << rec.text;
        }
        // the wire itself carries the values
        EXPECT_NE(server.requests().back().body.find(c.name == "login" ? "Pa55&amp;word" : token), std::string::npos);
    }
    // logging off: nothing at all
    server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
    // A new capture for a binding on which logging was not switched on. The default must be
    // silence, for a successful call at least.
    qvp::LogCapture log;
    (void)login(binding);
    EXPECT_TRUE(log.records().empty());
}

namespace {
// Counts the reports it receives and keeps the latest response, so a test can wait for the first
// report and see whether a second one follows. It is passed as a plain pointer and has to live
// until the call has reported.
struct Recorder : MovelynBindingResponseDelegate {
    int calls = 0;
    std::shared_ptr<MovelynBindingResponse> last;
    void operationCompletedWithResponse(MovelynOperationBase&,
                                        const std::shared_ptr<MovelynBindingResponse>& r) override {
        ++calls;
        last = r;
    }
};
}  // namespace

// Starts a call with a delegate, runs the loop until the report comes, and then keeps the loop
// running a little to see that there is no other. A synchronous logout without a request follows,
// to fix the form of its envelope.
TEST_F(PartnerCalls, AsynchronousCallTellsItsDelegateLaterOnce) {
    server.enqueue(
        "Associate",
        answer(envelope11("<AssociateResponse><AssociateResult>false</AssociateResult></AssociateResponse>")));
    Recorder rec;
    auto req = std::make_shared<MovelynService_Associate>();
    req->setA_SerialNumber(std::string("S"));
    binding->AssociateAsyncUsingParameters(req, &rec);
    // Starting the call must not report from inside the start itself. The delegate hears of it
    // when the run loop of this thread runs, so callers can finish their own work first.
    EXPECT_EQ(rec.calls, 0);
    auto& loop = qvp::RunLoop::current();
    // runUntil gives true when the condition was met and false when the deadline passed, which
    // makes this check the test for a lost report.
    EXPECT_TRUE(loop.runUntil([&] { return rec.calls > 0; }, qvp::RunLoop::now() + std::chrono::seconds(5)));
    ASSERT_TRUE(rec.last);
    EXPECT_EQ(part<MovelynService_AssociateResponse>(*rec.last)->AssociateResult(), false);
    // the loop drains without a second report
    loop.runUntil([] { return false; }, qvp::RunLoop::now() + std::chrono::milliseconds(100));
    EXPECT_EQ(rec.calls, 1);

    // an operation without request sends an envelope without Body
    server.enqueue("Logout", answer(envelope11("<LogoutResponse/>")));
    // A null request is allowed. It leads to an envelope without a Body, and the reply is read as
    // usual.
    auto r = binding->LogoutUsingParameters(nullptr);
    EXPECT_TRUE(part<MovelynService_LogoutResponse>(*r));
    EXPECT_EQ(server.requests().back().body, expectedEnvelope(""));
}

// Goes through the places an endpoint can come from: none, the property list in the resource
// directory, and a provider function. The directory and the provider are settings of the class and
// not of an object, so the end of the test puts them back for the others.
TEST(PartnerService, EndpointFromTheConfigurationResource) {
    qvtest::TempDir dir("qvcfg");
    MovelynService::setResourceDirectory(dir.path());
    // Without a resource a binding is still returned, and it has no address. Calls on it end in an
    // error as tested above.
    EXPECT_FALSE(MovelynService::BasicHttpBinding_IMovelynServiceBinding()->address());  // no resource
    std::string path = dir.file("movelyn-config.plist");
    FILE* f = fopen(path.c_str(), "w");
    // The file has a DOCTYPE, as property lists usually do, and must be read despite it, unlike a
    // reply. It also has an integer entry before the wanted one, which must not disturb the
    // reading of the strings.
    fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist SYSTEM \"plist.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>other</key><integer>1</integer><key>quendra-webservice-url</key>"
        "<string>http://[::1]:8080/svc/</string></dict></plist>\n",
        f);
    fclose(f);
    auto b = MovelynService::BasicHttpBinding_IMovelynServiceBinding();
    ASSERT_TRUE(b->address());
    // "/basic" is appended as it is to the configured text. The text ends in a slash here, so the
    // address has two, and they are not merged.
    EXPECT_EQ(b->address()->absoluteString(), "http://[::1]:8080/svc//basic");
    // For an IPv6 address the brackets belong to the host field, with the port after them.
    EXPECT_EQ(b->address()->hostField(), "[::1]:8080");
    auto ws = MovelynService::WSHttpBinding_IMovelynServiceBinding();
    // The other binding uses the configured text unchanged, without a suffix.
    EXPECT_EQ(ws->address()->absoluteString(), "http://[::1]:8080/svc/");
    // The file is still in place at this point, so the result below shows that a provider goes
    // before the resource.
    MovelynService::setEndpointProvider([] { return std::optional<std::string>("http://127.0.0.1:1"); });
    EXPECT_EQ(MovelynService::BasicHttpBinding_IMovelynServiceBinding()->address()->absoluteString(),
              "http://127.0.0.1:1/basic");
    MovelynService::setEndpointProvider(nullptr);
    MovelynService::setResourceDirectory(std::nullopt);
    // These are the prefixes under which the request envelope declares the two namespaces, so the
    // table and the written text have to agree.
    EXPECT_EQ(registeredPrefixForNamespace(QV_PARTNER_DATACONTRACT_NAMESPACE), "tns1");
    EXPECT_EQ(registeredPrefixForNamespace(std::string(QV_PARTNER_SERVICE_NAMESPACE) + "/Imports"), "ns1");
}

// The resource is read only when it is a regular file, opened without
// blocking: a FIFO, an endless device or a folder in its place gives no
// endpoint at once.
TEST(PartnerService, OnlyARegularConfigurationResourceIsRead) {
    qvtest::TempDir dir("qvcfg");
    MovelynService::setResourceDirectory(dir.path());
    const std::string path = dir.file("movelyn-config.plist");
    // Each entry puts something other than a regular file at the path. Opening a FIFO for reading
    // normally waits for a writer, and /dev/zero has no end, so a careless read would hang the
    // test instead of failing it.
    const std::vector<std::function<int()>> inPlace = {
        [&] { return ::mkfifo(path.c_str(), 0600); },
        [&] { return ::symlink("/dev/zero", path.c_str()); },
        [&] { return ::symlink("/dev/null", path.c_str()); },
        [&] { return ::mkdir(path.c_str(), 0700); },
    };
    for (std::size_t i = 0; i < inPlace.size(); ++i) {
        // The entries return 0 on success like the system calls they wrap, so a result other than
        // 0 means the obstacle was not set up and the check would prove nothing.
        ASSERT_EQ(inPlace[i](), 0) << i;
        EXPECT_FALSE(readPropertyListStrings(path)) << i;
        EXPECT_FALSE(MovelynService::backendURLString()) << i;
        // remove() takes away an empty folder as well as a file, and for a symbolic link the link
        // itself and not the device it points to. The path must be free before the next entry.
        ASSERT_EQ(::remove(path.c_str()), 0) << i;
    }
    MovelynService::setResourceDirectory(std::nullopt);
}

// Sends a body directly, past the building of an envelope, to check that the length is taken from
// the encoded bytes and that body and action reach the server unchanged.
TEST_F(PartnerCalls, BodyBytesAreCountedInUtf8) {
    server.enqueue("Login", answer(envelope11("<LoginResponse/>")));
    Recorder rec;
    // The operation is made by hand with no request, since the body does not come from one. It
    // connects the call to the recorder.
    auto op = std::make_shared<BasicHttpBinding_IMovelynServiceBinding_Login>(binding, &rec, nullptr);
    const std::string body = "<x>\xc3\xbc\xe2\x82\xac</x>";  // nine characters, twelve bytes
    // This returns before the exchange is over, and the outcome arrives through the run loop,
    // hence the wait that follows.
    binding->sendHTTPCallUsingBody(body, "urn:action", *op);
    EXPECT_TRUE(
        qvp::RunLoop::current().runUntil([&] { return rec.calls > 0; }, qvp::RunLoop::now() + std::chrono::seconds(5)));
    auto q = server.requests().back();
    // "<x>" and "</x>" take seven bytes, the u with two dots takes two and the euro sign three: 3
    // + 2 + 3 + 4 = 12.
    EXPECT_EQ(q.header("Content-Length"), "12");
    EXPECT_EQ(q.body, body);
    EXPECT_EQ(q.header("SOAPAction"), "urn:action");
}

// Reads the property list that the build put next to the programs and compares it with the URL the
// test was compiled with, so a stale or wrongly filled file is noticed.
TEST(PartnerService, StagedResourceNamesTheConfiguredEndpoint) {
    auto dict = readPropertyListStrings(QV_STAGE_BIN_DIR "/movelyn-config.plist");
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->at("quendra-webservice-url"), QV_PARTNER_WEBSERVICE_URL);
}

// Puts one unusual value at a time into the login result and checks what the accessor gives. Most
// of the rows concern the difference between an absent value and a default one. The whole path
// through the server is used, so the rules hold for real replies and not just for the reader on
// its own.
TEST_F(PartnerCalls, ValueEdgeCasesOverTheWire) {
    // Declared once on the envelope, so the short pieces of markup in the table can use i: and xs:
    // without declaring them.
    const std::string i =
        "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"";
    struct Case {
        std::string name, result;  // the LoginResult markup
        std::function<void(const tns1_UserInfo&)> check;
    };
    // "True" is not a boolean, since case counts, and reads as absent. An empty string element is
    // absent too, but an empty number element gives 0, and "12abc" gives 12 from its leading
    // digits. An unknown enumeration text gives 0. i:nil has no effect: the contract object exists
    // with empty fields. An i:type of xs:string makes the string field absent.
    const std::vector<Case> cases = {
        {"boolean case", "<_x003C_HasDisplay_x003E_k__BackingField>True</_x003C_HasDisplay_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) { EXPECT_FALSE(u.HasDisplay()); }},
        {"empty string", "<_x003C_UserName_x003E_k__BackingField/>",
         [](const tns1_UserInfo& u) { EXPECT_FALSE(u.UserName()); }},
        {"schema type",
         "<_x003C_UserName_x003E_k__BackingField i:type=\"xs:string\">n</_x003C_UserName_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) { EXPECT_FALSE(u.UserName()); }},
        {"numbers",
         "<_x003C_SubjectConfig_x003E_k__BackingField><_x003C_Height_x003E_k__BackingField>12abc</_x003C_Height_x003E_k__BackingField>"
         "<_x003C_Weight_x003E_k__BackingField/></_x003C_SubjectConfig_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) {
             // Reading stops at the first character that cannot belong to the number and keeps
             // what came before it.
             EXPECT_EQ(u.SubjectConfig()->Height(), 12.0);
             EXPECT_EQ(u.SubjectConfig()->Weight(), 0.0);
         }},
        {"entity text once", "<_x003C_UserName_x003E_k__BackingField>&amp;lt;</_x003C_UserName_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) { EXPECT_EQ(u.UserName(), "&lt;"); }},
        {"last occurrence",
         "<_x003C_UserName_x003E_k__BackingField>a</_x003C_UserName_x003E_k__BackingField>"
         "<_x003C_UserName_x003E_k__BackingField>b</_x003C_UserName_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) { EXPECT_EQ(u.UserName(), "b"); }},
        {"nil contract", "<_x003C_ArmbandConfig_x003E_k__BackingField i:nil=\"true\"/>",
         [](const tns1_UserInfo& u) {
             // Callers cannot take a non-null contract as a sign that the partner sent data. Its
             // fields have to be tested one by one.
             ASSERT_TRUE(u.ArmbandConfig());
             EXPECT_FALSE(u.ArmbandConfig()->SerialNumber());
         }},
        {"enumeration outside the table",
         "<_x003C_LogLevel_x003E_k__BackingField>Verbose</_x003C_LogLevel_x003E_k__BackingField>",
         [](const tns1_UserInfo& u) { EXPECT_EQ(u.LogLevel(), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // the first Body is passed over: the second one stands
        server.enqueue("Login", answer("<s:Envelope xmlns:s=\"" + kSoap + "\" " + i +
                                       "><s:Body><LoginResponse/></s:Body><s:Body><LoginResponse><LoginResult>" +
                                       c.result + "</LoginResult></LoginResponse></s:Body></s:Envelope>"));
        auto r = login(fresh());
        ASSERT_FALSE(r->error());
        // The first Body has a LoginResponse as well. Its part must not remain beside that of the
        // second Body, so the count is one.
        ASSERT_EQ(r->bodyParts()->size(), 1u);
        auto p = part<MovelynService_LoginResponse>(*r);
        ASSERT_TRUE(p && p->LoginResult());
        c.check(*p->LoginResult());
    }
}

// A connection that closes without an answer leaves it open whether the server acted on the
// request. Operations that change something must therefore report the failure, while questions may
// be repeated. Each row first leaves an open connection behind, then lets the server drop the
// request, and compares how many requests came and on which connections.
TEST(PartnerOnce, RequestsThatChangeStateGoOutOnce) {
    PartnerStandIn::Options keepAlive;
    // Without keep-alive every request would have its own connection anyway, and the comparison of
    // connections would say nothing.
    keepAlive.keepAlive = true;
    // Every call gets a new binding. When two calls still use one connection, it has been kept
    // somewhere that bindings share.
    auto bindingTo = [](const PartnerStandIn& s) {
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(s.baseURL() + "/basic");
        b->setDefaultTimeout(3);
        return b;
    };
    auto withToken = [](auto request) {
        request->setA_SecurityToken(std::string("T1"));
        return request;
    };
    struct Case {
        std::string op;
        std::function<std::shared_ptr<MovelynBindingResponse>(MovelynBinding&)> call;
        // Decides which outcome is expected: one attempt on a separate connection with the error
        // reported, or a first attempt on the open connection.
        bool changesState;
    };
    // The order matters beyond the loop: the last part of the test uses entries 0 and 5, Associate
    // and IsAssociated, by their position.
    const std::vector<Case> cases = {
        {"Associate",
         [&](MovelynBinding& b) {
             return b.AssociateUsingParameters(withToken(std::make_shared<MovelynService_Associate>()));
         },
         true},
        {"UploadData",
         [&](MovelynBinding& b) {
             return b.UploadDataUsingParameters(withToken(std::make_shared<MovelynService_UploadData>()));
         },
         true},
        {"Log",
         [&](MovelynBinding& b) { return b.LogUsingParameters(withToken(std::make_shared<MovelynService_Log>())); },
         true},
        {"Logout",
         [&](MovelynBinding& b) {
             return b.LogoutUsingParameters(withToken(std::make_shared<MovelynService_Logout>()));
         },
         true},
        {"ImportUserData",
         [&](MovelynBinding& b) {
             return b.ImportUserDataUsingParameters(withToken(std::make_shared<MovelynService_ImportUserData>()));
         },
         true},
        {"IsAssociated",
         [&](MovelynBinding& b) {
             return b.IsAssociatedUsingParameters(withToken(std::make_shared<MovelynService_IsAssociated>()));
         },
         false},
        {"GetUserInfo",
         [&](MovelynBinding& b) {
             return b.GetUserInfoUsingParameters(withToken(std::make_shared<MovelynService_GetUserInfo>()));
         },
         false},
        {"Login", [&](MovelynBinding& b) { return b.LoginUsingParameters(std::make_shared<MovelynService_Login>()); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // A server per row has a port of its own, so a connection kept from an earlier row cannot
        // be picked up here.
        PartnerStandIn server(keepAlive);
        // a first call leaves its connection open
        server.enqueue("GetServerTimeUTC", answer(envelope11("<GetServerTimeUTCResponse/>")));
        // Any harmless question would do. It is seen[0] in the list of requests, and its
        // connection is the one the later comparisons refer to.
        ASSERT_FALSE(bindingTo(server)->GetServerTimeUTCUsingParameters(nullptr)->error());
        // the next request on it is read, and the connection closes without a word; a request sent
        // again would be answered
        PartnerBehaviour drop;
        drop.mode = PartnerBehaviour::Mode::DropBeforeHead;
        // Queued in this order: the first request for the operation is dropped and a second one
        // would be answered. A forbidden repeat thus shows up twice, as a third request and as a
        // call without an error.
        server.enqueue(c.op, drop);
        server.enqueue(c.op, answer(envelope11("<" + c.op + "Response/>")));
        auto r = c.call(*bindingTo(server));
        auto seen = server.requests();
        // At least two and not exactly two, because a question that is asked again adds a third.
        // It ends the test before seen[1] is read from a list that is too short.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1].operation, c.op);
        if (c.changesState) {
            // on a connection of its own, sent once, and the failure reported
            EXPECT_EQ(seen.size(), 2u);
            // The separate connection is part of the rule. On a kept one, a loss may simply mean
            // that the server had closed it while idle, which is the usual ground for sending
            // again.
            EXPECT_NE(seen[1].connection, seen[0].connection);
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->code(), qvp::kURLErrorNetworkConnectionLost);
        } else {
            // a question takes the kept-alive connection, and may be asked again on a new one
            EXPECT_EQ(seen[1].connection, seen[0].connection);
        }
    }
    // the connection of a call that changes state is not kept for the next
    PartnerStandIn server(keepAlive);
    // One answer for the change and two for the questions, for three calls made one after the
    // other on the same server.
    server.enqueue("Associate", answer(envelope11("<AssociateResponse/>")));
    server.enqueue("IsAssociated", answer(envelope11("<IsAssociatedResponse/>")));
    server.enqueue("IsAssociated", answer(envelope11("<IsAssociatedResponse/>")));
    EXPECT_FALSE(cases[0].call(*bindingTo(server))->error());
    EXPECT_FALSE(cases[5].call(*bindingTo(server))->error());
    EXPECT_FALSE(cases[5].call(*bindingTo(server))->error());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The first question opens a new connection, because the one used for Associate was not kept.
    EXPECT_NE(seen[1].connection, seen[0].connection);
    // The two questions share a connection, which shows that keeping works here and that the
    // difference above comes from the kind of operation.
    EXPECT_EQ(seen[2].connection, seen[1].connection);
}
