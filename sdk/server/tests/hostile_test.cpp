// Hostile replies: seeded mutations of good replies never crash, hang or
// come back as a wrong success.
#include "ServerFixture.h"

#include <sys/resource.h>

#include <functional>
#include <random>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

std::string seedReply() {
    std::string series;
    for (int i = 0; i < 3; ++i)
        series +=
            el("series", el("start", "1") + el("end", "2") + el("period", "60") + el("type", "1") + el("size", "2") +
                             el("sessionNum", "0") + el("values", "1.5") + el("values", "-2e3"));
    return soapEnvelope(el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000000") +
                                               el("requestId", "7") + el("start", "1") + el("end", "2") +
                                               el("sessionCount", "1") + el("seriesCount", "3") +
                                               el("calculations", "31") + series));
}

std::string mutate(const std::string& in, std::mt19937& rng) {
    std::string s = in;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 6) {
            case 0: s[at] = static_cast<char>(rng() % 256); break;      // flip a byte
            case 1: s.erase(at, 1 + rng() % 16); break;                 // drop a run
            case 2: s.insert(at, s.substr(at, 1 + rng() % 64)); break;  // repeat a run
            case 3: s.resize(at); break;                                // truncate
            case 4: s.insert(at, "<ns2:values>99999999999999999999e999</ns2:values>"); break;
            default: s.insert(at, "<ns2:size>2147483647</ns2:size>"); break;
        }
    }
    return s;
}

// The stand-in answers every request with this body (gzip-encoded when gz).
void serve(ProcessingStandIn& server, const std::string& body, bool gz = false) {
    server.setResponder([body, gz](const HttpRequest& req) {
        HttpReply r;
        if (gz) {
            EXPECT_NE(req.header("accept-encoding").find("gzip"), std::string::npos);
            r.contentEncoding = "gzip";
        }
        r.body = body;
        return r;
    });
}

int sendData(QVSession* session, tagQVDATARESULT** out) {
    ArmbandDataBlock block;
    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    req.pArmbandData = block.data();
    return WS_SendDataRequest(WS_Session(session), &req, out);
}

}  // namespace

TEST(Hostile, MutatedDataReplies) {
    ProcessingStandIn server;
    auto session = makeSession(conf(server.uri()));
    ASSERT_TRUE(session);
    qvsdk::setSoapTimeoutOverrideForTests(2);
    const std::string seed = seedReply();
    std::mt19937 rng(20261215);
    LogCapture quiet;  // keeps the failure lines off the output
    for (int round = 0; round < 300; ++round) {
        serve(server, round == 0 ? seed : mutate(seed, rng));
        tagQVDATARESULT* out = nullptr;
        int rc = sendData(session.get(), &out);
        ASSERT_TRUE(rc == 0 || rc == 17 || rc == 23 || rc == 24 || rc == 8) << round << ": " << rc;
        if (rc == 0) {
            ASSERT_NE(out, nullptr);
            // every series read holds exactly what it says, within what was sent
            for (uint32_t i = 0; i < out->uSeriesCount; ++i) {
                tagQVDATASERIES* s = QVDataResultsSeries(out)[i];
                ASSERT_NE(s, nullptr);
                EXPECT_LE(s->uValueCount, 64u) << round;
            }
            freeResults(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        if (round == 0) {
            EXPECT_EQ(rc, 0);
        }
    }
    qvsdk::setSoapTimeoutOverrideForTests(0);
    session->close();
}

// Replies small on the wire and huge inflated fail as a transport failure,
// with a log line that names the limit; nothing of them is handed out.
TEST(Hostile, InflatedBombsFailAtTheirCap) {
    ProcessingStandIn server;
    auto session = makeSession(conf(server.uri()));
    ASSERT_TRUE(session);
    struct Bomb {
        const char* name;
        bool firmware;
        std::string gz;
        const char* logPart;
    };
    const Bomb bombs[] = {
        // a 200 MB image text, past the limit of one text
        {"firmware image", true, firmwareBombGzip(200000000), "16 MiB limit of a text"},
        // 6 series of 500,000 values: under the per-series limit and the size
        // limit, past the limit of values in all
        {"values in all", false, seriesBombGzip(6, 500000), "limit of 2635200 values in all"},
        // 120 series of 40,000 values: each series and the values in all
        // under their limits, the size past its limit
        {"120 series", false, seriesBombGzip(120, 40000), "64 MiB limit of a reply"},
    };
    for (const auto& b : bombs) {
        serve(server, b.gz, true);
        LogCapture log;
        int rc;
        if (b.firmware) {
            tagQVFIRMWAREREQUEST req;
            InitFirmwareRequest(&req);
            req.armbandConfig.uBoardSeries = 16;
            tagQVFIRMWARE* out = nullptr;
            rc = WS_SendFirmwareRequest(WS_Session(session.get()), &req, &out);
            EXPECT_EQ(out, nullptr) << b.name;
        } else {
            tagQVDATARESULT* out = nullptr;
            rc = sendData(session.get(), &out);
            EXPECT_EQ(out, nullptr) << b.name;
        }
        EXPECT_EQ(rc, 23) << b.name;
        EXPECT_TRUE(log.contains(b.logPart)) << b.name << "\n" << log.all();
    }
    session->close();
}

// The largest reply a real armband brings back still passes both limits.
TEST(Hostile, RealSizedReplyPassesTheCaps) {
    ProcessingStandIn server;
    auto session = makeSession(conf(server.uri()));
    ASSERT_TRUE(session);
    serve(server, seriesBombGzip(5, 200000), true);
    tagQVDATARESULT* out = nullptr;
    ASSERT_EQ(sendData(session.get(), &out), 0);
    ASSERT_EQ(out->uSeriesCount, 5u);
    EXPECT_EQ(QVDataResultsSeries(out)[4]->uValueCount, 200000u);
    freeResults(out);
    session->close();
}

namespace {

// The gzip stream of head, piece repeated n times, then tail.
std::string gzipRepeated(const std::string& head, const std::string& piece, std::size_t n, const std::string& tail) {
    int part = 0;
    std::size_t done = 0;
    return gzipPieces([&](std::string& out) {
        switch (part) {
            case 0:
                out = head;
                part = 1;
                return true;
            case 1:
                if (done < n) {
                    // many pieces at once, so that the stream is made quickly
                    out.clear();
                    for (int i = 0; i < 4096 && done < n; ++i, ++done) out += piece;
                    return true;
                }
                [[fallthrough]];
            case 2:
                out = tail;
                part = 3;
                return true;
            default: return false;
        }
    });
}

// A reply envelope up to the body element opened by open, and from its end.
std::string headOf(const std::string& open) {
    const std::string e = soapEnvelope(open + "@");
    return e.substr(0, e.find('@'));
}
std::string tailOf(const std::string& close) { return close + "</SOAP-ENV:Body></SOAP-ENV:Envelope>"; }
const std::string kDataHead = headOf("<ns2:DataResponse>");
const std::string kDataTail = tailOf("</ns2:DataResponse>");

std::string attributesTag(std::size_t n, const std::string& name = "a") {
    std::string tag = "<ns2:requestId";
    for (std::size_t i = 0; i < n; ++i) tag += " " + name + std::to_string(i) + "=\"1\"";
    return tag + ">7</ns2:requestId>";
}

}  // namespace

// A reply's cost is bounded by its size, whatever its shape: attributes in
// one start tag, attribute names, elements and nesting are counted as the
// bytes arrive (inflated), and a reply beyond them is refused as a transport
// failure (23) with a log line, before the runtime parses past the limit, in
// memory far below the reply's size.
TEST(Hostile, RepliesOfAHostileShapeFailAtTheirCap) {
    ProcessingStandIn server;
    auto session = makeSession(conf(server.uri()));
    ASSERT_TRUE(session);
    struct Case {
        std::string name;
        bool ping;
        std::function<std::string()> reply;  // gzip-encoded unless plain
        std::string log;
        bool plain = false;  // sent as it is, not gzip-encoded
    };
    const std::vector<Case> cases = {
        {"60,000 attributes (0.7 MB)", false,
         [] { return gzipRepeated(kDataHead + attributesTag(60000), "", 0, kDataTail); },
         "Reply refused: more than 32 attributes in one start tag in the reply."},
        {"300,000 attributes (3.4 MB)", false,
         [] { return gzipRepeated(kDataHead + attributesTag(300000), "", 0, kDataTail); },
         "Reply refused: more than 32 attributes in one start tag in the reply."},
        {"15 million empty elements (60 MB)", false,
         [] { return gzipRepeated(kDataHead, "<a/>", 15000000, kDataTail); },
         "Reply refused: more than 4194304 elements in the reply."},
        {"65 attribute names", false,
         [] {
             std::string tags;
             for (int i = 0; i < 65; ++i) tags += attributesTag(1, "n" + std::to_string(i) + "x");
             return gzipRepeated(kDataHead + tags, "", 0, kDataTail);
         },
         "Reply refused: more than 64 attribute names in the reply."},
        {"nested 65 deep", false,
         [] { return gzipRepeated(kDataHead, "<a>", 62, std::string(62 * 4, ' ') + kDataTail); },
         "Reply refused: elements nested more than 64 deep in the reply."},
        {"a ping answer of 4,097 elements", true,
         [] { return gzipRepeated(headOf("<ns2:PingResponse>"), "<a/>", 4094, tailOf("</ns2:PingResponse>")); },
         "Reply refused: more than 4096 elements in the reply."},
        {"60,000 attributes, not encoded", false, [] { return kDataHead + attributesTag(60000) + kDataTail; },
         "Reply refused: more than 32 attributes in one start tag in the reply.", true},
    };
    for (const Case& c : cases) {
        serve(server, c.reply(), !c.plain);
        LogCapture log;
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        int rc;
        if (c.ping) {
            rc = WS_TestConnect(WS_Session(session.get()), 0);
        } else {
            tagQVDATARESULT* out = nullptr;
            rc = sendData(session.get(), &out);
            EXPECT_EQ(out, nullptr) << c.name;
        }
        getrusage(RUSAGE_SELF, &after);
        EXPECT_EQ(rc, 23) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.all();
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << c.name;  // KiB
    }
    session->close();
}
