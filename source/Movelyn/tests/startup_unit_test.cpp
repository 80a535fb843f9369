// Start-up pieces without a window: the program's URLs, the command line,
// the setup marker, the step queue, log renderings, the desktop entry and the
// starter's activation.
#include "MovelynURL.h"
#include "SchemeRegistration.h"
#include "SetupMode.h"
#include "Startup.h"
#include "StepQueue.h"
#include "UserDefaults.h"
#include "WindowActivation.h"

#include <QVariant>

#include <glib.h>

#include <gtest/gtest.h>
#include <qv_settings.h>
#include <qvtest/TempDir.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace movelyn;
using namespace std::chrono_literals;

// A string counts as true in its "true", "yes" and "1" forms, with YES and yes alike. Text of no
// such meaning, as "maybe", is false rather than an error, and so are an empty text and a variant
// that holds nothing.
TEST(UserDefaultsTest, ABooleanDefaultIsTrueOnlyForATrueValue) {
    const struct {
        QVariant value;
        bool expected;
    } cases[] = {
        {QVariant(), false},
        {QVariant(true), true},
        {QVariant(false), false},
        {QVariant(1), true},
        {QVariant(0), false},
        {QVariant(0.0), false},
        {QVariant(QStringLiteral("true")), true},
        {QVariant(QStringLiteral("false")), false},
        {QVariant(QStringLiteral("YES")), true},
        {QVariant(QStringLiteral("yes")), true},
        {QVariant(QStringLiteral("NO")), false},
        {QVariant(QStringLiteral("no")), false},
        {QVariant(QStringLiteral("1")), true},
        {QVariant(QStringLiteral("0")), false},
        {QVariant(QStringLiteral("")), false},
        {QVariant(QStringLiteral("maybe")), false},
    };
    // An empty string and a variant without a value both print as nothing when a row fails, so the
    // message alone doesn't tell those two rows apart.
    for (const auto& c : cases)
        EXPECT_EQ(UserDefaults::boolFromValue(c.value), c.expected) << c.value.toString().toStdString();
}

TEST(MovelynURLTest, TakesTheTokenExactlyAndThePathComponents) {
    struct Case {
        const char* text;
        const char* scheme;
        // No value means that the link has no host, which is how "///noWrite" must come back: not
        // as an empty text.
        std::optional<std::string> host;
        std::vector<std::string> components;
    } cases[] = {
        {"x-quendra-movelyn://AbC-Token_9/noWrite/noClear",
         "x-quendra-movelyn",
         "AbC-Token_9",
         {"", "noWrite", "noClear"}},
        // digit-only and upper-case hosts are tokens, never addresses or lower-cased
        {"x-quendra-movelyn://0123456789/noClear", "x-quendra-movelyn", "0123456789", {"", "noClear"}},
        {"x-quendra-movelyn://3232235777", "x-quendra-movelyn", "3232235777", {""}},
        {"x-quendra-movelyn://TOKEN", "x-quendra-movelyn", "TOKEN", {""}},
        {"x-quendra-movelyn:///noWrite", "x-quendra-movelyn", std::nullopt, {"", "noWrite"}},
        {"x-quendra-movelyn://T/nowrite", "x-quendra-movelyn", "T", {"", "nowrite"}},
        {"x-quendra-movelyn://T/no%57rite?x=1#f", "x-quendra-movelyn", "T", {"", "noWrite"}},
        {"X-Quendra-Movelyn://T/noWrite", "X-Quendra-Movelyn", "T", {"", "noWrite"}},
        {"x-quendra-movelyn:WebTok3n", "x-quendra-movelyn", std::nullopt, {"WebTok3n"}},
        {"https://example.com/noWrite", "https", "example.com", {"", "noWrite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parseMovelynURL(c.text);
        // The checks below read through url, so a text that doesn't parse has to end the test
        // here.
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme, c.scheme);
        // The https row is the one that is no link of the program. The row with the upper-case
        // letters still counts as one, although its scheme is kept as typed.
        EXPECT_EQ(url->isMovelynLink(), std::string(c.scheme) != "https");
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->pathComponents(), c.components);
        // the log line never carries the token
        if (url->host) {
            // The search minds letter case, so the one-letter host "T" works too: none of the
            // schemes or paths in the table holds a capital T of its own. The https address has
            // its host hidden as well.
            EXPECT_EQ(url->loggableText().find(*url->host), std::string::npos);
        }
    }
    // In turn: nothing at all, no colon, an empty scheme, a scheme that starts with a digit, and
    // one with a space in it.
    for (const char* bad : {"", "no scheme here", "://x", "1abc://x", "x y://t"})
        EXPECT_FALSE(parseMovelynURL(bad)) << bad;
}

// An escape is a "%" with two hex digits after it, in either letter case. In "%4%41" the first "%"
// is followed by "4%", which is none, so "%4" stays as it is and reading goes on at "%41", an "A":
// the result is "%4A".
TEST(MovelynURLTest, DecodesOnlyWholeEscapesInThePath) {
    struct Case {
        const char* text;
        // A std::string, as a decoded "%00" puts a NUL into the path. A C string would end there
        // and the "x" after it would go unchecked; the row gives its length, 4, for the same
        // reason.
        std::string path;
    } cases[] = {
        {"x-quendra-movelyn://T/no%57rite", "/noWrite"},
        {"x-quendra-movelyn://T/%6e%6F%43lear", "/noClear"},
        {"x-quendra-movelyn://T/%e9%00x", std::string("/\xe9\0x", 4)},
        {"x-quendra-movelyn://T/%2Fa", "//a"},
        // a "%" that starts no escape is kept, never turned into some byte
        {"x-quendra-movelyn://T/no%U7rite", "/no%U7rite"},
        {"x-quendra-movelyn://T/%zz%41", "/%zzA"},
        {"x-quendra-movelyn://T/%%41", "/%A"},
        {"x-quendra-movelyn://T/%4%41", "/%4A"},
        {"x-quendra-movelyn://T/a%4", "/a%4"},
        {"x-quendra-movelyn://T/a%", "/a%"},
        {"x-quendra-movelyn://T/%41%", "/A%"},
    };
    for (const Case& c : cases) {
        auto url = parseMovelynURL(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
    // A stray "%" must not upset the splitting either: the odd component stays whole and the flag
    // after it is still found.
    auto url = parseMovelynURL("x-quendra-movelyn://T/no%U7rite/noClear");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"", "no%U7rite", "noClear"}));
}

// The log text is the scheme, a space and the path, without the host. It is made from the decoded
// path, so "%0d%0a" arrives as a real line break and has to be written as \r\n in letters, or a
// link could start a log line of its own. Valid UTF-8 stays readable; a byte that is part of none
// is shown as \x and its hex digits.
TEST(MovelynURLTest, TheLogTextEscapesControlsAndInvalidUTF8) {
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"x-quendra-movelyn://T/%0d%0aMovelyn: FAKE-LINE/x%1b[31mRED",
         "x-quendra-movelyn /\\r\\nMovelyn: FAKE-LINE/x\\x1b[31mRED"},
        {"x-quendra-movelyn://T/a%00b%7f%09", "x-quendra-movelyn /a\\x00b\\x7f\\t"},
        {"x-quendra-movelyn://T/%c3%a9t%c3%a9/%ff%c0%af", "x-quendra-movelyn /\xc3\xa9t\xc3\xa9/\\xff\\xc0\\xaf"},
        {"x-quendra-movelyn://T/noWrite", "x-quendra-movelyn /noWrite"},
        // without a host the token can only be in the path: only the flags show
        {"x-quendra-movelyn:WebTok3n", "x-quendra-movelyn ***"},
        {"x-quendra-movelyn:WebTok3n/noClear", "x-quendra-movelyn ***/noClear"},
        {"X-Quendra-Movelyn:/WebTok3n/noWrite/nowrite", "X-Quendra-Movelyn /***/noWrite/***"},
        {"x-quendra-movelyn:///noWrite", "x-quendra-movelyn /noWrite"},
        {"x-quendra-movelyn:%0d%0aFAKE", "x-quendra-movelyn ***"},
    };
    for (const Case& c : cases) {
        auto url = parseMovelynURL(c.text);
        ASSERT_TRUE(url) << c.text;
        // Flags are matched exactly, so in a link without a host "noWrite" is shown while
        // "nowrite" might be the token and becomes "***".
        EXPECT_EQ(url->loggableText(), c.logged);
    }
}

TEST(MovelynURLTest, ATokenWithANulByteIsNoLink) {
    using namespace std::string_literals;
    for (const std::string& bad : {"x-quendra-movelyn://T%00/noWrite"s, "x-quendra-movelyn://%00"s,
                                   "x-quendra-movelyn://T\0x/noWrite"s, "x-quendra-movelyn://T/no\0Write"s})
        EXPECT_FALSE(parseMovelynURL(bad)) << bad;
    // an escaped NUL in the path is a path byte like any other
    auto url = parseMovelynURL("x-quendra-movelyn://T%25/a%00");
    ASSERT_TRUE(url);
    // The host is not decoded, unlike the path: "%25" stays three characters here, so that a token
    // is passed on exactly as it was given.
    EXPECT_EQ(url->host, "T%25");
    // Three bytes: the slash, the "a" and the NUL, which the comparison would miss without the
    // length.
    EXPECT_EQ(url->path, std::string("/a\0", 3));
}

// Gives each test a temporary folder of its own and the path of a marker in it. The marker isn't
// made here; a test puts there whatever entry it wants to try.
class SetupMarkerTest : public ::testing::Test {
protected:
    // Uses lstat, so that a symbolic link counts by itself, wherever it points and even if its
    // target is gone.
    static bool exists(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
    qvtest::TempDir tmp_{"movelyn-marker"};
    // Members are initialized in the order they are declared: the folder first, then its path,
    // then the marker's path made from it. Moving one before what it uses would read a member that
    // isn't built yet.
    std::string dir = tmp_.path(), marker = dir + "/marker";
};

TEST_F(SetupMarkerTest, ARegularFileOfTheUserCountsAndIsRemoved) {
    // The temporary stream closes at the end of this statement, so an empty file is in place
    // before the check. An empty one is enough: its content doesn't matter.
    std::ofstream(marker) << "";
    EXPECT_TRUE(setupMarkerPresent(marker));
    qvp::Error error;
    EXPECT_TRUE(removeSetupMarker(marker, &error));
    EXPECT_FALSE(exists(marker));
    // nothing left to remove: an error that names the file
    EXPECT_FALSE(removeSetupMarker(marker, &error));
    // The same error object went through the call that succeeded, so the path can be checked only
    // after the second call, which has failed.
    EXPECT_EQ(error.userInfo().get("FilePath").asString(), marker);
    EXPECT_FALSE(setupMarkerPresent(marker));
}

// Anything but a regular file of the user with a single name is no marker,
// and neither it nor what it names is touched.
TEST_F(SetupMarkerTest, OnlyAFileOfTheUserWithOneNameCounts) {
    // The two links point at this file. Its content shows afterwards whether a removal or a write
    // went through the link to the user's own data.
    const std::string target = dir + "/precious";
    const struct Case {
        const char* what;
        std::function<bool()> make;  // the entry at marker; false: it could not be made
        // Giving a file to another owner takes root's rights, so that row can't be set up in an
        // ordinary run.
        bool needsRoot;
    } cases[] = {
        {"a symbolic link to a file of the user", [&] { return ::symlink(target.c_str(), marker.c_str()) == 0; },
         false},
        {"a hard link to a file of the user", [&] { return ::link(target.c_str(), marker.c_str()) == 0; }, false},
        {"a directory", [&] { return ::mkdir(marker.c_str(), 0700) == 0; }, false},
        {"a FIFO", [&] { return ::mkfifo(marker.c_str(), 0600) == 0; }, false},
        {"another user's file",
         [&] {
             std::ofstream(marker) << "";
             return ::chown(marker.c_str(), 65534, 65534) == 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out this one row and goes on. GTEST_SKIP would end the whole test and lose
        // whatever rows came after it.
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        // Written anew for each row, because the end of the loop removes it, and before make(),
        // because a hard link needs a file that exists.
        std::ofstream(target) << "keep";
        ASSERT_TRUE(c.make());
        struct stat before {};
        ASSERT_EQ(::lstat(marker.c_str(), &before), 0);
        EXPECT_FALSE(setupMarkerPresent(marker));
        qvp::Error error;
        EXPECT_FALSE(removeSetupMarker(marker, &error));
        EXPECT_EQ(error.userInfo().get("FilePath").asString(), marker);
        struct stat after {};
        ASSERT_EQ(::lstat(marker.c_str(), &after), 0);
        // The same inode before and after: the entry was left in place, not removed and made again
        // under its name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        // The name has to be free for the next row, since symlink, link, mkdir and mkfifo all fail
        // on one that exists. remove() takes an empty directory as well as a file.
        ASSERT_EQ(::remove(marker.c_str()), 0);
        ASSERT_EQ(::remove(target.c_str()), 0);
    }
}

// Each step counts itself in and out. Two steps at once would bring the count to 2, and a wrong
// order would show in the list of their numbers.
TEST(StepQueueTest, RunsOneStepAtATimeInOrder) {
    std::atomic<int> running{0}, maxRunning{0}, idles{0};
    std::vector<int> order;
    std::mutex m;
    {
        // Declared after the counters, the list and the mutex, and in a block of its own: the
        // steps and the idle callback use those by reference, so the queue has to be gone before
        // they are.
        StepQueue queue([&] { ++idles; });
        for (int i = 0; i < 6; ++i)
            queue.add("step", [&, i] {
                int now = ++running;
                maxRunning = std::max(maxRunning.load(), now);
                // Keeps the step running long enough for another one, if it were started
                // meanwhile, to be counted beside it.
                std::this_thread::sleep_for(5ms);
                {
                    // The list must stay sound even when the test fails, that is, when steps do
                    // overlap and write to it at once.
                    std::lock_guard<std::mutex> lock(m);
                    order.push_back(i);
                }
                --running;
            });
        ASSERT_TRUE(queue.waitUntilIdle(5s));
        EXPECT_FALSE(queue.isBusy());
    }
    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // How often the queue reports that it is idle is left open; after the last step it must have
    // done so at least once.
    EXPECT_GE(idles.load(), 1);
}

TEST(StepQueueTest, CancelDropsWaitingStepsAndTheRunningOneEnds) {
    // The flags come before the queue, so they are destroyed after it and a step that is still
    // running can use them.
    std::atomic<bool> release{false}, secondRan{false}, firstDone{false};
    StepQueue queue;
    // Holds the queue until release is set, so the test decides how long the first step runs and
    // the second one is sure to be waiting when the cancel comes.
    queue.add("clearData", [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        firstDone = true;
    });
    queue.add("setClock", [&] { secondRan = true; });
    // Waits, for 1000 turns of 1 ms at the least, until the first step has really begun. Cancelled
    // before that, it would be a waiting step itself and be dropped, and firstDone would stay
    // false.
    for (int i = 0; i < 1000 && queue.runningStep().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(queue.runningStep(), "clearData");
    queue.cancelAllOperations();
    // Cancelling doesn't break off the running step, so the queue is still busy, and the short
    // wait below has to run out and return false.
    EXPECT_TRUE(queue.isBusy());
    EXPECT_FALSE(queue.waitUntilIdle(20ms));
    // Must come before the long wait and before the queue is destroyed: both wait for the first
    // step, which can't end without it.
    release = true;
    EXPECT_TRUE(queue.waitUntilIdle(5s));
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(secondRan);
}

TEST(StepQueueTest, DestructionWaitsForTheRunningStep) {
    std::atomic<bool> done{false};
    {
        StepQueue queue;
        queue.add("upgradeFirmware", [&] {
            // Long enough that the block is normally left while the step still runs. A destructor
            // that didn't wait would then leave done false.
            std::this_thread::sleep_for(30ms);
            done = true;
        });
        // The step must have begun before the queue is destroyed, for the test is about a running
        // step and not about one that still waits.
        for (int i = 0; i < 1000 && queue.runningStep().empty(); ++i) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done);
}

// The queue has to catch what a step throws. Let out of a thread's function, an exception would
// end the whole process, and the step after it would not get its turn.
TEST(StepQueueTest, AnExceptionEndsOnlyItsStep) {
    std::atomic<bool> after{false};
    StepQueue queue;
    queue.add("bad", [] { throw std::runtime_error("boom"); });
    queue.add("good", [&] { after = true; });
    ASSERT_TRUE(queue.waitUntilIdle(5s));
    EXPECT_TRUE(after);
}

namespace {
// A file that can't be opened gives an empty text and no error; the callers notice because the
// lines they look for aren't in it.
std::string fileText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

TEST(DesktopEntryTest, TheStagedEntryIsTheProgramsOwn) {
    const std::string text = fileText(MOVELYN_STAGED_DESKTOP_ENTRY);
    // The whole file is compared, byte for byte, so a change to the generated text must be made in
    // the staged entry too. The checks below then hold for both.
    EXPECT_EQ(text, desktopEntryText("movelyn"));
    // The line breaks on both sides make this match a whole line, not the end of another key or
    // the start of a longer value.
    EXPECT_NE(text.find("\nExec=movelyn %u\n"), std::string::npos);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/x-quendra-movelyn;\n"), std::string::npos);
    // the class of the program's windows (the application's name)
    EXPECT_NE(text.find("\nStartupWMClass=Movelyn\n"), std::string::npos);
    // named after the AppStream id, which the metainfo launches by it
    const std::string metainfo = fileText(MOVELYN_METAINFO);
    // The macros are string literals, which the compiler joins with the texts beside them into one
    // to search for.
    EXPECT_NE(metainfo.find("<id>" MOVELYN_APPSTREAM_ID "</id>"), std::string::npos);
    EXPECT_EQ(std::string(QV_MOVELYN_DESKTOP_ID), std::string(MOVELYN_APPSTREAM_ID) + ".desktop");
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" QV_MOVELYN_DESKTOP_ID "</launchable>"),
              std::string::npos);
    // a path with spaces or quotes is quoted as desktop entries require
    EXPECT_NE(desktopEntryText("/opt/my apps/movelyn").find("Exec=\"/opt/my apps/movelyn\" %u"), std::string::npos);
    // Two layers of escaping: the quoted argument needs a backslash before "$", and the entry's
    // own string format doubles that backslash. The file therefore holds two, written here as
    // four.
    EXPECT_NE(desktopEntryText("/opt/a$b/movelyn").find("Exec=\"/opt/a\\\\$b/movelyn\" %u"), std::string::npos);
}

namespace {
// The program that a desktop reads from the entry's Exec line: the string
// unescaped, the first argument unquoted, its "%%" a "%".
std::string programOfEntry(const std::string& text) {
    // Stays empty when the entry can't be read or its Exec line has another form, so a comparison
    // with a real path fails.
    std::string program;
    GKeyFile* entry = g_key_file_new();
    if (g_key_file_load_from_data(entry, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        // Undoes the outer layer, the entry's string escapes; g_shell_parse_argv then takes off
        // the quotes and the escapes within them. The order is the reverse of how the line was
        // written.
        gchar* exec = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        // Exactly two arguments: a path that fell apart at a space would give more. The "%u" must
        // stand by itself, as the place where the desktop puts the link.
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 2 && std::string(argv[1]) == "%u")
            for (const char* c = argv[0]; *c; ++c) {
                program += *c;
                // The first "%" has been copied and the second is stepped over, so "50%%" reads as
                // "50%".
                if (c[0] == '%' && c[1] == '%') ++c;
            }
        // Both calls accept null, so nothing else is needed for an entry without an Exec line or
        // with one that didn't parse.
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(entry);
    return program;
}
}  // namespace

// Every character a path may hold reaches the desktop unchanged: quoting and
// the entry's own escapes, one over the other.
TEST(DesktopEntryTest, TheProgramsPathReadsBackAsWritten) {
    const std::string plain = desktopEntryText("movelyn");
    // The number of lines with the plainest path is the measure for the others: a path that broke
    // out of its line would add to it.
    const auto lines = std::count(plain.begin(), plain.end(), '\n');
    for (const std::string path : {"/opt/movelyn", "/opt/my apps/movelyn", "/opt/a\\b/movelyn", "/opt/a\\\\b/movelyn",
                                   "/opt/a\"b/movelyn", "/opt/a$b`c/movelyn", "/opt/50%/movelyn", "/opt/it's/movelyn",
                                   "/opt/a;b#c=d/movelyn", "/opt/\xc3\xa9t\xc3\xa9/m"}) {
        const std::string text = desktopEntryText(path);
        // For the path a\b the quoted argument holds a\\b and the file a\\\\b. Reading takes off
        // one layer at a time and must end at the single backslash again.
        EXPECT_EQ(programOfEntry(text), path) << text;
        // one Exec line, and no line but the entry's own
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
    }
}

// Only a program that no other user can replace is named by an entry: the
// nearest part of its path that another user could change is named.
TEST(DesktopEntryTest, OnlyAProgramNoOtherUserCanReplaceIsRegistrable) {
    qvtest::TempDir dir("movelyn-registrable");
    const std::string base = dir.path();
    // Makes a folder with a small script in it and returns the script's path. The modes are set
    // with chmod after creation, since those given at creation are cut by the umask and the bits
    // for group and others could be lost.
    const auto program = [](const std::string& folder, mode_t folderMode, mode_t fileMode) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), folderMode);
        const std::string file = folder + "/movelyn";
        std::ofstream(file) << "#!/bin/sh\n";
        ::chmod(file.c_str(), fileMode);
        return file;
    };
    // The good one: private folder, file that only its owner may write. Each of the others differs
    // from it in one respect, so the reason given can come from that alone.
    const std::string own = program(base + "/own", 0700, 0755);
    const std::string open = program(base + "/open", 0777, 0755);
    // The sticky bit keeps users from removing each other's files in a folder, yet a folder open
    // to everyone is refused with it as well.
    const std::string sticky = program(base + "/sticky", 01777, 0755);
    const std::string group = program(base + "/group", 0770, 0755);
    const std::string file = program(base + "/file", 0700, 0775);
    std::filesystem::create_directories(base + "/real");
    // Here the folder's modes are in order and the link in the path is the only objection.
    std::filesystem::create_directory_symlink(base + "/real", base + "/link");
    const std::string linked = program(base + "/link", 0700, 0755);
    struct Case {
        // An empty reason means that the program may be registered.
        std::string path, why;
    };
    // the folder the temporary one is in (/tmp, which everyone may write in)
    const std::string top = base.substr(0, base.find('/', 1));
    // The reason names the part nearest to the program, so the first rows report their own folder
    // or file even if a folder further up is open too. The system's shell is resolved to its real
    // path first, because a symbolic link on the way would be refused.
    std::vector<Case> cases = {
        {open, base + "/open is writable by other users"},
        {sticky, base + "/sticky is writable by other users"},
        {group, base + "/group is writable by other users"},
        {file, file + " is writable by other users"},
        {linked, base + "/link is a symbolic link"},
        {base + "/own", base + "/own is not a regular file"},
        {base + "/own/missing", base + "/own/missing: No such file or directory"},
        {"/opt/new\nline/movelyn", "its path /opt/new\\nline/movelyn holds a control character"},
        {"/opt/tab\tmovelyn", "its path /opt/tab\\tmovelyn holds a control character"},
        {"/opt/\xff/movelyn", "its path /opt/\\xff/movelyn is no UTF-8 text"},
        {"movelyn", "its path movelyn is not absolute"},
        // a system program: root's, in root's folders
        {std::filesystem::canonical("/bin/sh").string(), ""},
    };
    struct stat st {};
    // The good program still lies below the temporary folder. Its row is added only where everyone
    // may write there, as the reason expected holds for no other setting.
    if (::stat(top.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
        cases.push_back({own, top + " is writable by other users"});
    if (::geteuid() == 0) {
        const std::string theirs = program(base + "/theirs", 0755, 0755);
        ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0);
        // Both modes are 0755, so no other user may write and the folder's owner is the only thing
        // left to object to.
        cases.push_back({theirs, base + "/theirs belongs to another user"});
    }
    for (const Case& c : cases) EXPECT_EQ(whyNotRegistrable(c.path), c.why) << c.path;
}

namespace {
// The stream must be closed before the buffer is read: open_memstream settles the pointer and the
// size only on a flush or close. That is why both are taken by reference. The text is copied out
// before the buffer, which belongs to the caller of open_memstream, is freed.
std::string readAll(std::FILE* f, char*& buf, size_t& size) {
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}
// Runs informationOption with both outputs caught in memory. No value returned means that the
// start goes on; 0 that what was asked for has been printed; 2 that an option was refused. The
// arguments are taken by value because argv needs text that may be written to.
std::optional<int> information(std::vector<std::string> args, std::string* printed, std::string* errors = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outBuf, &outSize);
    std::FILE* err = open_memstream(&errBuf, &errSize);
    std::optional<int> status = informationOption(static_cast<int>(argv.size()), argv.data(), out, err);
    *printed = readAll(out, outBuf, outSize);
    // Read even when the caller doesn't want it, since this also closes the stream and frees its
    // buffer.
    const std::string errText = readAll(err, errBuf, errSize);
    if (errors) *errors = errText;
    return status;
}
}  // namespace

TEST(CommandLineTest, HelpAndVersionPrintAndEnd) {
    std::string printed;
    for (const char* option : {"--help", "-h"}) {
        EXPECT_EQ(information({"movelyn", option}, &printed), std::optional<int>(0)) << option;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the text begins with the usage.
        EXPECT_EQ(printed.rfind("Usage: movelyn", 0), 0u) << printed;
    }
    // The option is found after a link too, not only as the first argument.
    EXPECT_EQ(information({"movelyn", "x-quendra-movelyn://T", "--version"}, &printed), std::optional<int>(0));
    EXPECT_EQ(printed.rfind("Movelyn ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(information({"movelyn"}, &printed), std::nullopt);
    EXPECT_EQ(information({"movelyn", "x-quendra-movelyn://T/noWrite"}, &printed), std::nullopt);
    // Each call replaces the text, so this looks at the output of the last one, a plain start with
    // a link.
    EXPECT_TRUE(printed.empty());
}

// An unknown option is refused with the usage before anything needs a
// display; Qt's own options (and their values) pass to Qt.
TEST(CommandLineTest, AnUnknownOptionEndsWithTheUsageAndQtsOwnPass) {
    // An option of Qt that takes a value uses up the next argument: after "-qwindowtitle" the "-x"
    // is a title, while by itself it is refused. "-platform" without a value is refused, and so is
    // "-platform=xcb", though "-style=Fusion" passes. A request for help wins over an unknown
    // option before it, and a single "-" is no option.
    const struct {
        std::vector<std::string> args;
        std::optional<int> status;
        const char* unknown;
    } cases[] = {
        {{"movelyn", "--bogus"}, 2, "--bogus"},
        {{"movelyn", "-x", "x-quendra-movelyn://Tok"}, 2, "-x"},
        {{"movelyn", "x-quendra-movelyn://Tok", "--helpme"}, 2, "--helpme"},
        {{"movelyn", "-platform=xcb"}, 2, "-platform=xcb"},
        {{"movelyn", "-platform"}, 2, "-platform"},
        {{"movelyn", "--bogus", "--help"}, 0, nullptr},
        {{"movelyn", "-platform", "offscreen", "x-quendra-movelyn://Tok"}, std::nullopt, nullptr},
        {{"movelyn", "--platform", "xcb", "-reverse", "--nograb"}, std::nullopt, nullptr},
        {{"movelyn", "-qwindowtitle", "-x"}, std::nullopt, nullptr},
        {{"movelyn", "-style=Fusion", "--stylesheet", "a.qss", "-qmljsdebugger=port:1"}, std::nullopt, nullptr},
        {{"movelyn", "-display", ":1", "-name", "m", "-geometry", "480x420"}, std::nullopt, nullptr},
        {{"movelyn", "-", "notes.txt"}, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::string printed, errors;
        EXPECT_EQ(information(c.args, &printed, &errors), c.status);
        // A refusal goes to the error output alone: the option's name on the first line, then the
        // usage.
        if (c.status == std::optional<int>(2)) {
            EXPECT_TRUE(printed.empty());
            const std::string first = std::string("movelyn: unknown option '") + c.unknown + "'\n";
            EXPECT_EQ(errors.rfind(first, 0), 0u) << errors;
            EXPECT_NE(errors.find("Usage: movelyn [LINK]\n"), std::string::npos) << errors;
        } else {
            EXPECT_TRUE(errors.empty()) << errors;
        }
    }
}

TEST(CommandLineTest, OnlyAURLOfTheSchemeIsALink) {
    const struct {
        QStringList args;
        std::optional<std::string> link;
        // Counts what is neither the program's name nor the link taken. With "notes.txt" and two
        // links the first link is taken, and the file name and the second link make 2.
        int ignored;
        bool ok;
    } cases[] = {
        {{"movelyn"}, std::nullopt, 0, true},
        {{"movelyn", "x-quendra-movelyn://Tok/noWrite"}, "x-quendra-movelyn://Tok/noWrite", 0, true},
        {{"movelyn", "x-quendra-movelyn:"}, "x-quendra-movelyn:", 0, true},
        {{"movelyn", "https://example.com/"}, std::nullopt, 1, true},
        // schemes have no letter case
        {{"movelyn", "X-QUENDRA-MOVELYN://Tok"}, "X-QUENDRA-MOVELYN://Tok", 0, true},
        {{"movelyn", "X-Quendra-Movelyn:Tok"}, "X-Quendra-Movelyn:Tok", 0, true},
        {{"movelyn", "x-quendra-movelynx://Tok"}, std::nullopt, 1, true},
        {{"movelyn", "notes.txt", "x-quendra-movelyn://A", "x-quendra-movelyn://B"}, "x-quendra-movelyn://A", 2, true},
        {{"movelyn", ""}, std::nullopt, 1, true},
        {{"movelyn", "--helpme"}, std::nullopt, 0, false},
        {{"movelyn", "-x", "x-quendra-movelyn://Tok"}, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        std::string error;
        std::optional<CommandLine> line = parseCommandLine(c.args, &error);
        // Has to hold before the line is read below; a refused command line has no value, only the
        // error text.
        ASSERT_EQ(line.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find("unknown option"), std::string::npos);
            continue;
        }
        EXPECT_EQ(line->link, c.link);
        EXPECT_EQ(line->ignoredArguments, c.ignored);
    }
}

// The token of every link goes from the arguments in place, so that their
// memory (what other users read in /proc/PID/cmdline) no longer holds it;
// the copy made first keeps the arguments as they were, for Qt.
TEST(CommandLineTest, TheLinksTokenGoesFromTheArgumentsAndStaysInTheCopy) {
    // One star stands for each character hidden, so "Tok3n" becomes five and the text keeps its
    // length. A path part that isn't a flag is hidden too, as the "x" in the row with
    // "/noClear/x".
    const struct {
        const char* arg;
        const char* shown;
    } cases[] = {
        {"x-quendra-movelyn://Tok3n/noWrite/noClear", "x-quendra-movelyn://*****/noWrite/noClear"},
        {"x-quendra-movelyn://Tok3n", "x-quendra-movelyn://*****"},
        {"x-quendra-movelyn://Tok3n?x=1#y", "x-quendra-movelyn://*****?x=1#y"},
        {"X-Quendra-Movelyn://Tok3n/noWrite", "X-Quendra-Movelyn://*****/noWrite"},
        {"x-quendra-movelyn:///noWrite", "x-quendra-movelyn:///noWrite"},
        // an empty host is none: the token stands in the path
        {"x-quendra-movelyn:///Tok3n", "x-quendra-movelyn:///*****"},
        {"x-quendra-movelyn:////Tok3n/noClear", "x-quendra-movelyn:////*****/noClear"},
        {"x-quendra-movelyn://?Tok3n", "x-quendra-movelyn://?Tok3n"},
        // without a host the token stands in the path: all of it but the flags
        {"x-quendra-movelyn:Tok3n", "x-quendra-movelyn:*****"},
        {"X-QUENDRA-MOVELYN:Tok3n/noWrite?q#f", "X-QUENDRA-MOVELYN:*****/noWrite?q#f"},
        {"x-quendra-movelyn:/Tok3n/noClear/x", "x-quendra-movelyn:/*****/noClear/*"},
        {"x-quendra-movelyn:noWrite", "x-quendra-movelyn:noWrite"},
        {"x-quendra-movelynx:Tok3n", "x-quendra-movelynx:Tok3n"},
        {"https://Tok3n/", "https://Tok3n/"},
        {"notes.txt", "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // the process's argument memory: one block, each text after the last
        std::string block = std::string("movelyn") + '\0' + c.arg + '\0' + "x-quendra-movelyn://Second" + '\0';
        // The first text takes 7 characters and a NUL, so the link starts at 8, and the second
        // link after the first one's length and its own NUL: 9 plus that length.
        char* argv[] = {block.data(), block.data() + 8, block.data() + 9 + std::strlen(c.arg), nullptr};
        // Must be made before the tokens are hidden, or it would copy the stars.
        ArgumentCopy copy(3, argv);
        hideLinkTokens(3, argv);
        EXPECT_STREQ(argv[0], "movelyn");
        EXPECT_STREQ(argv[1], c.shown);
        // The links after the first are hidden as well, although only the first is ever opened;
        // "Second" gives six stars.
        EXPECT_STREQ(argv[2], "x-quendra-movelyn://******");
        // The 27 is the second link, 26 characters, and its NUL.
        EXPECT_EQ(block.size(), 9 + std::strlen(c.arg) + 27) << "the block keeps its length";
        ASSERT_EQ(copy.argc(), 3);
        EXPECT_STREQ(copy.argv()[1], c.arg);
        EXPECT_STREQ(copy.argv()[2], "x-quendra-movelyn://Second");
        // The copy ends with a null pointer, as the argument list of main does.
        EXPECT_EQ(copy.argv()[3], nullptr);
    }
}

// Whatever the log hides of a link, its argument hides too: no form of a
// link leaves in the arguments a token that the log masks.
TEST(CommandLineTest, TheArgumentsHideEveryTokenTheLogHides) {
    const std::string token = "Tok3n";
    const char* forms[] = {"x-quendra-movelyn://T",          "x-quendra-movelyn:T",
                           "x-quendra-movelyn:/T",           "x-quendra-movelyn:///T",
                           "x-quendra-movelyn:////T",        "x-quendra-movelyn://///T/",
                           "x-quendra-movelyn:///noWrite/T", "x-quendra-movelyn:noClear/T?q#f",
                           "X-QUENDRA-MOVELYN:///T#f",       "x-quendra-movelyn://T@h/p",
                           "x-quendra-movelyn:/T%2FnoWrite", "x-quendra-movelyn:///T/noWrite?q"};
    for (const char* form : forms) {
        std::string arg = form;
        // Puts the token in for each "T". The search starts at 18, just behind the scheme and its
        // colon, and goes on after the inserted token, whose own "T" would otherwise be replaced
        // again without end.
        for (std::size_t at = arg.find('T', 18); at != std::string::npos; at = arg.find('T', at + token.size()))
            arg.replace(at, 1, token);
        SCOPED_TRACE(arg);
        const std::optional<MovelynURL> url = parseMovelynURL(arg);
        ASSERT_TRUE(url && url->isMovelynLink());
        // The premise of the test: the log hides the token in this form. Only then does it follow
        // that the argument must hide it too.
        ASSERT_EQ(url->loggableText().find(token), std::string::npos) << "the log shows the token";
        std::string block = "movelyn" + std::string(1, '\0') + arg + '\0';
        char* argv[] = {block.data(), block.data() + 8, nullptr};
        hideLinkTokens(2, argv);
        EXPECT_EQ(std::string(argv[1]).find(token), std::string::npos) << argv[1];
        // Overwritten in place: the text became neither shorter, as a NUL inside it would make it,
        // nor longer, which would run into the argument behind it.
        EXPECT_EQ(std::strlen(argv[1]), arg.size());
    }
}

// What a start hands over of its launcher's activation: the Wayland token
// before the X11 startup id, each only when it is printable.
TEST(WindowActivationTest, TheStartersActivationIsItsLaunchersToken) {
    // A null leaves the variable unset and an empty text sets it to nothing. Both count as not
    // given, so with an empty token the startup id is handed over instead.
    const struct {
        const char* token;
        const char* startupId;
        const char* handed;
    } cases[] = {
        {nullptr, nullptr, ""},
        {"wl-T0k", nullptr, "XDG_ACTIVATION_TOKEN=wl-T0k"},
        {nullptr, "launcher-1_TIME42", "DESKTOP_STARTUP_ID=launcher-1_TIME42"},
        {"wl-T0k", "launcher-1_TIME42", "XDG_ACTIVATION_TOKEN=wl-T0k"},
        {"", "launcher-1_TIME42", "DESKTOP_STARTUP_ID=launcher-1_TIME42"},
        {"wl\nT0k", nullptr, ""},
        {nullptr, "launcher\x01", ""},
    };
    for (const auto& c : cases) {
        // Null is replaced before the texts are joined, since a std::string can't be made from a
        // null pointer.
        SCOPED_TRACE(std::string(c.token ? c.token : "(none)") + " / " + (c.startupId ? c.startupId : "(none)"));
        // Each row sets or removes both variables, so nothing stays from the row before or from
        // the session that runs the test.
        auto set = [](const char* name, const char* value) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        };
        set("XDG_ACTIVATION_TOKEN", c.token);
        set("DESKTOP_STARTUP_ID", c.startupId);
        EXPECT_EQ(starterActivation(), c.handed);
    }
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
}
