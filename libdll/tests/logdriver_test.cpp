/*
 * Checks the log driver from its first use in a process to reconfiguration under load. The driver
 * is one object for the whole process, so the fixture resets its appenders around each test, while
 * behaviour tied to first use is checked in a re-executed process. Messages enter through the
 * level methods, CallAppenders or a CLogScope, pass each appender's threshold, and are read back
 * from a system-log capture, captured stdout or a file. The header helpers split file and stdout
 * lines, which carry a time and level; system-log records hold the bare text.
 */
#include "LogDriver.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The attribute lets the compiler check the arguments from the third on against the format in the
// second. It stands on a separate declaration because GCC does not accept it after the parameter
// list of a definition.
void logAt(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends a message at any number as level, which the named methods such as Debug and Error cannot
// do.
void logAt(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    CLogDriver::Instance()->CallAppenders(level, format, args);
    va_end(args);
}

// A file that cannot be opened reads as no text, so a check on its line count fails instead of the
// helper.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newlines are dropped and a final one adds no entry: "a\nb\n" gives two lines, and so does
// "a\nb".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Every test starts from and returns to the state right after creation.
class LogDriverTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Brings back the appenders but not the file count, which ClearLogging leaves as it is. Tests
    // therefore compare that count with a value they read themselves.
    static void reset() {
        CLogDriver* log = CLogDriver::Instance();
        log->ClearLogging();
        ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, kLogLevelError, nullptr), 0u);
    }
    std::string captureStdout(const std::function<void()>& body) {
        // Flushing first keeps text buffered earlier out of the capture; the flush after body
        // pushes its own text in before the capture ends.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        body();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    qvp::LogCapture sys;
};

// True when line starts with a header "MMDDYYYY_HHMMSS | <level> | "; rest
// gets the text behind it.
bool hasHeader(const std::string& line, std::string* rest = nullptr) {
    // 28 is the width of the header: 15 for the time, 3 for a separator, 7 for the padded level
    // and 3 for the second separator. A line of just that length passes, with nothing behind the
    // header.
    if (line.size() < 28) return false;
    // Positions 0 to 7 and 9 to 14 must be digits, with the underscore at 8. The cast is needed
    // because isdigit is undefined for negative char values.
    for (int i = 0; i < 15; ++i)
        if (i == 8 ? line[i] != '_' : !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    if (line.compare(15, 3, " | ") != 0 || line.compare(25, 3, " | ") != 0) return false;
    const std::string level = line.substr(18, 7);
    bool known = false;
    for (const char* l : {"debug  ", "info   ", "warning", "error  ", "fatal  ", "unknown"})
        known = known || level == l;
    if (!known) return false;
    if (rest) *rest = line.substr(28);
    return true;
}

// The level text and the text behind the header; "" when there is no header.
std::string afterHeader(const std::string& line) {
    std::string rest;
    // Leaves out the time, which changes from run to run: "04032011_140509 | debug   | hi" becomes
    // "debug  |hi".
    return hasHeader(line, &rest) ? line.substr(18, 7) + "|" + rest : std::string();
}

// Runs body in a fresh process (a death test re-executes this program), so
// that it sees the driver as the first call of the process makes it.
void inFreshProcess(const std::function<std::string()>& body) {
    // The threadsafe style starts the program anew and runs the test up to the death statement,
    // instead of continuing in a fork that inherits the driver's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Checks made in the child do not reach the parent's results, so body returns its failure as
    // text, which goes to stderr with exit code 1. _exit skips the usual cleanup at exit, hence
    // the explicit flush of all streams.
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(nullptr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(LogDriverFresh, StartsWithSystemLogAtErrorLevel) {
    inFreshProcess([]() -> std::string {
        qvp::LogCapture sys;
        // Nothing is configured before the messages, so the two records show the starting state:
        // error and fatal pass, the three lower levels do not.
        CLogDriver* log = CLogDriver::Instance();
        log->Debug("debug %d", 1);
        log->Info("info %d", 2);
        log->Warn("warn %d", 3);
        log->Error("error %d", 4);
        log->Fatal("fatal %d", 5);
        const auto r = sys.records();
        if (r.size() != 2) return "expected 2 records, got " + std::to_string(r.size());
        if (r[0].severity != 3 || r[0].text != "error 4") return "bad error record: " + r[0].text;
        if (r[1].severity != 2 || r[1].text != "fatal 5") return "bad fatal record: " + r[1].text;
        if (log->FileAppenderCount() != 0) return "file count not 0";
        return {};
    });
}

TEST(LogDriverFresh, FirstFileLogEmptiesTheFileLaterOnesAppend) {
    inFreshProcess([]() -> std::string {
        // made in the fresh process, and removed there before it ends
        qvtest::TempDir dir("qvdll-log");
        const std::string path = dir.path() + "/sdk.log";
        { std::ofstream(path) << "old line\n"; }
        CLogDriver* log = CLogDriver::Instance();
        if (log->SetLogging(kLogTypeFile, kLogLevelDebug, path.c_str()) != 0) return "first SetLogging failed";
        log->Info("first");
        auto l = lines(readFile(path));  // on disk before the file is closed
        if (l.size() != 1 || l[0].find("first") == std::string::npos)
            return "first file not emptied: " + readFile(path);
        // Clearing the appenders does not make the next file log a first one again: "second" must
        // land behind "first".
        log->ClearLogging();
        if (log->SetLogging(kLogTypeFile, kLogLevelDebug, path.c_str()) != 0) return "second SetLogging failed";
        log->Info("second");
        // another path, also after ClearLogging: appends too
        const std::string other = path + ".2";
        { std::ofstream(other) << "kept\n"; }
        if (log->SetLogging(kLogTypeFile, kLogLevelDebug, other.c_str()) != 0) return "third SetLogging failed";
        log->Info("third");
        // Read after "third" was logged: two lines here also show that installing the other file
        // ended the writing to this one.
        l = lines(readFile(path));
        if (l.size() != 2 || l[1].find("| info    | second") == std::string::npos)
            return "not appended: " + readFile(path);
        l = lines(readFile(other));
        if (l.size() != 2 || l[0] != "kept") return "other not appended: " + readFile(other);
        // The count covers all three installations, although ClearLogging and the later file log
        // each ended an earlier one.
        if (log->FileAppenderCount() != 3) return "file count " + std::to_string(log->FileAppenderCount());
        return {};
    });
}

TEST(LogDriverFresh, ConcurrentFirstCallsShareOneDriver) {
    inFreshProcess([]() -> std::string {
        std::atomic<bool> go{false};
        // Each thread writes only its own element, and the elements are read after the join, so
        // the vector needs no lock.
        std::vector<CLogDriver*> seen(16, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                seen[i] = CLogDriver::Instance();
            });
        // The threads spin until this point, so that their first calls to Instance fall as close
        // together as possible.
        go = true;
        for (auto& t : threads) t.join();
        for (auto* p : seen)
            if (!p || p != seen[0]) return "different drivers";
        if (CLogDriver::Instance() != seen[0]) return "later call differs";
        return {};
    });
}

TEST(LogAppender, HeaderTextOfEveryLevel) {
    std::tm when{};
    // tm counts years from 1900 and months from 0, so 111 and 3 stand for April 2011, and the
    // header starts with 04032011.
    when.tm_year = 2011 - 1900;
    when.tm_mon = 3;
    when.tm_mday = 3;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    // Only the exact level values have a name. 10001 is not rounded down to a named level; it
    // gives "unknown", as 0 and 60000 do.
    struct Case {
        uint32_t level;
        const char* header;
    } cases[] = {
        {kLogLevelDebug, "04032011_140509 | debug   | "},
        {kLogLevelInfo, "04032011_140509 | info    | "},
        {kLogLevelWarning, "04032011_140509 | warning | "},
        {kLogLevelError, "04032011_140509 | error   | "},
        {kLogLevelFatal, "04032011_140509 | fatal   | "},
        {0, "04032011_140509 | unknown | "},
        {10001, "04032011_140509 | unknown | "},
        {60000, "04032011_140509 | unknown | "},
    };
    for (const auto& c : cases) {
        // The earlier text must be gone afterwards: FormatHeader replaces the content and does not
        // append.
        CStr out("previous text");
        CLogAppender::FormatHeader(when, c.level, out);
        EXPECT_STREQ(out.Buffer(), c.header) << c.level;
    }
    // single digits get their zeros, the year its four places
    std::tm early{};
    // 999 - 1900 is -901, a valid tm_year before 1900, and the year must come out as 0999.
    early.tm_year = 999 - 1900;
    early.tm_mon = 0;
    early.tm_mday = 1;
    CStr out;
    CLogAppender::FormatHeader(early, kLogLevelInfo, out);
    EXPECT_STREQ(out.Buffer(), "01010999_000000 | info    | ");
}

TEST(LogAppender, HeaderUsesLocalTimeNow) {
    CStdoutLogAppender a(0);
    const std::time_t before = std::time(nullptr);
    CStr header;
    a.MsgHeader(kLogLevelWarning, header);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(hasHeader(std::string(header.Buffer()) + "x")) << header.Buffer();
    bool matches = false;
    // The header was made at some second between before and after, so each one in that range is
    // tried. This keeps the test from failing when the clock ticks during the call.
    for (std::time_t t = before; t <= after && !matches; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        CStr expect;
        CLogAppender::FormatHeader(local, kLogLevelWarning, expect);
        matches = expect == header.Buffer();
    }
    EXPECT_TRUE(matches) << header.Buffer();
}

TEST_F(LogDriverTest, SystemLogSeverityOfEveryLevel) {
    CLogDriver* log = CLogDriver::Instance();
    // Threshold 0 lets every level through, including 0 itself, so each case yields exactly one
    // record.
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, 0, nullptr), 0u);
    // The five named levels and 0 have their own severities; other numbers give 0. So 50001 does
    // not share the 2 of the fatal level, however high it is.
    struct Case {
        uint32_t level;
        int severity;
    } cases[] = {{kLogLevelDebug, 7},
                 {kLogLevelInfo, 6},
                 {kLogLevelWarning, 4},
                 {kLogLevelError, 3},
                 {kLogLevelFatal, 2},
                 {0, 7},
                 {1, 0},
                 {12345, 0},
                 {50001, 0},
                 {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        sys.clear();
        logAt(c.level, "message at %u", c.level);
        const auto r = sys.records();
        ASSERT_EQ(r.size(), 1u) << c.level;
        EXPECT_EQ(r[0].severity, c.severity) << c.level;
        EXPECT_EQ(r[0].text, "message at " + std::to_string(c.level));  // no header
        // The mapping is also called directly, so the record and the function must agree on the
        // severity.
        EXPECT_EQ(CSystemLogAppender::MapQVLogLevelToASLLevel(c.level), c.severity);
    }
}

TEST_F(LogDriverTest, ThresholdsPerAppender) {
    CLogDriver* log = CLogDriver::Instance();
    // A message is written when its level is at or above the threshold: equal values pass, and one
    // below the warning level does not.
    struct Case {
        uint32_t threshold;
        uint32_t level;
        bool written;
    } cases[] = {
        {0, 0, true},
        {0, kLogLevelDebug, true},
        {kLogLevelWarning, kLogLevelInfo, false},
        {kLogLevelWarning, kLogLevelWarning, true},
        {kLogLevelWarning, kLogLevelWarning - 1, false},
        {kLogLevelWarning, kLogLevelFatal, true},
        {kLogLevelFatal, kLogLevelFatal, true},
        {kLogLevelFatal + 1, kLogLevelFatal, false},
        {kLogLevelFatal + 1, 0xFFFFFFFFu, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(log->SetLogging(kLogTypeStdout, c.threshold, nullptr), 0u);
        sys.clear();
        const std::string out = captureStdout([&] { logAt(c.level, "line %d", 7); });
        if (c.written) {
            auto l = lines(out);
            // Each round installs another stdout appender, so a single line also shows that the
            // new one replaced the old one.
            ASSERT_EQ(l.size(), 1u) << out;
            EXPECT_TRUE(hasHeader(l[0])) << l[0];
            EXPECT_EQ(l[0].substr(l[0].size() - 6), "line 7");
            EXPECT_EQ(out.back(), '\n');
        } else {
            EXPECT_EQ(out, "") << c.threshold << " " << c.level;
        }
        // the system log keeps its own threshold of 40000
        EXPECT_EQ(sys.records().size(), c.level >= kLogLevelError ? 1u : 0u) << c.level;
    }
}

TEST_F(LogDriverTest, StdoutAppenderDebugAndWarningLines) {
    CLogDriver* log = CLogDriver::Instance();
    ASSERT_EQ(log->SetLogging(kLogTypeStdout, 0, nullptr), 0u);
    std::string out = captureStdout([&] { log->Debug("hello %s", "world"); });
    // The whole output is compared, newline included, so a second line or a missing line end would
    // fail here.
    EXPECT_EQ(afterHeader(out), "debug  |hello world\n") << out;
    EXPECT_TRUE(sys.records().empty());

    ASSERT_EQ(log->SetLogging(kLogTypeStdout, kLogLevelWarning, nullptr), 0u);
    out = captureStdout([&] {
        log->Info("not shown");
        log->Warn("shown");
    });
    EXPECT_EQ(afterHeader(out), "warning|shown\n") << out;
}

TEST_F(LogDriverTest, RefusedCallsChangeNothing) {
    qvtest::TempDir dir("qvdll-log");
    const std::string path = dir.path() + "/a.log";
    CLogDriver* log = CLogDriver::Instance();
    ASSERT_EQ(log->SetLogging(kLogTypeFile, kLogLevelDebug, path.c_str()), 0u);
    const uint32_t count = log->FileAppenderCount();
    // A file log needs a path that is neither null nor empty, and a type number that is not one of
    // the known types is refused with or without a path. Each refusal returns 4.
    struct Case {
        uint32_t type;
        const char* path;
    } cases[] = {{kLogTypeFile, ""}, {kLogTypeFile, nullptr}, {3, nullptr}, {0, path.c_str()},
                 {8, nullptr},       {7, path.c_str()}};
    for (const auto& c : cases) EXPECT_EQ(log->SetLogging(c.type, kLogLevelDebug, c.path), 4u) << c.type;
    EXPECT_EQ(log->FileAppenderCount(), count);
    // Both messages go to the file, which was set to debug level, and only the error goes to the
    // system log. This shows that the refused calls left both appenders in place.
    log->Debug("still here");
    log->Error("and the system log");
    auto l = lines(readFile(path));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(hasHeader(l[0]));
    EXPECT_EQ(l[0].substr(l[0].find("| debug   | ")), "| debug   | still here");
    EXPECT_EQ(l[1].substr(l[1].find("| error   | ")), "| error   | and the system log");
    ASSERT_EQ(sys.records().size(), 1u);
    EXPECT_EQ(sys.records()[0].text, "and the system log");
}

TEST_F(LogDriverTest, UnopenableFileIsInstalledAndWritesNothing) {
    CLogDriver* log = CLogDriver::Instance();
    const uint32_t count = log->FileAppenderCount();
    // A file that cannot be opened is not reported by the return value: the call gives 0 and the
    // count still rises by one.
    EXPECT_EQ(log->SetLogging(kLogTypeFile, 0, "/nonexistent-folder-qv/x/sdk.log"), 0u);
    EXPECT_EQ(log->FileAppenderCount(), count + 1);
    log->Error("goes on");
    ASSERT_EQ(sys.records().size(), 1u);
    EXPECT_EQ(sys.records()[0].text, "goes on");
}

TEST_F(LogDriverTest, SecondSystemLogAppenderReplacesTheFirst) {
    CLogDriver* log = CLogDriver::Instance();
    // With the one from the reset, three system-log appenders have been installed by the next
    // line. "once" must still appear a single time, and the last threshold decides: info passes,
    // debug does not.
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, kLogLevelFatal, nullptr), 0u);
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, kLogLevelInfo, nullptr), 0u);
    log->Debug("no");
    log->Info("yes");
    log->Error("once");
    const auto r = sys.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "yes");
    EXPECT_EQ(r[1].text, "once");
}

TEST_F(LogDriverTest, ClearLoggingSilencesEverything) {
    qvtest::TempDir dir("qvdll-log");
    const std::string path = dir.path() + "/c.log";
    CLogDriver* log = CLogDriver::Instance();
    // Scope lines are written at debug level, so all three appenders need a threshold low enough
    // to let them through.
    ASSERT_EQ(log->SetLogging(kLogTypeFile, 0, path.c_str()), 0u);
    ASSERT_EQ(log->SetLogging(kLogTypeStdout, 0, nullptr), 0u);
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, 0, nullptr), 0u);
    const std::string out = captureStdout([&] {
        // the scope's entry goes out through every appender, its exit nowhere
        CLogScope scope("QV_ClearLogging");
        // The scope ends after this call, when the lambda returns. Its exit line finds no appender
        // left, so each target holds only the entry line.
        EXPECT_EQ(log->ClearLogging(), 0u);
    });
    auto l = lines(out);
    ASSERT_EQ(l.size(), 1u) << out;
    EXPECT_EQ(l[0].substr(l[0].find("| debug   | ")), "| debug   | Entering: QV_ClearLogging");
    l = lines(readFile(path));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("Entering: QV_ClearLogging"), std::string::npos);
    ASSERT_EQ(sys.records().size(), 1u);
    EXPECT_EQ(sys.records()[0].text, "Entering: QV_ClearLogging");
    log->Fatal("nowhere");
    EXPECT_EQ(sys.records().size(), 1u);
}

TEST_F(LogDriverTest, ScopeLinesNamesAndIndent) {
    CLogDriver* log = CLogDriver::Instance();
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, 0, nullptr), 0u);
    // The depth is shared by the whole process, so the checks compare with the value found here
    // and not with 0.
    const int depth = CLogDriver::IndentCount();
    const std::string longName(150, 'n');
    {
        CLogScope outer("QV_SetLogging");
        EXPECT_EQ(CLogDriver::IndentCount(), depth + 1);
        CLogScope inner(longName.c_str());
        // A scope keeps at most 99 characters of its name, so the 150 given here are cut both in
        // Name() and in the log lines.
        EXPECT_EQ(std::string(inner.Name()), longName.substr(0, 99));
        EXPECT_EQ(CLogDriver::IndentCount(), depth + 2);
    }
    EXPECT_EQ(CLogDriver::IndentCount(), depth);
    { CLogScope none(nullptr); }
    // The inner scope is destroyed first, so its exit line comes before the outer one. The texts
    // have no leading spaces: the depth is counted but does not indent system-log records.
    const auto r = sys.records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].text, "Entering: QV_SetLogging");
    EXPECT_EQ(r[1].text, "Entering: " + longName.substr(0, 99));
    EXPECT_EQ(r[2].text, "Exiting:  " + longName.substr(0, 99));
    EXPECT_EQ(r[3].text, "Exiting:  QV_SetLogging");
    EXPECT_EQ(r[4].text, "Entering: ");
    EXPECT_EQ(r[5].text, "Exiting:  ");
    for (const auto& rec : r) EXPECT_EQ(rec.severity, 7);

    // the depth never goes below 0
    while (CLogDriver::IndentCount() > 0) log->DecrementIndent();
    EXPECT_EQ(log->DecrementIndent(), 0);
    EXPECT_EQ(CLogDriver::IndentCount(), 0);
    EXPECT_EQ(log->IncrementIndent(), 1);
    EXPECT_EQ(log->DecrementIndent(), 0);
    // Puts back the depth found at the start, so that later tests see no change.
    for (int i = 0; i < depth; ++i) log->IncrementIndent();
}

TEST_F(LogDriverTest, MessagesAreFormattedWholeAndOnce) {
    CLogDriver* log = CLogDriver::Instance();
    ASSERT_EQ(log->SetLogging(kLogTypeSystemLog, 0, nullptr), 0u);
    // With the brackets the message has 70002 characters, and it must arrive uncut as a single
    // record.
    const std::string big(70000, 'x');
    log->Error("[%s]", big.c_str());
    log->Error("%s", "100% %n %s");  // arguments are never read as formats
    log->Error(nullptr);
    log->Info("%d-%05.1f-%c", -3, 2.25, 'q');
    const auto r = sys.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text, "[" + big + "]");
    EXPECT_EQ(r[1].text, "100% %n %s");
    EXPECT_EQ(r[2].text, "");
    // %05.1f pads with zeros to five places. 2.25 lies exactly halfway and rounds to the even
    // digit, which gives 002.2.
    EXPECT_EQ(r[3].text, "-3-002.2-q");
}

TEST_F(LogDriverTest, ThreadsLogWhileAnotherReconfigures) {
    qvtest::TempDir dir("qvdll-log");
    const std::string pathA = dir.path() + "/a.log";
    const std::string pathB = dir.path() + "/b.log";
    CLogDriver* log = CLogDriver::Instance();
    // The loggers run until this is set, so messages are under way during all 1000
    // reconfigurations.
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                log->Error("thread %d message %d", t, i);
                log->Debug("thread %d debug %d", t, i);
                CLogScope scope("worker");
            }
        });
    for (int round = 0; round < 1000; ++round) {
        // The five cases take turns. In case 0 the round is a multiple of 5, so even rounds such
        // as 0 and 10 pick b.log and odd ones such as 5 pick a.log.
        switch (round % 5) {
            case 0: EXPECT_EQ(log->SetLogging(kLogTypeFile, 0, (round % 2 ? pathA : pathB).c_str()), 0u); break;
            case 1: EXPECT_EQ(log->SetLogging(kLogTypeSystemLog, round % 3 ? 0 : kLogLevelError, nullptr), 0u); break;
            case 2: EXPECT_EQ(log->SetLogging(kLogTypeStdout, 0xFFFFFFFFu, nullptr), 0u); break;  // prints nothing
            case 3: log->ClearLogging(); break;
            default: EXPECT_EQ(log->SetLogging(kLogTypeFile, kLogLevelError, pathA.c_str()), 0u); break;
        }
    }
    stop = true;
    // The files and records are read only after the join, when no thread can add to them any more.
    for (auto& t : loggers) t.join();
    log->ClearLogging();
    // every file line is whole: a header and one known message
    auto known = [](const std::string& l) {
        const std::string a = afterHeader(l);
        // afterHeader puts its own bar at position 7, so the search from 8 finds only further
        // bars. One there would mean that the header of another message was mixed into the line.
        if (a.rfind("error  |thread ", 0) == 0)
            return a.find(" message ") != std::string::npos && a.find('|', 8) == std::string::npos;
        if (a.rfind("debug  |thread ", 0) == 0)
            return a.find(" debug ", 14) != std::string::npos && a.find('|', 8) == std::string::npos;
        return a == "debug  |Entering: worker" || a == "debug  |Exiting:  worker";
    };
    for (const auto& p : {pathA, pathB})
        for (const auto& l : lines(readFile(p))) EXPECT_TRUE(known(l)) << l;
    // System-log records have no header, so they are checked by text alone: a thread message or a
    // line of the worker scope.
    for (const auto& r : sys.records())
        EXPECT_TRUE(r.text.rfind("thread ", 0) == 0 || r.text.find("worker") != std::string::npos) << r.text;
}
