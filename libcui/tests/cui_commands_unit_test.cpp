// Maintenance, reminder, feedback and sensor-setup commands over the
// in-process packet link and the emulated armband's tables.
#include "cui_test_support.h"

#include <cstring>

using qvemu::ArmbandList;
using qvemu::ListScript;
using qvemu::Record;
using testing::HasSubstr;

// Declared by hand for the direct calls in the visual test. C linkage carries no parameter types,
// so a changed signature would still link; keep this line in step with the definition.
extern "C" int show_visual_desc(char* area, unsigned int capacity);

namespace {

// One typed line with the result and the exact reply it must give. The result is not a text
// length: noop answers with text and returns 0, while a usage text mostly comes with -1.
struct Case {
    const char* line;
    int result;
    const char* reply;
};

class Exact : public CuiTest, public testing::WithParamInterface<Case> {};

// The reply is compared whole, also for failing lines, so blanks and line ends in a message are
// part of what is pinned down.
TEST_P(Exact, ReplyAndResult) {
    auto [r, text] = interp(GetParam().line);
    EXPECT_EQ(r, GetParam().result) << GetParam().line;
    EXPECT_EQ(text, GetParam().reply) << GetParam().line;
}

// Some rows pin how arguments are read. Memory addresses and values are hexadecimal with or
// without 0x, and a value is cut to the width of the command: byte 0x20 1ff stores 0xff. Value
// accepts 0 to 11, so both 12 and -1 are refused before a reading is shown.
INSTANTIATE_TEST_SUITE_P(
    Maintenance, Exact,
    testing::Values(
        Case{"reboot", 0, ""}, Case{"bootmode", 0, ""}, Case{"noop", 0, "Glimrel2 found.\r\n"}, Case{"noop 0", 0, ""},
        Case{"discover", -1, "usage: discover <serialnum>\r\n"},
        Case{"discover 1234", -1, "501 Syntax error in paramters or arguments.\r\n"},
        Case{"discover 4200200", 0, "remote serial: 4200200 remote board: 200 productcode: 164 boardseries: 17\r\n"},
        Case{"system x", -1, "# usage: system\r\n501 Syntax error in paramters or arguments.\r\n"},
        Case{"system", 0,
             "Aurwell2 Version 8.01.05 Quovera RX720\r\n"
             "V8.01.05 S/B: 4200117/117 Addr: 0/0 Mem: 0/0 0x0 Bat: 3.950V 00:00:00 16-Dec-2025\r\n"},
        Case{"value", -1, "usage: value <chan> [delay-count-in-msec]\r\n"},
        Case{"value 12", -1, "cui_value(): Channels range from 0-11 inclusive\r\n"},
        Case{"value -1", -1, "cui_value(): Channels range from 0-11 inclusive\r\n"},
        Case{"value 0", 0, "VALUE[0]:    0\r\n"}, Case{"file", -1, "# usage: file init | clear | size | msgerase\r\n"},
        Case{"file foo", 0, ""}, Case{"file init", 0, ""}, Case{"file msgerase", 0, ""},
        Case{"diag", -1, "# usage: diag log\r\n# usage: diag state\r\n# usage: diag clear [ log | state | all ]\r\n"},
        Case{"diag clear", -1,
             "# usage: diag log\r\n# usage: diag state\r\n# usage: diag clear [ log | state | all ]\r\n"},
        Case{"diag state", 0, "Status <0==OK, 1==Reboot Needed>:   0\r\n"},
        Case{"diag log", 0,
             " #  Code    Data          Timestamp \r\n -  ----  ------------   ------------------\r\n"
             "  0   12    beef      693ff840\r\n  1  fffffffe    7      693ff8a4\r\n"},
        Case{"word", -1, "usage: word address [value]\r\n"},
        Case{"long 10 deadbeef", 0, "Memory[0x10] <= 0xdeadbeef\r\n"},
        Case{"byte 0x20 1ff", 0, "Memory[0x20] <= 0xff\r\n"},
        Case{"log", -1,
             "# usage: log text <listen_timeout> <text>\r\n"
             "# usage: log data <listen_timeout> <mfg> <units> <data ...>\r\n"},
        Case{"log text 5 hello", 0, ""},
        Case{"log data 1 2 3", -1,
             "# usage: log text <listen_timeout> <msg>\r\n"
             "# usage: log data <listen_timeout> <timestamp> <device_epoch> <mfg> <model> <data ...>\r\n"},
        Case{"log data 10 0x20 030 4 5 6 7", 0, ""}));

// A refusal does not imply a negative result: remind 3 at 2561 and remind 12 cancel return 0 and
// show the refusal only in the text, and audible 4 returns 0 with its usage. Scripts that test the
// result depend on this. Reminder slots run from 0 to 11, so 12 is the first one refused. In
// calibrate create a $ before the output makes it a channel name, and an unknown name there fails
// like an unknown first argument.
INSTANTIATE_TEST_SUITE_P(
    RemindFeedback, Exact,
    testing::Values(
        Case{"remind 3", -1,
             "# usage: remind N at hhmm\r\n#        remind N cancel\r\n#        remind list\r\n"
             "#        remind N gettext\r\n#        remind N settext <text>\r\n"
             "501 Syntax error in parameters or arguments.\r\n"},
        Case{"remind 3 foo", -1, "501 Syntax error in parameters or arguments.\r\n"},
        Case{"remind 3 at 1330", 0, "200 Command okay.\r\n"},
        Case{"remind 3 at 2561", 0, "501 Syntax error in paramters or arguments.\r\n"},
        Case{"remind 12 cancel", 0, "501 Syntax error in parameters or arguments.\r\n"},
        Case{"remind 0 gettext", 0, "Reminder  0 text: Morning walk\n"},
        Case{"audible 4", 0, "# usage: audible <audible-number> <count>\r\n"}, Case{"audible 4 1", 0, ""},
        Case{"audible 9 1", -1, ""}, Case{"channel", -1, "# usage: channel show\r\n"},
        Case{"record", -1,
             "# usage: record show\r\n"
             "# usage: record define <index> <type> <name> <divisor> <channels[1..8]> <bytes>\r\n"
             "# usage: record commit\r\n"},
        Case{"record foo", -1,
             "# usage: record show \r\n# usage: record define <index> <type> <divisor> <channels[1..8]> <bytes>\r\n"},
        Case{"record commit", 0, ""},
        Case{"calibrate", -1,
             "# usage: calibrate create <channel-name> <input> <output>\r\n"
             "# usage: calibrate delete | lookup <index>\r\n# usage: calibrate clear\r\n"
             "# usage: calibrate dump | DUMP \r\n"},
        Case{"calibrate foo", -1,
             "# usage: calibrate create <channel-name> <input> <output>\r\n"
             "# usage: calibrate delete | lookup <index>\r\n# usage: calibrate clear\r\n"
             "# usage: calibrate dump \r\n"},
        Case{"calibrate create NOPE 1 2", -1, "# usage: calibrate create <channel-name> <input> <output>\r\n"},
        Case{"calibrate create GSR 1 $NOPE", -1, "# usage: calibrate create <channel-name> <input> <output>\r\n"},
        Case{"calibrate delete 3", -1, "command failed, -1\r\n"},
        Case{"calibrate lookup", -1, "# usage: calibrate lookup <index>\r\n"},
        Case{"bin", -1, "# usage: bin show\r\n# usage: bin set <index> <value>\r\n# usage: bin reset\r\n"},
        Case{"bin foo", -1, "# usage: bin show \r\n# usage: bin set <index> <value>\r\n# usage: bin reset\r\n"},
        Case{"bin set 99 1", -1, "cui_bin(): exchange(CRB_BIN/LOG_BIN) failed\r\n"}));

TEST_F(CuiTest, BootRequestsCarryNoIdAndGetNoAnswer) {
    int boots = 0;
    // Starts as true so that the later check for false proves the callback really ran and stored
    // its argument.
    bool warm = true;
    // The callback holds references to the two locals above, so it must be removed before they go
    // out of scope.
    model.tables().onBoot([&](std::uint8_t, bool w) {
        ++boots;
        warm = w;
    });
    EXPECT_EQ(interp("reboot").first, 0);
    EXPECT_EQ(boots, 1);
    EXPECT_FALSE(warm);
    auto reqs = requestsOf(CRB_REBOOT);
    ASSERT_EQ(reqs.size(), 1u);
    // Byte 1, the id, stays 0 because no answer has to be matched to this request.
    EXPECT_EQ(reqs[0][1], 0);
    EXPECT_EQ(reqs[0][2], 0);
    model.tables().onBoot(nullptr);
}

TEST_F(CuiTest, BootRequestThatCannotBeSentFails) {
    // Makes the send itself fail. A boot request waits for no answer, so the send is where its
    // failure shows. The switch is not a member of the fixture and is turned back off at the end,
    // or later tests could inherit it.
    fakepacket::failSend(true);
    EXPECT_EQ(interp("reboot").first, -1);
    EXPECT_EQ(interp("bootmode").first, -1);
    fakepacket::failSend(false);
}

TEST_F(CuiTest, NoopResultsAndRepeatMode) {
    model.tables().setNoopResult(3);
    // A result that noop does not know is shown by number, yet the line still returns 0.
    EXPECT_EQ(interp("noop"), std::make_pair(0, std::string("501 Unexpected result(3)\r\n")));
    model.tables().setNoopResult(2);
    model.clearLog();
    // With a count, noop writes one plus sign per request straight to stdout and leaves the reply
    // area empty, so the output has to be captured to be checked. Five requests give five signs
    // and then a line end.
    testing::internal::CaptureStdout();
    auto r = interp("noop 5");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, std::make_pair(0, std::string()));
    EXPECT_THAT(out, HasSubstr("+++++\r\n"));
    EXPECT_EQ(requestsOf(CRB_NOOP).size(), 5u);
}

TEST_F(CuiTest, SystemWithEveryQueryFailing) {
    // With no armband installed, the seven queries fail one after the other. Each adds its own
    // failure line, and system goes on to print its summary from zero values, so the epoch shows
    // as 1-Jan-1970 and the result is still 0.
    fakepacket::install(nullptr);
    auto [r, text] = interp("system");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text,
              "cui_system(): exchange(PARAM_SERIALNUM_F) failed\r\ncui_system(): exchange(PARAM_BOARDNUM_F) failed\r\n"
              "cui_system(): exchange(PARAM_VERSION) failed\r\ncui_system(): exchange(PARAM_BANNER) failed\r\n"
              "cui_system(): exchange(PARAM_BATTERY) failed\r\ncui_system(): exchange(PARAM_MEMORY) failed\r\n"
              "cui_system(): exchange(PARAM_EPOCH) failed\r\nAurwell2 Version 0.00.00 NoBanner\r\n"
              "V0.00.00 S/B: 0/0 Addr: 0/0 Mem: 0/0 0x0 Bat: 0.000V 00:00:00 1-Jan-1970\r\n");
}

TEST_F(CuiTest, SystemBannerIsReadWithinItsField) {
    qvemu::ParamValue full;
    // Fills the whole value with letters so that it holds no terminating zero. The banner must
    // then end at its field size, 44 characters, and not at the next zero byte in memory. The
    // version in front of it and the line end behind it make the count exact.
    full.fill('B');
    model.setParam(13, full);
    auto [r, text] = interp("system");
    EXPECT_EQ(r, 0);
    EXPECT_THAT(text, HasSubstr("8.01.05 " + std::string(44, 'B') + "\r\n"));
}

TEST_F(CuiTest, ValueElevenShowsAllReadings) {
    qvemu::ParamValue v{};
    // The readings are 32-bit values, low byte first, so reading k starts at byte 4k and gets k +
    // 1. Reading 3 lies at byte 12 and holds 4, which is what value 3 shows below.
    for (int k = 0; k < 11; ++k) v[static_cast<std::size_t>(4 * k)] = static_cast<std::uint8_t>(k + 1);
    model.setParam(12, v);
    // There are eleven readings, 0 to 10. The argument 11 is no reading of its own but asks for
    // the whole row with its heading.
    EXPECT_EQ(interp("value 11").second,
              "            HF  SKIN GSR  ACCY ACCX VBAT TAMB  ON\r\n"
              "VALUE[11]:    1    2    3    4    5    6    7    8    9   10   11\r\n");
    EXPECT_EQ(interp("value 3 100").second, "VALUE[3]:    4\r\n");
}

TEST_F(CuiTest, FileSizePercentages) {
    struct Row {
        std::uint32_t used, total;
        const char* text;
    } rows[] = {
        {1000, 4000, "FILE: 1000 bytes of 4000, 25 percent used\r\n"},
        {4000000000u, 4294967295u, "FILE: 4000000000 bytes of 4294967295, 93 percent used\r\n"},
        {50000000u, 100000000u, "FILE: 50000000 bytes of 100000000, 50 percent used\r\n"},
        {5, 0, "FILE: 5 bytes of 0, 0 percent used\r\n"},
    };
    // The large rows need the percentage worked out in more than 32 bits: 50000000 times 100 would
    // wrap to 705032704 and give 7 instead of 50. The result is cut, not rounded, so 93.13 gives
    // 93. A total of 0 must give 0 percent without a division.
    for (const Row& row : rows) {
        model.dataFile().setReportedSize(row.used);
        model.dataFile().setTotalSize(row.total);
        EXPECT_EQ(interp("file size"), std::make_pair(0, std::string(row.text)));
    }
    // A negative status in the size answer fails the line with no text, so the caller has only the
    // result to go by.
    model.dataFile().setSizeStatus(-1);
    EXPECT_EQ(interp("file size"), std::make_pair(-1, std::string()));
}

TEST_F(CuiTest, FileClearEmptiesTheFile) {
    model.dataFile().setFile(std::vector<std::uint8_t>(300, 7));
    // 300 of 4194304 bytes is under one percent and is cut to 0, so the byte count is what tells a
    // used file from an empty one here.
    EXPECT_EQ(interp("file size").second, "FILE: 300 bytes of 4194304, 0 percent used\r\n");
    EXPECT_EQ(interp("file clear").first, 0);
    EXPECT_TRUE(model.dataFile().file().empty());
    EXPECT_EQ(interp("file size").second, "FILE: 0 bytes of 4194304, 0 percent used\r\n");
}

TEST_F(CuiTest, DiagStateAndClear) {
    model.tables().setDiagState(1);
    EXPECT_EQ(interp("diag state").second, "Status <0==OK, 1==Reboot Needed>:   1\r\n");
    // The state is either 0 or 1. Another value is taken as a failed query: result -1 and no
    // status line.
    model.tables().setDiagState(2);
    EXPECT_EQ(interp("diag state"), std::make_pair(-1, std::string()));
    EXPECT_EQ(interp("diag clear log").first, 0);
    EXPECT_TRUE(model.tables().diagLog().empty());
    // Clearing the log alone leaves the state as it was; only the clear all further down sets it
    // back to 0.
    EXPECT_EQ(model.tables().diagState(), 2);
    // An empty log prints nothing, not even the heading, and still counts as success.
    EXPECT_EQ(interp("diag log"), std::make_pair(0, std::string()));
    EXPECT_EQ(interp("diag clear all").first, 0);
    EXPECT_EQ(model.tables().diagState(), 0);
}

TEST_F(CuiTest, MemoryReadsAndRefusedWrites) {
    // Memory is low byte first: 0x34 at 0x10 and 0x12 at 0x11 read as the word 0x1234, while a
    // byte read of the same address gives 0x34.
    model.tables().setMemory(0x10, 0x34);
    model.tables().setMemory(0x11, 0x12);
    EXPECT_EQ(interp("word 10"), std::make_pair(0, std::string("Memory[0x10]: 0x1234\r\n")));
    EXPECT_EQ(interp("byte 0x10"), std::make_pair(0, std::string("Memory[0x10]: 0x34\r\n")));
    auto reads = requestsOf(CRB_MEMREAD);
    ASSERT_FALSE(reads.empty());
    // The read request carries the address from byte 2 and the width in byte 4, which is 2 for a
    // word.
    EXPECT_EQ(reads[0][2], 0x10);
    EXPECT_EQ(reads[0][4], 2);
    EXPECT_EQ(interp("long 40 cafe").first, 0);
    // The same order holds for writes: cafe puts fe at 0x40 and ca at 0x41.
    EXPECT_EQ(model.tables().memory(0x40), 0xfe);
    EXPECT_EQ(model.tables().memory(0x41), 0xca);
    // Text that is not hexadecimal is read as address 0 and is not refused.
    EXPECT_EQ(interp("word zz").second, "Memory[0x0]: 0x0\r\n");
    model.tables().refuseMemory(true);
    // A refused read says Failed but returns 0, whereas a refused write returns -1. The text of
    // the write shows just 0xef, the low byte of deadbeef.
    EXPECT_EQ(interp("word 10"), std::make_pair(0, std::string("Failed\r\n")));
    EXPECT_EQ(interp("long 40 deadbeef"), std::make_pair(-1, std::string("Memory[0x40] <= 0xef\r\n")));
}

TEST_F(CuiTest, LogDataFieldsAndOffBody) {
    // The three notations are deliberate: the base comes from the prefix, so 10 is decimal, 0x20
    // is 32 and 030 is octal 24.
    EXPECT_EQ(interp("log data 10 0x20 030 4 5 6 7 8 9 10 11").first, 0);
    auto reqs = requestsOf(CRB_LOGDATA);
    ASSERT_EQ(reqs.size(), 1u);
    const auto* q = reinterpret_cast<const crbstruct*>(reqs[0].data());
    EXPECT_EQ(crb_get_u32(q, 2), 10u);
    EXPECT_EQ(crb_get_u32(q, 6), 0x20u);
    EXPECT_EQ(crb_get_u32(q, 10), 24u);
    EXPECT_EQ(crb_get_u16(q, 14), 4);
    EXPECT_EQ(crb_get_u16(q, 16), 5);
    EXPECT_EQ(crb_get_u16(q, 20), 6);
    // Data values start at byte 20, two bytes each. The line gives six, 6 to 11, but the request
    // takes four: 9 lands at byte 26 and byte 28 stays zero, so 10 and 11 are dropped without an
    // error.
    EXPECT_EQ(crb_get_u16(q, 26), 9);
    EXPECT_EQ(crb_get_u16(q, 28), 0);
    model.tables().setOffBody(true);
    // Being off the body is an answer from the armband and not a failed exchange, so the result is
    // 0 and only the text tells.
    EXPECT_EQ(interp("log data 1 2 3 4 5 6"),
              std::make_pair(0, std::string("Log data rejected: armband is off-body.\r\n")));
}

TEST_F(CuiTest, RemindListSetUnsetAndRefused) {
    // A negative second value checks that the number in brackets is printed signed.
    model.tables().setReminder(1, {1330, -7, ""});
    std::string expected = "Reminder  0 at  700 [         1]\r\nReminder  1 at 1330 [        -7]\r\n";
    // Slots 2 to 11 are unset. Their lines end in a bare newline while the set ones end in
    // carriage return and newline, so the expected text has to keep both.
    for (int s = 2; s < 12; ++s)
        expected += "Reminder " + std::string(s < 10 ? " " : "") + std::to_string(s) + " not set [         0]\n";
    EXPECT_EQ(interp("remind list"), std::make_pair(0, expected));
    // The script answers slots 0 to 4 and refuses slot 5. The list stops there, keeps the rows it
    // has already written and adds the text for the status it got.
    model.tables().setScript(ArmbandList::Reminders, ListScript{-1, 5, false});
    auto [r, text] = interp("remind list");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, expected.substr(0, expected.find("Reminder  5")) + "200 Command okay.\r\n");
}

TEST_F(CuiTest, RemindRequestLayouts) {
    EXPECT_EQ(interp("remind 3 at 1330").first, 0);
    auto q = requestsOf(CRB_REMIND).back();
    // Byte 2 selects the remind action and byte 3 the slot. The time follows as the plain number
    // hhmm, low byte first: 1330 is 0x0532, so byte 4 is 0x32 and byte 5 is 0x05.
    EXPECT_EQ(q[2], 1);
    EXPECT_EQ(q[3], 3);
    EXPECT_EQ(q[4] | (q[5] << 8), 1330);
    EXPECT_EQ(interp("remind 3 settext buy fresh milk today").second, "200 Command okay.\r\n");
    EXPECT_EQ(model.tables().reminder(3).text, "buy fresh milk today");
    EXPECT_EQ(interp("remind 3 settext " + std::string(40, 'x')).first, 0);
    q = requestsOf(CRB_REMIND).back();
    EXPECT_EQ(q[2], 4);
    // The text begins at byte 6 and is cut to 25 characters. Reading it as a C string also proves
    // that a terminator follows the cut text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[6])), std::string(25, 'x'));
    // The line holds a backslash and a zero as two typed characters. That is how a user asks for
    // an empty text, since settext needs an argument.
    EXPECT_EQ(interp("remind 3 settext \\0").first, 0);
    EXPECT_EQ(model.tables().reminder(3).text, "");
    EXPECT_EQ(interp("remind 3 cancel").second, "200 Command okay.\r\n");
    // A cancelled slot holds the time 0xFFFF, which no hhmm value can reach.
    EXPECT_EQ(model.tables().reminder(3).time, 0xFFFF);
}

TEST_F(CuiTest, VisualListsItsDescriptionsOncePerProcess) {
    const std::string head =
        "# usage: visual <visual-number> <count>\r\n#\r\n# where <visual-number> can be ...\r\n#\r\n";
    const std::string list = "# 0: visual 0\r\n# 1: visual 1\r\n# 2: visual 2\r\n# 3: visual 3\r\n";
    EXPECT_EQ(interp("visual"), std::make_pair(0, head + list));
    const auto sent = requestsOf(CRB_FEEDBACK).size();
    // Four descriptions and one refused request that ends the list. The list is fetched once per
    // process, so the count holds only if no earlier test in this program has asked for the usage
    // text. Adding a bare visual line to a table above would break it.
    EXPECT_EQ(sent, 5u);
    // Without a count the line only shows the usage text again. It is served from the kept list,
    // so the number of requests does not grow.
    EXPECT_EQ(interp("visual 1").first, 0);
    EXPECT_EQ(requestsOf(CRB_FEEDBACK).size(), sent);
    // The function appends to what the area already holds, which the leading x proves. The area
    // must therefore hold a terminated string before the call.
    char area[64] = "x";
    EXPECT_EQ(show_visual_desc(area, sizeof area), 0);
    EXPECT_EQ(std::string(area), "x" + list);
    // One description line takes 15 characters, so the second no longer fits in 20. The call must
    // report -1 and still leave a terminated string inside the area.
    char small[20] = "";
    EXPECT_EQ(show_visual_desc(small, sizeof small), -1);
    EXPECT_LT(std::strlen(small), sizeof small);
}

TEST_F(CuiTest, ChannelAndRecordShow) {
    // The name has twelve letters, more than the nine the table shows, so the print has to stop at
    // the field width and must not run into the next column.
    model.tables().setRecords({{16, "ABCDEFGHIJKL", 32, {1, 2, 3, 4, 5, 6, 7, 8}, 9}});
    EXPECT_EQ(interp("channel show").second,
              "Chan#    Name \r\n-----    ---- \r\n    0    HF\r\n    1    SKIN\r\n    2    GSR\r\n    3    ACCY\r\n"
              "    4    ACCX\r\n    5    VBAT\r\n    6    TAMB\r\n    7    ON\r\n");
    EXPECT_EQ(interp("record show").second,
              "#  Type      Name     Div               Channels            Bytes\r\n"
              "-  ----  --------     ---  -------------------------------  -----\r\n"
              "0   16  ABCDEFGHI      32    1   2   3   4   5   6   7   8     9\r\n");
}

TEST_F(CuiTest, RecordDefineSendsTheNameCutAtNine) {
    EXPECT_EQ(interp("record define 1 17 ABCDEFGHIJKL 64 1 2 3 4 5 6 7 8 12").first, 0);
    auto q = requestsOf(CRB_RECORD).back();
    // Byte 4 selects the define action, followed by index and type. The name fills bytes 7 to 15
    // with no room for a terminator, since the eight channels start at byte 16. The divisor sits
    // in front of all this, in bytes 2 and 3, low byte first.
    EXPECT_EQ(q[4], 2);
    EXPECT_EQ(q[5], 1);
    EXPECT_EQ(q[6], 17);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[7]), 9), "ABCDEFGHI");
    EXPECT_EQ(q[16], 1);
    EXPECT_EQ(q[23], 8);
    EXPECT_EQ(q[24], 12);
    EXPECT_EQ(q[2] | (q[3] << 8), 64);
    EXPECT_EQ(model.tables().records().at(1).name, "ABCDEFGHI");
    // Three channels where eight are needed: the line ends in the usage text.
    EXPECT_EQ(interp("record define 1 17 X 64 1 2 3").second,
              "# usage: record define <index> <type> <name> <divisor> <channels[1..8]> <bytes>\r\n");
}

// Each list: normal end, early refusal, and an armband that never ends it.
struct ListCase {
    const char* line;
    // Read only when the code is not CRB_BIN. The bin rows carry Channels as a mere filler,
    // because bins have their own switch in the model.
    ArmbandList list;
    // Selects which requests are counted in the log, and also whether the bins or a list script
    // are set up.
    std::uint8_t code;
    std::size_t maxRequests;  // at most this many requests when endless
};

class Lists : public CuiTest, public testing::WithParamInterface<ListCase> {};

// Runs the line twice against a list that never ends: first into an area that is too small, where
// it must fail cleanly, then into one large enough to let the index range run out.
TEST_P(Lists, EndlessIsBoundedAndNeverOverruns) {
    const ListCase& c = GetParam();
    if (c.code == CRB_BIN)
        model.setEndlessBins(true);
    else
        model.tables().setScript(c.list, ListScript{-1, -1, true});
    // The port is opened by hand because the test calls cmd_interp directly, to choose the size of
    // the area itself.
    EXPECT_TRUE(serial_open("\\.\\COM3", CUI_SPEED, 14, 0xFFFFFFFFu, 0));
    // a small area overflows: the line fails without writing past it
    std::vector<char> area(600, '\x55');
    // cmd_interp takes a writable line, so it gets a copy, made anew before the second call in
    // case the first one changed it.
    std::string copy = c.line;
    // The area has 600 bytes but only 512 are announced. The byte right behind them keeps its fill
    // value unless the command writes too far, and since the fill is not zero, a string length
    // below 512 proves that a terminator was written.
    int r = cui::cmd_interp(copy.data(), area.data(), 512);
    EXPECT_EQ(area[512], '\x55');
    EXPECT_LT(std::strlen(area.data()), 512u);
    // The reset prints no rows and so cannot overflow the small area. Its result is not checked in
    // this round.
    const bool writes = std::string(c.line) != "bin reset";
    if (writes) {
        EXPECT_EQ(r, -1);
    }
    // a large area: the list ends at the end of its index range
    model.clearLog();
    // 8 MB leaves 128 bytes for each of 65536 rows, so in this round the end of the index range
    // stops the list and not a full area.
    std::vector<char> big(1 << 23);
    copy = c.line;
    r = cui::cmd_interp(copy.data(), big.data(), static_cast<unsigned>(big.size()));
    serial_close();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(requestsOf(c.code).size(), c.maxRequests);
}

TEST_P(Lists, EarlyEnd) {
    const ListCase& c = GetParam();
    // Four records are present, two more than the script answers, so it is the refusal that ends
    // the record list and not a short table.
    model.tables().setRecords(std::vector<qvemu::RecordRow>(4));
    if (c.code == CRB_BIN)
        model.setBins({1, 2});
    else
        model.tables().setScript(c.list, ListScript{2, -1, false});
    EXPECT_EQ(interp(c.line).first, 0);
    // two answered, the third refused
    EXPECT_EQ(requestsOf(c.code).size(), std::string(c.line) == "calibrate dump" ? 3u + 16u : 3u);
}

// The limits follow from the index width: lists with a one-byte index stop after 256 requests,
// those with a two-byte index after 65536. An index that wrapped to 0 would make an endless list
// run for ever.
INSTANTIATE_TEST_SUITE_P(Table, Lists,
                         testing::Values(ListCase{"diag log", ArmbandList::DiagLog, CRB_DIAGNOSTIC_STR, 65536},
                                         ListCase{"channel show", ArmbandList::Channels, CRB_CHANNEL, 256},
                                         ListCase{"record show", ArmbandList::Records, CRB_RECORD, 256},
                                         ListCase{"bin show", ArmbandList::Channels, CRB_BIN, 65536},
                                         ListCase{"bin reset", ArmbandList::Channels, CRB_BIN, 65536}));

TEST_F(CuiTest, CalibrationTableFetchStopsAtHundredRows) {
    model.tables().setScript(ArmbandList::Channels, ListScript{-1, -1, true});
    EXPECT_EQ(interp("calibrate dump").first, 0);
    // The name table that calibrate fetches has its own limit of 100 rows, lower than the 256 of
    // channel show. Reaching it ends the fetch normally and the dump still returns 0.
    EXPECT_EQ(requestsOf(CRB_CHANNEL).size(), 100u);
}

TEST_F(CuiTest, CalibrationCreateDumpAndStaleNames) {
    EXPECT_EQ(interp("calibrate clear").first, 0);
    EXPECT_EQ(interp("calibrate create GSR 10 20").first, 0);
    auto q = requestsOf(CRB_CALIBRATE).back();
    // Byte 10 is the state of the slot, 1 for in use, and byte 12 the channel number, 2 for GSR.
    // Input and output are 32-bit values from bytes 2 and 6.
    EXPECT_EQ(q[10], 1);
    EXPECT_EQ(q[12], 2);
    EXPECT_EQ(q[2], 10);
    EXPECT_EQ(q[6], 20);
    EXPECT_EQ(interp("calibrate create GSR 10 $SKIN").first, 0);
    q = requestsOf(CRB_CALIBRATE).back();
    // A channel given as output is sent as its number with the top bit set: SKIN is 1, so
    // 0x80000001. The dump prints it as a signed number, hence -2147483647 below.
    EXPECT_EQ(crb_get_u32(reinterpret_cast<const crbstruct*>(q.data()), 6), 0x80000001u);
    EXPECT_EQ(interp("calibrate delete 1").first, 0);
    // Values that the tables do not know must not be used as an index. Channels 11 and -1 print as
    // question marks, and the state 0x11 prints as the number 17.
    model.tables().setCalibration(3, {5, -6, 0x11, 11});
    model.tables().setCalibration(4, {7, 8, 0x7F, -1});
    const std::string used =
        " 0:      GSR INUSE   input: 10 output: 20\r\n"
        " 1:      GSR DELETED input: 10 output: -2147483647\r\n"
        " 3: ???????? 17     input: 5 output: -6\r\n"
        " 4: ???????? INUSE   input: 7 output: 8\r\n";
    // The lower-case dump leaves out unused slots, here slot 2. DUMP in capitals shows these too,
    // up to slot 15, with the state -1.
    EXPECT_EQ(interp("cal dump"), std::make_pair(0, used));
    auto [r, all] = interp("calibrate DUMP");
    EXPECT_EQ(r, 0);
    EXPECT_THAT(all, HasSubstr(" 2:       HF -1     input: 0 output: 0\r\n"));
    EXPECT_THAT(all, HasSubstr("15:       HF -1     input: 0 output: 0\r\n"));
    // a shorter table on the next fetch leaves no stale names
    model.tables().setChannels({{0, "HF"}});
    // Slot 0 still refers to channel 2, which the new table lacks. Its name must come out blank
    // and not as the GSR of the earlier fetch. The 27 characters compared reach through the word
    // input.
    EXPECT_EQ(interp("calibrate dump").second.substr(0, 27), " 0:          INUSE   input:");
    // a refused slot ends the dump
    model.tables().setScript(ArmbandList::Calibration, ListScript{-1, 1, false});
    // Slot 0 was written before slot 1 was refused, so its row stays in the reply ahead of the
    // failure line.
    EXPECT_EQ(interp("calibrate dump").second, " 0:          INUSE   input: 10 output: 20\r\ncommand failed, -1\r\n");
    // a failed fetch is not a table
    model.tables().clearScripts();
    model.tables().setChannels({{0, "HF"}, {2, "GSR"}});
    // Drops more answers than the fetch makes attempts, so it fails as a whole.
    model.dropNext(100);
    EXPECT_EQ(interp("calibrate dump").first, -1);
    model.clearFaults();
    // GSR is found again only if the names are fetched anew. Had the failed fetch been kept as an
    // empty table, this line would end in the usage text.
    EXPECT_EQ(interp("calibrate create GSR 1 2").second, "");
}

TEST_F(CuiTest, BinShowSetReset) {
    model.setBins({5, 6, 7});
    // No count is sent ahead: the list asks for one bin after the other until one is refused, so
    // three bins give three rows.
    EXPECT_EQ(interp("bin show").second, "##  Value\r\n--  -----\r\n 0      5\r\n 1      6\r\n 2      7\r\n");
    EXPECT_EQ(interp("bin set 1 42").first, 0);
    EXPECT_EQ(model.bins()[1], 42);
    EXPECT_EQ(interp("bin reset").first, 0);
    // Reset writes 600 to the bins that exist and, like show, stops at the first refused index
    // without treating it as an error.
    EXPECT_EQ(model.bins(), (std::vector<std::uint16_t>{600, 600, 600}));
    model.setBins({});
    // With no bins at all the heading is still printed, unlike the empty diagnostic log.
    EXPECT_EQ(interp("bin show").second, "##  Value\r\n--  -----\r\n");
}

TEST_F(CuiTest, NoAnswerGivesEachCommandsFailureLine) {
    // Without an armband an exchange gets no answer, so each row reaches the failure branch of its
    // command. File size has no text for it, channel show has already written its heading, and
    // calibrate dump fails in the name fetch and so reports the line of the channel command.
    fakepacket::install(nullptr);
    const Case rows[] = {
        {"noop", -1, "cui_noop(): exchange(CRB_NOOP) failed\r\n"},
        {"discover 5", -1, "cui_discover(): exchange(CRB_DISCOVER) failed\r\n"},
        {"value 1", -1, "cui_value(): exchange(CRB_PARAMGET/PARAM_VALUE) failed\r\n"},
        {"file size", -1, ""},
        {"diag log", -1, "cui_diagnostic(): exchange(CRB_DIAGNOSTIC_STR) failed\r\n"},
        {"diag state", -1, "cui_diagnostic(): exchange(CRB_RECORD) failed\r\n"},
        {"diag clear all", -1, "cui_diagnostic(): exchange(CRB_RECORD) failed\r\n"},
        {"word 10", -1, "cui_mem(): exchange(&cmd, &reply) failed\r\n"},
        {"log data 1 2 3 4 5 6", -1, "exchange(CRB_LOGDATA) failed\r\n"},
        {"remind list", -1, "cui_remind(): exchange(CRB_REMIND/REMIND_QUERY) failed\r\n"},
        {"remind 1 settext x", -1, "cui_remind(): exchange(CRB_REMIND/REMIND_CREATE) failed\r\n"},
        {"remind 1 cancel", -1, "cui_remind(): exchange(CRB_REMIND/REMIND_DESTROY) failed\r\n"},
        {"remind 1 gettext", -1, "cui_remind(): exchange(CRB_REMIND/REMIND_GETTEXT) failed\r\n"},
        {"audible 1 1", -1, "cui_audible(): exchange(CRB_FEEDBACK/AUDIBLE) failed\r\n"},
        {"visual 1 1", -1, "cui_visual(): exchange(CRB_FEEDBACK/VISUAL) failed\r\n"},
        {"channel show", -1,
         "Chan#    Name \r\n-----    ---- \r\ncui_channel(): exchange(CRB_CHANNEL/LOG_CHANNEL) failed\r\n"},
        {"record commit", -1, "cui_record(): exchange(CRB_RECORD) failed\r\n"},
        {"calibrate dump", -1, "cui_channel(): exchange(CRB_CHANNEL/LOG_CHANNEL) failed\r\n"},
        {"bin reset", -1, "cui_bin(): exchange(CRB_BIN/LOG_BIN) failed\r\n"},
    };
    for (const Case& c : rows) EXPECT_EQ(interp(c.line), std::make_pair(c.result, std::string(c.reply))) << c.line;
}

TEST_F(CuiTest, OnErrorAfterAFailedLineExitsInAChild) {
    // onerror ends the process when the line before it failed, so both lines run in a child
    // process. The exit with 0 behind them makes the test fail with a clear code if the command
    // returns instead.
    EXPECT_EXIT(
        {
            (void)interp("diag");
            (void)interp("onerror 3");
            std::exit(0);
        },
        testing::ExitedWithCode(3), "");
    // The same for ontimeout, which needs a line that failed for want of an answer and not for its
    // syntax. That is why the armband is removed first.
    EXPECT_EXIT(
        {
            fakepacket::install(nullptr);
            (void)interp("noop");
            (void)interp("ontimeout 4");
            std::exit(0);
        },
        testing::ExitedWithCode(4), "");
}

}  // namespace
