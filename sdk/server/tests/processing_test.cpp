// The four service calls against the local stand-in.
#include "CServerTime.h"
#include "Confoodler.h"
#include "ServerFixture.h"

#include <qv_settings.h>
#include <soapH.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace qvtest;
using namespace std::chrono;

namespace {

const int g_sigpipe = ignoreSigpipe();

std::string pingReply(int code, int time) {
    return el("PingResponse", el("responseCode", std::to_string(code)) + el("responseTime", std::to_string(time)));
}

// The code and time come first and inner follows them, so a case can put extra or repeated
// elements into inner. A non-zero code stands for a refusal by the service.
std::string dataReply(const std::string& inner, int code = 0, int time = 1700000100) {
    return el("DataResponse",
              el("responseCode", std::to_string(code)) + el("responseTime", std::to_string(time)) + inner);
}

std::string fwReply(const std::string& inner, int code = 0, int time = 1700000100) {
    return el("FirmwareResponse",
              el("responseCode", std::to_string(code)) + el("responseTime", std::to_string(time)) + inner);
}

// The size is given apart from the values so that the two can disagree: size 5 with two values is
// a reply the client must refuse, size 1 with three values one it must cut down.
std::string series(int start, int end, int size, const std::vector<double>& values, int type = 1, int session = 0) {
    std::string s = el("start", std::to_string(start)) + el("end", std::to_string(end)) + el("period", "60") +
                    el("type", std::to_string(type)) + el("size", std::to_string(size)) +
                    el("sessionNum", std::to_string(session));
    for (double v : values) {
        char buf[32];
        // 17 significant digits are enough for a double to come back as the same double.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        s += el("values", buf);
    }
    return el("series", s);
}

// The seriesCount of 2 is stated whatever follows. The tests join this head with no series, one or
// two, and expect the number of series elements that really came.
const std::string kFullHead = el("requestId", "7") + el("start", "1700000000") + el("end", "1700003600") +
                              el("sessionCount", "1") + el("seriesCount", "2") + el("calculations", "31");

// Ties a session to an HTTP server in the same process. A test sets the answer with reply(), makes
// a call through the session and then looks at server.requests() for what was sent. The answer
// stays in force until the next reply(), and the requests pile up until clearRequests(), so a test
// that counts requests has to mind both.
class Processing : public ::testing::Test {
protected:
    void SetUp() override {
        session = makeSession(conf(server.uri()));
        ASSERT_TRUE(session);
    }
    // This also runs after a failed SetUp, hence the test for a null session. The time-out
    // override is global to the process and is put back to 0 here, or a test that shortens it
    // would shorten the time-outs of those after it.
    void TearDown() override {
        if (session) session->close();
        qvsdk::setSoapTimeoutOverrideForTests(0);
    }
    // The lambda holds its own copy of r, so a test may change its HttpReply afterwards; the
    // change takes effect only with another reply().
    void reply(HttpReply r) {
        server.setResponder([r](const HttpRequest&) { return r; });
    }
    void reply(const std::string& bodyXml) { reply(okReply(bodyXml)); }

    // Without a block a fresh default one is sent. On success the caller owns *out and gives it
    // back with freeResults().
    int sendData(tagQVDATARESULT** out, ArmbandDataBlock* block = nullptr) {
        ArmbandDataBlock local;
        return sendDataRequest(session.get(), block ? *block : local, out);
    }

    // Request id 3 is the one the canned firmware replies carry. out is handed on as it is, so
    // that a test can pass null; a result has to go back through freeFirmware().
    int sendFirmware(tagQVFIRMWARE** out, uint32_t flags = 0) {
        tagQVFIRMWAREREQUEST req;
        InitFirmwareRequest(&req);
        req.dwRequestId = 3;
        req.dwFlags = flags;
        req.armbandConfig.uBoardSeries = 16;
        req.armbandConfig.uMajor = 9;
        req.armbandConfig.uMinor = 2;
        req.armbandConfig.uRevision = 22;
        return WS_SendFirmwareRequest(WS_Session(session.get()), &req, out);
    }

    ProcessingStandIn server;
    std::shared_ptr<QVSession> session;
};

}  // namespace

// The ping answer carries code 3, yet the call returns 0 and the session's code stays at the 0 set
// beforehand: of this reply only the time counts, and it moves the server clock to 1650000000.
TEST_F(Processing, PingRequestAndClock) {
    reply(pingReply(3, 1650000000));
    session->setServerErrorCode(0);
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 0), 0);  // result code ignored
    EXPECT_EQ(session->serverErrorCode(), 0);
    EXPECT_NEAR(CServerTime::Instance()->GetServerTime(), 1650000000, 1);
    EXPECT_TRUE(log.has("Setting timeout to 40 seconds."));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const HttpRequest& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/services/APIService");
    EXPECT_EQ(r.header("soapaction"), "\"urn:ping\"");
    EXPECT_EQ(r.element, "");  // empty Body
    EXPECT_TRUE(r.schemaValid);
    // the seven declarations, in table order
    std::vector<std::string> decls = {
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
        "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"",
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"",
        "xmlns:ns3=\"" QV_PROCESSING_NS3 "\"",
        "xmlns:ns2=\"" QV_PROCESSING_NS2 "\"",
        "xmlns:ns4=\"" QV_PROCESSING_NS4 "\"",
    };
    // Each search starts where the last one matched, so a declaration that stands too early in the
    // envelope is not found and the order is tested along with the presence.
    size_t at = 0;
    for (auto& d : decls) {
        size_t found = r.body.find(d, at);
        ASSERT_NE(found, std::string::npos) << d << "\n" << r.body;
        at = found;
    }
    EXPECT_EQ(r.body.find("<SOAP-ENV:Header"), std::string::npos);
    // rfind with position 0 matches at the very start only, so nothing may stand before the XML
    // declaration.
    EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
}

TEST_F(Processing, DataRequestGolden) {
    reply(dataReply(kFullHead + series(1700000000, 1700003600, 3, {1.5, 2.25, -0.125}) +
                    series(1700000000, 1700003600, 0, {}, 2, 0)));
    tagQVDATARESULT* out = nullptr;
    ArmbandDataBlock block(2, "A1B2C3D4", nullptr);
    ASSERT_EQ(sendData(&out, &block), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->lStructSize, 32u);
    EXPECT_EQ(out->dwRequestId, 7u);
    EXPECT_EQ(out->dwStartTime, 1700000000u);
    EXPECT_EQ(out->dwEndTime, 1700003600u);
    EXPECT_EQ(out->dwCalculations, 31u);
    EXPECT_EQ(out->uSessions, 1u);
    ASSERT_EQ(out->uSeriesCount, 2u);
    tagQVDATASERIES* s0 = QVDataResultsSeries(out)[0];
    EXPECT_EQ(s0->lStructSize, 32u);
    EXPECT_EQ(s0->uValueCount, 3u);
    EXPECT_EQ(s0->uPeriod, 60u);
    EXPECT_EQ(s0->dwCalculation, 1u);
    EXPECT_EQ(QVDataSeriesValues(s0)[1], 2.25);
    EXPECT_EQ(QVDataSeriesValues(s0)[2], -0.125);
    // The second series was sent with size 0 and no values; it still takes its place in the result
    // as an empty series.
    EXPECT_EQ(QVDataResultsSeries(out)[1]->uValueCount, 0u);
    EXPECT_EQ(session->serverErrorCode(), 0);
    freeResults(out);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const HttpRequest& r = reqs[0];
    EXPECT_EQ(r.header("soapaction"), "\"urn:processData\"");
    EXPECT_EQ(r.element, "DataRequest");
    EXPECT_TRUE(r.schemaValid) << r.schemaError << "\n" << r.body;
    EXPECT_EQ(textOf(r.body, "licenseKey"), kTestKey);
    EXPECT_EQ(textOf(r.body, "apiVersion"), "1");
    EXPECT_EQ(textOf(r.body, "requestId"), "7");
    EXPECT_EQ(textOf(r.body, "calculations"), "31");
    EXPECT_EQ(textOf(r.body, "data"), "A1B2C3D4");
    // textOf gives the text as it stands in the XML, so the subject's markup characters must
    // appear in their escaped form.
    EXPECT_EQ(textOf(r.body, "subject"), "member&lt;&amp;&gt;");
    EXPECT_EQ(textOf(r.body, "dob"), "19800131");
    EXPECT_EQ(textOf(r.body, "productCode"), "112");  // from the dump
    EXPECT_EQ(textOf(r.body, "serial"), "0123456789");
    EXPECT_EQ(textOf(r.body, "timezoneOffset"), "-5");
    EXPECT_EQ(textOf(r.body, "capabilities"), "26");
    // One string for the three elements pins their order and shows that nothing stands between
    // them; the output of -2 shows that the sign survives.
    EXPECT_NE(
        r.body.find("<ns2:channelName>chan1</ns2:channelName><ns2:input>101</ns2:input><ns2:output>-2</ns2:output>"),
        std::string::npos);
    // no diagnostic text: the element is still sent, empty
    EXPECT_TRUE(r.body.find("<ns2:diagnostics></ns2:diagnostics>") != std::string::npos ||
                r.body.find("<ns2:diagnostics/>") != std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("xsi:type"), std::string::npos);
    EXPECT_EQ(r.body.find("version"), r.body.find("version=\"1.0\""));  // no version text sent
}

TEST_F(Processing, DataRequestWithDiagnosticsAndNoCalibrations) {
    reply(dataReply(kFullHead));
    ArmbandDataBlock block(0, "FF", "log line");
    tagQVDATARESULT* out = nullptr;
    ASSERT_EQ(sendData(&out, &block), 0);
    // The head announces two series but none follow, and the count is that of the elements
    // received.
    EXPECT_EQ(out->uSeriesCount, 0u);
    freeResults(out);
    auto r = server.requests().at(0);
    EXPECT_TRUE(r.schemaValid) << r.schemaError;
    EXPECT_EQ(textOf(r.body, "diagnostics"), "log line");
    // An empty list leaves no element at all, unlike an absent diagnostic text, which is sent as
    // an empty element.
    EXPECT_EQ(r.body.find("channelCalibration"), std::string::npos);
}

// Each case takes a good block, spoils one thing in it and expects the call to end before anything
// goes out. An incomplete subject gives 13, a block whose structure or content does not hold
// together gives 4.
TEST_F(Processing, DataRequestRefusedBeforeSending) {
    struct Case {
        const char* name;
        // Runs on a newly built block, so the damage of one case does not reach the next.
        std::function<void(ArmbandDataBlock&)> spoil;
        int rc;
        // Null where only the result code is tested.
        const char* log;
    } cases[] = {
        {"gender 0", [](ArmbandDataBlock& b) { b.data()->subjectConfig.uGender = 0; }, 13,
         "Invalid subject configuration."},
        {"dob 0", [](ArmbandDataBlock& b) { b.data()->subjectConfig.dwDOB = 0; }, 13, "Invalid subject configuration."},
        {"height 0", [](ArmbandDataBlock& b) { b.data()->subjectConfig.uHeight = 0; }, 13, nullptr},
        {"weight 0", [](ArmbandDataBlock& b) { b.data()->subjectConfig.uWeight = 0; }, 13, nullptr},
        {"smoker 3", [](ArmbandDataBlock& b) { b.data()->subjectConfig.uSmokerStatus = 3; }, 13, nullptr},
        {"sensor byte changed", [](ArmbandDataBlock& b) { b.dump()->pSensorData[0] = '0'; }, 4,
         "Data request armband data validation failed."},
        {"sizes do not add up", [](ArmbandDataBlock& b) { b.dump()->uSensorBytes += 1; }, 4,
         "Invalid QVDATADUMP struct size: %u."},
        {"calibration count beyond its part", [](ArmbandDataBlock& b) { b.dump()->uCalibrationCount = 1000; }, 4,
         "Data request armband data validation failed."},
        {"bad tag", [](ArmbandDataBlock& b) { b.data()->reminders.lStructSize = 1; }, 4,
         "Invalid QVREMINDERS struct size: 1."},
    };
    for (auto& c : cases) {
        ArmbandDataBlock block;
        c.spoil(block);
        LogCapture log;
        // A made-up address that is not followed: a refused call has to leave the caller's pointer
        // just as it was, and a null start value could not tell that from a pointer set to null.
        tagQVDATARESULT* out = reinterpret_cast<tagQVDATARESULT*>(0x1);
        EXPECT_EQ(sendData(&out, &block), c.rc) << c.name;
        EXPECT_EQ(out, reinterpret_cast<tagQVDATARESULT*>(0x1)) << c.name;
        // An entry that still holds %u names the format, not the finished line, so it cannot be
        // looked up in the log and only its result code counts.
        if (c.log && std::string(c.log).find("%u") == std::string::npos) {
            EXPECT_TRUE(log.has(c.log)) << c.name << log.all();
        }
    }
    EXPECT_TRUE(server.requests().empty());

    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    LogCapture log;
    // The result pointer is null in all three calls. This one also has no block and the next one
    // no request; the third brings both, which leaves the result pointer as the thing to complain
    // about.
    EXPECT_EQ(WS_SendDataRequest(WS_Session(session.get()), &req, nullptr), 4);
    EXPECT_EQ(WS_SendDataRequest(WS_Session(session.get()), nullptr, nullptr), 4);
    ArmbandDataBlock block;
    req.pArmbandData = block.data();
    EXPECT_EQ(WS_SendDataRequest(WS_Session(session.get()), &req, nullptr), 4);
    EXPECT_TRUE(log.has("ppDataResults is NULL."));
    EXPECT_TRUE(server.requests().empty());
}

// The codes tell how far reading got. 23 means that no data reply could be read from the answer,
// 24 that one was read but carries a refusal by the service, and 17 that it reports success but
// lacks a needed part or contradicts itself. With 0 the result is built: the order of the elements
// is free, unknown ones are skipped, and of a repeated requestId the first counts, so 5 followed
// by 6 and 7 gives 5.
TEST_F(Processing, DataReplyReading) {
    struct Case {
        const char* name;
        std::string body;
        int rc;
        // This and requestId are compared only when rc is 0; the zeros in the failing cases are
        // fillers.
        uint32_t series;
        uint32_t requestId;
        // Wraps the same body in a SOAP 1.2 envelope, which the client has to accept although it
        // asked with SOAP 1.1.
        bool soap12;
    } cases[] = {
        {"reverse order",
         el("DataResponse", series(1, 2, 1, {4.0}) + el("calculations", "31") + el("seriesCount", "1") +
                                el("sessionCount", "1") + el("end", "9") + el("start", "8") + el("requestId", "7") +
                                el("responseTime", "1700000000") + el("responseCode", "0")),
         0, 1, 7, false},
        {"duplicate requestId keeps the first", dataReply(el("requestId", "5") + el("requestId", "6") + kFullHead), 0,
         0, 5, false},
        {"series around an unknown element",
         dataReply(kFullHead + series(1, 2, 1, {1}) + "<ns2:extra><ns2:deep>x</ns2:deep></ns2:extra>" +
                   series(1, 2, 1, {2})),
         0, 2, 7, false},
        {"three series, count says five",
         dataReply(el("requestId", "7") + el("start", "1") + el("end", "2") + el("sessionCount", "1") +
                   el("seriesCount", "5") + el("calculations", "3") + series(1, 2, 0, {}) + series(1, 2, 0, {}) +
                   series(1, 2, 0, {})),
         0, 3, 7, false},
        {"soap 1.2 envelope", dataReply(kFullHead + series(1, 2, 1, {1})), 0, 1, 7, true},
        {"no start",
         dataReply(el("requestId", "7") + el("end", "2") + el("sessionCount", "1") + el("seriesCount", "0")), 17, 0, 0,
         false},
        {"no session count",
         dataReply(el("requestId", "7") + el("start", "1") + el("end", "2") + el("seriesCount", "0")), 17, 0, 0, false},
        {"no series count",
         dataReply(el("requestId", "7") + el("start", "1") + el("end", "2") + el("sessionCount", "0")), 17, 0, 0,
         false},
        {"nil series",
         dataReply(kFullHead +
                   "<ns2:series xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"),
         17, 0, 0, false},
        {"size beyond values", dataReply(kFullHead + series(1, 2, 5, {1, 2})), 17, 0, 0, false},
        {"negative size", dataReply(kFullHead + series(1, 2, -1, {1})), 17, 0, 0, false},
        {"series without values, size 0", dataReply(kFullHead + series(1, 2, 0, {})), 0, 1, 7, false},
        {"fewer values used than sent", dataReply(kFullHead + series(1, 2, 1, {1, 2, 3})), 0, 1, 7, false},
        {"wrong element", el("PingResponse", el("responseCode", "0") + el("responseTime", "1")), 23, 0, 0, false},
        {"empty body", "", 23, 0, 0, false},
        {"overflowing int", dataReply(el("requestId", "99999999999") + kFullHead), 23, 0, 0, false},
        {"bad double", dataReply(kFullHead + el("series", el("values", "abc"))), 23, 0, 0, false},
        {"server code 9", dataReply(kFullHead, 9), 24, 0, 0, false},
        {"other schema namespace",
         "<x:DataResponse xmlns:x=\"urn:other-schema\"><x:responseCode>0</x:responseCode><x:responseTime>1</x:responseTime>"
         "</x:DataResponse>",
         23, 0, 0, false},
    };
    for (auto& c : cases) {
        reply(okReply(c.body, c.soap12));
        tagQVDATARESULT* out = nullptr;
        int rc = sendData(&out);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->uSeriesCount, c.series) << c.name;
            EXPECT_EQ(out->dwRequestId, c.requestId) << c.name;
            // The series says size 1 but holds three values; the size wins as long as enough
            // values are there. In the opposite case, size 5 with two values, the whole reply is
            // refused.
            if (std::string(c.name) == "fewer values used than sent") {
                EXPECT_EQ(QVDataResultsSeries(out)[0]->uValueCount, 1u);
            }
            freeResults(out);
        } else {
            // A reply that fails halfway hands out no partial result, so there is nothing for the
            // caller to free.
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
    // The 9 comes from the case "server code 9". The case after it brings no readable data reply
    // and so must leave the code alone; a new case placed behind it that is answered with a code
    // would change what this line has to expect.
    EXPECT_EQ(session->serverErrorCode(), 9);
}

// Each answer here fails in its own way, but the caller sees the same thing: 23, a null result and
// an untouched server code. Only the log tells them apart, so each case names a piece of the line
// it must leave there.
TEST_F(Processing, BadRepliesAndTransport) {
    struct Case {
        const char* name;
        HttpReply reply;
        const char* log;  // a line that must have been logged
    };
    auto status = [](int code, const std::string& body, const std::string& type = "text/html") {
        HttpReply r;
        r.status = code;
        r.body = body;
        r.contentType = type;
        return r;
    };
    // Sent byte for byte, which is how a case can have a head that a proper HTTP server would not
    // write.
    auto raw = [](const std::string& bytes) {
        HttpReply r;
        r.raw = bytes;
        return r;
    };
    HttpReply drop;
    drop.drop = true;
    // The lengths sit at the edges of the check. The cap is 64 MiB, 67108864 bytes, so 67108865 is
    // one too many; 18446744073709551617 is 2 to the power of 64 plus 1 and would shrink to 1 in
    // 64-bit arithmetic that wraps. "12abc" and "5, 5" begin with a good number, so a reader that
    // stops at the first odd character would take them.
    std::vector<Case> cases = {
        {"soap 1.1 fault", status(500, soapFault("SOAP-ENV:Server", "boom\r\ninjected"), "text/xml"),
         "SOAP 1.1 fault: SOAP-ENV:Server \"boom\\r\\ninjected\""},
        // controls are escaped too; a byte that is no UTF-8 is read as the
        // character of its value
        {"soap 1.1 fault with controls",
         status(500, soapFault("SOAP-ENV:Server", "boom&#13;&#10;Error: forged&#27;[31m \x1b[0m\xff\xc3\xa9"),
                "text/xml"),
         "SOAP 1.1 fault: SOAP-ENV:Server \"boom\\r\\nError: forged\\x1b[31m \\x1b[0m\xc3\xbf\xc3\xa9\""},
        {"soap 1.2 fault", status(500, soapFault("SOAP-ENV:Receiver", "nope", true), "application/soap+xml"),
         "SOAP 1.2 fault:"},
        {"http 500 html", status(500, "<html><body>err</body></html>"),
         "Could not send data to server - gSOAP error code 500"},
        {"http 404", status(404, "not here"), "Could not send data to server - gSOAP error code 404"},
        {"http 200 html", status(200, "<html><body>hello</body></html>"), "Could not send data to server"},
        {"bad xml", status(200, "<SOAP-ENV:Envelope><unclosed>", "text/xml"), "Could not send data to server"},
        {"empty 200", status(200, "", "text/xml"), "Could not send data to server"},
        {"empty body element", okReply(""), "(SOAP_NO_TAG)"},
        {"dropped", drop, "Could not send data to server"},
        {"cut off", raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<SOAP-ENV:Env"),
         "Could not send data to server"},
        {"garbage status line", raw("HELLO\r\n\r\n"), "Could not send data to server"},
        // a length that is no number of bytes within the cap is refused
        // before any body is read
        {"negative length after 100 Continue",
         raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 493 OK\r\nContent-Length:-976\r\n\r\nnot read"),
         "Reply refused: Content-Length \"-976\" is no number of bytes up to the 64 MiB limit of a reply."},
        {"a length under a name the runtime reads as Content-Length",
         raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.9 493 OK\r\nContent)Length:-976\r\n\r\nnot read"),
         "Reply refused: Content-Length \"-976\""},
        {"length not a number", raw("HTTP/1.1 500 Error\r\nContent-Length: 12abc\r\n\r\nnot read"),
         "Reply refused: Content-Length \"12abc\""},
        {"two lengths in one", raw("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"),
         "Reply refused: Content-Length \"5, 5\""},
        {"empty length", raw("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"), "Reply refused: Content-Length \"\""},
        {"length past the cap", raw("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nx"),
         "Reply refused: Content-Length \"67108865\""},
        {"length past 64 bits", raw("HTTP/1.1 500 Error\r\nContent-Length: 18446744073709551617\r\n\r\nx"),
         "Reply refused: Content-Length \"18446744073709551617\""},
        {"mustUnderstand header",
         [] {
             // The body is a good data reply, so the header alone is what makes the call fail:
             // SOAP obliges a receiver to refuse a message whose mustUnderstand header it does not
             // know.
             HttpReply r;
             r.body =
                 "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "xmlns:h=\"urn:hdr\"><SOAP-ENV:Header><h:Session SOAP-ENV:mustUnderstand=\"1\">x</h:Session>"
                 "</SOAP-ENV:Header><SOAP-ENV:Body>" +
                 dataReply(kFullHead) + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
             return r;
         }(),
         "(SOAP_MUSTUNDERSTAND)"},
    };
    for (auto& c : cases) {
        reply(c.reply);
        LogCapture log;
        tagQVDATARESULT* out = nullptr;
        // No reply here carries 42, so finding it again after the call shows that nothing was
        // stored.
        session->setServerErrorCode(42);
        EXPECT_EQ(sendData(&out), 23) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(session->serverErrorCode(), 42) << c.name;  // no reply: code kept
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.all();
        // The request holds the licence key, and an error path that logs what it sent would give
        // it away.
        EXPECT_FALSE(log.contains(kTestKey)) << c.name;
        // the peer's text never starts a line of its own or sends a control
        for (const auto& line : log.lines)
            for (unsigned char ch : line.text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.name << ": " << line.text;
    }
}

// A failed data call tells whether the service answered at all (a fault, an
// HTTP error) or was never reached, and how a call without an answer failed:
// no connection, the connection ended, no answer in time, no HTTP; the
// object interface's error carries the answer's status or that kind.
TEST_F(Processing, AFailedDataCallTellsWhetherTheServiceAnswered) {
    // The body type has no default here, unlike the helper of the same name in the test before.
    auto status = [](int code, const std::string& body, const std::string& type) {
        HttpReply r;
        r.status = code;
        r.body = body;
        r.contentType = type;
        return r;
    };
    // The connection is closed with no byte sent, so there is no status to report.
    HttpReply drop;
    drop.drop = true;
    HttpReply interimOnly;
    // A 100 is only an announcement; when the connection ends after it, the call counts as
    // unanswered and no status of 100 is reported.
    interimOnly.raw = "HTTP/1.1 100 Continue\r\n\r\n";
    HttpReply notHttp;
    notHttp.raw = "<html>no status line</html>";
    HttpReply late = okReply(dataReply(kFullHead));
    // Well past the one-second time-out that is set before the loop.
    late.delay = milliseconds(2500);
    // a success that never arrives whole is no answer: cut in its head, cut
    // in its body, its head and then silence; an error status counts as the
    // answer however far it came, and a success read to its end that holds
    // no data reply is the service's unreadable answer
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(soapEnvelope(dataReply(kFullHead)).size()) + "\r\n\r\n" +
                              soapEnvelope(dataReply(kFullHead));
    HttpReply cutHead;
    // The head stops inside a field name. The status line was already complete, yet a 200 whose
    // reply does not arrive whole is not reported as a status.
    cutHead.raw = "HTTP/1.1 200 OK\r\nContent-Ty";
    HttpReply cutBody;
    // The head is whole and still states the full length, but the last half of the envelope is cut
    // off, so the body ends before the stated length.
    cutBody.raw = whole.substr(0, whole.size() - soapEnvelope(dataReply(kFullHead)).size() / 2);
    HttpReply headThenSilence;
    headThenSilence.raw = whole;
    // The first piece is exactly the head with its blank line, counted as the position of the
    // blank line plus its 4 bytes. The body would follow after 2.5 seconds, which the one-second
    // time-out does not wait for.
    headThenSilence.trickleBytes = whole.find("\r\n\r\n") + 4;
    headThenSilence.trickleGap = milliseconds(2500);
    HttpReply cutError;
    // States 400 bytes and sends 6. For an error the status line is enough of an answer, so this
    // case expects 503 where the cut 200 expects 0.
    cutError.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 400\r\n\r\n<html>";
    // httpStatus and noAnswer exclude each other in the table: a status other than 0 goes with
    // none, and a status of 0 goes with one of the kinds. rc alone cannot tell the two apart,
    // since 23 stands in both groups.
    const struct {
        const char* name;
        HttpReply reply;
        int rc;
        int httpStatus;
        WSNoAnswer noAnswer;
        const char* kind;  // in the error, "" for none
    } cases[] = {
        {"a fault", status(500, soapFault("SOAP-ENV:Server", "busy"), "text/xml"), 23, 500, WSNoAnswer::none, ""},
        {"an HTTP 503", status(503, "<html><body>down</body></html>", "text/html"), 23, 503, WSNoAnswer::none, ""},
        {"an unreadable 200", status(200, "<SOAP-ENV:Envelope><unclosed>", "text/xml"), 23, 200, WSNoAnswer::none, ""},
        {"another result code", okReply(dataReply("", 5)), 24, 200, WSNoAnswer::none, ""},
        {"closed without an answer", drop, 23, 0, WSNoAnswer::connectionLost, "connectionLost"},
        {"only an interim answer", interimOnly, 23, 0, WSNoAnswer::connectionLost, "connectionLost"},
        {"no HTTP answer", notHttp, 23, 0, WSNoAnswer::notHttp, "notHttp"},
        {"no answer in time", late, 23, 0, WSNoAnswer::noReplyInTime, "noReplyInTime"},
        {"a success cut in its head", cutHead, 23, 0, WSNoAnswer::connectionLost, "connectionLost"},
        {"a success cut in its body", cutBody, 23, 0, WSNoAnswer::connectionLost, "connectionLost"},
        {"a success's head, then silence", headThenSilence, 23, 0, WSNoAnswer::noReplyInTime, "noReplyInTime"},
        {"an error cut in its body", cutError, 23, 503, WSNoAnswer::none, ""},
        {"a success that is no data reply", okReply(pingReply(0, 1700000100)), 23, 200, WSNoAnswer::none, ""},
    };
    // Without this the silent cases would wait for the normal time-outs, and the replies that come
    // after 2.5 seconds would arrive in time. TearDown takes it back.
    qvsdk::setSoapTimeoutOverrideForTests(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply);
        ArmbandDataBlock block;
        tagQVDATARESULT* out = nullptr;
        // -1 is not a status in the table and notHttp is wrong for all cases but one, so the call
        // has to write both outputs, also when it has an answer and the kind is none.
        int httpStatus = -1;
        WSNoAnswer noAnswer = WSNoAnswer::notHttp;
        LogCapture log;
        EXPECT_EQ(sendDataRequest(session.get(), block, &out, &httpStatus, &noAnswer), c.rc);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(httpStatus, c.httpStatus);
        EXPECT_EQ(noAnswer, c.noAnswer);
        if (*c.kind) EXPECT_TRUE(log.has(std::string("No answer: ") + c.kind + ".")) << log.all();

        qvp::Dict data;
        // The same block in the form the object interface takes. The reply set above is still in
        // force, so the second call meets the same failure as the first.
        ASSERT_TRUE(DeviceUtils::armbandDataStruct(block.data(), &data));
        const qvp::Dict request{{"QVDataRequestId", 7u}, {"QVDataRequestCalculations", 31u}, {"QVArmbandData", data}};
        qvp::Dict result;
        qvp::Error err;
        EXPECT_FALSE(session->sendDataRequest(&request, &result, &err));
        EXPECT_EQ(err.code(), c.rc);
        // The error holds one of the two keys and not the other: the HTTP 503 gives QVHTTPStatus
        // 503 and no QVNoAnswer, the closed connection gives QVNoAnswer "connectionLost" and no
        // QVHTTPStatus.
        if (c.httpStatus != 0)
            EXPECT_EQ(err.userInfo().get("QVHTTPStatus").asInt32(), c.httpStatus);
        else
            EXPECT_FALSE(err.userInfo().contains("QVHTTPStatus"));
        if (*c.kind)
            EXPECT_EQ(err.userInfo().get("QVNoAnswer").asString(), c.kind);
        else
            EXPECT_FALSE(err.userInfo().contains("QVNoAnswer"));
    }

    // a port that refuses every connection
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back. The socket is bound but does not listen, so connections to it are refused; it stays
    // open to the end of the test so that no other program can take the port meanwhile.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto refused =
        makeSession(conf("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/services/APIService"));
    ASSERT_TRUE(refused);
    ArmbandDataBlock block;
    tagQVDATARESULT* out = nullptr;
    int httpStatus = -1;
    // Starts at none because the expected kind is noConnection; a call that left it alone would be
    // noticed.
    WSNoAnswer noAnswer = WSNoAnswer::none;
    EXPECT_EQ(sendDataRequest(refused.get(), block, &out, &httpStatus, &noAnswer), 23);
    EXPECT_EQ(httpStatus, 0);
    EXPECT_EQ(noAnswer, WSNoAnswer::noConnection);
    qvp::Dict data;
    ASSERT_TRUE(DeviceUtils::armbandDataStruct(block.data(), &data));
    const qvp::Dict request{{"QVDataRequestId", 7u}, {"QVDataRequestCalculations", 31u}, {"QVArmbandData", data}};
    qvp::Dict result;
    qvp::Error err;
    EXPECT_FALSE(refused->sendDataRequest(&request, &result, &err));
    EXPECT_EQ(err.userInfo().get("QVNoAnswer").asString(), "noConnection");
    refused->close();
    ::close(taken);
}

namespace {

// A whole HTTP reply of body, its length given.
std::string httpReply(const std::string& body, const std::string& status = "200 OK") {
    // The stated length is the body's real size, so a test that wants a wrong one has to write its
    // head by hand.
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// body in chunks of 97 bytes; the last chunk (with its end) when ended
std::string chunks(const std::string& body, bool ended, const std::string& last = "0\r\n\r\n") {
    std::string out;
    // A body of 200 bytes goes out as pieces of 97, 97 and 6 bytes, with the sizes written in
    // hexadecimal as 61, 61 and 6. The short pieces make chunk borders fall inside the XML.
    for (size_t at = 0; at < body.size(); at += 97) {
        const std::string piece = body.substr(at, 97);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    // Without the last chunk the text stops after a complete chunk, so only the end mark tells a
    // whole body from a cut one.
    return ended ? out + last : out;
}

std::string gzipped(const std::string& text) {
    bool given = false;
    // The callback hands over the whole text on its first call; given keeps a further call from
    // adding it a second time.
    return gzipPieces([&](std::string& piece) {
        if (!given) piece = text;
        given = true;
        return false;
    });
}

HttpReply rawReply(const std::string& bytes) {
    HttpReply r;
    r.raw = bytes;
    return r;
}

}  // namespace

// Interim replies (1xx) before the final one are read past, as a client
// does (RFC 9110, 15.2); 101, a protocol switch never asked for, is no
// reply the call can use.
TEST_F(Processing, InterimRepliesBeforeTheFinalOne) {
    // A good reply with one series. It follows most of the interim ones, so the outcome depends on
    // what comes before it.
    const std::string final = httpReply(soapEnvelope(dataReply(kFullHead + series(1, 2, 1, {2.5}))));
    struct Case {
        const char* name;
        std::string bytes;
        // 0 when the final reply must be reached and read, 23 when the call has to end before it
        // or no final reply comes.
        int rc;
    } cases[] = {
        {"102 Processing", "HTTP/1.1 102 Processing\r\n\r\n" + final, 0},
        {"103 Early Hints with its fields",
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nLink: </a.js>; rel=preload\r\n\r\n" + final,
         0},
        {"several of them, 100 among them",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
         "HTTP/1.1 199 Misc\r\n\r\n" +
             final,
         0},
        // what an interim reply's header says does not carry over
        {"an interim reply that names a chunked body",
         "HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + final, 0},
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + final, 23},
        {"interim replies only", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n", 23},
        // a header refused in an interim reply ends the call there
        {"an interim reply with a length that is no byte count",
         "HTTP/1.1 103 Early Hints\r\nContent-Length: -5\r\n\r\n" + final, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(rawReply(c.bytes));
        LogCapture log;
        tagQVDATARESULT* out = nullptr;
        ASSERT_EQ(sendData(&out), c.rc) << log.all();
        if (c.rc == 0) {
            ASSERT_NE(out, nullptr);
            // The values come from the final reply, so finding them shows that reading started
            // again at the right byte after the interim heads.
            EXPECT_EQ(out->dwRequestId, 7u);
            ASSERT_EQ(out->uSeriesCount, 1u);
            EXPECT_EQ(QVDataResultsSeries(out)[0]->uValueCount, 1u);
            freeResults(out);
        } else {
            EXPECT_EQ(out, nullptr);
            // The number of the error is left open, since the failing cases do not share one
            // cause.
            EXPECT_TRUE(log.contains("Could not send data to server - gSOAP error code")) << log.all();
        }
    }
}

// A reply that is no whole HTTP reply fails as a transport error: without
// a status line the runtime would take the bare document, and it takes the
// connection's end for a chunked body's last chunk.
TEST_F(Processing, RepliesThatAreNoWholeHttpAreRefused) {
    const std::string body = soapEnvelope(dataReply(kFullHead + series(1, 2, 1, {2.5})));
    // No length is given, so the chunks alone tell where the body ends.
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Here the gzip data is what gets cut into chunks. All of it is sent even in the case without
    // the last chunk, so unpacking succeeds and cannot be what reveals the cut.
    const std::string gzipHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const char* noStatus = "Reply refused: no HTTP status line.";
    const char* noLastChunk = "Reply refused: the chunked reply ended before its last chunk.";
    // The refused cases are kept close to the good ones. Behind "HELLO WORLD" and "HTTP/ 200 OK"
    // stand a correct length and a good envelope, so only the first line can be the reason. The
    // good cases mark the other side: a status line may lack its reason, and a body with neither
    // length nor chunks may end with the connection.
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;  // nullptr: the reply is good
    } cases[] = {
        {"the document alone", body, noStatus},
        {"a blank line, then the document", "\r\n" + body, noStatus},
        {"a first line that is no status line",
         "HELLO WORLD\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, noStatus},
        {"a status line without its version",
         "HTTP/ 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, noStatus},
        {"no status line after an interim reply", "HTTP/1.1 103 Early Hints\r\n\r\n" + body, noStatus},
        {"chunked without its last chunk", chunkedHead + chunks(body, false), noLastChunk},
        {"chunked and gzip without its last chunk", gzipHead + chunks(gzipped(body), false), noLastChunk},
        // as before
        {"chunked with its last chunk", chunkedHead + chunks(body, true), nullptr},
        {"a last chunk with an extension and a trailer",
         chunkedHead + chunks(body, true, "0;note=end\r\nX-Trailer: 1\r\n\r\n"), nullptr},
        {"chunked and gzip with its last chunk", gzipHead + chunks(gzipped(body), true), nullptr},
        {"a body that ends with the connection",
         "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n" + body, nullptr},
        {"a status line without a reason",
         "HTTP/1.1 200\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(rawReply(c.bytes));
        LogCapture log;
        tagQVDATARESULT* out = nullptr;
        session->setServerErrorCode(42);
        const int rc = sendData(&out);
        // A null log marks a good reply. The code then goes from 42 to the reply's 0, while a
        // refused reply must leave the 42.
        if (!c.log) {
            EXPECT_EQ(rc, 0) << log.all();
            EXPECT_EQ(session->serverErrorCode(), 0);
            freeResults(out);
            continue;
        }
        EXPECT_EQ(rc, 23);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(session->serverErrorCode(), 42);  // no reply: code kept
        EXPECT_TRUE(log.has(c.log)) << log.all();
        // Both kinds of refusal end in the same transport error; the more exact reason is in the
        // line tested before.
        EXPECT_TRUE(log.contains("Could not send data to server - gSOAP error code 29 (SOAP_HTTP_ERROR)")) << log.all();
    }
}

// The reply's code is judged first: 16 gives 7, no newer firmware, and 12 gives 24, though neither
// reply brings an image. With code 0 the board series, the three version numbers and a usable hex
// image must all be there, or the call gives 17.
TEST_F(Processing, FirmwareReplies) {
    const std::string head = el("requestId", "3");
    const std::string version = el("major", "9") + el("minor", "3") + el("revision", "1");
    struct Case {
        const char* name;
        std::string body;
        int rc;
        // Derived from the board series, as the reply has no such element: 25 for series 16, 40
        // for series 15 and 0 for series 14.
        uint32_t battery;
        const char* log;
    } cases[] = {
        {"series 16", fwReply(head + el("boardSeries", "16") + version + el("firmwareImage", "4B52a0ff")), 0, 25,
         nullptr},
        {"series 15", fwReply(head + el("boardSeries", "15") + version + el("firmwareImage", "00")), 0, 40, nullptr},
        {"series 14", fwReply(head + el("boardSeries", "14") + version + el("firmwareImage", "00")), 0, 0, nullptr},
        {"no newer", fwReply(head, 16), 7, 0, nullptr},
        {"server 12", fwReply(head, 12), 24, 0, "Error, server could not process firmware request, rc = 12."},
        {"no board series", fwReply(head + version + el("firmwareImage", "00")), 17, 0,
         "Firmware image missing boardSeries."},
        {"no revision",
         fwReply(head + el("boardSeries", "16") + el("major", "9") + el("minor", "3") + el("firmwareImage", "00")), 17,
         0, "Firmware image missing version info."},
        {"no image", fwReply(head + el("boardSeries", "16") + version), 17, 0, "Firmware image missing."},
        {"odd image", fwReply(head + el("boardSeries", "16") + version + el("firmwareImage", "ABC")), 17, 0,
         "Invalid firmware image, rc = -1."},
        {"empty image", fwReply(head + el("boardSeries", "16") + version + el("firmwareImage", "")), 17, 0,
         "Invalid firmware image, size = 0."},
        {"non-hex image", fwReply(head + el("boardSeries", "16") + version + el("firmwareImage", "0G")), 17, 0,
         "Invalid firmware image, rc = -3."},
    };
    for (auto& c : cases) {
        reply(c.body);
        LogCapture log;
        tagQVFIRMWARE* out = nullptr;
        EXPECT_EQ(sendFirmware(&out), c.rc) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.name << log.all();
        }
        // A failed call hands out no firmware, so there is nothing to free.
        if (c.rc != 0) {
            EXPECT_EQ(out, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->lStructSize, 48u);
        EXPECT_EQ(out->dwRequestId, 3u);
        EXPECT_EQ(out->uMajor, 9u);
        EXPECT_EQ(out->uMinor, 3u);
        EXPECT_EQ(out->uRevision, 1u);
        EXPECT_EQ(out->uBatteryMinimum, c.battery) << c.name;
        EXPECT_EQ(out->dwReserved1, 0u);
        ASSERT_NE(out->pImage, nullptr);
        EXPECT_TRUE(ValidateFirmwareImage(out->pImage));
        // Among the good replies only the one for series 16 has 25, so this picks the case with
        // the four-byte image. Its text "4B52a0ff" mixes capital and small digits, and both must
        // be read.
        if (c.battery == 25) {
            ASSERT_EQ(out->pImage->uLength, 4u);
            const unsigned char want[4] = {0x4B, 0x52, 0xA0, 0xFF};
            EXPECT_EQ(std::memcmp(QVFirmwareImageBytes(out->pImage), want, 4), 0);
            EXPECT_EQ(out->pImage->uBoardSeries, 16u);
        }
        freeFirmware(out);
    }

    // The cases differ only in the reply; sendFirmware builds the same request each time, so
    // looking at the first one is enough.
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].element, "FirmwareRequest");
    EXPECT_TRUE(reqs[0].schemaValid) << reqs[0].schemaError;
    EXPECT_EQ(reqs[0].header("soapaction"), "\"urn:getFirmware\"");
    EXPECT_EQ(textOf(reqs[0].body, "boardSeries"), "16");
    EXPECT_EQ(textOf(reqs[0].body, "revision"), "22");
    EXPECT_EQ(textOf(reqs[0].body, "flags"), "0");
}

// A Content-Length up to the cap, with blanks around it, is read as before.
TEST_F(Processing, GoodContentLengthsAreRead) {
    const std::string body = soapEnvelope(pingReply(0, 1700000000));
    // For a body of 312 bytes the two texts are "312" and " 0312 " followed by a tab. The leading
    // zero must not change the number, and the blanks on both sides are not part of it.
    for (const std::string& length : {std::to_string(body.size()), " 0" + std::to_string(body.size()) + " \t"}) {
        HttpReply r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length:" + length + "\r\n\r\n" + body;
        reply(r);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 0), 0) << length << "\n" << log.all();
    }
}

// Texts are UTF-8 both ways: sent byte for byte when well-formed, with
// U+FFFD in the place of what XML 1.0 cannot carry; read back intact.
TEST_F(Processing, TextIsUtf8BothWays) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Mixes a three-byte and a four-byte character, which must pass unchanged, with the control
    // byte 01 and the stray byte FF, which must each turn into one replacement character.
    ArmbandDataBlock block(1, "A1B2", "diag \xE6\xBC\xA2\x01 \xF0\x9F\x98\x80 \xFF end");
    std::strcpy(block.data()->subjectConfig.szSubject, "m\xC3\xBCller");
    // 02 and 7F are each replaced, while the tab stays.
    std::strcpy(block.data()->armbandConfig.szSerialNumber, "\xC3\xA9\x02\x7F\tA");
    // The second C3 opens a two-byte character that the end of the text cuts off, so it becomes
    // one replacement character.
    std::strcpy(block.dump()->pCalibrations[0].szName, "\xC3\xA9\xC3");
    // Needed because the calibration name lies in the dump, which was changed after the block was
    // built.
    block.reseal();
    reply(dataReply(kFullHead));
    tagQVDATARESULT* out = nullptr;
    ASSERT_EQ(sendData(&out, &block), 0);
    freeResults(out);
    auto r = server.requests().at(0);
    EXPECT_NE(r.header("content-type").find("charset=utf-8"), std::string::npos) << r.header("content-type");
    // well-formed and valid for an independent reader
    EXPECT_TRUE(r.schemaValid) << r.schemaError << "\n" << r.body;
    EXPECT_EQ(textOf(r.body, "subject"), "m\xC3\xBCller");
    EXPECT_EQ(textOf(r.body, "serial"), "\xC3\xA9" + fffd + fffd + "\tA");
    EXPECT_EQ(textOf(r.body, "channelName"), "\xC3\xA9" + fffd);
    EXPECT_EQ(textOf(r.body, "diagnostics"), "diag \xE6\xBC\xA2" + fffd + " \xF0\x9F\x98\x80 " + fffd + " end");
    // Characters beyond ASCII go out as their own bytes, not as numeric references.
    EXPECT_EQ(r.body.find("&#x"), std::string::npos) << r.body;

    // the same subject in a clear request
    server.clearRequests();
    // The earlier data request was cleared from the list, so at(0) below is the clear request.
    reply(el("ClearResponse", el("responseCode", "0") + el("responseTime", "1700000000") + el("requestId", "0")));
    EXPECT_EQ(
        WS_ClearDataRequest(WS_Session(session.get()), 0, &block.data()->armbandConfig, &block.data()->subjectConfig),
        0);
    r = server.requests().at(0);
    EXPECT_TRUE(r.schemaValid) << r.schemaError;
    EXPECT_EQ(textOf(r.body, "subject"), "m\xC3\xBCller");

    // a fault's text above U+00FF reaches the log whole
    HttpReply fault;
    fault.status = 500;
    fault.body = soapFault("SOAP-ENV:Server", "x \xC3\xA9\xC3\xB8\xC3\xBC\xE6\xBC\xA2\xF0\x9F\x98\x80 y");
    reply(fault);
    {
        // Each capture has its own block, so the first ends before the second fault is sent and
        // each sees only its own call.
        LogCapture log;
        EXPECT_EQ(sendData(&out, &block), 23);
        EXPECT_TRUE(
            log.has("SOAP 1.1 fault: SOAP-ENV:Server \"x \xC3\xA9\xC3\xB8\xC3\xBC\xE6\xBC\xA2\xF0\x9F\x98\x80 y\""))
            << log.all();
    }
    // The same kind of text written as character references: 100 hex must reach the log as the
    // bytes C4 80, and 6F22 hex as E6 BC A2.
    fault.body = soapFault("SOAP-ENV:Server", "&#x100; &#x6F22;");
    reply(fault);
    {
        LogCapture log;
        EXPECT_EQ(sendData(&out, &block), 23);
        EXPECT_TRUE(log.has("SOAP 1.1 fault: SOAP-ENV:Server \"\xC4\x80 \xE6\xBC\xA2\"")) << log.all();
    }

    // an image text with a character that is no hex digit, whatever its
    // low byte, is refused, never read as a shorter image
    const std::string fwHead =
        el("requestId", "3") + el("boardSeries", "16") + el("major", "9") + el("minor", "3") + el("revision", "1");
    // The low byte of U+0100 is 00. Cut down to one byte it would end the text, and "4B52"
    // followed by it would pass for a good image of two bytes. The low byte of U+6F22 is 22, which
    // is no hex digit either, but not an end of text.
    for (const std::string& image : {std::string("4B52\xC4\x80"), std::string("4B52&#x100;00"),
                                     std::string("4B\xC4\x80\xC4\x80"), std::string("4B52&#x6F22;0")}) {
        reply(fwReply(fwHead + el("firmwareImage", image)));
        LogCapture log;
        tagQVFIRMWARE* fw = nullptr;
        EXPECT_EQ(sendFirmware(&fw), 17) << image;
        EXPECT_EQ(fw, nullptr) << image;
        EXPECT_TRUE(log.contains("Invalid firmware image, rc = ")) << image << "\n" << log.all();
    }
}

// The client decodes the hex but does not unscramble: the bytes it delivers still need the key,
// and the test shows this by unscrambling them itself.
TEST_F(Processing, FirmwareImageIsPassedOnScrambled) {
    std::string hex = scrambledFirmwareHex("9.3.1", "S00600004844521B\r\n", kTestKey);
    reply(fwReply(el("requestId", "3") + el("boardSeries", "16") + el("major", "9") + el("minor", "3") +
                  el("revision", "1") + el("firmwareImage", hex)));
    tagQVFIRMWARE* out = nullptr;
    ASSERT_EQ(sendFirmware(&out), 0);
    tagQVFIRMWAREIMAGE* img = out->pImage;
    // Two hex digits make one byte.
    ASSERT_EQ(img->uLength, hex.size() / 2);
    // Deconfoodle works in place, so it is given a copy and the image in the result stays as
    // delivered.
    std::vector<unsigned char> bytes(QVFirmwareImageBytes(img), QVFirmwareImageBytes(img) + img->uLength);
    // The unscrambled image begins with "KR9.3.1", so a K here would mean that the client had
    // already unscrambled it.
    EXPECT_NE(bytes[0], 'K');  // delivered as the service sent it
    CConfoodler key(kTestKey);
    ASSERT_EQ(key.Deconfoodle(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data()), 7), std::string("KR9.3.1"));
    freeFirmware(out);
}

// A refusal by the service is stored on the session in its own numbering, while the call returns
// the client's: 16 gives 7 and 12 gives 24.
TEST_F(Processing, FirmwareCodesStoredAndFlags) {
    reply(fwReply(el("requestId", "3"), 16));
    tagQVFIRMWARE* out = nullptr;
    EXPECT_EQ(sendFirmware(&out), 7);
    EXPECT_EQ(session->serverErrorCode(), 16);
    reply(fwReply(el("requestId", "3"), 12));
    EXPECT_EQ(sendFirmware(&out), 24);
    EXPECT_EQ(session->serverErrorCode(), 12);
    // Empties the list so that the check below speaks only of the two calls refused on our side.
    server.clearRequests();

    LogCapture log;
    EXPECT_EQ(sendFirmware(&out, 2), 4);
    EXPECT_TRUE(log.has("Unsupported/invalid dwFlags values: 0x2."));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sendFirmware(nullptr, 0), 4);
    EXPECT_TRUE(log.has("ppFirmware is NULL."));
    // Flag 1 is accepted and sent, unlike 2. The reply with code 12 is still set, so 24 shows that
    // the call got as far as the service.
    EXPECT_EQ(sendFirmware(&out, 1), 24);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(textOf(server.requests()[0].body, "flags"), "1");
}

// A clear request takes the two configurations without the armband data, and it is held to fewer
// conditions than a data request: only null pointers stop it before sending.
TEST_F(Processing, ClearData) {
    reply(el("ClearResponse", el("responseCode", "0") + el("responseTime", "1700000000") + el("requestId", "0")));
    ArmbandDataBlock block;
    block.data()->subjectConfig.uGender = 0;  // sent without a completeness test
    EXPECT_EQ(
        WS_ClearDataRequest(WS_Session(session.get()), 0, &block.data()->armbandConfig, &block.data()->subjectConfig),
        0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].element, "ClearRequest");
    EXPECT_TRUE(reqs[0].schemaValid) << reqs[0].schemaError;
    EXPECT_EQ(reqs[0].header("soapaction"), "\"urn:clearData\"");
    // The data request takes its product code from the dump; there is no dump here, so 0 is sent.
    EXPECT_EQ(textOf(reqs[0].body, "productCode"), "0");
    EXPECT_EQ(textOf(reqs[0].body, "gender"), "0");

    reply(el("ClearResponse", el("responseCode", "5") + el("responseTime", "1700000000") + el("requestId", "0")));
    LogCapture log;
    EXPECT_EQ(
        WS_ClearDataRequest(WS_Session(session.get()), 0, &block.data()->armbandConfig, &block.data()->subjectConfig),
        24);
    // The service's 5 appears in the log and on the session, while the caller gets 24.
    EXPECT_TRUE(log.has("Error, server could not process clearData request, rc = 5."));
    EXPECT_EQ(session->serverErrorCode(), 5);

    // a blank answer never counts as a clear
    reply(okReply(""));
    EXPECT_EQ(
        WS_ClearDataRequest(WS_Session(session.get()), 0, &block.data()->armbandConfig, &block.data()->subjectConfig),
        23);

    server.clearRequests();
    // The list was emptied just before, so the check at the end shows that neither null
    // configuration led to a request.
    EXPECT_EQ(WS_ClearDataRequest(WS_Session(session.get()), 0, nullptr, &block.data()->subjectConfig), 17);
    EXPECT_TRUE(log.has("Error: armband config is null."));
    EXPECT_EQ(WS_ClearDataRequest(WS_Session(session.get()), 0, &block.data()->armbandConfig, nullptr), 17);
    EXPECT_TRUE(log.has("Error: subject config is null."));
    EXPECT_TRUE(server.requests().empty());
}

// The handle is tested before the other arguments. The firmware call also has a null request and
// the clear call two null configurations, yet both give 5, the code for a bad handle, and not the
// code for the argument.
TEST_F(Processing, HandlesAndFlags) {
    LogCapture log;
    // A session object that was not opened, so its address is real but not known as a handle.
    QVSession stray;
    EXPECT_EQ(WS_TestConnect(WS_Session(&stray), 0), 5);
    EXPECT_TRUE(log.contains("Invalid instance handle: 0x"));
    tagQVFIRMWARE* fw = nullptr;
    EXPECT_EQ(WS_SendFirmwareRequest(WS_Session(nullptr), nullptr, &fw), 5);
    EXPECT_EQ(WS_ClearDataRequest(WS_Session(&stray), 0, nullptr, nullptr), 5);
    EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 1), 4);
    EXPECT_TRUE(log.has("Unsupported/invalid dwFlags values: 0x1."));
    stray.close();  // never opened: nothing to end, no crash
    EXPECT_TRUE(server.requests().empty());
}

// The address is judged when a call is made, not when the session is set up, so makeSession still
// succeeds.
TEST_F(Processing, EndpointMustBeHttpOrHttps) {
    // In order: another scheme, no scheme, no host, a user name before the host, port 0, a port
    // above 65535, and a blank inside the host.
    const char* uris[] = {"ftp://127.0.0.1/x",      "127.0.0.1:80/x",      "http://",
                          "http://user@127.0.0.1/", "http://127.0.0.1:0/", "http://127.0.0.1:99999/",
                          "http://127.0.0.1 /x"};
    for (const char* u : uris) {
        auto s = makeSession(conf(u));
        ASSERT_TRUE(s);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 23) << u;
        s->close();
    }
    EXPECT_TRUE(server.requests().empty());
}

// The ping uses the short time-out and the firmware call the long one; the setting chooses the
// pair, with 40 and 300 seconds when the configuration names no speed.
TEST_F(Processing, NetworkSpeedTimeouts) {
    reply(pingReply(0, 1700000000));
    struct Case {
        const char* speed;
        const char* shortLine;
        const char* longLine;
        bool error;
    } cases[] = {
        {"", "Setting timeout to 40 seconds.", "Setting timeout to 300 seconds.", false},
        {"SPEED=slow\n", "Setting timeout to 60 seconds.", "Setting timeout to 600 seconds.", false},
        {"SPEED=fast\n", "Setting timeout to 20 seconds.", "Setting timeout to 120 seconds.", false},
    };
    for (auto& c : cases) {
        auto s = makeSession(conf(server.uri(), c.speed));
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0);
        EXPECT_TRUE(log.has(c.shortLine)) << c.speed;
        tagQVFIRMWARE* out = nullptr;
        // A null request has to fail even with a good handle and a good result pointer.
        EXPECT_NE(WS_SendFirmwareRequest(WS_Session(s.get()), nullptr, &out), 0);
        tagQVFIRMWAREREQUEST req;
        InitFirmwareRequest(&req);
        // Code 16 is the cheapest complete answer: it needs no image, and the call still logs its
        // time-out.
        reply(fwReply(el("requestId", "0"), 16));
        EXPECT_EQ(WS_SendFirmwareRequest(WS_Session(s.get()), &req, &out), 7);
        EXPECT_TRUE(log.has(c.longLine)) << c.speed;
        EXPECT_FALSE(log.contains("invalid network speed"));
        // The next round starts with a ping again, and so does the call after the loop, so the
        // ping answer has to be back in place.
        reply(pingReply(0, 1700000000));
        s->close();
    }
    // Set directly on the session, 7 stands for no known speed; the call must fall back to the
    // medium time-outs and still work.
    session->setNetworkSpeed(7);
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 0), 0);
    EXPECT_TRUE(log.has("Error: invalid network speed (7), defaulting to MEDIUM."));
    EXPECT_TRUE(log.has("Setting timeout to 40 seconds."));
}

TEST_F(Processing, SlowAndTrickledReplies) {
    qvsdk::setSoapTimeoutOverrideForTests(1);
    HttpReply slow = okReply(pingReply(0, 1700000000));
    slow.delay = milliseconds(2500);
    reply(slow);
    auto t0 = steady_clock::now();
    EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 0), 23);
    // The reply is held back for 2.5 seconds, so returning within 2 proves that the one-second
    // time-out ended the call.
    EXPECT_LT(steady_clock::now() - t0, seconds(2));

    // each step within the time-out: the whole reply may take longer
    HttpReply trickle = okReply(pingReply(0, 1700000000));
    // 20 bytes every 60 ms. More than a second therefore takes at least 17 pauses, or over 340
    // bytes, which the reply with its envelope exceeds. Each pause is far below the one-second
    // time-out, so the time-out must apply to each wait and not to the whole reply.
    trickle.trickleBytes = 20;
    trickle.trickleGap = milliseconds(60);
    reply(trickle);
    t0 = steady_clock::now();
    EXPECT_EQ(WS_TestConnect(WS_Session(session.get()), 0), 0);
    EXPECT_GT(steady_clock::now() - t0, milliseconds(1000));
}

// Four threads ping through one session at the same time. A call that kept its connection or its
// buffers on the session would mix with the others.
TEST_F(Processing, ConcurrentCallsOwnTheirContexts) {
    reply(pingReply(0, 1700000000));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // The threads only count and the comparison waits until all are joined. The lambda
            // holds references to locals of the test, so the joins are also what keeps those alive
            // long enough.
            if (WS_TestConnect(WS_Session(session.get()), 0) == 0) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
}

// The calls use this set-up internally; here it is looked at directly, so the time-outs can be
// read from the context instead of from the log.
TEST_F(Processing, InitSoapSetsUpAContext) {
    struct Case {
        const char* network;
        // 1 picks the short time-out of the network speed, 0 the long one: 40 or 300 when no speed
        // is set.
        int isShort;
        int timeout;
    } cases[] = {{"", 1, 40}, {"", 0, 300}, {"SPEED=fast\n", 1, 20}, {"SPEED=slow\n", 0, 600}};
    for (auto& c : cases) {
        auto s = makeSession(conf(server.uri(), c.network));
        struct soap soap;
        EXPECT_EQ(InitSoap(WS_Session(s.get()), &soap, c.isShort), 0);
        EXPECT_EQ(soap.recv_timeout, c.timeout);
        EXPECT_EQ(soap.send_timeout, c.timeout);
        EXPECT_EQ(soap.connect_timeout, c.timeout);
        EXPECT_EQ(soap.accept_timeout, c.timeout);
        // With this flag a send on a connection that the peer has closed returns an error instead
        // of raising SIGPIPE.
        EXPECT_EQ(soap.socket_flags, MSG_NOSIGNAL);
        EXPECT_EQ(soap.proxy_host, nullptr);
        // The order matters: first the C++ objects the context manages, then its remaining data,
        // then the context itself.
        soap_destroy(&soap);
        soap_end(&soap);
        soap_done(&soap);
        s->close();
    }
    auto bad = makeSession(conf("ftp://127.0.0.1/x"));
    struct soap soap;
    // A refused address gives 23, and the context is still cleaned up with the same three calls as
    // after a success.
    EXPECT_EQ(InitSoap(WS_Session(bad.get()), &soap, 1), 23);
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    bad->close();
}
