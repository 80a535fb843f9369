// Hostile replies: seeded mutations of good replies never crash, hang or
// come back as a wrong success.
#include "ServerFixture.h"

#include <random>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

std::string seedReply() {
    std::string series;
    for (int i = 0; i < 3; ++i)
        series += el("series", el("start", "1") + el("end", "2") + el("period", "60") + el("type", "1") +
                                   el("size", "2") + el("sessionNum", "0") + el("values", "1.5") + el("values", "-2e3"));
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
            case 0: s[at] = static_cast<char>(rng() % 256); break;              // flip a byte
            case 1: s.erase(at, 1 + rng() % 16); break;                          // drop a run
            case 2: s.insert(at, s.substr(at, 1 + rng() % 64)); break;          // repeat a run
            case 3: s.resize(at); break;                                         // truncate
            case 4: s.insert(at, "<ns2:values>99999999999999999999e999</ns2:values>"); break;
            default: s.insert(at, "<ns2:size>2147483647</ns2:size>"); break;
        }
    }
    return s;
}

}  // namespace

TEST(Hostile, MutatedDataReplies) {
    ProcessingStandIn server;
    auto session = makeSession(conf(server.uri()));
    ASSERT_TRUE(session);
    qvsdk::setSoapTimeoutOverrideForTests(2);
    const std::string seed = seedReply();
    std::mt19937 rng(20261215);
    LogCapture quiet;   // keeps the failure lines off the output
    for (int round = 0; round < 300; ++round) {
        std::string body = round == 0 ? seed : mutate(seed, rng);
        server.setResponder([body](const HttpRequest&) {
            HttpReply r;
            r.body = body;
            return r;
        });
        ArmbandDataBlock block;
        tagQVDATAREQUEST req;
        InitDataRequest(&req);
        req.pArmbandData = block.data();
        tagQVDATARESULT* out = nullptr;
        int rc = WS_SendDataRequest(session.get(), &req, &out);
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
