// The data file's renderings against files built record by record.
#include "datafile.h"

#include <gtest/gtest.h>
#include <qvemu/DataFile.h>

#include <cstring>
#include <string>
#include <vector>

using qvemu::DataFileBuilder;
using Row = DataFileBuilder::Row;

namespace {

// The value is a whole number of days since the Unix epoch, so an offset in seconds or hundredths
// can be read straight off the last digits of an expected time.
constexpr std::uint32_t kStart = 1765843200;  // 0x6940a100
const std::string kStartHex = "6940a100";
const std::string kSerialHex = "004016b5";  // 4200117

// Channels ACCX, ACCY, RAWECG; row 0 "ACC" every half second with slots 0, 1.
DataFileBuilder defs() {
    // The tables must come before any session, because samples are decoded through the row and
    // named through the channels. Two 12-bit values take 3 bytes, so with the tag a record of row
    // 0 is 4 bytes long, the length passed to samples(0x10, 4, ...).
    DataFileBuilder b;
    b.channels({"ACCX", "ACCY", "RAWECG"});
    b.recordDefinition({DataFileBuilder::row(0, "ACC", 16, {0, 1}), DataFileBuilder::unusedRow(1),
                        DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
    return b;
}

// Callers pad the name to eight characters and give stream and bits as two hex digits, count and
// ab as eight. For a channel, ab reads as two 16-bit halves: 0020 and 0010 are 32 over divisor 16,
// matching two records a second, and the ECG's 0080 and 0001 match 128 samples a second. For
// weight, blood pressure, glucose and diagnostics it equals the number of values after the time on
// a line: 1, 3, 7 and 2.
std::string header(const std::string& label, const std::string& stream, const std::string& bits,
                   const std::string& count, const std::string& ab, const std::string& name,
                   const std::string& serial = kSerialHex, const std::string& start = kStartHex) {
    return label + "0502Glimrel2_0000000" + serial + start + "00000000" + stream + bits + count + ab + name + "\r\n";
}

// Mode 0 gives the listing, 1 the CSV and 2 the session dump. A failed rendering comes back as
// "<failed>", which no expected text equals, so a caller that ignores the result code still
// notices it.
std::string render(const std::vector<std::uint8_t>& file, int mode, std::size_t capacity = 1 << 20,
                   int* result = nullptr) {
    // The buffer is larger than the capacity passed on and filled with 0x7f, so a write one byte
    // too far changes out[capacity] without leaving the vector.
    std::vector<char> out(capacity + 16, '\x7f');
    int r = cui::cuiTextDump(file.data(), file.size(), out.data(), capacity, mode);
    // The code is stored before the failure return, so that tests of a failing rendering can read
    // the -1.
    if (result) *result = r;
    EXPECT_EQ(out[capacity], '\x7f') << "written past the capacity";
    if (r < 0) return "<failed>";
    // The returned length leaves out the terminating NUL, and a NUL inside the text would make the
    // two differ.
    EXPECT_EQ(static_cast<std::size_t>(r), std::strlen(out.data()));
    return std::string(out.data());
}

// The digits are upper case as in the dump body, while the address in front of it and the fields
// of a session header are lower case.
std::string hexOf(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

class DataFileTest : public ::testing::Test {
protected:
    // The renderer keeps state between calls: the serial set here is read by later renderings, and
    // the session dump relies on counts from the rendering before it. Resetting first keeps one
    // test from affecting the next.
    void SetUp() override {
        cui::render_reset();
        cui::render_set_serial(4200117);
    }
};

struct SessionCase {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string expected;
    // The default is the number spelled by kSerialHex, so just the case that tests a missing
    // serial has to set it.
    std::int32_t serial = 4200117;
};

class SessionDump : public DataFileTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(SessionDump, ExactText) {
    // This runs after SetUp and replaces the serial set there, which lets a case render with 0.
    cui::render_set_serial(GetParam().serial);
    EXPECT_EQ(render(GetParam().file, 2), GetParam().expected) << GetParam().what;
}

std::vector<SessionCase> sessionCases() {
    std::vector<SessionCase> c;
    const std::string S = "SESSION-BEGIN";
    {
        // Each record carries one sample per channel and the dump regroups them by channel: ACCX
        // collects 1 and 0xABC as "001abc", ACCY collects 2 and 4 as "002004". The count is the
        // samples of one channel, not of both.
        auto b = defs();
        b.sessionStart(kStart).samples(0x10, 4, {1, 2}).samples(0x10, 4, {0xABC, 4}).sessionEnd(kStart + 1);
        c.push_back({"channel sections", b.bytes(),
                     header(S, "00", "0c", "00000002", "00200010", "ACCX    ") + "001abc\r\n" +
                         header(S, "01", "0c", "00000002", "00200010", "ACCY    ") + "002004\r\n"});
    }
    {
        // Heartbeats count hundredths of a second from the session start: 12345 is 123.45 s,
        // giving 1765843323.450. The second value is smaller than the first, which shows that
        // lines keep file order and are not sorted by time.
        auto b = defs();
        b.sessionStart(kStart).heartbeat(12345).heartbeat(7).sessionEnd(kStart + 200);
        c.push_back({"heartbeats", b.bytes(),
                     header(S, "fa", "00", "00000002", "00000000", "HRTBEAT ") + "1765843323.450\n1765843200.070\n"});
    }
    {
        // Each delta is one byte printed as two hex digits, and the count is of deltas, not
        // records. The high values 0xfe and 0xff pass through unchanged.
        auto b = defs();
        b.sessionStart(kStart).heartDeltas({1, 2, 3, 4, 5, 6, 0xfe, 0xff}).sessionEnd(kStart + 2);
        c.push_back({"heart deltas", b.bytes(),
                     header(S, "67", "08", "00000008", "00200001", "HRTDELTA") + "010203040506feff\r\n"});
    }
    {
        auto b = defs();
        b.sessionStart(kStart).timestamp(100).sessionEnd(kStart + 2);
        c.push_back(
            {"timestamps", b.bytes(), header(S, "f9", "00", "00000001", "00000000", "TIMESTMP") + "1765843201.000\n"});
    }
    {
        // The line takes its time from the log record's own epoch, kStart + 9, and not from the
        // reminder at kStart + 5. Only the first of the four data values is printed.
        auto b = defs();
        b.sessionStart(kStart)
            .reminder(kStart + 5)
            .logData(3, 351, 180, 0, 0, 0, 1, 2, kStart + 9, 1)
            .sessionEnd(kStart + 10);
        c.push_back(
            {"weight", b.bytes(), header(S, "64", "10", "00000001", "00000001", "WEIGHT  ") + "1765843209 180\n"});
    }
    {
        // Three of the four data values are printed, and they are signed, as -60 shows.
        auto b = defs();
        b.sessionStart(kStart)
            .reminder(kStart + 5)
            .logData(4, 705, 120, 80, -60, 0, 1, 2, kStart + 9, 1)
            .sessionEnd(kStart + 10);
        c.push_back({"blood pressure", b.bytes(),
                     header(S, "66", "10", "00000001", "00000003", "BPPULSE ") + "1765843209 120 80 -60\n"});
    }
    {
        auto b = defs();
        b.sessionStart(kStart).reminder(kStart + 5);
        // The two records differ only in the fourth data value, 46944 against 46945. The header
        // still counts 2 while one line follows, so a reader of the dump can't take the count as
        // the number of lines.
        b.logData(2, 3, 10660, 17, 2171, 46944, 1, 1765000000, kStart + 9, 1);
        b.logData(2, 3, 10660, 17, 2171, 46945, 1, 1765000000, kStart + 9, 1);  // check word does not match
        b.sessionEnd(kStart + 10);
        c.push_back(
            {"glucose, a bad check word counted but not listed", b.bytes(),
             header(S, "65", "10", "00000002", "00000007", "GLUCOSE ") + "1765843209 123 1765000000 5 3 9 17 2\n"});
    }
    {
        auto b = defs();
        b.sessionStart(kStart).ecg({1, 2, 3, 0xfff}).sessionEnd(kStart + 1);
        c.push_back({"ECG", b.bytes(), header(S, "02", "0c", "00000004", "00800001", "RAWECG  ") + "001002003fff\r\n"});
    }
    {
        auto b = defs();
        // The code 0xFFFE is printed as a signed 16-bit number, -2, whereas the listing prints a
        // diagnostic code in hex.
        b.sessionStart(kStart).reminder(kStart).diagnostic(0xFFFE, 7, kStart + 3).sessionEnd(kStart + 10);
        c.push_back({"diagnostics", b.bytes(),
                     header(S, "68", "10", "00000001", "00000002", "DIAGNSTC") + "1765843203 -2 7\n"});
    }
    {
        // Unlike the case above, no reminder comes before the diagnostic here. The expected text
        // is empty, without even a header.
        auto b = defs();
        b.sessionStart(kStart).diagnostic(1, 2, kStart).sessionEnd(kStart + 10);
        c.push_back({"a segment without data has no dump", b.bytes(), ""});
    }
    {
        auto b = defs();
        // The start of 1000 is a clock that was never set to real time, and the reboot comes after
        // the session. The label changes to UNKNOWN-BEGIN but the raw start, 0x3e8, is still
        // printed.
        b.sessionStart(1000).samples(0x10, 4, {1, 2}).sessionEnd(1001).reboot().eof();
        c.push_back(
            {"an early clock before a later reboot: unknown begin", b.bytes(),
             header("UNKNOWN-BEGIN", "00", "0c", "00000001", "00200010", "ACCX    ", kSerialHex, "000003e8") +
                 "001\r\n" +
                 header("UNKNOWN-BEGIN", "01", "0c", "00000001", "00200010", "ACCY    ", kSerialHex, "000003e8") +
                 "002\r\n"});
    }
    {
        auto b = defs();
        // The same early clock, but with the reboot ahead of the session, keeps the SESSION-BEGIN
        // label. Together the two cases pin down that the position of the reboot decides.
        b.reboot().sessionStart(1000).timestamp(5).sessionEnd(1001);
        c.push_back({"no reboot after the session: session begin", b.bytes(),
                     header(S, "f9", "00", "00000001", "00000000", "TIMESTMP", kSerialHex, "000003e8") + "1000.050\n"});
    }
    {
        auto b = defs();
        // The last member of this case sets the serial to 0, which the header shows as ffffffff.
        b.sessionStart(kStart).timestamp(0).sessionEnd(kStart);
        c.push_back({"serial not available", b.bytes(),
                     header(S, "f9", "00", "00000001", "00000000", "TIMESTMP", "ffffffff") + "1765843200.000\n", 0});
    }
    {
        auto b = defs();
        // The file's own serial record wins over the 4200117 set by SetUp.
        b.serial(0xABCDEF01).sessionStart(kStart).timestamp(0).sessionEnd(kStart);
        c.push_back({"serial record of the file", b.bytes(),
                     header(S, "f9", "00", "00000001", "00000000", "TIMESTMP", "abcdef01") + "1765843200.000\n"});
    }
    {
        auto b = defs();
        // Neither segment may leak into the other: each gets its own header with a count of 1, and
        // the second carries its own start, kStart + 16, as 6940a110.
        b.sessionStart(kStart).timestamp(0).sessionStart(kStart + 16).timestamp(0).sessionEnd(kStart + 20);
        c.push_back({"a session start after data closes the segment before it", b.bytes(),
                     header(S, "f9", "00", "00000001", "00000000", "TIMESTMP") + "1765843200.000\n" +
                         header(S, "f9", "00", "00000001", "00000000", "TIMESTMP", kSerialHex, "6940a110") +
                         "1765843216.000\n"});
    }
    {
        auto b = defs();
        // The session is left open on purpose. Its data is still dumped before the error text.
        b.sessionStart(kStart).timestamp(0).raw({0x77, 0x01});
        std::vector<std::uint8_t> f = b.bytes();
        char addr[16];
        // The address is that of the 0x77 tag, the first of the last two bytes, while the hex that
        // follows covers the file from its first byte.
        std::snprintf(addr, sizeof addr, "%08zx", f.size() - 2);
        c.push_back({"unrecognised tag: ERROR dump of the whole file", f,
                     header(S, "f9", "00", "00000001", "00000000", "TIMESTMP") + "1765843200.000\n" + "ERROR-ADDRESS" +
                         addr + "\r\nERROR-HEXDUMP" + hexOf(f) + "\r\n"});
    }
    {
        auto b = defs();
        // Counts are taken over more than gets written: the timestamp section announces 2 but
        // lists just the one before the definition. ACCX stops after "005" without its line end,
        // and ACCY has no section.
        b.sessionStart(kStart).timestamp(0).samples(0x10, 4, {5, 6}).numChannels(3).timestamp(1).sessionEnd(kStart + 1);
        c.push_back({"a definition inside a session ends every section without its closing line", b.bytes(),
                     header(S, "00", "0c", "00000001", "00200010", "ACCX    ") + "005" +
                         header(S, "f9", "00", "00000002", "00000000", "TIMESTMP") + "1765843200.000\n"});
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Table, SessionDump, testing::ValuesIn(sessionCases()));

// The label has 13 characters, the fixed text 20, then come 8 each for serial, start and zeros, 2
// each for stream and bits, and 8 each for count, ab and name. That makes 85, and the line end
// brings it to 87.
TEST_F(DataFileTest, HeaderIsEightySevenCharacters) {
    auto b = defs();
    b.sessionStart(kStart).timestamp(0).sessionEnd(kStart);
    std::string t = render(b.bytes(), 2);
    EXPECT_EQ(t.find("\r\n"), 85u);
}

// The session dump on its own, from the counts of the last rendering.
TEST_F(DataFileTest, SessionDumpAtAPosition) {
    auto b = defs();
    b.sessionStart(kStart).timestamp(100);
    // The end position is inclusive. It is taken before the session end is added, so it points at
    // the last byte of the timestamp record.
    const std::size_t end = b.size() - 1;
    b.sessionEnd(kStart + 2);
    const std::vector<std::uint8_t> f = b.bytes();
    // This rendering is more than the expected text: it leaves behind the counts that the direct
    // calls below put in their header.
    const std::string whole = render(f, 2);
    // The session start record follows the definitions directly, so their size is its offset.
    const std::size_t start = defs().size();
    // The room is exact: three bytes in front of the position, the text, and its NUL.
    std::vector<char> out(whole.size() + 4, 'z');
    std::size_t pos = 3;
    EXPECT_EQ(cui::cuiTextDumpSession(f.data(), f.size(), start, end, out.data(), out.size(), &pos, 2, nullptr), 0);
    EXPECT_EQ(std::string(out.data()), "zzz" + whole);
    EXPECT_EQ(pos, 3 + whole.size());
    // too little room: it fails with an empty text at the position, and with
    // none at all it writes nothing
    out.back() = 'z';
    pos = out.size() - 1;
    EXPECT_EQ(cui::cuiTextDumpSession(f.data(), f.size(), start, end, out.data(), out.size(), &pos, 2, nullptr), -1);
    EXPECT_EQ(out.back(), '\0');
    EXPECT_EQ(pos, out.size() - 1);
    out.back() = 'z';
    pos = out.size();
    EXPECT_EQ(cui::cuiTextDumpSession(f.data(), f.size(), start, end, out.data(), out.size(), &pos, 2, nullptr), -1);
    EXPECT_EQ(out.back(), 'z');
}

// ---- listing ----

struct ListCase {
    const char* what;
    std::vector<std::uint8_t> records;  // after defs() and a session start
    std::string expected;               // after the definition and session-start lines
};

class Listing : public DataFileTest, public testing::WithParamInterface<ListCase> {};

// The offsets follow from defs(): the channel count takes 2 bytes, and the channel definition runs
// from 0x2 to 0x21, which is the 31 bytes reported as cfg size. Empty slots show as 254. A change
// to defs() must be carried over here.
std::string listPrefix(std::size_t defsSize) {
    char t[256];
    std::string s = "\r\nNumber of channels at offset 0x0\r\n3 channels, cfg size 31\r\n";
    s += "\r\nChannel definition at offset 0x2\r\nChan#    Name \r\n-----    ---- \r\n  "
         "  0    ACCX\r\n    1    ACCY\r\n    2    RAWECG\r\n";
    s += "\r\nRecord definition at offset 0x21\r\n";
    s += "#  Type      Name     Div               Channels            Bytes\r\n";
    s += "-  ----  --------     ---  -------------------------------  -----\r\n";
    s += "0   16        ACC      16    0   1 254 254 254 254 254 254     4\r\n";
    for (int k = 1; k < 5; ++k) {
        std::snprintf(t, sizeof t, "%d   %d     UNUSED       0  254 254 254 254 254 254 254 254     0\r\n", k, 16 + k);
        s += t;
    }
    (void)defsSize;
    s += "\r\nSession Start at epoch 1765843200\r\n";
    return s;
}

TEST_P(Listing, ExactText) {
    auto b = defs();
    std::size_t n = b.size();
    // The session start supplies the base time for samples and ECG, and its line is already the
    // last one in listPrefix.
    b.sessionStart(kStart).raw(GetParam().records);
    EXPECT_EQ(render(b.bytes(), 0), listPrefix(n) + GetParam().expected) << GetParam().what;
}

// The builder here has no definitions, so the result is just the bytes of the records. They get
// their meaning from the tables that the test puts in front.
std::vector<std::uint8_t> rec(std::function<void(DataFileBuilder&)> f) {
    DataFileBuilder b;
    f(b);
    return b.bytes();
}

std::vector<ListCase> listCases() {
    std::array<std::uint8_t, 53> disp{};
    // Counting bytes make position and byte order visible in the output: bytes 0x0A and 0x0B print
    // as 2826, which is 0x0B0A, so the low byte comes first. The running counts take three bytes,
    // as in 1184016 = 0x121110.
    for (std::size_t i = 0; i < disp.size(); ++i) disp[i] = static_cast<std::uint8_t>(i + 1);
    // The time is printed from its hex digits, so 0x12, 0x34, 0x56 become 12:34:56. Other two-part
    // fields work digit by digit too, each added to '0': a nibble of 0xC gives '<', which is why
    // 0x1C appears as "1<".
    disp[5] = 0x12;  // hours
    disp[6] = 0x34;
    disp[7] = 0x56;
    // The strings with a NUL need their explicit length of 4, or the constructor would stop at the
    // NUL. The end-of-file offset 0x95 is counted from the start of the file, so it includes the
    // definitions and the session start, and the heartbeat behind it must not be listed.
    return {
        {"heartbeat", rec([](auto& b) { b.heartbeat(4242); }), "Heartbeat 4242\r\n"},
        {"reboot", rec([](auto& b) { b.reboot(); }), "Reboot\r\n"},
        {"serial", rec([](auto& b) { b.serial(0xbeef); }), "Serial number:     beef\r\n"},
        {"timestamp", rec([](auto& b) { b.timestamp(99); }), "Timestamp at epoch 99\r\n"},
        {"heart deltas", rec([](auto& b) {
             b.heartDeltas({1, 2, 3, 4, 5, 6, 7, 255});
         }),
         "Heartdeltas = 1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n255\r\n\r\n"},
        {"session end", rec([](auto& b) { b.sessionEnd(kStart + 9); }), "Session End at epoch 1765843209\r\n"},
        {"log text cut at 40", rec([](auto& b) { b.logText(std::string(45, 'x'), 77); }),
         "Log Text at epoch 77, msg = {" + std::string(40, 'x') + "}\r\n"},
        {"epoch saved", rec([](auto& b) { b.epochSaved(-3, 1234); }), "Epoch saved at 1234 -3\r\n"},
        {"reminder", rec([](auto& b) { b.reminder(55); }), "Reminder at epoch 55\r\n"},
        {"diagnostic", rec([](auto& b) { b.diagnostic(0xab, 0xdeadbeef, 9); }),
         "Diagnostic 0xAB at epoch 9, data = 0xDEADBEEF\r\n"},
        {"log data", rec([](auto& b) { b.logData(3, 351, -1, 2, 3, 65535, 10, 11, 12, -5); }),
         "\nLog Data at epoch 12, mfg = 3, model = 351, serial = -5,\n data = {-1, 2, 3, 65535}, timestamp = 10, "
         "device_epoch = 11\r\n"},
        {"debug text", rec([](auto& b) { b.debugText("abcd"); }), "Debug(abcd)\r\n"},
        {"debug value", rec([](auto& b) { b.debugValue("EEiF", 1.5f); }), "EEiF-debug(EEiF,1.5)\r\n"},
        // a NUL ends the four characters, never the listing
        {"debug text with a NUL", rec([](auto& b) { b.debugText(std::string("ab\0d", 4)); }), "Debug(ab)\r\n"},
        {"debug value with a NUL", rec([](auto& b) { b.debugValue(std::string("\0EiF", 4), 2.0f); }),
         "EEiF-debug(,2)\r\n"},
        {"end of file stops", rec([](auto& b) { b.eof().heartbeat(1); }), "EOF at 0x95 bytes\r\n"},
        {"samples half a second apart with divisor 16", rec([](auto& b) {
             // The first record stands at the session start itself, and the next is divisor / 32
             // seconds later: 16 / 32 = 0.5.
             b.samples(0x10, 4, {7, 8}).samples(0x10, 4, {9, 10});
         }),
         "1765843200.00000: Record type 16\r\n\tACCX = 7\r\n\tACCY = 8\r\n"
         "1765843200.50000: Record type 16\r\n\tACCX = 9\r\n\tACCY = 10\r\n"},
        {"ECG samples 1/128 s apart", rec([](auto& b) {
             // The second record carries on where the first ended, at 4 / 128 = 0.03125 s.
             b.ecg({1, 2, 3, 4}).ecg({5, 6, 7, 8});
         }),
         "1765843200.0000000: ECG Data 1\r\n1765843200.0078125: ECG Data 2\r\n1765843200.0156250: ECG Data 3\r\n"
         "1765843200.0234375: ECG Data 4\r\n1765843200.0312500: ECG Data 5\r\n1765843200.0390625: ECG Data 6\r\n"
         "1765843200.0468750: ECG Data 7\r\n1765843200.0546875: ECG Data 8\r\n"},
        {"display packet", rec([&](auto& b) { b.display(disp); }),
         "DisplayPacket{\r\n SerialNumber: 67305985\r\n Command: 5\r\n TimeOfDay: 12:34:56\r\n 12/24: 9\r\n"
         " CalorieTotalToday: 2826\r\n CalorieTotalYesterday: 3340\r\n CalorieTarget: 3854\r\n"
         " RunningCalorieCount: 1184016\r\n ModerateToday: 13:14\r\n ModerateYesterday: 15:16\r\n"
         " ModerateTarget: 17:18\r\n RunningModerateCount: 1776153\r\n SecondaryToday: 1<:1= (7452) \r\n"
         " SecondaryYesterday: 1>:1? (7966)\r\n SecondaryTarget: 20:21\r\n RunningSecondaryCount: 2368290\r\n"
         " StepsToday: 9765\r\n StepsYesterday: 10279\r\n StepsTarget: 10793\r\n RunningStepCount: 2960427\r\n"
         " BeepRequest: 46\r\n TimeUntilNextUpdate: 12335\r\n ListenWindow: 12849\r\n ACKRequest: 51\r\n"
         " TimeToKeepListening: 13620\r\n}\r\nHEXDisplayPacket{0102030405123456090A0B0C0D0E0F101112131415161718191A1B1C"
         "1D1E1F202122232425262728292A2B2C2D2E2F303132333435}\r\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, Listing, testing::ValuesIn(listCases()));

TEST_F(DataFileTest, EcgClockAdvancesOneSecondPer32Records) {
    auto b = defs();
    b.sessionStart(kStart);
    // Four samples at 1/128 s make 32 records last one second. The 32nd record therefore starts at
    // 31 * 4 / 128 = 0.96875, and the 33rd is needed to see the carry into the whole seconds.
    for (int i = 0; i < 33; ++i) b.ecg({1, 2, 3, 4});
    std::string t = render(b.bytes(), 0);
    EXPECT_NE(t.find("1765843200.9687500: ECG Data 1\r\n"), std::string::npos);
    EXPECT_NE(t.find("1765843201.0000000: ECG Data 1\r\n"), std::string::npos);
}

TEST_F(DataFileTest, DivisorThirtyTwoIsOneSecond) {
    DataFileBuilder b;
    b.channels({"X"});
    b.recordDefinition({DataFileBuilder::row(0, "X", 32, {0}), DataFileBuilder::unusedRow(1),
                        DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
    // One 12-bit value takes a byte and a half, rounded up to 2, so the record is 3 bytes with its
    // tag.
    b.sessionStart(kStart).samples(0x10, 3, {1}).samples(0x10, 3, {2});
    std::string t = render(b.bytes(), 0);
    EXPECT_NE(t.find("1765843200.00000: Record type 16\r\n\tX = 1\r\n1765843201.00000: Record type 16\r\n"),
              std::string::npos);
}

// ---- CSV ----

TEST_F(DataFileTest, CsvLines) {
    auto b = defs();
    // Each kind of record fills its own columns and leaves the others empty. The ECG times start
    // at the session start, unaffected by the timestamp of 123.45 s in front of them.
    b.sessionStart(kStart).samples(0x10, 4, {7, 8}).timestamp(12345).ecg({1, 2, 3, 4});
    std::string t = render(b.bytes(), 1);
    EXPECT_EQ(t,
              "Time,ACCX,ACCY,RAWECG,TIMESTAMP\n"
              "1765843200.00000,7,8,,\n"
              "1765843323.450,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,1\n"
              "1765843200.0000000,,,1,\n1765843200.0078125,,,2,\n1765843200.0156250,,,3,\n1765843200.0234375,,,4,\n");
}

TEST_F(DataFileTest, CsvHeaderWithoutTimestampAbove32Channels) {
    std::vector<std::string> names;
    // 33 channels is one more than the limit for the extra column. The last name is C32, and
    // ",C32" with the newline is the 5 characters checked at the end.
    for (int i = 0; i < 33; ++i) names.push_back("C" + std::to_string(i));
    DataFileBuilder b;
    b.channels(names);
    std::string t = render(b.bytes(), 1);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(t.find("TIMESTAMP"), std::string::npos);
    EXPECT_EQ(t.rfind(",C32\n"), t.size() - 5);
}

// ---- tables and helpers ----

TEST_F(DataFileTest, StrAppendCutsAtCapacity) {
    char t[8] = "abc";
    // The result is the length after the cut, not the length wanted: 8 bytes hold 7 characters and
    // the NUL. Appending to a full buffer leaves it as it is and returns 7 again.
    EXPECT_EQ(cui::StrAppend(t, sizeof t, "defghijk"), 7u);
    EXPECT_STREQ(t, "abcdefg");
    EXPECT_EQ(cui::StrAppend(t, sizeof t, "x"), 7u);
}

TEST_F(DataFileTest, ChannelTableCutsNamesToEight) {
    // The first name fills nine characters without a terminator, so the rendering has to stop at
    // eight by itself. The second entry stores number 7 but is listed as 1, since the table prints
    // the index.
    cui::chancfgstruct e[2] = {{0, {'L', 'O', 'N', 'G', 'N', 'A', 'M', 'E', 'S'}}, {7, "B"}};
    char t[200];
    cui::ChanCfgToString(e, 2, t, sizeof t);
    EXPECT_STREQ(t, "Chan#    Name \r\n-----    ---- \r\n    0    LONGNAME\r\n    1    B\r\n");
    cui::ChanCfgToCSV(e, 2, t, sizeof t);
    EXPECT_STREQ(t, "Time,LONGNAME,B,TIMESTAMP\n");
    char small[10];
    // The table is cut like any append, and 9 characters plus the NUL fill the 10 bytes.
    EXPECT_EQ(cui::ChanCfgToString(e, 2, small, sizeof small), 9u);
}

TEST_F(DataFileTest, EpochText) {
    // The text is in UTC and, unlike that of ctime, has no newline at its end.
    EXPECT_EQ(cui::epochToString(0), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(cui::epochToString(kStart), "Tue Dec 16 00:00:00 2025");
}

TEST_F(DataFileTest, Decompress) {
    // Three bytes hold two 12-bit values, high digits first: 12 34 56 gives 0x123 and 0x456. 0xFFF
    // must stay 4095 and not become -1, which a sign extension would make it.
    const std::uint8_t b[12] = {0x12, 0x34, 0x56, 0xFF, 0xF0, 0x01, 0, 0, 0, 0xAB, 0xCD, 0xEF};
    std::int16_t s[8];
    cui::recDecompress(b, s);
    EXPECT_EQ(s[0], 0x123);
    EXPECT_EQ(s[1], 0x456);
    EXPECT_EQ(s[2], 0xFFF);
    EXPECT_EQ(s[3], 0x001);
    EXPECT_EQ(s[6], 0xABC);
    EXPECT_EQ(s[7], 0xDEF);
    std::int16_t e[4];
    // The ECG form reads just the first six bytes, for four values.
    cui::ecgDecompress(b, e);
    EXPECT_EQ(e[3], 0x001);
}

cui::reccfgstruct rowOf(const Row& r) {
    cui::reccfgstruct c{};
    c.type = r.type;
    // The struct starts zeroed, so a name shorter than nine characters ends up terminated. The
    // slots are copied as eight bytes, so r.slots must hold that many.
    std::memcpy(c.name, r.name.data(), std::min<std::size_t>(r.name.size(), 9));
    c.divisor = r.divisor;
    std::memcpy(c.slot, r.slots.data(), 8);
    c.length = r.length;
    return c;
}

TEST_F(DataFileTest, Validity) {
    // Channel 42 is accepted in a slot, and 43 is refused further down.
    cui::reccfgstruct rows[5] = {rowOf(DataFileBuilder::row(0, "ACC", 16, {0, 1, 42})),
                                 rowOf(DataFileBuilder::unusedRow(1)), rowOf(DataFileBuilder::unusedRow(2)),
                                 rowOf(DataFileBuilder::unusedRow(3)), rowOf(DataFileBuilder::unusedRow(4))};
    EXPECT_EQ(rows[0].length, 6);  // 1.5 * 3 + 0.5 = 5, plus the tag
    EXPECT_EQ(cui::IsReccfgValid(rows), 1);
    cui::reccfgstruct copy[5];
    std::memcpy(copy, rows, sizeof rows);
    EXPECT_EQ(cui::IsReccfgSame(rows, copy), 1);
    copy[0].slot[2] = 43;
    EXPECT_EQ(cui::IsReccfgValid(copy), 0);
    EXPECT_EQ(cui::IsReccfgSame(rows, copy), 0);
    // The copy is restored before each change, so every refusal comes from a single altered field.
    std::memcpy(copy, rows, sizeof rows);
    copy[0].divisor = 19201;
    EXPECT_EQ(cui::IsReccfgValid(copy), 0);
    std::memcpy(copy, rows, sizeof rows);
    // Row k must have type 16 + k, so row 2 needs 18.
    copy[2].type = 19;
    EXPECT_EQ(cui::IsReccfgValid(copy), 0);
    std::memcpy(copy, rows, sizeof rows);
    // An unused row must keep length 0.
    copy[3].length = 1;
    EXPECT_EQ(cui::IsReccfgValid(copy), 0);

    cui::chancfgstruct ch[2] = {{0, "A"}, {1, "B"}};
    EXPECT_EQ(cui::IsChancfgValid(ch, 2), 1);
    // A channel's number must equal its index, and the entry at index 1 says 2.
    cui::chancfgstruct other[2] = {{0, "A"}, {2, "B"}};
    EXPECT_EQ(cui::IsChancfgValid(other, 2), 0);
    EXPECT_EQ(cui::IsChancfgSame(ch, other, 2), 0);
    EXPECT_EQ(cui::IsChancfgSame(ch, ch, 2), 1);
}

// ---- bounds and malformed files ----

TEST_F(DataFileTest, HexDumpFitsExactlyItsSize) {
    std::vector<std::uint8_t> d = {0x00, 0x7f, 0xAB};
    // With a six-letter label the fixed text is 40 characters: two labels of 14, eight address
    // digits and two line ends. Each data byte adds two, and the last byte of the buffer is for
    // the NUL.
    std::vector<char> out(2 * d.size() + 41, '\x7f');
    EXPECT_EQ(cui::hex_dump(0, d.data(), d.size(), out.data(), nullptr, out.size(), "SECURE"),
              static_cast<int>(2 * d.size() + 40));
    EXPECT_STREQ(out.data(), "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMP007FAB\r\n");
    EXPECT_EQ(cui::hex_dump(0, d.data(), d.size(), out.data(), nullptr, out.size() - 1, "SECURE"), -1);
    EXPECT_STREQ(out.data(), "");
    // With a position given, the text starts there and the position moves to its end, so dumps can
    // be chained.
    std::size_t pos = 3;
    std::vector<char> big(200, 'z');
    EXPECT_GT(cui::hex_dump(0x1f, d.data(), d.size(), big.data(), &pos, big.size(), "ERROR"), 0);
    EXPECT_EQ(std::string(big.data()), "zzzERROR-ADDRESS0000001f\r\nERROR-HEXDUMP007FAB\r\n");
    EXPECT_EQ(pos, std::strlen(big.data()));
}

TEST_F(DataFileTest, RenderingThatDoesNotFitFails) {
    auto b = defs();
    b.sessionStart(kStart);
    for (int i = 0; i < 100; ++i) b.samples(0x10, 4, {1, 2});
    b.sessionEnd(kStart + 50);
    int full = 0;
    std::string t = render(b.bytes(), 2, 1 << 20, &full);
    ASSERT_GT(full, 0);
    for (int mode : {0, 1, 2}) {
        int r = 0;
        std::string all = render(b.bytes(), mode, 1 << 20, &r);
        ASSERT_GT(r, 0);
        // The length leaves out the NUL, so r + 1 is the smallest capacity that works. The next
        // call gives one byte less and must fail as a whole instead of returning a cut text.
        EXPECT_EQ(render(b.bytes(), mode, static_cast<std::size_t>(r) + 1, &r), all);
        EXPECT_EQ(render(b.bytes(), mode, static_cast<std::size_t>(all.size()), &r), "<failed>") << mode;
        EXPECT_EQ(r, -1);
    }
}

// The address names the record that could not be read, but the hex is of the whole file.
std::string errorDump(const std::vector<std::uint8_t>& f, std::size_t at) {
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08zx", at);
    return std::string("ERROR-ADDRESS") + addr + "\r\nERROR-HEXDUMP" + hexOf(f) + "\r\n";
}

TEST_F(DataFileTest, MalformedFilesEndInTheErrorDump) {
    {
        DataFileBuilder b;
        b.raw({0x02, 0x01, 0x02});  // a session start that runs past the data
        EXPECT_EQ(render(b.bytes(), 2), errorDump(b.bytes(), 0));
    }
    {
        DataFileBuilder b;
        // The 700 bytes behind the count leave plenty of data, so the refusal is about the number
        // 65 and not about a file that ends early.
        b.numChannels(65).raw(std::vector<std::uint8_t>(700, 0));
        EXPECT_EQ(render(b.bytes(), 2), errorDump(b.bytes(), 0));
    }
    {
        // a row of length 0 whose type shows up as a tag
        DataFileBuilder b;
        Row r0 = DataFileBuilder::row(0, "ACC", 16, {0});
        Row r1 = DataFileBuilder::unusedRow(1);
        b.channels({"A"}).recordDefinition(
            {r0, r1, DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
        std::size_t at = b.size();
        // 0x11 is the type of unused row 1. Its length is 0, so accepting it as a record would
        // never move the read position forward; it has to end in the error dump at the first of
        // the three bytes.
        b.raw({0x11, 0x11, 0x11});
        EXPECT_EQ(render(b.bytes(), 2), errorDump(b.bytes(), at));
    }
}

TEST_F(DataFileTest, SlotChannelsOutsideTheTablesAreIgnored) {
    DataFileBuilder b;
    b.channels({"A"});
    // Channels 64 and 200 still take up room in the record: three values need 5 bytes, 6 with the
    // tag. They are skipped on output, so only channel 0 gets a section.
    b.recordDefinition({DataFileBuilder::row(0, "R", 16, {0, 64, 200}), DataFileBuilder::unusedRow(1),
                        DataFileBuilder::unusedRow(2), DataFileBuilder::unusedRow(3), DataFileBuilder::unusedRow(4)});
    b.sessionStart(kStart).samples(0x10, 6, {1, 2, 3}).sessionEnd(kStart + 1);
    EXPECT_EQ(render(b.bytes(), 2),
              header("SESSION-BEGIN", "00", "0c", "00000001", "00200010", "A       ") + "001\r\n");
}

TEST_F(DataFileTest, ShortSampleRecordAtTheEndIsUnrecognised) {
    auto b = defs();
    b.sessionStart(kStart).timestamp(0);
    std::size_t at = b.size();
    b.raw({0x10, 0x01});  // a 4-byte record with only 2 bytes left
    // The listing prints the definitions and the timestamp first, so the error dump is searched
    // for within the text. Its address is the tag of the short record.
    std::string t = render(b.bytes(), 0);
    EXPECT_NE(t.find(errorDump(b.bytes(), at)), std::string::npos);
}

}  // namespace
