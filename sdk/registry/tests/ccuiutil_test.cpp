/*
 * Checks the CCUIUtil functions that read armband replies and build armband commands, mostly by
 * running tables of inputs through them. Where a refusal must leave an output alone, that output
 * is preset to a value the call would not produce, so a stray write shows up. The log lines of
 * refusals are read back through a LogWatch, which relies on main having switched the log driver
 * to the system log before the tests run. Several replies and commands mirror each other, so a
 * code or marker changed in a parser usually has to change in the matching builder as well.
 */
#include "CCUIUtil.h"
#include "Confoodler.h"
#include "LogDriver.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

// A refusal logs one error line through the log driver's system-log output.
struct LogWatch {
    // Tests declare the watch ahead of the refused call they check. One watch can serve several
    // refusals in the same test.
    qvp::LogCapture capture;
    // Callers pass either the whole line or just its beginning, as the reminder test does when the
    // reply that follows is long.
    bool saw(const std::string& text) const { return capture.contains(text); }
};

}  // namespace

// Only the first colon ends the label, so "Addr: 00:1A:2b" keeps the colons of its value. A reply
// with no colon is kept whole apart from its trailing blanks. An empty value, the \x01 marker for
// an empty text and a value starting with a non-ASCII byte all give an empty string, and that
// still counts as success.
TEST(CleanString, Table) {
    struct Case {
        const char* reply;
        const char* clean;
    } cases[] = {
        {"Welcome message: Hello there \r\n", "Hello there"},
        {"no label here  ", "no label here"},
        {"Addr: 00:1A:2b", "00:1A:2b"},
        {"Label:    \r\n", ""},
        {"Label: \x01\r\n", ""},
        {"Label: \xC3\xA9t\xC3\xA9", ""},
        {"", ""},
        {":", ""},
    };
    for (auto& c : cases) {
        // The output starts as "junk" so that the rows expecting an empty string prove it was
        // really overwritten.
        CStr out("junk");
        ASSERT_TRUE(CCUIUtil::CleanString(c.reply, out)) << c.reply;
        EXPECT_STREQ(out.Buffer(), c.clean) << c.reply;
    }
    LogWatch log;
    // A null reply is the one refusal here: it returns false, logs a line and leaves the caller's
    // text as it was.
    CStr out("keep");
    EXPECT_FALSE(CCUIUtil::CleanString(nullptr, out));
    EXPECT_STREQ(out.Buffer(), "keep");
    EXPECT_TRUE(log.saw("Error: CleanString NULL input."));
}

TEST(NumberParsers, MarkerTable) {
    // The number is read right after the marker and text behind the digits is ignored, so "0 cm"
    // gives 0. The largest 32-bit value, 4294967295, is refused while 4294967294 passes.
    // 4294967296 must not wrap to 0, nor may -5 turn into 4294967291. "Height 12" fails because
    // the marker ": " is missing.
    struct Case {
        const char* reply;
        const char* marker;
        bool allowZero;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"Product code: 171\r\n", ": ", true, true, 171},
        {"  Height: 0 cm", ": ", true, true, 0},
        {"Height: 0 cm", ": ", false, false, 0},
        {"Height: -1", ": ", true, false, 0},
        {"Height: -5", ": ", true, false, 0},
        {"Height: 4294967295", ": ", true, false, 0},
        {"Height: 4294967294", ": ", true, true, 4294967294u},
        {"Height: 4294967296", ": ", true, false, 0},
        {"Height: 99999999999999999999999", ": ", true, false, 0},
        {"Height: abc", ": ", true, false, 0},
        {"Height 12", ": ", true, false, 0},
    };
    for (auto& c : cases) {
        // 7 is in no row's expected values, so finding it afterwards proves that a refused reply
        // wrote nothing.
        uint32_t v = 7;
        EXPECT_EQ(CCUIUtil::ParseUnsigned(c.reply, c.marker, v, c.allowZero), c.ok) << c.reply;
        EXPECT_EQ(v, c.ok ? c.value : 7u) << c.reply;
    }
    // The signed parser refuses both ends of the 32-bit range, 2147483647 and -2147483648, and
    // accepts 2147483646. The dot in "-5." is the full stop that closes the armband's time zone
    // sentence, and it must not spoil the number.
    struct SCase {
        const char* reply;
        bool ok;
        int32_t value;
    } scases[] = {
        {"zone -5.", true, -5},
        {"zone 0", true, 0},
        {"zone 2147483647", false, 0},
        {"zone -2147483648", false, 0},
        {"zone 2147483646", true, 2147483646},
        {"zone x", false, 0},
    };
    for (auto& c : scases) {
        int32_t v = 7;
        EXPECT_EQ(CCUIUtil::ParseInteger(c.reply, "zone ", v, 1), c.ok) << c.reply;
        EXPECT_EQ(v, c.ok ? c.value : 7) << c.reply;
    }
    uint32_t v = 0;
    EXPECT_FALSE(CCUIUtil::ParseUnsigned(nullptr, ": ", v, 1));
    // CleanUnsigned takes no marker or zero flag from its caller, and a value of 0 is a valid
    // result for it.
    EXPECT_TRUE(CCUIUtil::CleanUnsigned("Capabilities: 0\r\n", v));
    EXPECT_EQ(v, 0u);
    LogWatch log;
    EXPECT_FALSE(CCUIUtil::CleanUnsigned(nullptr, v));
    EXPECT_TRUE(log.saw("Error: CleanUnsigned NULL input."));
}

TEST(NamedParsers, Table) {
    // The start value 9 shows that the 0 read next was really stored.
    uint32_t v = 9;
    EXPECT_TRUE(CCUIUtil::ParseLastDataUpdate("Last Data Update: 0\r\n", v));
    EXPECT_EQ(v, 0u);
    {
        LogWatch log;
        // Zero is a valid last data update but not a valid board series. The refusal quotes the
        // reply in its log line.
        EXPECT_FALSE(CCUIUtil::ParseBoardSeries("Series: 0\r\n", v));
        EXPECT_TRUE(log.saw("Error: ParseBoardSeries invalid input: Series: 0"));
    }
    EXPECT_TRUE(CCUIUtil::ParseBoardSeries("Series: 17\r\n", v));
    EXPECT_EQ(v, 17u);
    // The result is the percentage after "Charged to", not one of the two voltages before it. An
    // empty battery at 0% is a valid reading, not a failure.
    EXPECT_TRUE(CCUIUtil::ParseBattery("Battery voltage: 3.700  Max voltage: 4.200 Charged to 0%\r\n", v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(CCUIUtil::ParseBattery("Battery voltage: 3.700  Max voltage: 4.200 Charged to 87%\r\n", v));
    EXPECT_EQ(v, 87u);

    // The current time refuses 0 seconds, while a time zone change accepts epoch 0 with zone 0. By
    // then the variables hold 1000 and -5 from the previous reply, so the two zeros prove that
    // both outputs were written.
    uint32_t secs = 1;
    int32_t zone = 1;
    EXPECT_FALSE(CCUIUtil::ParseEpoch("There have been 0 seconds since the epoch.  Time zone 2.\r\n", secs, zone));
    EXPECT_TRUE(CCUIUtil::ParseEpoch("There have been 1000 seconds since the epoch.  Time zone -5.\r\n", secs, zone));
    EXPECT_EQ(secs, 1000u);
    EXPECT_EQ(zone, -5);
    EXPECT_TRUE(CCUIUtil::ParseTimezoneChange("Time zone will be changed at epoch 0 to zone 0.\r\n", secs, zone));
    EXPECT_EQ(secs, 0u);
    EXPECT_EQ(zone, 0);
    EXPECT_TRUE(
        CCUIUtil::ParseTimezoneChange("Time zone will be changed at epoch 1300000000 to zone -4.\r\n", secs, zone));
    EXPECT_EQ(secs, 1300000000u);
    EXPECT_EQ(zone, -4);
    // An armband's error answer also begins with a number, 501, but it must not be taken for an
    // epoch.
    EXPECT_FALSE(CCUIUtil::ParseTimezoneChange("501 Syntax error in param\r\n", secs, zone));
}

// the armband's text cannot start a log line of its own or send a control
TEST(NamedParsers, ARefusedReplyIsLoggedEscaped) {
    // Carriage return, line feed and escape come out as visible \r, \n and \x1b. The lone byte ff
    // is not valid UTF-8 and is written as \xff, while the valid pair c3 a9 passes unchanged.
    LogWatch log;
    uint32_t v = 0;
    EXPECT_FALSE(CCUIUtil::ParseBoardSeries("Series: 0\r\nError: forged\x1b[31m\xff\xc3\xa9", v));
    EXPECT_TRUE(log.saw("Error: ParseBoardSeries invalid input: Series: 0\\r\\nError: forged\\x1b[31m\\xff\xc3\xa9"));
    // Every captured record is checked, not just the expected one. The loop variable is unsigned
    // because UTF-8 bytes would be negative in a signed char and fail the comparison with 0x20.
    for (const auto& r : log.capture.records())
        for (unsigned char c : r.text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << r.text;
}

TEST(Memory, UsedBytesTable) {
    // Low use counts as completely free, and the flag narrows that allowance: 145 of 1000 bytes
    // gives 100 percent free without it and 85 with it, while 127 bytes still gives 100 with it.
    // The 85 comes from the byte counts, (1000 - 145) * 100 / 1000 = 85.5 cut down; taking the
    // reply's rounded 14 percent from 100 would give 86. A total of 0 is refused, as no percentage
    // can be formed from it.
    struct Case {
        const char* reply;
        bool flag;
        bool ok;
        uint32_t freePct;
        uint32_t total;
    } cases[] = {
        {"FILE: 100 bytes of 1000, 10 percent used\r\n", false, true, 100, 1000},
        {"FILE: 127 bytes of 1000, 12 percent used\r\n", true, true, 100, 1000},
        {"FILE: 145 bytes of 1000, 14 percent used\r\n", false, true, 100, 1000},
        {"FILE: 145 bytes of 1000, 14 percent used\r\n", true, true, 85, 1000},
        {"FILE: 500 bytes of 1000, 50 percent used\r\n", false, true, 50, 1000},
        {"FILE: 0 bytes of 1000, 0 percent used\r\n", false, true, 100, 1000},
        // more used than the total: never a negative free percent
        {"FILE: 5000 bytes of 1000, 500 percent used\r\n", false, true, 0, 1000},
        {"FILE: 100 bytes of 0, 0 percent used\r\n", false, false, 0, 0},
        {"FILE: bytes of 1000\r\n", false, false, 0, 0},
    };
    for (auto& c : cases) {
        uint32_t f = 7, t = 7;
        EXPECT_EQ(CCUIUtil::ParseMemory(c.reply, f, t, c.flag), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(f, c.freePct) << c.reply << c.flag;
            EXPECT_EQ(t, c.total) << c.reply;
        } else {
            EXPECT_EQ(f, 7u);
        }
    }
    // 100 bytes count as no data and 145 as data. That agrees with ParseMemory when its flag is
    // set, not when it is clear, where 145 bytes still read as fully free. A null reply means no
    // data.
    EXPECT_FALSE(CCUIUtil::ArmbandHasData("FILE: 100 bytes of 1000, 10 percent used\r\n"));
    EXPECT_TRUE(CCUIUtil::ArmbandHasData("FILE: 145 bytes of 1000, 14 percent used\r\n"));
    EXPECT_TRUE(CCUIUtil::ArmbandHasData("FILE: 500 bytes of 1000, 50 percent used\r\n"));
    EXPECT_FALSE(CCUIUtil::ArmbandHasData(nullptr));
}

TEST(SerialNumber, Table) {
    // The return value doubles as the status: 0 stands for a null or empty text and -1 for one
    // that is not a usable number. The text "0" therefore gives -1, so that it can't be confused
    // with a missing serial number. Negative numbers pass, and so does 2147483647, which
    // ParseInteger refuses.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{nullptr, 0},
                 {"", 0},
                 {"1234", 1234},
                 {"-12", -12},
                 {"0", -1},
                 {"12a", -1},
                 {"abc", -1},
                 {"99999999999", -1},
                 {"2147483647", 2147483647}};
    for (auto& c : cases) EXPECT_EQ(CCUIUtil::ParseSerialNumber(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(Version, Table) {
    // A version is exactly three numbers joined by dots, so two parts, four parts, an empty part
    // or a trailing letter are refused. Leading zeros are dropped: 8.01.05 gives 8, 1 and 5. The
    // first number may not be 0, though the other two may, as in 7.00.00.
    struct Case {
        const char* reply;
        bool ok;
        uint32_t ma, mi, re;
    } cases[] = {
        {"Version: 8.01.05\r\n", true, 8, 1, 5}, {"Version: 9.02.22\r\n", true, 9, 2, 22},
        {"Version: 7.00.00", true, 7, 0, 0},     {"Version: 8.01", false, 0, 0, 0},
        {"Version: 8..01", false, 0, 0, 0},      {"Version: 8.01.", false, 0, 0, 0},
        {"Version: 0.01.05", false, 0, 0, 0},    {"Version: 8.01.05.1", false, 0, 0, 0},
        {"Version: 8.01.05x", false, 0, 0, 0},   {"Version: x.01.05", false, 0, 0, 0},
    };
    for (auto& c : cases) {
        uint32_t ma = 99, mi = 99, re = 99;
        EXPECT_EQ(CCUIUtil::ParseVersion(c.reply, &ma, &mi, &re), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(ma, c.ma);
            EXPECT_EQ(mi, c.mi);
            EXPECT_EQ(re, c.re);
        } else {
            // After a refusal only the first of the three outputs is checked for being untouched.
            EXPECT_EQ(ma, 99u) << c.reply;
        }
    }
    // Each output pointer may be null, which lets a caller just test whether a reply holds a valid
    // version.
    EXPECT_TRUE(CCUIUtil::ParseVersion("Version: 8.01.05", nullptr, nullptr, nullptr));
    LogWatch log;
    EXPECT_FALSE(CCUIUtil::ParseVersion(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.saw("Error: ParseVersion NULL input."));
}

// A capabilities reply takes precedence over the version, even when its value is 0. With a null
// reply the value follows from the version instead: 8.01.07 gives 2 and 7.02.03 gives 0. If the
// version can't be read either, the call fails and the output stays at 99.
TEST(Capabilities, FromReplyOrVersion) {
    uint32_t w = 99;
    EXPECT_TRUE(CCUIUtil::ParseCapabilities("Version: 9.02.22", "Capabilities: 42\r\n", w));
    EXPECT_EQ(w, 42u);
    EXPECT_TRUE(CCUIUtil::ParseCapabilities("Version: 9.02.22", "Capabilities: 0\r\n", w));
    EXPECT_EQ(w, 0u);
    EXPECT_TRUE(CCUIUtil::ParseCapabilities("Version: 8.01.07", nullptr, w));
    EXPECT_EQ(w, 2u);
    EXPECT_TRUE(CCUIUtil::ParseCapabilities("Version: 7.02.03", nullptr, w));
    EXPECT_EQ(w, 0u);
    w = 99;
    EXPECT_FALSE(CCUIUtil::ParseCapabilities("garbage", nullptr, w));
    EXPECT_EQ(w, 99u);
}

TEST(Words, Table) {
    // The three word parsers return 1 or 2 for a known word and 0 for an unknown one, and the 0 is
    // still a success. "FEMALE" contains "male" and "Non-smoker" contains "smoker", so a plain
    // search for the shorter word would pick the wrong code. The clock setting reads both 24 and 1
    // as 1, and both 12 and 0 as 0.
    struct Case {
        bool (*fn)(const char*, uint32_t&);
        const char* reply;
        uint32_t value;
    } cases[] = {
        {CCUIUtil::ParseGender, "Sex: Male\r\n", 1},
        {CCUIUtil::ParseGender, "Sex: FEMALE\r\n", 2},
        {CCUIUtil::ParseGender, "Sex: ?\r\n", 0},
        {CCUIUtil::ParseHanded, "Handed: Right \r\n", 1},
        {CCUIUtil::ParseHanded, "Handed: left \r\n", 2},
        {CCUIUtil::ParseHanded, "Handed: Unknown \r\n", 0},
        {CCUIUtil::ParseSmoker, "Smoker: Non-smoker \r\n", 1},
        {CCUIUtil::ParseSmoker, "Smoker: Smoker \r\n", 2},
        {CCUIUtil::ParseDisplayTime, "Display1224: 24\r\n", 1},
        {CCUIUtil::ParseDisplayTime, "Display1224: 1\r\n", 1},
        {CCUIUtil::ParseDisplayTime, "Display1224: 12\r\n", 0},
        {CCUIUtil::ParseDisplayTime, "Display1224: 0\r\n", 0},
    };
    for (auto& c : cases) {
        uint32_t v = 99;
        EXPECT_TRUE(c.fn(c.reply, v)) << c.reply;
        EXPECT_EQ(v, c.value) << c.reply;
    }
    uint32_t v = 99;
    EXPECT_FALSE(CCUIUtil::ParseGender(nullptr, v));
    EXPECT_EQ(v, 99u);
}

TEST(DateOfBirth, Table) {
    // The reply is month/day/year and the result packs it as year * 10000 + month * 100 + day, so
    // 03/15/1970 becomes 19700315. The date 00/00/2048 means that no birth date is set and gives
    // 0. A zero in just the month or just the day is refused, and so is text after the year.
    struct Case {
        const char* reply;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"birth: 00/00/2048\r\n", true, 0},    {"birth: 03/15/1970\r\n", true, 19700315},
        {"birth: 12/31/2001", true, 20011231}, {"birth: 03-15-1970", false, 0},
        {"birth: 03/15/0", false, 0},          {"birth: 00/15/1970", false, 0},
        {"birth: 03/00/1970", false, 0},       {"birth: 03/1970", false, 0},
        {"birth: 03/15/1970x", false, 0},
    };
    for (auto& c : cases) {
        uint32_t v = 99;
        EXPECT_EQ(CCUIUtil::ParseDOB(c.reply, v), c.ok) << c.reply;
        EXPECT_EQ(v, c.ok ? c.value : 99u) << c.reply;
    }
}

TEST(BluetoothAddr, Table) {
    // The address is six hexadecimal bytes in either letter case, stored in the order written: 1A
    // is 26 and 5E is 94.
    int32_t a[6] = {-1, -1, -1, -1, -1, -1};
    ASSERT_TRUE(CCUIUtil::ParseBluetoothAddr("Bluetooth address: 00:1A:2b:3C:4d:5E\r\n", a));
    int32_t want[6] = {0, 26, 43, 60, 77, 94};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], want[i]);
    // These have a seventh part, a part above FF, a missing colon that leaves five parts, only two
    // parts, and a negative part.
    for (const char* bad : {"Addr: 00:1A:2b:3C:4d:5E:6F", "Addr: 00:1A:2b:3C:4d:256", "Addr: 00:1A:2b:3C:4d5E",
                            "Addr: 00:1A", "Addr: 00:1A:2b:3C:4d:-1"}) {
        int32_t b[6] = {};
        EXPECT_FALSE(CCUIUtil::ParseBluetoothAddr(bad, b)) << bad;
    }
    // The -1 entries show how far the parser got before "xx" stopped it. A caller must not use the
    // array after a false return, as it may be partly filled.
    int32_t b[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_FALSE(CCUIUtil::ParseBluetoothAddr("Addr: 01:02:xx", b));
    // element by element: what was read before the refusal stays
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b[2], -1);
    EXPECT_FALSE(CCUIUtil::ParseBluetoothAddr(nullptr, b));
}

namespace {

// Builds a reminder listing of the given length. Even entries have a time of 930 plus their index
// and end in CR LF, odd ones are not set and end in a bare line feed, so both line forms and both
// line ends are covered.
std::string reminderList(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        char line[80];
        if (i % 2 == 0)
            std::snprintf(line, sizeof line, "Reminder %2d at %4d [%10d]\r\n", i, 930 + i, 12345);
        else
            std::snprintf(line, sizeof line, "Reminder %2d not set [%10d]\n", i, 0);
        s += line;
    }
    return s;
}

}  // namespace

TEST(Reminders, TimesAndTexts) {
    tagQVREMINDERS r{};
    ASSERT_TRUE(CCUIUtil::ParseReminders(reminderList(6).c_str(), &r));
    // A reminder that is not set is stored as time -1, so the expected times run 930, -1, 932, -1,
    // 934, -1.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.reminders[i].nTime, i % 2 == 0 ? 930 + i : -1) << i;

    // Six lines are required. With five the call fails, yet the times already read stay in the
    // record: entries 0 to 4 are filled and entry 5 keeps its 77.
    tagQVREMINDERS r5{};
    for (auto& x : r5.reminders) x.nTime = 77;
    LogWatch log;
    EXPECT_FALSE(CCUIUtil::ParseReminders(reminderList(5).c_str(), &r5));
    EXPECT_TRUE(log.saw("Error: ParseReminders invalid input: "));
    EXPECT_EQ(r5.reminders[0].nTime, 930);
    EXPECT_EQ(r5.reminders[4].nTime, 934);
    EXPECT_EQ(r5.reminders[5].nTime, 77);

    // A reminder text may have at most 25 characters. One of 26 is refused rather than cut, and
    // the 25 characters stored before it stay in place.
    tagQVREMINDERS m{};
    std::string t25(25, 'a'), t26(26, 'b');
    EXPECT_TRUE(CCUIUtil::ParseReminderMessage(("Reminder  2 text: " + t25 + "\n").c_str(), 2, &m));
    EXPECT_STREQ(m.reminders[2].szMessage, t25.c_str());
    EXPECT_FALSE(CCUIUtil::ParseReminderMessage(("Reminder  2 text: " + t26 + "\n").c_str(), 2, &m));
    EXPECT_STREQ(m.reminders[2].szMessage, t25.c_str());
    // Reminders are numbered 0 to 5, so index 6 is refused even though the reply names the same
    // number.
    EXPECT_FALSE(CCUIUtil::ParseReminderMessage("Reminder  6 text: x\n", 6, &m));
    EXPECT_TRUE(log.saw("Error: ParseReminderMessage invalid index: 6"));
    EXPECT_FALSE(CCUIUtil::ParseReminderMessage(nullptr, 1, &m));
}

namespace {

// Builds a listing with two heading lines followed by one line per bin, holding its index and ten
// times that index as its value.
std::string binListing(int lines, const char* lineEnd = "\r\n") {
    std::string s = "Bins:\r\nidx  value\r\n";
    for (int i = 0; i < lines; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "%2d  %5d%s", i, i * 10, lineEnd);
        s += line;
    }
    return s;
}

}  // namespace

TEST(Bins, Table) {
    int32_t bins[24] = {};
    ASSERT_TRUE(CCUIUtil::ParseBinValues(binListing(24).c_str(), bins));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(bins[i], i * 10);
    // a line ended by a bare line feed keeps its last digit
    int32_t lf[24] = {};
    ASSERT_TRUE(CCUIUtil::ParseBinValues(binListing(24, "\n").c_str(), lf));
    EXPECT_EQ(lf[23], 230);
    // Exactly 24 bins in order are needed. 23 lines are too few, a last line numbered 24 where 23
    // is due breaks the order, and a negative value is refused even on a correctly numbered line.
    int32_t b[24] = {};
    EXPECT_FALSE(CCUIUtil::ParseBinValues(binListing(23).c_str(), b));
    std::string badIndex = binListing(23) + "24     5\r\n";
    EXPECT_FALSE(CCUIUtil::ParseBinValues(badIndex.c_str(), b));
    std::string negative = binListing(23) + "23    -5\r\n";
    EXPECT_FALSE(CCUIUtil::ParseBinValues(negative.c_str(), b));
    EXPECT_FALSE(CCUIUtil::ParseBinValues("\nno header", b));
    EXPECT_FALSE(CCUIUtil::ParseBinValues(nullptr, b));
}

TEST(Calibrations, Dump) {
    const char* dump =
        " 0: accel OK input: 100 output: 200\r\n"
        " 1: gsr OK input: -3 output: 4\r\n"
        " 2: temp8chr OK input: 7 output: 8\r\n";
    // ParseCalibrations allocates the array and hands it to the caller, who releases it with free.
    // It returns 0 on success, and the count tells how many entries there are.
    tagQVCALIBRATION* cal = nullptr;
    unsigned count = 0;
    ASSERT_EQ(CCUIUtil::ParseCalibrations(dump, &cal, &count), 0);
    ASSERT_EQ(count, 3u);
    // Each entry carries its own structure size, which must stay at 24 bytes.
    EXPECT_EQ(cal[0].lStructSize, 24u);
    EXPECT_STREQ(cal[0].szName, "accel");
    EXPECT_EQ(cal[0].nInput, 100);
    EXPECT_EQ(cal[0].nOutput, 200);
    EXPECT_STREQ(cal[1].szName, "gsr");
    EXPECT_EQ(cal[1].nInput, -3);
    // "temp8chr" has eight characters, the longest name that fits; the nine of "ninechars" below
    // are refused.
    EXPECT_STREQ(cal[2].szName, "temp8chr");
    EXPECT_EQ(cal[2].nOutput, 8);
    std::free(cal);

    // The dump's entries are 0 to 2, so asking for index 3 gives -1. No record is needed for that
    // answer.
    EXPECT_EQ(CCUIUtil::ParseCalibration(dump, 3, nullptr), -1);
    LogWatch log;
    const char* longName = " 0: ninechars OK input: 1 output: 2\r\n";
    EXPECT_EQ(CCUIUtil::ParseCalibrations(longName, &cal, &count), 18);
    EXPECT_TRUE(log.saw("Error parsing calibrations, name too long: 0"));
    // An empty dump is an error like a null one, not a success with zero entries. A line lacking
    // its output value fails with the same code.
    EXPECT_EQ(CCUIUtil::ParseCalibrations("", &cal, &count), 18);
    EXPECT_EQ(CCUIUtil::ParseCalibrations(nullptr, &cal, &count), 18);
    EXPECT_EQ(CCUIUtil::ParseCalibrations(" 0: a OK input: 1\r\n", &cal, &count), 18);
    // The second argument is a position in the text. From the colon at position 1 the field is
    // "name", without the blank before it or the word after it. A position past the end gives an
    // empty string.
    EXPECT_STREQ(CCUIUtil::ParseCalibrationField("x: name rest", 1).Buffer(), "name");
    EXPECT_STREQ(CCUIUtil::ParseCalibrationField("x", 5).Buffer(), "");
}

TEST(RetX, DumpAndNoData) {
    const char* key = "0123456789ABCDEF0123456789ABCDEF";
    char* data = nullptr;
    unsigned size = 0;
    // The data is what follows the SECURE-HEXDUMP heading, without its line end. The size counts
    // the closing zero byte, so the four characters "A1B2" give 5. The caller frees the buffer.
    std::string dump = "SECURE-ADDRESS00001000\r\nSECURE-HEXDUMPA1B2\r\n";
    ASSERT_EQ(CCUIUtil::ParseRetX(dump.c_str(), key, &data, &size), 0);
    EXPECT_STREQ(data, "A1B2");
    EXPECT_EQ(size, 5u);
    std::free(data);

    data = nullptr;
    // An armband with no data still yields a successful result: a placeholder of 16 characters, 17
    // with its closing zero, scrambled with the key so that the caller can treat it like real
    // data.
    ASSERT_EQ(CCUIUtil::ParseRetX("CRB_FILE: No Data\r\n", key, &data, &size), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(std::strlen(data), 16u);
    // scrambled placeholder: unscrambling gives the sixteen F back
    CConfoodler c(key);
    // Deconfoodle works in place, so the same buffer is compared and then freed.
    ASSERT_EQ(c.Deconfoodle(data), 0);
    EXPECT_STREQ(data, "FFFFFFFFFFFFFFFF");
    std::free(data);

    std::string forty(40, 'x');
    EXPECT_EQ(CCUIUtil::ParseRetX(forty.c_str(), key, &data, &size), 18);
    EXPECT_EQ(CCUIUtil::ParseRetX("short", key, &data, &size), 18);
    EXPECT_EQ(CCUIUtil::ParseRetX("", key, &data, &size), 18);
    EXPECT_EQ(CCUIUtil::ParseRetX(nullptr, key, &data, &size), 18);
    // The second heading has the right length but the wrong word, so matching by position alone
    // would let it through.
    std::string header3 = "SECURE-ADDRESS00001000\r\nSECURE-XXXXXXXA1B2";
    EXPECT_EQ(CCUIUtil::ParseRetX(header3.c_str(), key, &data, &size), 18);
    // no key: the placeholder cannot be scrambled
    EXPECT_EQ(CCUIUtil::ParseRetX("CRB_FILE: No Data", nullptr, &data, &size), 17);
}

TEST(Dates, Table) {
    // A date of 0/0/0 or 2048/0/0 passes as one that is not set. Day 0 is also accepted with a
    // real month, as in 2012/4/0, but month 0 with a day is not. Years start at 1900, which is not
    // a leap year because centuries need to divide by 400, so its 29 February fails while that of
    // 2000 passes.
    struct Case {
        unsigned y, m, d;
        bool ok;
    } cases[] = {{2048, 0, 0, true},   {0, 0, 0, true},      {1900, 2, 28, true}, {2000, 2, 29, true},
                 {2012, 4, 0, true},   {1900, 2, 29, false}, {1899, 1, 1, false}, {2001, 13, 1, false},
                 {2001, 4, 31, false}, {2001, 12, 31, true}, {2004, 2, 29, true}, {2001, 0, 1, false}};
    for (auto c : cases) EXPECT_EQ(CCUIUtil::IsValidDate(c.y, c.m, c.d), c.ok) << c.y << "/" << c.m << "/" << c.d;
    EXPECT_TRUE(CCUIUtil::IsLeapYear(2000));
    EXPECT_FALSE(CCUIUtil::IsLeapYear(1900));
}

TEST(RestoreCommands, MessagesAndReminders) {
    CStr cmd;
    // Saving and restoring a reminder text takes two steps: this command asks for the text, and
    // SetReminderMsgCmd turns the reply into the command that writes it back.
    CCUIUtil::GetReminderMsgCmd(3, cmd);
    EXPECT_STREQ(cmd.Buffer(), "remind 3 gettext");
    ASSERT_TRUE(CCUIUtil::SetReminderMsgCmd(3, "Reminder  3 text: Walk now\n", cmd));
    EXPECT_STREQ(cmd.Buffer(), "remind 3 settext Walk now");
    // An empty text is sent as the single character \x01, the same marker CleanString reads back
    // as empty.
    ASSERT_TRUE(CCUIUtil::SetReminderMsgCmd(0, "Reminder  0 text: \n", cmd));
    EXPECT_STREQ(cmd.Buffer(), "remind 0 settext \x01");
    // a refused query is never restored as the reminder's text
    CStr keep("keep");
    EXPECT_FALSE(CCUIUtil::SetReminderMsgCmd(1, "501 Syntax error in param\r\n", keep));
    EXPECT_FALSE(CCUIUtil::SetReminderMsgCmd(1, "Error: 12", keep));
    EXPECT_FALSE(CCUIUtil::SetReminderMsgCmd(1, nullptr, keep));
    EXPECT_STREQ(keep.Buffer(), "keep");

    // Each builder removes the reply's label and line end and puts the rest behind its own setting
    // name. A reply with nothing after the label and one already holding \x01 both produce the
    // marker.
    struct Case {
        bool (*fn)(const char*, CStr&);
        const char* reply;
        const char* cmd;
    } cases[] = {
        {CCUIUtil::SetWelcomeMsgCmd, "Welcome message: Hi Ann\r\n", "set welcomemsg Hi Ann"},
        {CCUIUtil::SetStepMsgCmd, "Step goal message: \x01\r\n", "set stepgoalmsg \x01"},
        {CCUIUtil::SetCalorieMsgCmd, "EE goal message: Burn\r\n", "set eegoalmsg Burn"},
        {CCUIUtil::SetModerateMsgCmd, "Mod goal message:\r\n", "set modgoalmsg \x01"},
        {CCUIUtil::SetVigorousMsgCmd, "Vig goal message: Go go\r\n", "set viggoalmsg Go go"},
    };
    for (auto& c : cases) {
        CStr out;
        ASSERT_TRUE(c.fn(c.reply, out)) << c.reply;
        EXPECT_STREQ(out.Buffer(), c.cmd);
    }
    LogWatch log;
    CStr out;
    EXPECT_FALSE(CCUIUtil::SetWelcomeMsgCmd(nullptr, out));
    EXPECT_TRUE(log.saw("Error: unexpected welcome msg response: "));
}

TEST(RestoreCommands, TransientLines) {
    // The index picks one line of the reply, and a false return for index 2 is how a caller
    // stepping through the lines learns that there are no more.
    const char* reply = "set alpha 1\r\nset beta 2\r\n";
    CStr line;
    ASSERT_TRUE(CCUIUtil::SetTransientCmd(reply, 0, line));
    EXPECT_STREQ(line.Buffer(), "set alpha 1");
    ASSERT_TRUE(CCUIUtil::SetTransientCmd(reply, 1, line));
    EXPECT_STREQ(line.Buffer(), "set beta 2");
    EXPECT_FALSE(CCUIUtil::SetTransientCmd(reply, 2, line));
    // The last line needs no line end, and a line may begin with "bin set" as well as "set". An
    // empty first line is refused.
    ASSERT_TRUE(CCUIUtil::SetTransientCmd("set a 1\r\nbin set 3 4", 1, line));
    EXPECT_STREQ(line.Buffer(), "bin set 3 4");
    EXPECT_FALSE(CCUIUtil::SetTransientCmd("\nset a 1", 0, line));
    EXPECT_FALSE(CCUIUtil::SetTransientCmd("", 0, line));
    EXPECT_FALSE(CCUIUtil::SetTransientCmd(nullptr, 0, line));
}

TEST(RestoreCommands, Bluetooth) {
    std::vector<CStr> list;
    // Clearing the pairing takes five commands, which fill the list in this fixed order. The name
    // is reset with the empty-text marker and the other settings with zeros.
    CCUIUtil::ClearBluetoothCmds(list);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_STREQ(list[0].Buffer(), "set bluetoothname \x01");
    EXPECT_STREQ(list[1].Buffer(), "set bt_mysterybyte 0");
    EXPECT_STREQ(list[2].Buffer(), "set bt_remote_address 0:0:0:0:0:0");
    EXPECT_STREQ(list[3].Buffer(), "set bt_link_data 00000000000000000000000000000000");
    EXPECT_STREQ(list[4].Buffer(), "set bt_local_port 0");
    CStr cmd;
    EXPECT_TRUE(CCUIUtil::SetBluetoothNameCmd("   ", cmd));
    EXPECT_STREQ(cmd.Buffer(), "set bluetoothname \x01");
    // Blanks around a real name are part of it and are sent unchanged, which explains the two
    // spaces after "bluetoothname". Only a name made up of nothing but blanks becomes the marker.
    EXPECT_TRUE(CCUIUtil::SetBluetoothNameCmd(" My Band ", cmd));
    EXPECT_STREQ(cmd.Buffer(), "set bluetoothname  My Band ");
}

// The setting commands of the records' fields: one line each, the marker
// for an empty text, and the values each refuses without a word.
TEST(SettingCommands, Table) {
    using B = std::function<bool(CStr&)>;
    // Some builders can't refuse and return nothing. This wraps them so that they report true and
    // fit the same table as the others.
    auto always = [](auto build) {
        return [build](CStr& out) {
            build(out);
            return true;
        };
    };
    // Thresholds are sent as thousandths with the fraction cut: 1.5 becomes 1500 and -0.0009
    // becomes 0. At 3e6 the result, 3000000000, would overflow a signed 32-bit number. Smoker and
    // handed codes are swapped on the way out, so 1 is sent as 2 and 2 as 1, while sex codes are
    // sent unchanged. Zones run from -14 to 14. A birth date of 0 is sent as 0 0 2048, which
    // ParseDOB reads back as 0.
    const struct Case {
        const char* what;
        B build;
        const char* line;  // null: refused
    } cases[] = {
        {"message", [](CStr& o) { return CCUIUtil::SetDisplayMsgCmd("welcomemsg", "Hi there ", o); },
         "set welcomemsg Hi there "},
        {"empty message", [](CStr& o) { return CCUIUtil::SetDisplayMsgCmd("eegoalmsg", "", o); }, "set eegoalmsg \x01"},
        {"blank message", [](CStr& o) { return CCUIUtil::SetDisplayMsgCmd("viggoalmsg", " \t", o); },
         "set viggoalmsg \x01"},
        {"no message", [](CStr& o) { return CCUIUtil::SetDisplayMsgCmd("modgoalmsg", nullptr, o); },
         "set modgoalmsg \x01"},
        {"no name", [](CStr& o) { return CCUIUtil::SetDisplayMsgCmd(nullptr, "x", o); }, nullptr},
        {"threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("modthreshold", 1.5, o); },
         "set modthreshold 1500"},
        {"small negative threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("vigthreshold", -0.0009, o); },
         "set vigthreshold 0"},
        {"negative threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("vigthreshold", -2.5, o); },
         "set vigthreshold -2500"},
        {"NaN threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("modthreshold", std::nan(""), o); }, nullptr},
        {"infinite threshold",
         [](CStr& o) { return CCUIUtil::SetThresholdCmd("modthreshold", std::numeric_limits<double>::infinity(), o); },
         nullptr},
        {"large threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("modthreshold", 3e6, o); }, nullptr},
        {"large negative threshold", [](CStr& o) { return CCUIUtil::SetThresholdCmd("modthreshold", -3e6, o); },
         nullptr},
        {"vigorous target", always([](CStr& o) { CCUIUtil::SetVigorousTargetCmd(30, o); }), "set vigtarget 30"},
        {"moderate target", always([](CStr& o) { CCUIUtil::SetModerateTargetCmd(4294967295u, o); }),
         "set modtarget 4294967295"},
        {"steps target", always([](CStr& o) { CCUIUtil::SetStepsTargetCmd(10000, o); }), "set steptarget 10000"},
        {"calorie target", always([](CStr& o) { CCUIUtil::SetCalorieTargetCmd(0, o); }), "set eetarget 0"},
        {"smoker none", [](CStr& o) { return CCUIUtil::SetSmokerCmd(0, o); }, "set smoker 0"},
        {"non-smoker", [](CStr& o) { return CCUIUtil::SetSmokerCmd(1, o); }, "set smoker 2"},
        {"smoker", [](CStr& o) { return CCUIUtil::SetSmokerCmd(2, o); }, "set smoker 1"},
        {"smoker 3", [](CStr& o) { return CCUIUtil::SetSmokerCmd(3, o); }, nullptr},
        {"right-handed", [](CStr& o) { return CCUIUtil::SetHandedCmd(1, o); }, "set handed 2"},
        {"left-handed", [](CStr& o) { return CCUIUtil::SetHandedCmd(2, o); }, "set handed 1"},
        {"handed 3", [](CStr& o) { return CCUIUtil::SetHandedCmd(3, o); }, nullptr},
        {"male", [](CStr& o) { return CCUIUtil::SetGenderCmd(1, o); }, "set sex 1"},
        {"female", [](CStr& o) { return CCUIUtil::SetGenderCmd(2, o); }, "set sex 2"},
        {"sex 4294967295", [](CStr& o) { return CCUIUtil::SetGenderCmd(4294967295u, o); }, nullptr},
        {"weight", always([](CStr& o) { CCUIUtil::SetWeightCmd(150, o); }), "set weight 150"},
        {"height", always([](CStr& o) { CCUIUtil::SetHeightCmd(70, o); }), "set height 70"},
        {"subject", always([](CStr& o) { CCUIUtil::SetSubjectCmd("morning walk", o); }), "set subject morning walk"},
        {"empty subject", always([](CStr& o) { CCUIUtil::SetSubjectCmd("", o); }), "set subject \x01"},
        {"last data update", always([](CStr& o) { CCUIUtil::SetLastDataUpdateCmd(20260308, o); }),
         "set lastdataupdate 20260308"},
        {"daylight-saving change", always([](CStr& o) { CCUIUtil::SetDSTAdjustmentCmd(2147483646u, 0, o); }),
         "set timezonechange 2147483646 0"},
        {"epoch", always([](CStr& o) { CCUIUtil::SetEpochCmd(1300000000, -5, o); }), "set epoch 1300000000 -5"},
        {"12-hour clock", [](CStr& o) { return CCUIUtil::SetDisplayTimeCmd(0, o); }, "set display1224 0"},
        {"24-hour clock", [](CStr& o) { return CCUIUtil::SetDisplayTimeCmd(1, o); }, "set display1224 1"},
        {"clock 2", [](CStr& o) { return CCUIUtil::SetDisplayTimeCmd(2, o); }, nullptr},
        {"display mode", [](CStr& o) { return CCUIUtil::SetDisplayModeCmd(2, o); }, "set secondactivity 2"},
        {"display mode 3", [](CStr& o) { return CCUIUtil::SetDisplayModeCmd(3, o); }, nullptr},
        {"zone 14", [](CStr& o) { return CCUIUtil::SetTimezoneOffsetCmd(1300000000, 14, o); },
         "set epoch 1300000000 14"},
        {"zone -14", [](CStr& o) { return CCUIUtil::SetTimezoneOffsetCmd(1300000000, -14, o); },
         "set epoch 1300000000 -14"},
        {"zone 15", [](CStr& o) { return CCUIUtil::SetTimezoneOffsetCmd(1300000000, 15, o); }, nullptr},
        {"zone -15", [](CStr& o) { return CCUIUtil::SetTimezoneOffsetCmd(1300000000, -15, o); }, nullptr},
        {"birth", [](CStr& o) { return CCUIUtil::SetDOBCmd(19700315, o); }, "set birth 3 15 1970"},
        {"no birth", [](CStr& o) { return CCUIUtil::SetDOBCmd(0, o); }, "set birth 0 0 2048"},
        {"29 February 2000", [](CStr& o) { return CCUIUtil::SetDOBCmd(20000229, o); }, "set birth 2 29 2000"},
        {"29 February 1900", [](CStr& o) { return CCUIUtil::SetDOBCmd(19000229, o); }, nullptr},
        {"day 0", [](CStr& o) { return CCUIUtil::SetDOBCmd(19700300, o); }, nullptr},
        {"month 13", [](CStr& o) { return CCUIUtil::SetDOBCmd(19701301, o); }, nullptr},
    };
    for (const auto& c : cases) {
        // A refused value must leave the command as it was, so the text "untouched" has to
        // survive.
        CStr out("untouched");
        EXPECT_EQ(c.build(out), c.line != nullptr) << c.what;
        EXPECT_STREQ(out.Buffer(), c.line ? c.line : "untouched") << c.what;
    }
}

TEST(SettingCommands, ThresholdsSurviveAReadAndWriteBack) {
    // every armband value v reads back as v / 1000 and is written as v again
    CStr out, want;
    for (uint32_t v = 0; v <= 100000; ++v) {
        // Cutting the fraction alone would lose values here. For 1005 the double 1.005 times 1000
        // comes out just below 1005 and would be written as 1004. Rounding to the nearest number
        // is no way out, since the table above expects -0.0009 to give 0 and not -1.
        const double read = v * 1000.0 / 1000000.0;
        // The first wrong value ends the test, so a systematic error doesn't report up to 100001
        // failures.
        ASSERT_TRUE(CCUIUtil::SetThresholdCmd("modthreshold", read, out)) << v;
        want.Format("set modthreshold %u", v);
        ASSERT_STREQ(out.Buffer(), want.Buffer()) << v;
    }
}

// The log driver is a single shared instance, so setting it once here serves every test of the
// run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // refusals are logged at error level: send every level to the system log
    (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr);
    return RUN_ALL_TESTS();
}
