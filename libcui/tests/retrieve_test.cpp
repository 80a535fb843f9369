// The retrieve command over the in-process packet link and the record
// engine's data file: keyed dumps, session text, and every bulk fault.
#include "cui_test_support.h"
#include "datafile.h"
#include "retrieve.h"
#include "test_descrambler.h"

#include <qvemu/DataFile.h>

#include <cstring>
#include <mutex>

using qvemu::BulkFault;
using qvemu::DataFileBuilder;
using Kind = BulkFault::Kind;
using testing::HasSubstr;

namespace {

const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";

// Every reading of the time moves it on by a millisecond, so that a wait on
// an in-process link that answers at once still runs out.
class TickingClock : public qvp::Clock {
public:
    // fetch_add returns the old value, so the step is added again to return the new one. The
    // counter is mutable because a const reading still moves it.
    qvp::Nanos now() const override { return qvp::Nanos(t_.fetch_add(1000000) + 1000000); }
    // Moves the time on by the full wait and returns at once.
    void sleepFor(qvp::Nanos d) override { t_.fetch_add(d.count()); }

private:
    mutable std::atomic<std::int64_t> t_{0};
};

// Each test starts with fresh rendering state and a data file server that does not really sleep,
// so that neither text state nor delays carry over into it.
class RetrieveTest : public CuiTest {
protected:
    void SetUp() override {
        CuiTest::SetUp();
        cui::render_reset();
        df().setSleeper([](std::chrono::milliseconds) {});
    }

    qvemu::DataFileServer& df() { return model.dataFile(); }

    // One line through the interpreter: result and the reply area's text.
    std::pair<int, std::string> run(const std::string& line, unsigned int capacity = 1u << 20) {
        EXPECT_TRUE(serial_open("\\.\\COM3", CUI_SPEED, 14, 0xFFFFFFFFu, 0));
        // Sixteen bytes beyond the stated capacity are filled with 0x7f. The one directly behind
        // the area is checked afterwards, so a terminator written one place too far fails the
        // test.
        std::vector<char> area(capacity + 16, '\x7f');
        // The interpreter takes a writable line, so it gets a copy and the caller's string stays
        // intact.
        std::string copy = line;
        int r = cui::cmd_interp(copy.data(), area.data(), capacity);
        serial_close();
        EXPECT_EQ(area[capacity], '\x7f');
        return {r, std::string(area.data())};
    }

    // A keyed retrieve of file: true when the dump read back is the file.
    bool keyedExact(const std::vector<std::uint8_t>& file, int* result = nullptr, std::string* text = nullptr) {
        // Two hex digits for each file byte, plus 4,096 characters for everything around them.
        auto [r, t] = run("ret X " + kKey, static_cast<unsigned>(2 * file.size() + 4096));
        if (result) *result = r;
        if (text) *text = t;
        std::vector<std::uint8_t> back;
        // All three must hold: the command returns the file's length, the dump can be read with
        // the same key, and the bytes match. The order matters, as back is only filled by a
        // readDump that ran.
        return r == static_cast<int>(file.size()) && testscramble::readDump(t, kKey, back) && back == file;
    }

    // Declared before the scope that refers to it: members are destroyed in reverse order, so the
    // scope ends while the clock still exists.
    TickingClock ticking_;
    qvp::ScopedClock tickScope_{ticking_};
};

// ---- keyed retrieves of several sizes ----

class KeyedSize : public RetrieveTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(KeyedSize, DumpReadsBackAsTheFile) {
    const std::size_t n = GetParam();
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(n, static_cast<std::uint32_t>(n + 7));
    df().setFile(file);
    int r = 0;
    std::string text;
    EXPECT_TRUE(keyedExact(file, &r, &text)) << text.substr(0, 80);
    // 38 characters of header, two digits per byte and a closing line end: one byte gives 42
    // characters, 30,000 give 60,040.
    EXPECT_EQ(text.size(), 38 + 2 * n + 2);
    EXPECT_EQ(text.find("CRB_FILE"), std::string::npos);
    // the chunks of 8,800 bytes and the remainder, each asked for once
    auto log = df().bulkRequests();
    // Rounds up: 8,800 bytes take one request, 8,801 take two, and 17,601 take three of 8,800,
    // 8,800 and 1.
    std::size_t chunks = n / 8800 + (n % 8800 ? 1 : 0);
    ASSERT_EQ(log.size(), chunks);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].offset, 8800 * i);
        EXPECT_EQ(log[i].length, i + 1 < chunks || n % 8800 == 0 ? 8800u : n % 8800);
        if (i > 0) {
            // The cast back to eight bits keeps the difference at 1 when the id wraps from 255 to
            // 0.
            EXPECT_EQ(static_cast<std::uint8_t>(log[i].transferId - log[i - 1].transferId), 1);
        }
    }
}

// The sizes lie on both sides of a 44-byte packet, of the 128-byte limit of session mode and of an
// 8,800-byte chunk, where an error of one would show.
INSTANTIATE_TEST_SUITE_P(Sizes, KeyedSize, testing::Values(1, 43, 44, 45, 100, 128, 129, 8800, 8801, 17601, 30000));

TEST_F(RetrieveTest, EmptyAndNegativeSizesAreNoData) {
    // The two large values are negative as signed 32-bit numbers and count as no data, yet the
    // text prints them unsigned: 0x80000000 appears as 2147483648.
    for (std::uint32_t size : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        df().setFile({});
        df().setReportedSize(size);
        auto [r, text] = send("ret X " + kKey);
        EXPECT_EQ(text, "CRB_FILE: " + std::to_string(size) + " bytes\r\nNo Data\r\n");
        // Through send a successful line returns the length of its text, whereas run gives the
        // command's own result, such as the file size.
        EXPECT_EQ(r, static_cast<int>(text.size()));
        EXPECT_TRUE(df().bulkRequests().empty());
    }
}

TEST_F(RetrieveTest, SessionModeSaysNoDataUpTo128Bytes) {
    df().setFile(DataFileBuilder::pattern(100));
    auto [r, text] = run("retrieve");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "CRB_FILE: 100 bytes\r\nNo Data\r\n");
    df().setFile(DataFileBuilder::pattern(100));
    // The limit belongs to session mode only: the same 100 bytes with a key give a complete dump
    // of 240 characters.
    auto [r2, dump] = run("ret X " + kKey);
    EXPECT_EQ(r2, 100);
    EXPECT_EQ(dump.size(), 38u + 200 + 2);
    df().setFile(DataFileBuilder::pattern(128));
    EXPECT_EQ(run("ret P").second, "CRB_FILE: 128 bytes\r\nNo Data\r\n");
    // 129 bytes are fetched and rendered (this pattern starts with an unknown tag)
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(129);
    file[0] = 0x7a;
    df().setFile(file);
    auto [r3, text3] = run("ret P");
    EXPECT_EQ(r3, 129);
    // 38 characters cover the address line with its line end and the dump label with the first
    // byte, 7A, found at address 0.
    EXPECT_EQ(text3.substr(0, 38), "ERROR-ADDRESS00000000\r\nERROR-HEXDUMP7A");
}

TEST_F(RetrieveTest, SessionModeRendersTheFile) {
    DataFileBuilder b;
    b.channels({"ACCX"});
    b.recordDefinition({DataFileBuilder::row(0, "ACC", 32, {0}), DataFileBuilder::unusedRow(1),
                        DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
    b.sessionStart(1765843200);
    // Ten samples from 0 to 9, each rendered as three digits on one line, so 9 comes out as 009.
    for (int i = 0; i < 10; ++i) b.samples(0x10, 3, {static_cast<std::uint16_t>(i)});
    b.sessionEnd(1765843210).eof();
    df().setFile(b.bytes());
    // Three spellings of session mode that must give identical text and the file's size as the
    // result.
    for (const char* line : {"retrieve", "ret PDP", "ret P P"}) {
        auto [r, text] = run(line);
        EXPECT_EQ(r, static_cast<int>(b.size())) << line;
        EXPECT_EQ(text,
                  "SESSION-BEGIN0502Glimrel2_0000000004016b56940a10000000000000c0000000a00200020ACCX    \r\n"
                  "000001002003004005006007008009\r\n")
            << line;
    }
}

TEST_F(RetrieveTest, BadArgumentsGiveUsage) {
    for (const char* line : {"ret X", "ret Q", "ret P Q", "ret CSV", "ret X k extra"}) {
        auto [r, text] = run(line);
        EXPECT_EQ(r, -1) << line;
        EXPECT_EQ(text, "# usage: ret [PDP,CSV,TXT,DUMP,HEX] [P]\r\n# usage: ret X key\r\n") << line;
        // Arguments are checked before the link is used, so a mistyped line costs no exchange.
        EXPECT_TRUE(requestsOf(CRB_FILE).empty()) << line;
    }
}

TEST_F(RetrieveTest, SizeExchangeFailures) {
    df().setFile(DataFileBuilder::pattern(500));
    // Far more drops than the size exchange makes attempts, so it runs out without a reply. That
    // is reported differently from the answered refusal further down.
    df().dropSizeRequests(100);
    auto [r, text] = run("ret X " + kKey);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "cui_retrieve(): exchange(CRB_FILE) failed\r\n");
    df().clearFaults();
    // Here the armband does answer, but with a negative status; no bulk request may follow.
    df().setSizeStatus(-3);
    auto [r2, text2] = run("ret X " + kKey);
    EXPECT_EQ(r2, -1);
    EXPECT_EQ(text2, "CRB_FILE failed\r\n");
    EXPECT_TRUE(df().bulkRequests().empty());
}

TEST_F(RetrieveTest, SizeAboveTheReplyBufferFailsBeforeAnyBulkRequest) {
    df().setFile(DataFileBuilder::pattern(100));
    // One byte over 3,145,728, which is 3 * 1024 * 1024. The reported size alone decides, as the
    // file itself has only 100 bytes.
    df().setReportedSize(3145729);
    auto [r, text] = run("ret X " + kKey);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "CRB_FILE: 3145729 bytes\r\nData file larger than the reply buffer of 3145728 bytes\r\n");
    EXPECT_TRUE(df().bulkRequests().empty());
}

TEST_F(RetrieveTest, UnusableKeyFailsTheObfuscation) {
    df().setFile(DataFileBuilder::pattern(300));
    // Four digits do not make a usable key. The line fails with -1, and the size line already
    // written stays in front of the error.
    auto [r, text] = run("ret X 12AB");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "CRB_FILE: 300 bytes\r\nData obfuscation failed\r\n");
}

TEST_F(RetrieveTest, DumpThatDoesNotFitFailsTheLine) {
    df().setFile(DataFileBuilder::pattern(300));
    // 300 bytes make a dump of 640 characters, which needs 641 with the terminator. A capacity of
    // 640 fails with an error text in place of a partial dump, and 641 is just enough.
    auto [r, text] = run("ret X " + kKey, 2 * 300 + 40);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "CRB_FILE: 300 bytes\r\nOutput buffer too small\r\n");
    df().setFile(DataFileBuilder::pattern(300));
    auto [r2, text2] = run("ret X " + kKey, 2 * 300 + 41);
    EXPECT_EQ(r2, 300);
    EXPECT_EQ(text2.size(), 2u * 300 + 40);
}

TEST_F(RetrieveTest, ReplyThatDoesNotFitTheCallersBufferIsRefused) {
    df().setFile(DataFileBuilder::pattern(300));
    auto [r, text] = send("ret X " + kKey, 2 * 300 + 40);
    // The same 640 bytes, now as the caller's buffer of send, give -4 instead of the interpreter's
    // -1.
    EXPECT_EQ(r, -4);
}

TEST_F(RetrieveTest, ThroughABatchAsTheFrameworkSendsIt) {
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(9000, 3);
    df().setFile(file);
    CCmdResponseList list;
    ASSERT_EQ(list.AddCmd(("ret X " + kKey).c_str(), 0, 0, 0), 0);
    // SendCommands returns the number of lines run, here 1, while the response code of a good line
    // is 0 and not the byte count.
    EXPECT_EQ(SendCommands("\\.\\COM3", 14, 0xFFFFFFFFu, 0, nullptr, list), 1);
    EXPECT_EQ(list.GetResponseCode(0), 0);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(testscramble::readDump(list.GetResponseString(0), kKey, back));
    EXPECT_EQ(back, file);
}

// Dumps longer than a mebibyte leave the reply area in slices; each comes out
// whole, again on the next call, and the next line's text is its own.
TEST_F(RetrieveTest, LongDumpsComeOutWholeEveryTime) {
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(600001, 5);
    df().setFile(file);
    // 600,001 bytes give 1,200,042 characters, more than the 1,048,576 of a mebibyte.
    const std::size_t dumpLength = 38 + 2 * file.size() + 2;
    for (int round = 0; round < 2; ++round) {
        CCmdResponseList list;
        ASSERT_EQ(list.AddCmd(("ret X " + kKey).c_str(), 0, 0, 0), 0);
        // A short line between two long ones: its text must hold nothing left over from the first
        // dump, and the second dump must not start with it.
        ASSERT_EQ(list.AddCmd("get led", 0, 0, 0), 1);
        ASSERT_EQ(list.AddCmd(("ret X " + kKey).c_str(), 0, 0, 0), 2);
        EXPECT_EQ(SendCommands("\\.\\COM3", 14, 0xFFFFFFFFu, 0, nullptr, list), 3);
        for (std::uint32_t i : {0u, 2u}) {
            ASSERT_EQ(list.GetResponseCode(i), 0);
            EXPECT_EQ(std::strlen(list.GetResponseString(i)), dumpLength);
            std::vector<std::uint8_t> back;
            ASSERT_TRUE(testscramble::readDump(list.GetResponseString(i), kKey, back));
            EXPECT_TRUE(back == file);
        }
        EXPECT_STREQ(list.GetResponseString(1), "LED: 0\r\n");

        // The smallest buffer that holds the dump and its terminator.
        auto [r, text] = send("ret X " + kKey, static_cast<unsigned>(dumpLength + 1));
        EXPECT_EQ(r, static_cast<int>(dumpLength));
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(testscramble::readDump(text, kKey, back));
        EXPECT_TRUE(back == file);
        EXPECT_EQ(send("get led").second, "LED: 0\r\n");
    }
}

// ---- progress ----

std::mutex progressMutex;
// The callback is a plain function without a context pointer, so what it sees goes into this
// global, which a test must clear before it starts.
std::vector<std::tuple<int, int, std::string>> progressSeen;

int recordProgress(char kind, int percent, const char* text, const char*) {
    std::lock_guard<std::mutex> lock(progressMutex);
    // The text may be null and is then stored as an empty string; kind is kept as a number, so the
    // last report can be compared with 1.
    progressSeen.emplace_back(kind, percent, text ? text : "");
    return 0;
}

TEST_F(RetrieveTest, ProgressRunsOverTheTwoRanges) {
    progressSeen.clear();
    df().setFile(DataFileBuilder::pattern(30000));
    std::string line = "ret X " + kKey;
    std::vector<char> out(70000);
    ASSERT_EQ(SendCommand("\\.\\COM3", 14, 0xFFFFFFFFu, 0, recordProgress, line.data(), out.data(), 70000), 60040);
    ASSERT_GE(progressSeen.size(), 4u);
    EXPECT_EQ(std::get<2>(progressSeen[0]), "Executing command");
    EXPECT_EQ(std::get<2>(progressSeen[1]), "Retrieving data");
    // Starting at -1 lets a first report of 0 pass; from there a percentage may repeat but not
    // fall.
    int last = -1;
    bool inDump = false;
    for (const auto& [kind, pct, text] : progressSeen) {
        EXPECT_GE(pct, last);
        EXPECT_LE(pct, 100);
        // Set once a value passes 70, where the second range begins, and not cleared again; the
        // final check thus proves that the second range was reached.
        if (pct > 70) inDump = true;
        if (!inDump) {
            EXPECT_LE(pct, 70);
        }
        last = pct;
    }
    EXPECT_EQ(std::get<0>(progressSeen.back()), 1);
    EXPECT_EQ(std::get<1>(progressSeen.back()), 100);
    EXPECT_TRUE(inDump);
}

// ---- faults of the bulk stream ----

struct FaultCase {
    const char* what;
    std::vector<BulkFault> faults;
    bool exact;                                                       // else the retrieve fails
    // An empty list means that the re-requests are not checked, not that there must be none.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rerequests;  // offset, length after the chunks
};

class BulkFaults : public RetrieveTest, public testing::WithParamInterface<FaultCase> {};

// 8,900 bytes: a full chunk of 200 packets and a remainder of 100 bytes whose
// last packet holds 12.
constexpr std::size_t kFaultFile = 8900;

// Only two outcomes are accepted, the exact file or -1 with a fixed error text. A damaged or
// partial file must not come out as a success.
TEST_P(BulkFaults, FileExactOrRetrieveFailed) {
    const FaultCase& c = GetParam();
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(kFaultFile, 11);
    df().setFile(file);
    for (const BulkFault& f : c.faults) df().addFault(f);
    int r = 0;
    std::string text;
    bool exact = keyedExact(file, &r, &text);
    if (c.exact) {
        EXPECT_TRUE(exact) << c.what << ": " << text.substr(0, 60);
    } else {
        EXPECT_FALSE(exact) << c.what;
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(text, "CRB_FILE: 8900 bytes\r\nRetrieve failed\r\n") << c.what;
    }
    if (!c.rerequests.empty()) {
        // The chunk requests are for 8,800 and 100 bytes, so a length of 44 or less marks a
        // re-request. They are compared in the order sent.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
        for (const auto& q : df().bulkRequests())
            if (q.length <= 44) seen.emplace_back(q.offset, q.length);
        EXPECT_EQ(seen, c.rerequests) << c.what;
    }
}

std::vector<FaultCase> faultCases() {
    // Request counts every bulk request from 0, retries and re-requests included, so 1 is the
    // remainder only when nothing before it was repeated. Packet counts from 0 within that
    // request's stream.
    auto f = [](Kind k, int request, int packet = 0, int value = 0) {
        BulkFault b;
        b.kind = k;
        b.request = request;
        b.packet = packet;
        b.value = value;
        return b;
    };
    const int M = BulkFault::kMiddle, L = BulkFault::kLast;
    // Expected offsets are the chunk's start plus 44 times the packet: the middle of 200 is 100 *
    // 44 = 4400, the last is 199 * 44 = 8756, and the remainder's last is 8800 + 2 * 44 = 8888. A
    // packet with a bad id, a bad count or an offset outside the chunk counts as lost and is
    // fetched again, but an offset inside the chunk that is no multiple of 44 fails the retrieve.
    return {
        {"middle packet dropped", {f(Kind::Drop, 0, M)}, true, {{4400, 44}}},
        {"last packet of a chunk dropped", {f(Kind::Drop, 0, L)}, true, {{8756, 44}}},
        {"short last packet dropped: asked for with its true length", {f(Kind::Drop, 1, L)}, true, {{8888, 12}}},
        {"no answer to the first two attempts", {f(Kind::NoAnswer, 0), f(Kind::NoAnswer, 1)}, true, {}},
        {"no answer to five attempts",
         {f(Kind::NoAnswer, 0), f(Kind::NoAnswer, 1), f(Kind::NoAnswer, 2), f(Kind::NoAnswer, 3), f(Kind::NoAnswer, 4)},
         false,
         {}},
        {"a duplicate packet with other bytes", {f(Kind::Duplicate, 0, 3), f(Kind::Duplicate, 1, L)}, true, {}},
        {"the whole stream twice", {f(Kind::DuplicateStream, 0), f(Kind::DuplicateStream, 1)}, true, {}},
        {"a late stream after a retry", {f(Kind::NoAnswer, 0), f(Kind::DuplicateStream, 1)}, true, {}},
        {"wrong transfer id", {f(Kind::WrongId, 0, 5)}, true, {{220, 44}}},
        {"offset not a multiple of 44", {f(Kind::OffsetShift, 0, 5, 1)}, false, {}},
        {"offset before the chunk", {f(Kind::OffsetBefore, 1, 0)}, true, {{8800, 44}}},
        {"offset beyond the chunk", {f(Kind::OffsetBeyond, 0, L)}, true, {{8756, 44}}},
        {"count of 0", {f(Kind::Count, 0, 2, 0)}, true, {{88, 44}}},
        {"short count", {f(Kind::Count, 0, 2, 20)}, true, {{88, 44}}},
        {"count above 44", {f(Kind::Count, 0, 2, 45)}, true, {{88, 44}}},
        {"count above the short last packet", {f(Kind::Count, 1, L, 44)}, true, {{8888, 12}}},
        {"hang-up mid-stream", {f(Kind::HangUp, 0, M)}, false, {}},
        {"re-request unanswered",
         {f(Kind::Drop, 0, M), f(Kind::NoAnswer, 1), f(Kind::NoAnswer, 2), f(Kind::NoAnswer, 3), f(Kind::NoAnswer, 4),
          f(Kind::NoAnswer, 5)},
         false,
         {}},
        {"a re-request that goes unanswered is sent again",
         {f(Kind::Drop, 0, M), f(Kind::Drop, 1, 0)},
         true,
         {{4400, 44}, {4400, 44}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, BulkFaults, testing::ValuesIn(faultCases()));

TEST_F(RetrieveTest, RetriesKeepTheTransferIdAndReRequestsAdvanceIt) {
    std::vector<std::uint8_t> file = DataFileBuilder::pattern(200, 5);
    BulkFault none;
    none.kind = Kind::NoAnswer;
    df().setFile(file);
    df().addFault(none);  // request 0 unanswered
    BulkFault drop;
    drop.kind = Kind::Drop;
    // Request 1 is the retry of the unanswered request 0; its packet 1 holds the bytes from offset
    // 44.
    drop.request = 1;
    drop.packet = 1;
    df().addFault(drop);
    ASSERT_TRUE(keyedExact(file));
    auto log = df().bulkRequests();
    ASSERT_EQ(log.size(), 3u);
    // A retry repeats the same id and offset, so late packets of the first attempt still fit.
    EXPECT_EQ(log[0].transferId, log[1].transferId);
    EXPECT_EQ(log[0].offset, log[1].offset);
    // Asking for a single lost packet is a new transfer and takes the next id, compared in eight
    // bits because of the wrap.
    EXPECT_EQ(static_cast<std::uint8_t>(log[2].transferId - log[1].transferId), 1);
    EXPECT_EQ(log[2].offset, 44u);
    EXPECT_EQ(log[2].length, 44u);
}

TEST_F(RetrieveTest, GetBytesBelowLevelOneFails) {
    std::uint8_t buf[44];
    std::uint8_t before = cui::transfer_id();
    EXPECT_EQ(cui::get_bytes(buf, 44, 0, 0), -1);
    // Even a call that fails at level 0 uses up one transfer id.
    EXPECT_EQ(static_cast<std::uint8_t>(cui::transfer_id() - before), 1);
}

TEST_F(RetrieveTest, ErrorDumpOfAnUnrecognisedRecordInSessionText) {
    DataFileBuilder b;
    b.channels({"A"});
    b.sessionStart(1765843200).timestamp(0);
    // The size before the odd byte is added is that byte's offset, which the error text must name.
    std::size_t at = b.size();
    b.raw({0x7a});
    // The heartbeats lift the file above 128 bytes; a smaller one would end as No Data without
    // being rendered.
    for (int i = 0; i < 200; ++i) b.heartbeat(static_cast<std::uint32_t>(i));
    df().setFile(b.bytes());
    auto [r, text] = run("retrieve");
    EXPECT_EQ(r, static_cast<int>(b.size()));
    char addr[64];
    // Eight lower-case hex digits with leading zeros, the form in which the renderer prints
    // addresses.
    std::snprintf(addr, sizeof addr, "ERROR-ADDRESS%08zx\r\nERROR-HEXDUMP", at);
    EXPECT_THAT(text, HasSubstr(addr));
    // A timestamp of 0 prints the session's start time, so record times count from there.
    EXPECT_THAT(text, HasSubstr("TIMESTMP\r\n1765843200.000\n"));
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
