// The retrieve command end to end: the builds loaded by file name, the real
// packet link, the emulated armband serving its data file on a umockdev tty.
#include "CuiDeviceFixture.h"
#include "test_descrambler.h"

#include <qvemu/DataFile.h>

#include <cstdlib>

using namespace cuitest;
using qvemu::BulkFault;
using qvemu::DataFileBuilder;
using Kind = BulkFault::Kind;
using testing::HasSubstr;

namespace {

// The command and the dump reader both take the key from here; with two different keys no dump
// would read back.
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";

class RetrieveDeviceTest : public CuiDeviceTest {
protected:
    // The data file belongs to the model, so this may be used only after attach.
    qvemu::DataFileServer& df() { return model->dataFile(); }

    // A keyed retrieve: the result, and whether the dump reads back as the
    // emulator's file.
    std::pair<int, bool> keyed(int build, std::size_t n) {
        // The dump is hexadecimal, two characters per byte. The other 4096 leave room for the text
        // around it.
        auto [r, text] = send(build, "ret X " + kKey, 0, static_cast<unsigned>(2 * n + 4096));
        std::vector<std::uint8_t> back;
        const std::vector<std::uint8_t> file = df().file();
        if (r < 0) return {r, false};
        // A size of 0, or one that turns negative as a signed 32-bit number, has nothing to dump.
        // The fixed text is then the expected answer and counts as exact.
        if (n == 0 || static_cast<std::int32_t>(n) <= 0) return {r, text == "CRB_FILE: 0 bytes\r\nNo Data\r\n"};
        // The dump must decode to the same bytes, and the result must also be the text length: 38
        // characters in front, two per byte and two at the end. For 128 bytes that is 38 + 256 + 2
        // = 296.
        bool exact = testscramble::readDump(text, kKey, back) && back == file && r == static_cast<int>(38 + 2 * n + 2);
        return {r, exact};
    }
};

TEST_F(RetrieveDeviceTest, KeyedSizesReadBackExactlyInEveryBuild) {
    attach(qvemu::ArmbandKind::RX720);
    int build = 24;
    // The sizes sit on the edges: nothing, one byte, either side of 128, and a full 8800-byte
    // request with and without one byte over. The build moves on with each size, so 0 and 129 go
    // to build 24, 1 and 8800 to 25, and 128 and 8801 to 26.
    for (std::size_t n : {0, 1, 128, 129, 8800, 8801}) {
        df().setFile(DataFileBuilder::pattern(n, static_cast<std::uint32_t>(n + 1)));
        auto [r, exact] = keyed(build, n);
        EXPECT_TRUE(exact) << n << " bytes, build " << build << ", result " << r;
        // Rounds up: 8800 bytes take one request, 8801 take two and 0 take none.
        const std::size_t chunks = n / 8800 + (n % 8800 ? 1 : 0);
        auto log = df().bulkRequests();
        EXPECT_EQ(log.size(), chunks) << n;
        if (n == 8801 && log.size() == 2) {
            EXPECT_EQ(log[1].offset, 8800u);
            EXPECT_EQ(log[1].length, 1u);
            // The difference is cut to one byte so that an id that wraps from 255 to 0 still
            // counts as one step.
            EXPECT_EQ(static_cast<std::uint8_t>(log[1].transferId - log[0].transferId), 1);
        }
        build = build == 26 ? 24 : build + 1;
    }
}

TEST_F(RetrieveDeviceTest, SessionTextOfABuiltFile) {
    attach(qvemu::ArmbandKind::GR24);
    DataFileBuilder b;
    b.channels({"ACCX", "ACCY"});
    b.recordDefinition({DataFileBuilder::row(0, "ACC", 16, {0, 1}), DataFileBuilder::unusedRow(1),
                        DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
    b.sessionStart(1765843200);
    // The second channel is constant, so a mix-up of the two channels would show in the text of
    // the first one.
    for (int i = 0; i < 40; ++i) b.samples(0x10, 4, {static_cast<std::uint16_t>(i), 0xFFF});
    b.heartbeat(250).sessionEnd(1765843300).eof();
    df().setFile(b.bytes());
    auto [r, text] = send(25, "retrieve");
    ASSERT_EQ(r, static_cast<int>(text.size()));
    // The heading carries the start time in hexadecimal: 1765843200 is 6940a100.
    std::string ch0 = "SESSION-BEGIN0502Glimrel2_0000000004016b56940a10000000000000c0000002800200010ACCX    \r\n";
    for (int i = 0; i < 40; ++i) {
        char t[8];
        // A sample prints as three hexadecimal digits with no separator, so the last one, 39, is
        // 027.
        std::snprintf(t, sizeof t, "%03x", i);
        ch0 += t;
    }
    ch0 += "\r\n";
    EXPECT_EQ(text.substr(0, ch0.size()), ch0);
    // The heartbeat is stamped 2.5 seconds after the session start.
    EXPECT_THAT(text, HasSubstr("HRTBEAT \r\n1765843202.500\n"));
}

struct DeviceFault {
    const char* what;
    std::vector<BulkFault> faults;
    // True means the retrieve has to recover and deliver the whole file. False means it has to
    // return -1; a damaged file passed off as a good one fails the test either way.
    bool exact;
};

class RetrieveDeviceFaults : public RetrieveDeviceTest, public testing::WithParamInterface<DeviceFault> {};

TEST_P(RetrieveDeviceFaults, FileExactOrRetrieveFailed) {
    attach(qvemu::ArmbandKind::RX720);
    // 8900 bytes make two requests, 8800 bytes and then 100, so a fault can be aimed at either.
    // The second splits into packets of 44, 44 and 12 bytes, which gives the short last packet of
    // the table.
    const std::size_t n = 8900;
    df().setFile(DataFileBuilder::pattern(n, 9));
    for (const BulkFault& f : GetParam().faults) df().addFault(f);
    testing::internal::CaptureStdout();
    auto [r, exact] = keyed(26, n);
    std::string out = testing::internal::GetCapturedStdout();
    if (GetParam().exact) {
        EXPECT_TRUE(exact) << GetParam().what << " result " << r;
    } else {
        EXPECT_FALSE(exact) << GetParam().what;
        EXPECT_EQ(r, -1) << GetParam().what;
    }
}

// Request and packet count from 0. The meaning of value depends on the kind: a delay, a shift of
// the offset or a false byte count.
BulkFault fault(Kind k, int request, int packet = 0, int value = 0) {
    BulkFault b;
    b.kind = k;
    b.request = request;
    b.packet = packet;
    b.value = value;
    return b;
}

// Lost, repeated, late or foreign packets must not harm the file. A packet that claims more than
// 44 bytes is also recovered from, but a shifted offset or a hang-up fails the whole retrieve.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrieveDeviceFaults,
    testing::Values(DeviceFault{"middle packet dropped", {fault(Kind::Drop, 0, BulkFault::kMiddle)}, true},
                    DeviceFault{"short last packet dropped", {fault(Kind::Drop, 1, BulkFault::kLast)}, true},
                    DeviceFault{"duplicate packet", {fault(Kind::Duplicate, 0, 7)}, true},
                    DeviceFault{
                        "a stream later than the receive wait comes twice", {fault(Kind::LateStart, 0, 0, 1000)}, true},
                    DeviceFault{"wrong transfer id", {fault(Kind::WrongId, 0, 9)}, true},
                    DeviceFault{"no answer to the first attempt", {fault(Kind::NoAnswer, 0)}, true},
                    DeviceFault{"offset not a multiple of 44", {fault(Kind::OffsetShift, 0, 4, 2)}, false},
                    DeviceFault{"count above 44", {fault(Kind::Count, 0, 3, 60)}, true},
                    DeviceFault{"hang-up mid-stream", {fault(Kind::HangUp, 0, BulkFault::kMiddle)}, false}));

}  // namespace
