// Maintenance and sensor-setup commands end to end: the real builds and
// packet link against the emulated armband on a umockdev tty, by cable and
// through the communicator. The diagnostic and calibration codes (0x13,
// 0x0A, 0x03) are terminal control characters: they prove the line is raw.
#include "CuiDeviceFixture.h"

using cuitest::CuiDeviceTest;
using qvemu::ArmbandList;
using qvemu::ListScript;

namespace {

struct Line {
    const char* text;
    const char* reply;  // null: only the result is checked
};

class CommandsBothModes : public CuiDeviceTest, public testing::WithParamInterface<unsigned> {};

TEST_P(CommandsBothModes, DiagnosticAndCalibration) {
    attach(qvemu::ArmbandKind::RX720);
    const unsigned medium = GetParam();
    model->tables().setDiagLog({{0x13, 0x0A, 0x03}, {0x03, 0x13, 0x0A0A}});
    model->tables().setDiagState(1);
    model->tables().setChannels({{0x13, "GSR"}, {0x0A, "SKIN"}, {0x03, "HF"}});
    const Line lines[] = {
        {"diag log",
         " #  Code    Data          Timestamp \r\n -  ----  ------------   ------------------\r\n"
         "  0   13    a      3\r\n  1    3    13      a0a\r\n"},
        {"diag state", "Status <0==OK, 1==Reboot Needed>:   1\r\n"},
        {"diag clear all", ""},
        {"diag state", "Status <0==OK, 1==Reboot Needed>:   0\r\n"},
        {"calibrate clear", ""},
        {"calibrate create GSR 19 10", ""},
        {"calibrate create SKIN 3 $HF", ""},
        {"calibrate delete 1", ""},
        {"cal dump",
         " 0:      GSR INUSE   input: 19 output: 10\r\n 1:     SKIN DELETED input: 3 output: -2147483645\r\n"},
    };
    for (const Line& l : lines) {
        auto [r, text] = send(26, l.text, medium);
        EXPECT_EQ(r, static_cast<int>(std::strlen(l.reply))) << l.text;
        EXPECT_EQ(text, l.reply) << l.text;
    }
    auto reqs = requestsOf(CRB_CALIBRATE);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1][12], 0x13);  // GSR's channel number in byte 12
    EXPECT_EQ(reqs[1][2], 0x13);
    auto [r, all] = send(24, "calibrate DUMP", medium);
    EXPECT_GT(r, 0);
    EXPECT_THAT(all, testing::HasSubstr(" 2:      GSR -1     input: 0 output: 0\r\n"));
    for (const auto& q : model->requests()) EXPECT_EQ(q.radioMode, medium == 1);
}

TEST_P(CommandsBothModes, EndlessListsAreBounded) {
    attach(qvemu::ArmbandKind::GR24);
    const unsigned medium = GetParam();
    // a log that ends early, then the channel table of an armband that never refuses an index
    model->tables().setScript(ArmbandList::DiagLog, ListScript{1, -1, false});
    auto [r, text] = send(25, "diag log", medium);
    EXPECT_THAT(text, testing::EndsWith("  0   12    beef      693ff840\r\n"));
    model->tables().setScript(ArmbandList::Channels, ListScript{-1, -1, true});
    model->clearLog();
    EXPECT_EQ(send(25, "calibrate dump", medium).first, 0);
    EXPECT_EQ(requestsOf(CRB_CHANNEL).size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandsBothModes, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<unsigned>& i) { return i.param == 0 ? "Cable" : "Radio"; });

TEST_F(CuiDeviceTest, MaintenanceCommandsInEveryBuild) {
    attach(qvemu::ArmbandKind::GR24);
    model->dataFile().setReportedSize(1000);
    model->dataFile().setTotalSize(4000);
    model->tables().setReminder(1, {1330, 0, "x"});
    for (int build : {24, 25, 26}) {
        EXPECT_EQ(send(build, "noop").second, "Glimrel2 found.\r\n");
        EXPECT_EQ(send(build, "file size").second, "FILE: 1000 bytes of 4000, 25 percent used\r\n");
        EXPECT_EQ(send(build, "remind 1 gettext").second, "Reminder  1 text: x\n");
        EXPECT_EQ(send(build, "bin set 2 77").first, 0);
        EXPECT_EQ(send(build, "discover 1234").second, "");  // refused: the line fails
    }
    EXPECT_EQ(model->bins()[2], 77);
    int boots = 0;
    model->tables().onBoot([&](std::uint8_t, bool) { ++boots; });
    EXPECT_EQ(send(24, "reboot").first, 0);
    for (int i = 0; i < 200 && boots == 0; ++i) usleep(5000);
    EXPECT_EQ(boots, 1);
    model->tables().onBoot(nullptr);
}

}  // namespace
