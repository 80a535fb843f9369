// The command library end to end: entry points of the real builds, the real
// packet link on a umockdev tty, the emulated armband behind it.
#include "CuiDeviceFixture.h"

#include <cstdlib>
#include <cstring>

using namespace cuitest;
using testing::HasSubstr;

namespace {

// Each value becomes four bytes, lowest first, whatever the byte order of the host: 1000 gives E8
// 03 00 00, and -2 written as 0xFFFFFFFE gives FE FF FF FF.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    return out;
}

// The terminating zero is not included. Expected records start out zeroed, so the bytes after the
// text are compared as zero anyway.
std::vector<std::uint8_t> textBytes(const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); }

// The position of a case in kGets is also its index in the response list, because the lines are
// added in table order to an empty list.
struct GetCase {
    const char* line;
    const char* reply;
};

// One get per rendering form.
const GetCase kGets[] = {
    {"get led", "LED: 0\r\n"},
    {"get value", "Not implemented\r\n"},
    {"get banner", "Banner: \"Quovera RX720\"\r\n"},
    {"get version", "Version: 8.01.05\r\n"},
    {"get epoch", "There have been 1765843200 seconds since the epoch.  Time zone -5.\r\n"},
    {"get serial", "Serial number: 4200117\r\n"},
    {"get battery", "Battery voltage: 3.950  Max voltage: 4.200 Charged to 85%\r\n"},
    {"get volume", "Volume: 5 audible, 100 tactile, 100 status\r\n"},
    {"get sex", "Sex: Male\r\n"},
    {"get gsrthresh", "gthresh  offbody: 20  onbody: 40\r\n"},
    {"get subject", "Subject: demo.member\r\n"},
    {"get handed", "Handed: Right \r\n"},
    {"get birth", "birth: 07/14/1980\r\n"},
    {"get charge", "Status: green3\r\n"},
    {"get spewmode", "Spew is off\r\n"},
    {"get checksum", "Checksum: 3735928559 305419896 42\r\n"},
    {"get password", "Password: ********\r\n"},
    {"get ipaddress", "IP address: 192.168.1.20\r\n"},
    {"get orientation", "Status: right-side-up\r\n"},
    {"get timezonechange", "Time zone will be changed at epoch 2147483646 to zone 0.\r\n"},
    {"get capabilities", "Capabilities: 58\r\n"},
    {"get bluetoothaddr", "Bluetooth address: 00:1A:7D:DA:71:13\r\n"},
    {"get bluetoothname", "Bluetooth name: RX720-117\r\n"},
    {"get bt_link_data", "Bluetooth link data: 0F1E2D3C4B5A69788796A5B4C3D2E1F0\r\n"},
};

// Joins the device fixture with a Mode parameter, so each TEST_P below runs once over the cable
// and once over the radio.
class CuiModes : public CuiDeviceTest, public testing::WithParamInterface<Mode> {};

}  // namespace

TEST_P(CuiModes, EveryRenderingFormInOneSession) {
    attach(qvemu::ArmbandKind::RX720);
    const unsigned medium = GetParam().medium;
    CCmdResponseList list;
    for (const GetCase& c : kGets) ASSERT_GE(list.AddCmd(c.line, 0, 0, 0), 0);
    // All 24 lines share one open port. The result is the number of lines dealt with, so a batch
    // that stopped early would not reach the table size.
    ASSERT_EQ(library(26).sendCommands(port.c_str(), 14, peerFor(medium), medium, nullptr, list),
              static_cast<int>(std::size(kGets)));
    for (std::size_t i = 0; i < std::size(kGets); ++i) {
        EXPECT_EQ(list.GetResponseCode(static_cast<std::uint32_t>(i)), 0);
        EXPECT_STREQ(list.GetResponseString(static_cast<std::uint32_t>(i)), kGets[i].reply) << kGets[i].line;
    }
    // every record went from own address 14 to the peer of the mode
    auto reqs = model->requests();
    // One request per line holds even for "get value": its "Not implemented" reply is still the
    // rendering of an answer from the armband.
    ASSERT_EQ(reqs.size(), std::size(kGets));
    for (const auto& r : reqs) {
        EXPECT_EQ(r.src, 14u);
        EXPECT_EQ(r.dst, peerFor(medium));
        EXPECT_EQ(r.radioMode, medium == 1);
    }
}

// Checks the whole request record instead of the reply, since a successful set returns 0 and
// prints nothing. The table covers number forms, default values, joined words, and texts cut at
// the limit of their parameter: 24 characters for subject, 25 for eegoalmsg, 32 for hostname and
// 40 for welcomemsg.
TEST_P(CuiModes, SetFormsReachTheArmbandByteExact) {
    attach(qvemu::ArmbandKind::RX720);
    const unsigned medium = GetParam().medium;
    struct SetCase {
        const char* line;
        // Parameter id, expected low byte first in bytes 50 and 51 of the record.
        std::uint16_t id;
        // Leading bytes of the 48-byte value that starts at byte 2. Whatever is not listed must be
        // zero, so {} stands for an all-zero value, as with a text of \0.
        std::vector<std::uint8_t> value;
    } cases[] = {
        {"set serialnum 0x10", 17, le32({16})},
        {"set steptarget 3000000000", 83, le32({3000000000u})},
        {"set led -3", 8, le32({0xFFFFFFFDu})},
        {"set gsrthresh 1 -2", 9, le32({1, 0xFFFFFFFEu})},
        {"set volume 5", 34, le32({5, 100, 100})},
        {"set birth 7 14 1980", 65, le32({7, 14, 1980})},
        {"set ipaddress 10 0 0 1", 80, le32({10, 0, 0, 1})},
        {"set epoch 4294967295 2", 16, le32({0xFFFFFFFFu, 2})},
        {"set epoch 1000", 16, le32({1000, 0xFFFFFFFBu})},
        {"set timezonechange 2147483646 0", 115, le32({2147483646u, 0})},
        {"set subject morning   walk", 48, textBytes("morning walk")},
        {"set subject abcdefghijklmnopqrstuvwxyz0123", 48, textBytes("abcdefghijklmnopqrstuvwx")},
        {"set eegoalmsg abcdefghijklmnopqrstuvwxyz0123", 102, textBytes("abcdefghijklmnopqrstuvwxy")},
        {"set hostname abcdefghijklmnopqrstuvwxyz0123456789", 81, textBytes("abcdefghijklmnopqrstuvwxyz012345")},
        {"set welcomemsg 0123456789 0123456789 0123456789 0123456789", 107,
         textBytes("0123456789 0123456789 0123456789 0123456")},
        {"set welcomemsg \\0", 107, {}},
        {"set bluetoothname ", 121, {}},
        {"set bt_mysterybyte 0", 122, {0}},
        {"set bt_remote_address 0:0:0:0:0:0", 120, {0, 0, 0, 0, 0, 0}},
        {"set bt_link_data 00000000000000000000000000000000", 123, {}},
        {"set bt_local_port 0", 124, le32({0})},
    };
    for (const auto& c : cases) {
        // The log has to be emptied for each case, otherwise the check for exactly one PARAMSET
        // would count those of earlier cases.
        model->clearLog();
        auto [r, text] = send(26, c.line, medium);
        ASSERT_EQ(r, 0) << c.line;
        auto reqs = requestsOf(CRB_PARAMSET);
        ASSERT_EQ(reqs.size(), 1u) << c.line;
        qvemu::Record expected{};
        expected[0] = 0x86;
        // The exchange id depends on how many sends went before, so it is copied from the request
        // and thereby left out of the comparison.
        expected[1] = reqs[0][1];
        std::copy(c.value.begin(), c.value.end(), expected.begin() + 2);
        expected[50] = static_cast<std::uint8_t>(c.id);
        expected[51] = static_cast<std::uint8_t>(c.id >> 8);
        EXPECT_EQ(reqs[0], expected) << c.line;
    }
    // The model keeps what was set: the last epoch line was "set epoch 1000". It named no zone and
    // was sent with -5, not with the 2 that the line before it had set.
    EXPECT_EQ(send(26, "get epoch", medium).second, "There have been 1000 seconds since the epoch.  Time zone -5.\r\n");
}

// The mode's name becomes the suffix of the test name, as in
// Media/CuiModes.SetFormsReachTheArmbandByteExact/cable.
INSTANTIATE_TEST_SUITE_P(Media, CuiModes, testing::Values(Mode{0, "cable"}, Mode{1, "radio"}),
                         [](const testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

TEST_F(CuiDeviceTest, BatchOutcomesOverFlags) {
    attach(qvemu::ArmbandKind::RX720);
    // "get memory" is the line that fails, and flags belong to it alone. With 0 the batch stops
    // and returns -1 with failed index 1; with 1 it goes on and returns 3; with 2 it stops but
    // returns 1 and leaves the failed index 0.
    struct Case {
        std::uint32_t flags;
        int result, failed, code2;
        std::size_t gets;
    } cases[] = {{0, -1, 1, 0, 2}, {1, 3, 0, 0, 3}, {2, 1, 0, 0, 2}};
    for (const Case& c : cases) {
        model->clearLog();
        CCmdResponseList list;
        ASSERT_EQ(list.AddCmd("get version", 0, 0, 0), 0);
        ASSERT_EQ(list.AddCmd("get memory", 0, c.flags, 0), 1);
        ASSERT_EQ(list.AddCmd("get serial", 0, 0, 0), 2);
        EXPECT_EQ(library(24).sendCommands(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list), c.result);
        EXPECT_EQ(list.GetFailedIndex(), c.failed);
        EXPECT_STREQ(list.GetResponseString(0), "Version: 8.01.05\r\n");
        EXPECT_EQ(list.GetResponseCode(1), -1);
        EXPECT_EQ(list.GetResponseCode(2), c.code2);
        // A line that was never run keeps response code 0, just like one that succeeded. Only the
        // null text tells the two apart.
        EXPECT_EQ(list.GetResponseString(2) != nullptr, c.flags == 1);
        EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), c.gets) << "nothing is sent after a stop";
    }
    // conditional lines: capabilities asked once
    model->clearLog();
    CCmdResponseList list;
    ASSERT_GE(list.AddCmd("get capabilities", 0, 1, 0), 0);
    // The last argument is a capability mask. The armband reports 58, which is 32 + 16 + 8 + 2, so
    // masks 8 and 32 are met and 128 is not.
    ASSERT_GE(list.AddCmd("get timezonechange", 0, 4, 8), 0);
    ASSERT_GE(list.AddCmd("get bluetoothname", 0, 4, 32), 0);
    ASSERT_GE(list.AddCmd("get led", 0, 4, 128), 0);
    EXPECT_EQ(library(26).sendCommands(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list), 4);
    EXPECT_EQ(list.GetResponseCode(1), 0);
    EXPECT_STREQ(list.GetResponseString(2), "Bluetooth name: RX720-117\r\n");
    // -2 marks a line skipped for a missing capability. It still counts in the batch result of 4.
    EXPECT_EQ(list.GetResponseCode(3), -2);
    // The four are the explicit "get capabilities", the query made for the first conditional line,
    // and the two lines that passed. The explicit get does not replace the query, and "get led"
    // sends nothing.
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 4u);
}

// A batch that an outside caller builds from the record's fields alone, on
// the stack or with malloc, runs whatever its padding holds.
TEST_F(CuiDeviceTest, ABatchBuiltFromItsFieldsRunsWhateverItsPaddingHolds) {
    attach(qvemu::ArmbandKind::GR24);
    // Mirrors the memory layout of CCmdResponseList with the gaps spelled out, so that the test
    // can fill them. A change to the fields of the list has to be repeated here.
    struct Fields {
        std::uint32_t count;
        std::uint32_t padding1;
        std::uint64_t capacity;
        CmdResponseEntry* entries;
        std::int32_t failedIndex;
        std::uint32_t padding2;
    };
    // Catches a list that has grown or shrunk. It compares only the size, so reordered fields of
    // equal size would pass.
    static_assert(sizeof(Fields) == sizeof(CCmdResponseList));
    const char* lines[] = {"get version", "get serial"};
    for (const bool onHeap : {false, true}) {
        for (const std::uint32_t padding : {0xDEADBEEFu, 1u}) {
            SCOPED_TRACE(std::string(onHeap ? "malloc" : "stack") + ", padding " + std::to_string(padding));
            model->clearLog();
            Fields onStack;
            auto* f = onHeap ? static_cast<Fields*>(std::malloc(sizeof(Fields))) : &onStack;
            ASSERT_NE(f, nullptr);
            // No byte starts out as a helpful zero. A field the library needs but the test does
            // not set would show up as 0xA5A5A5A5.
            std::memset(f, 0xA5, sizeof *f);
            f->count = 2;
            f->capacity = 2;
            // calloc leaves the response pointers null and the codes zero, as the entries need
            // before their first run.
            f->entries = static_cast<CmdResponseEntry*>(std::calloc(2, sizeof(CmdResponseEntry)));
            ASSERT_NE(f->entries, nullptr);
            // The commands are heap copies because they are given back with free below. The string
            // literals in lines could not be.
            for (int i = 0; i < 2; ++i) f->entries[i].pszCmd = strdup(lines[i]);
            f->failedIndex = 0;
            f->padding1 = padding;
            f->padding2 = padding;
            auto& list = *reinterpret_cast<CCmdResponseList*>(f);
            EXPECT_EQ(library(24).sendCommands(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list), 2);
            EXPECT_EQ(f->padding2, padding) << "the library keeps nothing in the padding";
            EXPECT_STREQ(f->entries[0].pszResponse, "Version: 8.01.05\r\n");
            EXPECT_NE(f->entries[1].pszResponse, nullptr);
            EXPECT_EQ(f->entries[0].nResponseCode, 0);
            EXPECT_EQ(f->entries[1].nResponseCode, 0);
            EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 2u);
            // No CCmdResponseList was constructed here, so no destructor releases the entries. The
            // reply texts are freed with std::free and therefore have to come from malloc or its
            // relatives.
            for (int i = 0; i < 2; ++i) {
                std::free(f->entries[i].pszCmd);
                std::free(f->entries[i].pszResponse);
            }
            std::free(f->entries);
            if (onHeap) std::free(f);
        }
    }
}

TEST_F(CuiDeviceTest, ExchangeRetriesAndStaleReplies) {
    attach(qvemu::ArmbandKind::GR24);
    model->clearLog();
    // The reply with an old id and the two foreign records all arrive ahead of the real answer.
    // They are read and dropped within the same send, which is why a single PARAMGET is logged.
    model->staleIdBeforeNext();
    model->foreignRecords(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(25, "get age").second, "Age: 34 years \r\n");
    // The skipped reply is reported on stderr with its code and id. 0x7 is the request code 0x87
    // without its top bit.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rep: cd/id 0x7/"));
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 1u);
    model->clearFaults();

    // a reply later than one receive window still belongs to its send
    model->clearLog();
    model->delayNext(std::chrono::milliseconds(1000));
    EXPECT_EQ(send(25, "get height").second, "Height: 70 inches\r\n");
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 1u);
}

TEST_F(CuiDeviceTest, PortNamesAndNothingLeftOpen) {
    attach(qvemu::ArmbandKind::GR24);
    // The baseline is taken after attach, so threads that the emulation itself runs are not
    // mistaken for a receive thread left behind by the library.
    const std::set<std::string> threads = threadIds();
    ASSERT_EQ(portFds(), 0u);
    // Once the C++ escapes are resolved, the three forms are COMn, \.\COMn and \\.\COMn.
    for (const std::string& name :
         {"COM" + std::to_string(com), "\\.\\COM" + std::to_string(com), "\\\\.\\COM" + std::to_string(com)}) {
        // sendCommand takes a writable char pointer, so the line is a std::string and not a
        // literal.
        std::string line = "get led";
        char out[64];
        EXPECT_EQ(library(24).sendCommand(name.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, line.data(), out, sizeof out), 8)
            << name;
        EXPECT_EQ(threadsSince(threads), 0u) << "the receive thread is gone";
        EXPECT_EQ(portFds(), 0u) << "the port is closed";
    }
    std::string line = "get led";
    char out[64];
    // This name has 16 characters, one more than the 15 allowed.
    EXPECT_EQ(library(24).sendCommand("\\.\\COM1234567890", 14, 0, 0, nullptr, line.data(), out, sizeof out), -2);
    // This name is within the length limit, so its -2 comes from the attempt to open the port. No
    // thread or descriptor may remain after that either.
    EXPECT_EQ(library(24).sendCommand("\\.\\COM999", 14, 0, 0, nullptr, line.data(), out, sizeof out), -2);
    EXPECT_EQ(threadsSince(threads), 0u);
    EXPECT_EQ(portFds(), 0u);
    // The call ends with -1 although it was given a callback, and it must still close the port.
    // The plus sign turns the lambda into a plain function pointer.
    EXPECT_EQ(library(24).debugArmband(
                  port.c_str(), 14, 0xFFFFFFFFu, +[](char, int, const char*, const char*) { return 0; }),
              -1);
    EXPECT_EQ(portFds(), 0u);
    // SendCommand's boundary through the real link
    EXPECT_EQ(send(24, "get led", 0, 8).first, -4);
    // The reply has 8 characters and needs a ninth byte for the terminator, so 9 is the smallest
    // size that works.
    EXPECT_EQ(send(24, "get led", 0, 9).first, 8);
}
