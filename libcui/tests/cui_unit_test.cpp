// The command library (the Bluetooth build) over an in-process packet link.
#include "cui_test_support.h"

#include <qvplatform/Log.h>
#include <qvplatform/PortSession.h>

#include <atomic>
#include <cstring>
#include <thread>

using qvemu::Record;
using testing::HasSubstr;

namespace {

// Writes each value as four bytes, low byte first: 0x80000000 becomes 00 00 00 80. Negative
// numbers are given as their two's complement, so -5 is 0xFFFFFFFB.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    return out;
}

// Gives the characters alone, without a terminator. The tests compare the remainder of the value
// field as zeros.
std::vector<std::uint8_t> textBytes(const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); }

}  // namespace

// ---- get: one case per rendering form, exact reply bytes ----

struct GetCase {
    const char* line;
    const char* reply;
};

// One test per table row, each with its own model, so no row sees values set by another.
class GetRender : public CuiTest, public testing::WithParamInterface<GetCase> {};

// The return value is the reply's length without the terminator. The port must be closed again
// after every single command.
TEST_P(GetRender, ExactReply) {
    auto [r, text] = send(GetParam().line);
    EXPECT_EQ(r, static_cast<int>(std::strlen(GetParam().reply)));
    EXPECT_EQ(text, GetParam().reply);
    EXPECT_FALSE(fakepacket::isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetRender,
    testing::Values(
        GetCase{"get led", "LED: 0\r\n"}, GetCase{"get value", "Not implemented\r\n"},
        GetCase{"get banner", "Banner: \"Quovera RX720\"\r\n"}, GetCase{"get ver", "Version: 8.01.05\r\n"},
        GetCase{"get epoch", "There have been 1765843200 seconds since the epoch.  Time zone -5.\r\n"},
        GetCase{"get serial", "Serial number: 4200117\r\n"}, GetCase{"get boardnum", "Board number: 117\r\n"},
        GetCase{"get battery", "Battery voltage: 3.950  Max voltage: 4.200 Charged to 85%\r\n"},
        GetCase{"get volume", "Volume: 5 audible, 100 tactile, 100 status\r\n"},
        GetCase{"get age", "Age: 34 years \r\n"}, GetCase{"get weight", "Weight: 165 pounds \r\n"},
        GetCase{"get height", "Height: 70 inches\r\n"}, GetCase{"get sex", "Sex: Male\r\n"},
        GetCase{"get gsrthresh", "gthresh  offbody: 20  onbody: 40\r\n"},
        GetCase{"get subject", "Subject: demo.member\r\n"},
        GetCase{"get hrtarget", "heartrate targets  lo: 100  hi: 160\r\n"}, GetCase{"get handed", "Handed: Right \r\n"},
        GetCase{"get smoker", "Smoker: Non-smoker \r\n"}, GetCase{"get personalized", "Personalized: 1 \r\n"},
        GetCase{"get birth", "birth: 07/14/1980\r\n"}, GetCase{"get boardseries", "Series: 17\r\n"},
        GetCase{"get charge", "Status: green3\r\n"}, GetCase{"get product", "Product code: 164\r\n"},
        GetCase{"get spewmode", "Spew is off\r\n"}, GetCase{"get checksum", "Checksum: 3735928559 305419896 42\r\n"},
        GetCase{"get username", "Username: demo.member\r\n"}, GetCase{"get password", "Password: ********\r\n"},
        GetCase{"get ipaddress", "IP address: 192.168.1.20\r\n"}, GetCase{"get dialstring", "Dial string: \x01\r\n"},
        GetCase{"get eegoal", "EE goal message: EE goal met!\r\n"},
        GetCase{"get welcomemsg", "Welcome message: Welcome back\r\n"},
        GetCase{"get capabilities", "Capabilities: 58\r\n"},
        GetCase{"get lastdataupdate", "Last Data Update: 1765800000\r\n"},
        GetCase{"get orientation", "Status: right-side-up\r\n"},
        GetCase{"get timezonechange", "Time zone will be changed at epoch 2147483646 to zone 0.\r\n"},
        GetCase{"get stepstoday", "Steps today: 8421\r\n"},
        GetCase{"get bluetoothaddr", "Bluetooth address: 00:1A:7D:DA:71:13\r\n"},
        GetCase{"get bluetoothname", "Bluetooth name: RX720-117\r\n"},
        GetCase{"get bt_myst", "Bluetooth mystery byte: 0\r\n"},
        GetCase{"get bt_remote_address", "Bluetooth address: 00:1A:7D:DA:71:13\r\n"},
        GetCase{"get bt_link", "Bluetooth link data: 0F1E2D3C4B5A69788796A5B4C3D2E1F0\r\n"},
        GetCase{"get bt_local", "Bluetooth local port: 1\r\n"}));

// Values at the edges of each field.
struct EdgeCase {
    // Id of the parameter overwritten in the model before the get.
    std::uint16_t id;
    // Leading bytes of the stored value; the rest stays zero.
    std::vector<std::uint8_t> value;
    const char* line;
    const char* reply;
};

class GetEdge : public CuiTest, public testing::WithParamInterface<EdgeCase> {};

// The value is put straight into the model and not sent with a set, so even contents that no set
// command could produce reach the renderer.
TEST_P(GetEdge, Renders) {
    qvemu::ParamValue v{};
    std::copy(GetParam().value.begin(), GetParam().value.end(), v.begin());
    model.setParam(GetParam().id, v);
    auto [r, text] = send(GetParam().line);
    EXPECT_GE(r, 0);
    EXPECT_EQ(text, GetParam().reply);
}

// Worked examples: zone byte F2 is 242 - 256 = -14, and minor 0x10002 keeps its low 16 bits, 2,
// printed as 02. 4294967295 modulo 3 is 0, Unknown; 5 modulo 3 is 2, Female; a signed remainder of
// -2 would not give Right. The two 44-byte values have no zero among the bytes set here, so the
// text is cut by its length alone.
INSTANTIATE_TEST_SUITE_P(Table, GetEdge,
                         testing::Values(
                             // unsigned values are printed unsigned
                             EdgeCase{16, le32({0xFFFFFFFFu, 0x000000F2u}), "get epoch",
                                      "There have been 4294967295 seconds since the epoch.  Time zone -14.\r\n"},
                             EdgeCase{8, le32({0x80000000u}), "get led", "LED: 2147483648\r\n"},
                             EdgeCase{115, le32({3000000000u, 14}), "get timezonechange",
                                      "Time zone will be changed at epoch 3000000000 to zone 14.\r\n"},
                             // minor and build are the low 16 bits, signed
                             EdgeCase{14, le32({10, 0x10002, 0xFFFF}), "get version", "Version: 10.02.-1\r\n"},
                             // words by the unsigned value modulo 3
                             EdgeCase{38, le32({0xFFFFFFFFu}), "get sex", "Sex: Unknown\r\n"},
                             EdgeCase{38, le32({5}), "get sex", "Sex: Female\r\n"},
                             EdgeCase{61, le32({0xFFFFFFFEu}), "get handed", "Handed: Right \r\n"},
                             EdgeCase{62, le32({4}), "get smoker", "Smoker: Smoker \r\n"},
                             EdgeCase{70, le32({6}), "get charge", "Status: missing\r\n"},
                             EdgeCase{70, le32({7}), "get charge", "Status: unknown\r\n"},
                             EdgeCase{114, le32({3}), "get orientation", "Status: disabled\r\n"},
                             EdgeCase{114, le32({0x80000000u}), "get orientation", "Status: unknown\r\n"},
                             EdgeCase{73, le32({2}), "get spewmode", "Spew is on\r\n"},
                             EdgeCase{17, le32({0xFFFFFFFFu}), "get serialnum", "Serial number: -1\r\n"},
                             // the banner is read within its 44-byte value, never beyond
                             EdgeCase{13, std::vector<std::uint8_t>(44, 'B'), "get banner",
                                      "Banner: \"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\"\r\n"},
                             EdgeCase{48, std::vector<std::uint8_t>(44, 's'), "get subject",
                                      "Subject: ssssssssssssssssssssssssssssssssssssssssssss\r\n"}));

// "get memory" passes the lookup and the armband is really asked for parameter 30, but the command
// fails all the same. Other tests rely on it as a line that fails after exactly one request.
TEST_F(CuiTest, GetMemoryExchangesAndFails) {
    auto [r, text] = send("get memory");
    EXPECT_EQ(r, -1);
    ASSERT_EQ(requestsOf(CRB_PARAMGET).size(), 1u);
    EXPECT_EQ(requestsOf(CRB_PARAMGET)[0][2], 30);
}

// In a get the parameter id follows the exchange id at byte 2, whereas a set carries it behind the
// value at bytes 50 and 51. The remaining bytes must be zero.
TEST_F(CuiTest, GetRequestRecord) {
    auto [r, text] = send("get version");
    ASSERT_GE(r, 0);
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 1u);
    Record expected{};
    expected[0] = 0x87;
    expected[1] = reqs[0][1];
    expected[2] = 14;
    EXPECT_EQ(reqs[0], expected);
}

// Masking applies if either the parameter asked for or the one named in the reply is the password
// (76). Checking just one of them would print the secret in one of these two cases.
TEST_F(CuiTest, PasswordMaskedWhicheverSideNamesIt) {
    model.wrongParamIdNext(76);  // asked for the username, answered as the password
    EXPECT_EQ(send("get username").second, "Password: ********\r\n");
    model.wrongParamIdNext(75);  // asked for the password, answered as the username
    EXPECT_EQ(send("get password").second, "Password: ********\r\n");
}

// The id in the reply selects the rendering, so an id beyond the table has to be refused before it
// is used as an index.
TEST_F(CuiTest, ReplyIdOutsideTableFails) {
    model.wrongParamIdNext(9999);
    auto [r, text] = interp("get led");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "");
}

// A negative status from the armband is reported on stderr only. The caller sees -1 and an empty
// reply.
TEST_F(CuiTest, NegativeStatusFailsWithEmptyReply) {
    model.failStatus(CRB_PARAMGET, 17, -3);
    testing::internal::CaptureStderr();
    auto [r, text] = interp("get serialnum");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "");
    EXPECT_THAT(err, HasSubstr("status -3\n"));
}

// A name may be shortened as long as one parameter matches. Otherwise the candidates are listed in
// table order. These messages go into the reply area, while those for the command word itself go
// to stdout.
TEST_F(CuiTest, ParameterLookupMessagesGoIntoTheReply) {
    EXPECT_EQ(interp("get s").second,
              "# 's' is ambiguous: serialnum sex subject smoker sampletimeout spewmode steptarget stepstoday "
              "stepsyesterday stepsrunning stepgoalmsg secondactivity \r\n");
    EXPECT_EQ(interp("get step").second,
              "# 'step' is ambiguous: steptarget stepstoday stepsyesterday stepsrunning stepgoalmsg \r\n");
    EXPECT_EQ(interp("get nosuch").second, "# 'nosuch' is an unrecognized command\r\n");
    EXPECT_EQ(interp("get bt_l").second, "# 'bt_l' is ambiguous: bt_link_data bt_local_port \r\n");
    EXPECT_EQ(interp("get stepstoday").second, "Steps today: 8421\r\n");
    // banner is a known parameter without a set function, so this is a different message from that
    // for an unknown name.
    EXPECT_EQ(interp("set banner x").second, "cui_set(): No set function\r\n");
}

TEST_F(CuiTest, ExchangeFailureTexts) {
    // Without a model behind the link every exchange fails, for a get as well as for a set.
    fakepacket::install(nullptr);
    EXPECT_EQ(interp("get led").second, "cui_get(): exchange(CRB_PARAMGET/PARAM_XXX) failed\r\n");
    EXPECT_EQ(interp("set led 1").second, "cui_set(): exchange(CRB_PARAMSET/PARAM_XXX) failed\r\n");
}

// ---- set: exact request records ----

struct SetCase {
    const char* line;
    // Expected in bytes 50 and 51 of the record, low byte first.
    std::uint16_t id;
    std::vector<std::uint8_t> value;  // the rest of the 48-byte value is zero
};

class SetForms : public CuiTest, public testing::WithParamInterface<SetCase> {};

// Compares all bytes of the record except the exchange id, which is taken over from the request.
// Stray bytes after a short value would therefore be noticed.
TEST_P(SetForms, RequestRecord) {
    auto [r, text] = send(GetParam().line);
    ASSERT_EQ(r, 0) << GetParam().line;
    EXPECT_EQ(text, "");
    auto reqs = requestsOf(CRB_PARAMSET);
    ASSERT_EQ(reqs.size(), 1u);
    Record expected{};
    expected[0] = 0x86;
    expected[1] = reqs[0][1];
    std::copy(GetParam().value.begin(), GetParam().value.end(), expected.begin() + 2);
    expected[50] = static_cast<std::uint8_t>(GetParam().id);
    expected[51] = static_cast<std::uint8_t>(GetParam().id >> 8);
    EXPECT_EQ(reqs[0], expected) << GetParam().line;
}

// Numbers follow C notation, so 010 is 8 and 0x10 is 16. Too large ones keep their low 32 bits:
// 4294967296 becomes 0, and the 23 nines become 0xF67FFFFF. Missing volume values become 100 and a
// fourth is ignored. Texts are rebuilt from the split words, so several spaces shrink to one, and
// a first word of \0 clears the text whatever follows it. bluetoothname is cut at 29 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, SetForms,
    testing::Values(
        SetCase{"set serialnum 0x10", 17, le32({16})}, SetCase{"set age 010", 35, le32({8})},
        SetCase{"set age 35", 35, le32({35})}, SetCase{"set stepsrunning 4294967295", 89, le32({0xFFFFFFFFu})},
        SetCase{"set steptarget 4294967296", 83, le32({0})},
        SetCase{"set steptarget 99999999999999999999999", 83, le32({0xF67FFFFFu})},
        SetCase{"set lastdataupdate 3000000000", 111, le32({3000000000u})},
        SetCase{"set led -3", 8, le32({0xFFFFFFFDu})}, SetCase{"set led 2147483648", 8, le32({0x80000000u})},
        SetCase{"set gsrthresh -1 2", 9, le32({0xFFFFFFFFu, 2})}, SetCase{"set hrtarget 90 170", 60, le32({90, 170})},
        SetCase{"set volume 5", 34, le32({5, 100, 100})}, SetCase{"set volume 5 6", 34, le32({5, 6, 100})},
        SetCase{"set volume 5 6 7 8", 34, le32({5, 6, 7})}, SetCase{"set birth 7 14 1980", 65, le32({7, 14, 1980})},
        SetCase{"set ipaddress 10 0 0 1", 80, le32({10, 0, 0, 1})},
        SetCase{"set epoch 1000", 16, le32({1000, 0xFFFFFFFBu})},
        SetCase{"set epoch 4294967295 -14", 16, le32({0xFFFFFFFFu, 0xFFFFFFF2u})},
        SetCase{"set timezonechange 2147483646 0", 115, le32({2147483646u, 0})},
        SetCase{"set subject morning   walk", 48, textBytes("morning walk")}, SetCase{"set subject \\0", 48, {}},
        SetCase{"set subject \\0 ignored", 48, {}},
        SetCase{"set subject abcdefghijklmnopqrstuvwxyz0123", 48, textBytes("abcdefghijklmnopqrstuvwx")},
        SetCase{"set stepgoalmsg abcdefghijklmnopqrstuvwxyz0123", 101, textBytes("abcdefghijklmnopqrstuvwxy")},
        SetCase{"set username abcdefghijklmnopqrstuvwxyz0123456789", 75, textBytes("abcdefghijklmnopqrstuvwxyz012345")},
        SetCase{"set password hunter2", 76, textBytes("hunter2")},
        SetCase{"set welcomemsg aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeee", 107,
                textBytes("aaaaaaaaaa bbbbbbbbbb cccccccccc ddddddd")},
        SetCase{"set eegoal \x01", 102, {1}}, SetCase{"set bluetoothname ", 121, {}},
        SetCase{"set bluetoothname \\0", 121, {}}, SetCase{"set bluetoothname My Band", 121, textBytes("My Band")},
        SetCase{"set bluetoothname abcdefghijklmnopqrstuvwxyz0123456", 121, textBytes("abcdefghijklmnopqrstuvwxyz012")},
        SetCase{"set bt_mysterybyte 7", 122, {7}}, SetCase{"set bt_mysterybyte 0xff", 122, {0xFF}},
        SetCase{"set bt_remote_address 0:0:0:0:0:0", 120, {0, 0, 0, 0, 0, 0}},
        SetCase{"set bt_remote_address 1:2:a:B:ff:10", 120, {1, 2, 0xA, 0xB, 0xFF, 0x10}},
        SetCase{"set bt_link_data 00112233445566778899aabbccddeeFF",
                123,
                {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        SetCase{"set bt_link_data 00000000000000000000000000000000", 123, {}},
        SetCase{"set bt_local_port 3", 124, le32({3})}));

// The value is parsed completely before anything is sent, so a bad form never reaches the armband.
TEST_F(CuiTest, SetFormsThatDoNotFitFail) {
    // Wrong counts of values, bytes above 255 (256, and 100 in hexadecimal), digits outside
    // hexadecimal, and link data that is too short. The last line has the right 32 digits and
    // fails only on its g.
    const char* lines[] = {"set timezonechange 1",
                           "set timezonechange 1 2 3",
                           "set gsrthresh 1",
                           "set birth 1 2",
                           "set ipaddress 1 2 3",
                           "set bt_mysterybyte 256",
                           "set bt_remote_address 1:2:3:4:5",
                           "set bt_remote_address 1:2:3:4:5:6:7",
                           "set bt_remote_address 1:2:3:4:5:100",
                           "set bt_remote_address 1:2:3:4:5:g",
                           "set bt_link_data 0011",
                           "set bt_link_data 0011223344556677889900112233445g"};
    for (const char* line : lines) {
        auto [r, text] = interp(line);
        EXPECT_EQ(r, -1) << line;
        EXPECT_EQ(text, "cui_set(): (*pp->p_set)() failed\r\n") << line;
    }
    EXPECT_TRUE(requestsOf(CRB_PARAMSET).empty());
}

// The usage text goes to stdout and not into the reply. Compare "set bluetoothname " with a
// trailing space in the table above, which counts as an empty value and is sent.
TEST_F(CuiTest, SetWithoutValuePrintsUsage) {
    testing::internal::CaptureStdout();
    auto [r, text] = interp("set subject");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_THAT(out, HasSubstr("usage: set <parameter> value [value [value]]\r\n\nwhere <parameter> is one of:\r\n\n"
                               "    led\r\n    epoch\r\n"));
    EXPECT_TRUE(requestsOf(CRB_PARAMSET).empty());
}

// The exchange itself worked and the armband said no. That leaves the reply empty, unlike a failed
// exchange, which puts a message there.
TEST_F(CuiTest, RefusedSetFailsWithoutText) {
    model.failStatus(CRB_PARAMSET, 35, -1);
    auto [r, text] = interp("set age 3");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "");
}

// Checks set and get against each other. The address is set as bt_remote_address and read as
// bluetoothaddr, so both names reach the same value; single digits come back padded to two, in
// capitals.
TEST_F(CuiTest, ClockValuesRoundTrip) {
    ASSERT_EQ(send("set epoch 4294967295 3").first, 0);
    EXPECT_EQ(send("get epoch").second, "There have been 4294967295 seconds since the epoch.  Time zone 3.\r\n");
    ASSERT_EQ(send("set bt_remote_address 1:2:a:B:ff:10").first, 0);
    EXPECT_EQ(send("get bluetoothaddr").second, "Bluetooth address: 01:02:0A:0B:FF:10\r\n");
}

// ---- the exchange ----

TEST_F(CuiTest, EverySendTakesTheNextIdAndWrapsAt256) {
    // 300 sends pass the 256 possible ids, so the wrap from 255 to 0 is certain to happen. Each
    // send opens and closes the port, which shows that the counter outlives a session.
    for (int i = 0; i < 300; ++i) ASSERT_GE(send("get led").first, 0);
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 300u);
    for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i][1], static_cast<std::uint8_t>(reqs[i - 1][1] + 1));
}

// Two lost requests are the most a command survives, since the third send is the last one.
TEST_F(CuiTest, RetrySendsNewIdsAndPrintsRetryLines) {
    model.dropNext(2);
    testing::internal::CaptureStdout();
    auto [r, text] = send("get led");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "LED: 0\r\n");
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 3u);
    // A retry is a new request with an id of its own, so a late answer to an earlier send can be
    // told apart from the answer to this one.
    EXPECT_EQ(reqs[1][1], static_cast<std::uint8_t>(reqs[0][1] + 1));
    EXPECT_EQ(reqs[2][1], static_cast<std::uint8_t>(reqs[1][1] + 1));
    EXPECT_THAT(out, HasSubstr("exchange transmit retries:1 \nexchange transmit retries:2 \n"));
    // Retries that end in an answer leave no timeout behind.
    EXPECT_EQ(exchange_timeout, 0);
}

TEST_F(CuiTest, SilentArmbandTimesOutAfterThreeSends) {
    // More than the three sends can use up, so every one of them stays unanswered.
    model.dropNext(100);
    // The manual clock moves only when something waits on it, which makes the 150 ms below an
    // exact figure: 3 * 5 * 10.
    auto start = clock_.now();
    EXPECT_EQ(send("get led").first, -1);
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 3u);
    EXPECT_EQ(exchange_timeout, 1);
    // three sends of five failed receives, 10 ms after each
    EXPECT_EQ(clock_.now() - start, std::chrono::milliseconds(150));
    model.clearFaults();
    EXPECT_GE(send("get led").first, 0);
    // The next successful exchange takes the timeout flag back.
    EXPECT_EQ(exchange_timeout, 0);
}

// A reply is accepted only if both code and id fit. The first intruder has the right code 0x7 but
// the id before, the second has the right id but code 0x8. Neither causes a new send.
TEST_F(CuiTest, StaleAndWrongCodeRepliesAreSkipped) {
    model.staleIdBeforeNext();
    model.wrongCodeBeforeNext();
    testing::internal::CaptureStderr();
    auto [r, text] = send("get led");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "LED: 0\r\n");
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 1u);
    char line[64];
    // The cast wraps the previous id within a byte, so a request with id 0 is expected to be
    // preceded by a reply with id 255.
    std::snprintf(line, sizeof line, "cmd: cd/id 0x87/%d\r\nrep: cd/id 0x7/%d\r\n", reqs[0][1],
                  static_cast<std::uint8_t>(reqs[0][1] - 1));
    EXPECT_THAT(err, HasSubstr(line));
    std::snprintf(line, sizeof line, "rep: cd/id 0x8/%d\r\n", reqs[0][1]);
    EXPECT_THAT(err, HasSubstr(line));
}

// Foreign records use up receive attempts just as silence does. A send makes five of them, so an
// endless foreign stream still ends in a timeout after three sends.
TEST_F(CuiTest, ForeignStreamCannotHoldASend) {
    model.foreignOnly(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send("get led").first, -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 3u);
    EXPECT_EQ(exchange_timeout, 1);
    model.foreignOnly(false);
    // Four foreign records leave the fifth and last receive for the answer. One more would push it
    // out of this send.
    model.foreignRecords(4);  // four foreign records, then the answer: within one send
    testing::internal::CaptureStderr();
    EXPECT_EQ(send("get age").second, "Age: 34 years \r\n");
    testing::internal::GetCapturedStderr();
}

// If the link cannot send, there is no second try, and the timeout flag stays 0 because nobody was
// waited for.
TEST_F(CuiTest, SendFailureEndsAtOnce) {
    fakepacket::failSend(true);
    EXPECT_EQ(interp("get led").first, -1);
    EXPECT_EQ(fakepacket::calls().sends, 1);
    EXPECT_EQ(exchange_timeout, 0);
}

// ---- the parameter cache ----

TEST_F(CuiTest, ParameterCacheBelongsToOnePortSession) {
    // The size of one parameter value, which crb_paramget copies out.
    std::uint8_t v[48];
    ASSERT_TRUE(serial_open("COM3", CUI_SPEED, 14, 0, 0));
    ASSERT_EQ(cui::crb_paramget(17, v), 0);
    // The serial number is stored low byte first.
    EXPECT_EQ(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24, 4200117);
    EXPECT_EQ(cui::crb_paramget(12, v), -1);
    serial_close();

    // A second armband with serial number 777 takes over the link. If closing the port did not
    // drop the cache, the next lookup would return 4200117 from the first.
    qvemu::ArmbandModel other(qvemu::ArmbandKind::GR24, 777);
    other.eraseParam(13);
    fakepacket::install(&other);
    ASSERT_TRUE(serial_open("COM4", CUI_SPEED, 14, 0, 0));
    ASSERT_EQ(cui::crb_paramget(17, v), 0);
    EXPECT_EQ(v[0] | v[1] << 8, 777);
    EXPECT_EQ(cui::crb_paramget(13, v), -1);  // a failed fill is no value
    ASSERT_EQ(cui::crb_paramget(14, v), 0);
    EXPECT_EQ(v[0], 8);
    serial_close();
    // one fill per session: three PARAMGETs
    std::size_t gets = 0;
    // The comparison adds 1 for each PARAMGET and 0 for other requests.
    for (const auto& r : other.requests()) gets += r.record[0] == CRB_PARAMGET;
    EXPECT_EQ(gets, 3u);
}

// ---- the interpreter ----

TEST_F(CuiTest, CommandLookup) {
    // A command may be shortened until it is ambiguous: "g" is enough for get, "re" fits four
    // commands. "help\r\n" fails because a line of one word keeps its line end in the name, while
    // "ge version\r\n" loses it after the second word.
    testing::internal::CaptureStdout();
    EXPECT_EQ(send("re").first, -1);
    EXPECT_EQ(send("lo").first, -1);
    EXPECT_EQ(send("help\r\n").first, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("# 're' is ambiguous: record retrieve remind reboot \r\n"));
    EXPECT_THAT(out, HasSubstr("# 'lo' is ambiguous: log long \r\n"));
    EXPECT_THAT(out, HasSubstr("# 'help\r\n' is an unrecognized command\r\n"));
    EXPECT_EQ(send("g version").second, "Version: 8.01.05\r\n");
    EXPECT_EQ(send("ge version\r\n").second, "Version: 8.01.05\r\n");
    EXPECT_EQ(cmdinterp_error, 0);
    testing::internal::CaptureStdout();
    // Leading spaces make the command fail without a message. Only the return value and
    // cmdinterp_error show it.
    EXPECT_EQ(send("  get version").first, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cmdinterp_error, -1);
}

// Thirty words are offered. The split stops after w23, and the slot behind it holds the null that
// ends the list.
TEST_F(CuiTest, SplittingStopsAt24Arguments) {
    std::string line = "w0";
    for (int i = 1; i < 30; ++i) line += " w" + std::to_string(i);
    int argc = 0;
    char** argv = nullptr;
    EXPECT_EQ(cui::mkargs(line.data(), &argc, &argv), 24);
    EXPECT_STREQ(argv[23], "w23");
    EXPECT_EQ(argv[24], nullptr);
    // Only spaces separate words: the tab stays inside the first one. Two spaces count as one
    // break, and the carriage return ends the line, so y is never seen.
    std::string tabbed = "get\tversion  x\r\ny";
    cui::mkargs(tabbed.data(), &argc, &argv);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "get\tversion");
    // The split works in place and writes a zero over the carriage return. The length 17 is needed
    // because the literal contains that zero.
    EXPECT_EQ(tabbed, std::string("get\tversion  x\0\ny", 17));
}

TEST_F(CuiTest, LinesOver127CharactersAreRefusedWhole) {
    // 7 characters plus 120 spaces make 127, the longest line accepted.
    std::string ok = "get led" + std::string(120, ' ');
    ASSERT_EQ(ok.size(), 127u);
    EXPECT_EQ(send(ok).second, "LED: 0\r\n");
    // 12 + 116 = 128 characters. Cutting the line would store a shortened subject, so the test
    // insists that no PARAMSET is sent.
    std::string tooLong = "set subject " + std::string(116, 'k');
    ASSERT_EQ(tooLong.size(), 128u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(tooLong).first, -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cmdinterp_error, -1);
    EXPECT_TRUE(requestsOf(CRB_PARAMSET).empty());
}

// Joins argv[2] up to but not including argv[5] with single spaces. The whole tail "ab cde f" has
// 8 characters, so a limit of 7 ends on the space. The limit does not count the terminator, so
// dest needs one byte more.
TEST_F(CuiTest, CopyCmdTail) {
    char* argv[] = {const_cast<char*>("set"), const_cast<char*>("x"), const_cast<char*>("ab"), const_cast<char*>("cde"),
                    const_cast<char*>("f")};
    char dest[8];
    EXPECT_EQ(cui::copy_cmdtail(dest, argv, 2, 5, 7), 7u);
    EXPECT_STREQ(dest, "ab cde ");
    EXPECT_EQ(cui::copy_cmdtail(dest, argv, 2, 5, 5), 5u);
    EXPECT_STREQ(dest, "ab cd");
}

TEST_F(CuiTest, ExitCommandsReplyOkOrExit) {
    // A successful command first, so that neither an error nor a timeout is pending and both exit
    // commands just answer OK.
    EXPECT_EQ(send("get led").first, 8);
    EXPECT_EQ(send("onerror 3").second, "OK\n");
    EXPECT_EQ(send("ontimeout 4").second, "OK\n");
    // The block runs in a child process, since a pending error makes "onerror 3" end the program
    // with code 3. The test process keeps its own state.
    EXPECT_EXIT(
        {
            send("get memory");
            send("onerror 3");
        },
        testing::ExitedWithCode(3), "");
    // Here the exchange has to time out; a command that merely failed is the business of onerror.
    EXPECT_EXIT(
        {
            model.dropNext(100);
            send("get led");
            send("ontimeout 4");
        },
        testing::ExitedWithCode(4), "");
}

// The checks accept shortened names, as the interpreter does: "pr" is taken for the product code.
// A word count that is too small gives false even if the words behind it would match.
TEST_F(CuiTest, HookFunctions) {
    char* fileInit[] = {const_cast<char*>("file"), const_cast<char*>("init")};
    char* setEpoch[] = {const_cast<char*>("set"), const_cast<char*>("epoch")};
    char* getPr[] = {const_cast<char*>("get"), const_cast<char*>("pr")};
    char* getSer[] = {const_cast<char*>("get"), const_cast<char*>("serialnum")};
    char* disc[] = {const_cast<char*>("discover")};
    EXPECT_TRUE(IsClearDataCmd(2, fileInit));
    EXPECT_FALSE(IsClearDataCmd(1, fileInit));
    EXPECT_TRUE(IsSetEpochCmd(2, setEpoch));
    EXPECT_FALSE(IsSetEpochCmd(2, fileInit));
    EXPECT_TRUE(IsGetProductCodeCmd(2, getPr));
    EXPECT_TRUE(IsGetSerialNumberCmd(2, getSer));
    EXPECT_FALSE(IsGetSerialNumberCmd(2, getPr));
    EXPECT_TRUE(IsDiscoverCmd(1, disc));
    EXPECT_EQ(checkCmdStatus(1, disc, nullptr, 0), 0);

    // The value runs from the end of the key to the next space, so 0123 is exchanged and " tail"
    // moves along behind the longer value.
    char text[32] = "ret X 0123 tail";
    EXPECT_EQ(replaceValue(text, sizeof text, "ret X ", "ABCDEF"), 1);
    EXPECT_STREQ(text, "ret X ABCDEF tail");
    EXPECT_EQ(replaceValue(text, sizeof text, "nokey", "1"), 0);
    // The result would need 6 + 10 + 5 characters and a terminator, 22 bytes in all. With room for
    // 20 the call returns 0 and leaves the text as it was.
    EXPECT_EQ(replaceValue(text, 20, "ret X ", "0123456789"), 0);
    EXPECT_STREQ(text, "ret X ABCDEF tail");
}

// A message arrives formatted, as one record of severity 6, the informational level of syslog.
TEST_F(CuiTest, LogMsgGoesToTheSystemLog) {
    qvp::LogCapture capture;
    HookInit("cui-test");
    LogMsg("line %d of %s", 3, "batch");
    HookCleanup();
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, 6);
    EXPECT_EQ(records[0].text, "line 3 of batch");
}

TEST_F(CuiTest, TransientGetIsAReplayableScript) {
    // The number of bins is not asked for. The loop reads index after index until one is refused,
    // so three bins take four BIN requests.
    model.setBins({600, 601, 602});
    auto [r, text] = send("transient get");
    ASSERT_GE(r, 0);
    EXPECT_THAT(text, testing::StartsWith("set stepstoday 8421\r\nset stepsyesterday 10233\r\n"));
    EXPECT_THAT(text, HasSubstr("set vigrunning 644\r\nset lastdataupdate 1765800000\r\n"
                                "bin set 0 600\r\nbin set 1 601\r\nbin set 2 602\r\n"));
    EXPECT_EQ(requestsOf(CRB_BIN).size(), 4u);
    EXPECT_EQ(send("transient x").first, -1);
    EXPECT_EQ(interp("transient").second, "# usage: transient get\r\n# usage: transient reset\r\n");
}

// Resetting sets the bins to 600, not to zero, and leaves their number unchanged.
TEST_F(CuiTest, TransientResetAndEndlessBins) {
    model.setBins(std::vector<std::uint16_t>(5, 1));
    ASSERT_EQ(send("transient reset").second, "");
    EXPECT_EQ(model.bins(), std::vector<std::uint16_t>(5, 600));
    EXPECT_EQ(model.paramU32(87), 0u);
    EXPECT_EQ(requestsOf(CRB_PARAMSET).size(), 13u);

    // an armband that never refuses an index: the loop ends with the
    // 16-bit index range
    model.clearLog();
    model.setEndlessBins(true);
    // This reply is far longer than the 65536 characters that send() offers by default, so the
    // test goes through a batch, which stores the text for the caller.
    CCmdResponseList list;
    ASSERT_EQ(list.AddCmd("transient get", 0, 0, 0), 0);
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), 1);
    // Indexes 0 to 65535 are each asked once. A 16-bit counter tested only for a refusal would
    // start again at 0 and never finish.
    EXPECT_EQ(requestsOf(CRB_BIN).size(), 65536u);
    ASSERT_NE(list.GetResponseString(0), nullptr);
    EXPECT_THAT(list.GetResponseString(0), testing::EndsWith("bin set 65535 600\r\n"));
}

// After the failure at parameter 90 the rest of the parameters is left out, which is why the bins
// follow straight after stepsrunning. The bins are still read, and their success must not turn the
// result back into 0.
TEST_F(CuiTest, TransientParameterFailureIsRemembered) {
    model.failStatus(CRB_PARAMGET, 90, -1);
    auto [r, text] = interp("transient get");
    EXPECT_EQ(r, -1);
    EXPECT_THAT(text, HasSubstr("set stepsrunning 512334\r\nbin set 0 600\r\n"));
}

// The lines cover long output from different places: a script, a single value, the help, an
// ambiguity list and a usage text.
TEST_F(CuiTest, NoHandlerWritesPastTheReplyCapacity) {
    model.setBins(std::vector<std::uint16_t>(24, 600));
    const char* lines[] = {"transient get", "get banner", "help", "get s", "transient"};
    for (const char* line : lines) {
        ASSERT_TRUE(serial_open("COM3", CUI_SPEED, 14, 0, 0));
        // The handler is told of 16 bytes while 64 exist. A write beyond the limit therefore lands
        // in the # signs, where the loop below finds it.
        std::vector<char> area(64, '#');
        std::string copy = line;
        int r = cui::cmd_interp(copy.data(), area.data(), 16);
        serial_close();
        EXPECT_EQ(r, -1) << line;
        // The terminator has to lie within the 16 bytes as well.
        EXPECT_LT(std::strlen(area.data()), 16u) << line;
        for (std::size_t i = 16; i < area.size(); ++i) ASSERT_EQ(area[i], '#') << line;
    }
}

// ---- entry points ----

TEST_F(CuiTest, SendCommandOutputBoundary) {
    EXPECT_EQ(send("get led", 8).first, -4);  // "LED: 0\r\n" is 8 characters
    EXPECT_EQ(send("get led", 9), std::make_pair(8, std::string("LED: 0\r\n")));
    // A successful set has an empty text, which needs one byte for its terminator. With no room at
    // all even that fails with -4.
    EXPECT_EQ(send("set led 1", 1), std::make_pair(0, std::string("")));
    EXPECT_EQ(send("set led 1", 0).first, -4);
    EXPECT_FALSE(fakepacket::isOpen());
}

// Splitting a line writes zeros into it, so SendCommand has to do that on a copy. The text after
// the line end does not disturb the command.
TEST_F(CuiTest, SendCommandLeavesTheCallersLineAlone) {
    char line[] = "get led\r\nrest";
    char out[64];
    EXPECT_EQ(SendCommand("COM3", 14, 0, 0, nullptr, line, out, sizeof out), 8);
    EXPECT_STREQ(line, "get led\r\nrest");
}

TEST_F(CuiTest, PortNames) {
    struct Case {
        const char* given;
        const char* opened;  // null: refused before the link is touched
    } cases[] = {
        {"COM3", "\\\\.\\COM3"},
        {"\\.\\COM3", "\\.\\COM3"},
        {"\\.\\COM123456789", "\\.\\COM123456789"},  // 15 characters
        {"COM123456789012", "\\\\.\\COM123456789012"},
        {"\\.\\COM1234567890", nullptr},  // 16
        {"COM1234567890123", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Clears the call log, so that each case is compared with its own calls only.
        fakepacket::reset();
        char line[] = "get led";
        char out[64];
        int r = SendCommand(c.given, 14, 0xFFFFFFFFu, 0, nullptr, line, out, sizeof out);
        if (c.opened) {
            EXPECT_EQ(r, 8) << c.given;
            ASSERT_EQ(fakepacket::calls().initNames.size(), 1u);
            EXPECT_EQ(fakepacket::calls().initNames[0], c.opened);
            // The order of calls for one command: address and medium are set before init opens the
            // port, and destroy comes last. 4294967295 is the peer address 0xFFFFFFFF.
            EXPECT_EQ(fakepacket::calls().log,
                      (std::vector<std::string>{"attach 3", "setaddr 14 4294967295", "medium 0",
                                                std::string("init ") + c.opened + " 921600", "destroy"}));
        } else {
            EXPECT_EQ(r, -2);
            // The name is refused before the link is attached, so there is nothing to undo.
            EXPECT_TRUE(fakepacket::calls().log.empty());
        }
    }
}

// After a failed init there is no destroy, which would close something that never opened. The
// entry keeps its code 0, because no line was run.
TEST_F(CuiTest, FailedOpenLeavesNothingToClose) {
    fakepacket::failInit(true);
    CCmdResponseList list;
    ASSERT_EQ(list.AddCmd("get led", 0, 0, 0), 0);
    EXPECT_EQ(SendCommands("COM3", 14, 0, 1, nullptr, list), -2);
    EXPECT_EQ(list.GetResponseCode(0), 0);
    EXPECT_EQ(fakepacket::calls().log,
              (std::vector<std::string>{"attach 3", "setaddr 14 0", "medium 1", "init \\\\.\\COM3 921600"}));
    fakepacket::failInit(false);
    // the session was given back
    EXPECT_EQ(send("get led").first, 8);
}

// The callback is checked first, so a null one gives -3 with the link untouched. With a valid one
// the port is opened with the addresses 0 and 0, not with those passed in, and closed again.
TEST_F(CuiTest, DebugEntryPoints) {
    auto cb = +[](char, int, const char*, const char*) { return 0; };
    EXPECT_EQ(DebugArmband("COM3", 14, 0xFFFFFFFFu, nullptr), -3);
    EXPECT_TRUE(fakepacket::calls().log.empty());
    EXPECT_EQ(DebugArmband("COM3", 14, 0xFFFFFFFFu, cb), -1);
    EXPECT_EQ(fakepacket::calls().log,
              (std::vector<std::string>{"attach 3", "setaddr 0 0", "medium 0", "init \\\\.\\COM3 921600", "destroy"}));
    EXPECT_EQ(DebugArmband("COM1234567890123", 14, 0, cb), -2);
    unsigned char buf[4];
    fakepacket::reset();
    // The stream call checks its pointers and never uses the link.
    EXPECT_EQ(DebugStream(1, buf, 4, cb), 0);
    EXPECT_EQ(DebugStream(1, nullptr, 4, cb), -1);
    EXPECT_EQ(DebugStream(1, buf, 4, nullptr), -1);
    EXPECT_TRUE(fakepacket::calls().log.empty());
    // The callback must not stay installed after the entry points return.
    EXPECT_EQ(get_callback(), nullptr);
}

TEST_F(CuiTest, CallbackRange) {
    // Static, because a lambda that is to become a plain function pointer cannot capture anything.
    static std::vector<int> seen;
    seen.clear();
    auto cb = +[](char kind, int percent, const char*, const char*) {
        // Packs kind and percentage into one number: kind 1 at 100 percent is 1100.
        seen.push_back(kind * 1000 + percent);
        return 0;
    };
    initCallback(cb);
    EXPECT_EQ(get_callback(), &cui_callback);
    // Percentages are mapped onto the range and rounded down. 50 percent of 10 to 60 gives 35, and
    // 33 percent of 70 to 100 gives 70 + 9 = 79.
    set_callbackrange(10, 60);
    call_callback(0, 50, "Executing command", nullptr);
    call_callback(0, 100, nullptr, nullptr);
    set_callbackrange(70, 100);
    call_callback(0, 33, nullptr, nullptr);
    call_callback(1, 100, nullptr, nullptr);
    clearCallback();
    // With no callback installed the call returns 0 and reaches nobody, so seen gets no fifth
    // entry.
    EXPECT_EQ(call_callback(0, 5, nullptr, nullptr), 0);
    EXPECT_EQ(seen, (std::vector<int>{35, 60, 79, 1100}));
}

// The three calls share a reply area and a count. serial_writeBytes runs the line and fills both,
// serial_getBytesRead reports the length, and serial_readBytes copies the area and clears it. The
// line is sent repeatedly, so it must come back unchanged.
TEST_F(CuiTest, ReadAndWriteBytes) {
    char line[] = "get led";
    EXPECT_EQ(serial_writeBytes(line), 0);  // not open
    ASSERT_TRUE(serial_open("COM3", CUI_SPEED, 14, 0, 0));
    EXPECT_EQ(serial_writeBytes(line), 1);
    EXPECT_EQ(serial_getBytesRead(), 8u);
    char out[16] = {};
    // Four bytes cannot take the eight of the reply, so nothing is copied, yet the reply is gone
    // after this call.
    EXPECT_EQ(serial_readBytes(out, 4), 0u);
    // the first call cleared the area, the count stays
    EXPECT_EQ(serial_readBytes(out, sizeof out), 8u);
    EXPECT_EQ(out[0], '\0');
    // A fresh write brings the reply back, and this time the first read is large enough.
    EXPECT_EQ(serial_writeBytes(line), 1);
    serial_getBytesRead();
    EXPECT_EQ(serial_readBytes(out, sizeof out), 8u);
    EXPECT_EQ(std::string(out, 8), "LED: 0\r\n");
    char bad[] = "get memory";
    EXPECT_EQ(serial_writeBytes(bad), 0);
    serial_close();
}

// ---- batches ----

struct BatchCase {
    std::uint32_t flags;  // of the failing middle line (capability 8 with flag 4)
    // 3 if the batch ran to its end, 1 if it stopped quietly at the middle line, -1 if it stopped
    // with an error.
    int result;
    // Set to 1 only when the batch returns -1. Otherwise it stays 0, which cannot be told from a
    // failure of the first line without looking at the result.
    int failedIndex;
    int code2;  // the last entry's code
    // True if the third line was run.
    bool text2;
    std::size_t paramGets;  // nothing is sent after a stop
};

class Batch : public CuiTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(Batch, Outcome) {
    CCmdResponseList list;
    ASSERT_EQ(list.AddCmd("get led", 7, 0, 0), 0);
    // The mask 8 is part of the armband's capabilities (58), so with flag 4 the line is not
    // skipped but run, and then it fails as in the other cases.
    ASSERT_EQ(list.AddCmd("get memory", 8, GetParam().flags, GetParam().flags & 4 ? 8 : 0), 1);
    ASSERT_EQ(list.AddCmd("get age", 9, 0, 0), 2);
    EXPECT_EQ(SendCommands("\\.\\COM3", 14, 0xFFFFFFFFu, 0, nullptr, list), GetParam().result);
    EXPECT_EQ(list.GetFailedIndex(), GetParam().failedIndex);
    EXPECT_EQ(list.GetResponseCode(0), 0);
    EXPECT_STREQ(list.GetResponseString(0), "LED: 0\r\n");
    EXPECT_EQ(list.GetResponseCode(1), -1);
    // A failed line leaves a null text, while a successful set stores an empty one.
    EXPECT_EQ(list.GetResponseString(1), nullptr);
    EXPECT_EQ(list.GetResponseCode(2), GetParam().code2);
    if (GetParam().text2)
        EXPECT_STREQ(list.GetResponseString(2), "Age: 34 years \r\n");
    else
        EXPECT_EQ(list.GetResponseString(2), nullptr);
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), GetParam().paramGets);
    EXPECT_FALSE(fakepacket::isOpen());
}

// When 1 and 2 are both set, 2 decides, so 3 ends like 2. Flag 4 adds one request for the
// capabilities and changes nothing else: 4, 5 and 6 end like 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Flags, Batch,
                         testing::Values(BatchCase{0, -1, 1, 0, false, 2}, BatchCase{1, 3, 0, 0, true, 3},
                                         BatchCase{2, 1, 0, 0, false, 2}, BatchCase{3, 1, 0, 0, false, 2},
                                         // flag 4: the capability query comes first, then the line fails
                                         BatchCase{4, -1, 1, 0, false, 3}, BatchCase{5, 3, 0, 0, true, 4},
                                         BatchCase{6, 1, 0, 0, false, 3}));

TEST_F(CuiTest, ConditionalLinesAskCapabilitiesOnce) {
    CCmdResponseList list;
    ASSERT_GE(list.AddCmd("get version", 0, 0, 0), 0);
    ASSERT_GE(list.AddCmd("get timezonechange", 0, 4, 8), 0);
    ASSERT_GE(list.AddCmd("get bluetoothaddr", 0, 4, 32), 0);
    // 64 is not contained in 58, so this line is skipped with -2 and nothing is sent for it.
    ASSERT_GE(list.AddCmd("get led", 0, 4, 64), 0);
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), 4);
    EXPECT_EQ(list.GetResponseCode(1), 0);
    EXPECT_EQ(list.GetResponseCode(2), 0);
    EXPECT_STREQ(list.GetResponseString(2), "Bluetooth address: 00:1A:7D:DA:71:13\r\n");
    EXPECT_EQ(list.GetResponseCode(3), -2);
    int capsAsked = 0;
    // Byte 2 of a PARAMGET holds the parameter id, and 108 is the one for the capabilities.
    for (const auto& r : requestsOf(CRB_PARAMGET)) capsAsked += r[2] == 108;
    EXPECT_EQ(capsAsked, 1);
}

// Without parameter 108 the query fails and every capability counts as missing. The failure is
// remembered, so the second conditional line does not ask again. The plain line between them runs
// as usual.
TEST_F(CuiTest, FailedCapabilityQuerySkipsEveryConditionalLine) {
    model.eraseParam(108);
    CCmdResponseList list;
    ASSERT_GE(list.AddCmd("get timezonechange", 0, 4, 8), 0);
    ASSERT_GE(list.AddCmd("get led", 0, 0, 0), 0);
    ASSERT_GE(list.AddCmd("get bluetoothname", 0, 4, 32), 0);
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), 3);
    EXPECT_EQ(list.GetResponseCode(0), -2);
    EXPECT_EQ(list.GetResponseCode(1), 0);
    EXPECT_EQ(list.GetResponseCode(2), -2);
    int capsAsked = 0;
    for (const auto& r : requestsOf(CRB_PARAMGET)) capsAsked += r[2] == 108;
    EXPECT_EQ(capsAsked, 1);
}

// The five calls are attach, setaddr, medium, init and destroy. The port is opened even if there
// is no line to send.
TEST_F(CuiTest, EmptyBatchOpensAndCloses) {
    CCmdResponseList list;
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), 0);
    EXPECT_EQ(fakepacket::calls().log.back(), "destroy");
    EXPECT_EQ(fakepacket::calls().log.size(), 5u);
}

// The empty text shows that the line was run, since an entry that was never reached holds a null
// pointer and the same code 0.
TEST_F(CuiTest, SuccessfulSetStoresAnEmptyText) {
    CCmdResponseList list;
    ASSERT_GE(list.AddCmd("set age 40", 0, 0, 0), 0);
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), 1);
    EXPECT_EQ(list.GetResponseCode(0), 0);
    ASSERT_NE(list.GetResponseString(0), nullptr);
    EXPECT_STREQ(list.GetResponseString(0), "");
}

// ---- one session at a time ----

TEST(PortSession, SecondSessionWaitsForTheFirst) {
    // A second request on the same thread is turned down at once, because waiting for itself would
    // never end. Another thread waits until the session is released.
    ASSERT_TRUE(qvp::acquirePortSession());
    EXPECT_FALSE(qvp::acquirePortSession());  // nested on the same thread
    std::atomic<bool> got{false};
    std::thread other([&] {
        if (qvp::acquirePortSession()) {
            got = true;
            qvp::releasePortSession();
        }
    });
    // Gives the other thread time to reach its acquire and block there, while this thread still
    // holds the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    qvp::releasePortSession();
    // Waits until the other thread has taken and released the session, so that the final check
    // does not race with it and nothing stays held for later tests.
    other.join();
    EXPECT_TRUE(got.load());
}
