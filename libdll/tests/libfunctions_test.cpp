// The library functions in a process whose executable has no library
// directory beside it (the layouts that have one are tested by the linkage
// tests, which run a probe program inside each layout).
#include "LibFunctions.h"
#include "LibNames.h"

#include <qvplatform/Log.h>
#include <qvplatform/ModemLines.h>
#include <qvplatform/ProcessImage.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Joins severity and text, so that one comparison covers the number, order, level and wording of
// the records.
std::vector<std::string> texts(const qvp::LogCapture& c) {
    std::vector<std::string> out;
    for (const auto& r : c.records()) out.push_back(std::to_string(r.severity) + " " + r.text);
    return out;
}

// A buffer of size zero has no first character to look at and counts as empty.
bool emptyText(const std::vector<char>& buf) { return buf.empty() || buf[0] == '\0'; }

}  // namespace

TEST(LibNames, TableHoldsEveryLibraryOnce) {
    // The position in this list is the library id, so the order is part of what is checked:
    // reordering the table would make an id load a different library.
    const char* stems[kLibraryCount] = {"qvusborvio5",      "qvorvio",          "qvserialorvio24",  "qvserialorvio25",
                                        "qvserialorvio26",  "qvcommorvio4",     "qvcommorvio5",     "qvupgradeorvio",
                                        "qvupgradeorvio24", "qvupgradeorvio25", "qvupgradeorvio26", "qvfirmwareorvio4",
                                        "qvfirmwareorvio5"};
    for (unsigned id = 0; id < kLibraryCount; ++id)
        EXPECT_EQ(std::string(LibraryFileName(id)), std::string("lib") + stems[id] + ".so") << id;
    // The first id past the end and the largest unsigned value both give null, so an id from
    // outside needs a null check before its name is used.
    EXPECT_EQ(LibraryFileName(kLibraryCount), nullptr);
    EXPECT_EQ(LibraryFileName(0xFFFFFFFFu), nullptr);
    // The markers are ids into the same table, in this order: qvcommorvio5, qvfirmwareorvio5 and
    // qvusborvio5.
    EXPECT_EQ(kLibraryMarkers[0], 6u);
    EXPECT_EQ(kLibraryMarkers[1], 12u);
    EXPECT_EQ(kLibraryMarkers[2], 0u);
}

TEST(LibPath, NoDirectoryLeavesTheCallersBufferAlone) {
    qvp::LogCapture sys;
    char buf[64];
    // Filled without a terminator, so even a single zero written to the front would show.
    std::memset(buf, 'X', sizeof buf);
    int64_t len = sizeof buf;
    ::testing::internal::CaptureStdout();
    // The result is 0 although nothing was found. A caller can notice this only from the untouched
    // buffer and length.
    EXPECT_EQ(getLibPath(buf, &len), 0);
    EXPECT_EQ(getLibPath(buf, &len), 0);  // searched again: nothing cached
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, 64);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(out,
              "getLibPath --- getLinkedLibPath returned nil.\nLibDLL Error: Could not locate Quovera Libraries.\n"
              "getLibPath --- getLinkedLibPath returned nil.\nLibDLL Error: Could not locate Quovera Libraries.\n");
    // The two messages go to standard output; the system log stays empty up to here.
    EXPECT_TRUE(sys.records().empty());
    EXPECT_STREQ(getBundlePathFromGlobalDylib(), "");
    EXPECT_FALSE(getLinkedLibPath().has_value());
    // Copying does not start a search. It serves only a directory found earlier, and without one
    // it returns -1 and logs.
    EXPECT_EQ(copyLibPathToBuffer(buf, &len), -1);
    EXPECT_EQ(texts(sys), std::vector<std::string>{"3 ERROR: No preset staticLibPath."});
}

// LoadString returns nothing, so an empty text is the caller's only sign of failure. The checks
// run in steps: the id, then the size against the directory, then the size against directory, name
// and terminator. With the 22 characters of name 12, a size of 372 is still refused and 373
// passes. The id is logged as a signed number, which turns 0xFFFFFFFF into -1.
TEST(LoadString, EveryFailureLeavesAnEmptyText) {
    // without a directory the search leaves 350 zero bytes as "directory"
    const unsigned nameLen12 = static_cast<unsigned>(std::strlen(LibraryFileName(12)));
    struct Case {
        unsigned id;
        unsigned size;
        std::string log;  // empty: nothing logged
    } cases[] = {
        {13, 512, "3 LoadString --- Error: lib res ID: 13 out of range [0..12]"},
        {0xFFFFFFFFu, 512, "3 LoadString --- Error: lib res ID: -1 out of range [0..12]"},
        {12, 349, "3 LoadString --- Error: bufferSize: 349 too small for lib search path [350] chars"},
        {12, 1, "3 LoadString --- Error: bufferSize: 1 too small for lib search path [350] chars"},
        {12, 350 + nameLen12,
         "3 LoadString --- Error: bufferSize: " + std::to_string(350 + nameLen12) + " too small for lib path [" +
             std::to_string(350 + nameLen12) + "] chars"},
        {12, 351 + nameLen12, ""},
        {0, 512, ""},
    };
    for (const auto& c : cases) {
        qvp::LogCapture sys;
        // Exactly as large as the size passed on, with no spare room behind it.
        std::vector<char> buf(c.size, 'X');
        ::testing::internal::CaptureStdout();
        LoadString(nullptr, c.id, buf.data(), c.size);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(emptyText(buf)) << c.id << "/" << c.size;
        const auto logged = texts(sys);
        // These rows pass each size check and log nothing, yet the text is empty because the
        // directory in front of the name begins with a zero byte.
        if (c.log.empty()) {
            EXPECT_TRUE(logged.empty()) << logged.front();
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{c.log});
        }
    }
    // no buffer at all
    qvp::LogCapture sys;
    ::testing::internal::CaptureStdout();
    LoadString(nullptr, 0, nullptr, 512);
    LoadString(nullptr, 0, nullptr, 0);
    (void)::testing::internal::GetCapturedStdout();
    // Both calls must return without writing through the null pointer, and together they log two
    // records.
    EXPECT_EQ(sys.records().size(), 2u);
}

TEST(MyLoadLibrary, RefusesEmptyPathsAndLoadsRealOnes) {
    EXPECT_EQ(MyLoadLibrary(nullptr, nullptr), nullptr);
    EXPECT_EQ(MyLoadLibrary(nullptr, ""), nullptr);  // never the program itself
    EXPECT_EQ(MyLoadLibrary(nullptr, "/nonexistent/libnothing.so"), nullptr);
    // Looks up the file that contains a known function, which gives a loadable library path
    // without fixing an install location in the test.
    const std::string platform = qvp::objectPathOf(reinterpret_cast<const void*>(&qvp::writeSystemLog));
    ASSERT_FALSE(platform.empty());
    void* h = MyLoadLibrary(nullptr, platform.c_str());
    ASSERT_NE(h, nullptr);
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so a match proves that
    // MyLoadLibrary really loaded this file. It still adds a reference, hence the second dlclose
    // below.
    void* again = dlopen(platform.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(again, h);
    // A null name gives the handle of the main program, which must not be what came back.
    EXPECT_NE(h, dlopen(nullptr, RTLD_LAZY));
    if (again) dlclose(again);
    dlclose(h);
}

// The rows fail at successive stages. A port not written as \\.\COMn is refused without a log
// record, then the library fails to load, and last the platform library loads but has no
// GetPortType symbol.
TEST(GetPortType, FailuresGiveMinusOne) {
    const std::string platform = qvp::objectPathOf(reinterpret_cast<const void*>(&qvp::writeSystemLog));
    struct Case {
        const char* lib;
        const char* port;
        // Only the start is compared, because the rest is the dynamic loader's own wording.
        std::string logStart;  // empty: nothing logged
    } cases[] = {
        {platform.c_str(), "/dev/ttyUSB0", ""},
        {platform.c_str(), nullptr, ""},
        {platform.c_str(), "com3", ""},
        {"/nonexistent/libqv.so", "\\\\.\\COM3",
         "6 GetPortType(\\\\.\\COM3) cannot load library /nonexistent/libqv.so, rc=/nonexistent/libqv.so: "},
        {"", "\\\\.\\COM3", "6 GetPortType(\\\\.\\COM3) cannot load library , rc=no library path\n"},
        {nullptr, "\\\\.\\COM3", "6 GetPortType(\\\\.\\COM3) cannot load library (null), rc=no library path\n"},
        {platform.c_str(), "\\\\.\\COM3", "6 GetPortType cannot find Symbol (GetPortType), rc=-1, DLerror: "},
    };
    for (const auto& c : cases) {
        qvp::LogCapture sys;
        EXPECT_EQ(GetPortType(nullptr, c.lib, c.port), -1) << (c.port ? c.port : "(null)");
        const auto logged = texts(sys);
        if (c.logStart.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            // Has to stop the test on a mismatch, since the next lines read the first record.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].substr(0, c.logStart.size()), c.logStart);
            EXPECT_EQ(logged[0].back(), '\n');
        }
    }
}

namespace {
// Lines whose read and write can fail separately, installed for one scope.
class FakeLines : public qvp::ModemLines {
public:
    // Installs itself on construction and remembers the driver it replaced. The destructor puts
    // that one back, so a test that ends early leaves no dangling driver behind.
    FakeLines() : previous_(qvp::setModemLinesDriver(this)) {}
    ~FakeLines() override { qvp::setModemLinesDriver(previous_); }
    int get(int, int* out) override {
        // Counted before the failure check, so a refused attempt counts as well; the same holds
        // for set.
        ++gets;
        if (failGet) return -1;
        *out = bits;
        return 0;
    }
    int set(int, int b) override {
        ++sets;
        if (failSet) return -1;
        bits = b;
        return 0;
    }
    int bits = 0;
    int gets = 0;
    int sets = 0;
    bool failGet = false;
    bool failSet = false;

private:
    // Borrowed, not owned: it is only handed back.
    qvp::ModemLines* previous_;
};
}  // namespace

// Function 0 raises RTS and 1 drops it by reading the lines, changing one bit and writing all of
// them back, so DTR must survive. The write happens even if RTS already has the wanted state.
// After a failed read nothing is written, as that would overwrite lines whose state is unknown.
TEST(EscapeCommFunction, SwitchesRtsOnly) {
    FakeLines lines;
    struct Case {
        int before;
        unsigned function;
        bool failGet, failSet;
        bool result;
        int after;
        int sets;
    } cases[] = {
        {TIOCM_DTR, 0, false, false, true, TIOCM_DTR | TIOCM_RTS, 1},
        {TIOCM_DTR | TIOCM_RTS, 1, false, false, true, TIOCM_DTR, 1},
        {TIOCM_RTS, 0, false, false, true, TIOCM_RTS, 1},
        {0, 1, false, false, true, 0, 1},
        {TIOCM_RTS, 2, false, false, false, TIOCM_RTS, 0},
        {TIOCM_RTS, 0xFFFFFFFFu, false, false, false, TIOCM_RTS, 0},
        {0, 0, true, false, false, 0, 0},
        {0, 0, false, true, false, 0, 1},
    };
    for (const auto& c : cases) {
        // One fake serves all rows, so state and counters start afresh in each.
        lines.bits = c.before;
        lines.gets = lines.sets = 0;
        lines.failGet = c.failGet;
        lines.failSet = c.failSet;
        EXPECT_EQ(EscapeCommFunction(5, c.function), c.result) << c.function;
        EXPECT_EQ(lines.bits, c.after) << c.function;
        EXPECT_EQ(lines.sets, c.sets) << c.function;
        // Functions above 1 are turned down before the lines are even read.
        EXPECT_EQ(lines.gets, c.function <= 1 ? 1 : 0);
    }
}

// The platform's scripted lines serve EscapeCommFunction as they serve the
// packet link: one seam for both.
TEST(EscapeCommFunction, UsesThePlatformModemLines) {
    qvp::ScriptedModemLines lines;
    // Restored by hand at the end. The checks between are EXPECTs, which do not leave the test
    // early.
    qvp::ModemLines* previous = qvp::setModemLinesDriver(&lines);
    lines.bits = TIOCM_CTS;
    EXPECT_TRUE(EscapeCommFunction(7, 0));
    EXPECT_EQ(lines.bits, TIOCM_CTS | TIOCM_RTS);
    // With the error set the call fails and RTS stays raised, although function 1 asked to drop
    // it.
    lines.error = ENOTTY;
    EXPECT_FALSE(EscapeCommFunction(7, 1));
    EXPECT_EQ(lines.bits, TIOCM_CTS | TIOCM_RTS);
    qvp::setModemLinesDriver(previous);
}

// No driver is installed here, so the calls meet a real terminal descriptor that has no modem
// lines behind it, and then an invalid one.
TEST(EscapeCommFunction, PseudoTerminalHasNoModemLines) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(EscapeCommFunction(slave, 0));
    EXPECT_FALSE(EscapeCommFunction(slave, 1));
    EXPECT_FALSE(EscapeCommFunction(-1, 0));
    close(slave);
    close(master);
}

TEST(LastError, StoredAndReturned) {
    // Holds only while nothing earlier in this process has stored a code. The loop ends with 0 and
    // so leaves the state as it was found.
    EXPECT_EQ(GetLastError(), 0);
    for (int code : {5, -7, INT_MIN, INT_MAX, 0}) {
        EXPECT_EQ(SetLastErrorCode(code), code);
        EXPECT_EQ(GetLastError(), code);
    }
}

TEST(AddLogMsg, SeveritiesAndWholeTexts) {
    qvp::LogCapture sys;
    // Long enough to show a fixed-size formatting buffer cutting the text.
    const std::string big(5000, 'b');
    AddLogMsg("info %d %s", 1, "one");
    AddErrMsg("error %s\n", "two");
    AddLogMsg("%s", big.c_str());
    // Percent signs in an argument must come out as they are; formatting the finished text a
    // second time would read them as conversions.
    AddLogMsg("%s", "50% %s");
    // A null format still produces a record, with an empty text.
    AddErrMsg(nullptr);
    EXPECT_EQ(texts(sys), (std::vector<std::string>{"6 info 1 one", "3 error two\n", "6 " + big, "6 50% %s", "3 "}));
}

// The result is the number of swaps made while reversing the digits, half the text length: "-123"
// has 4 characters and gives 2.
TEST(Itoa, DecimalTextAndSwapCount) {
    struct Case {
        int value;
        const char* text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {-7, "-7"},
                 {10, "10"},
                 {-123, "-123"},
                 {2147483647, "2147483647"},
                 {INT_MIN, "-2147483648"}};
    for (const auto& c : cases) {
        // Just enough for the longest value: the 11 characters of INT_MIN and the terminator.
        char buf[12];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(itoa(c.value, buf), static_cast<int>(std::strlen(c.text) / 2));
        EXPECT_STREQ(buf, c.text);
    }
    char s[] = "abcde";
    // Five characters take two swaps, and the middle one stays where it is.
    EXPECT_EQ(reverse(s), 2);
    EXPECT_STREQ(s, "edcba");
    char e[] = "";
    EXPECT_EQ(reverse(e), 0);
    EXPECT_EQ(reverse(nullptr), 0);
}
