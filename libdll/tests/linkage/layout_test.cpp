// The library directory over each candidate layout, with the probe program
// copied into a temporary tree.
#include "LibNames.h"
#include "Support.h"

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>
#include <qv_settings.h>

#include <cstring>

using namespace linkage;

namespace {

// Printed when no loaded framework offers a folder. It is no failure by itself, and searches that
// succeed print it too.
const std::string kNil = "getLibPath --- getLinkedLibPath returned nil.";
const std::string kNotFound = "LibDLL Error: Could not locate Quovera Libraries.";

// Makes the marker libraries in dir, leaving out the one at index skip; -1 leaves out none. The
// file name is appended directly, so dir must end in a slash.
void putMarkers(const std::string& dir, int skip = -1) {
    for (int i = 0; i < 3; ++i)
        if (i != skip) touch(dir + LibraryFileName(kLibraryMarkers[i]));
}

// A tree whose executable lies in <root>/<bin>.
class Layout {
public:
    // The candidates are relative to the executable, so each layout needs its own copy of the
    // probe at the right depth.
    explicit Layout(const std::string& bin = "app/bin") : exeDir_(dir_.path() + "/" + bin) {
        copyFile(QV_PROBE, exe());
    }
    std::string exe() const { return exeDir_ + "/probe"; }
    const std::string& e() const { return exeDir_; }
    const std::string& root() const { return dir_.path(); }
    // Each call is a new process and starts without a cached directory.
    std::vector<std::string> probe(const std::vector<std::string>& args) const { return run(exe(), args); }

private:
    // Must stay declared before exeDir_, whose initialiser reads its path.
    qvtest::TempDir dir_{"qvdll-layout"};
    std::string exeDir_;
};

}  // namespace

// A folder counts only with its markers, so an empty lib/ is passed over. Rows with two marked
// folders fix which one goes first.
TEST(LibraryDirectory, EachCandidateInItsOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> markedDirs;  // relative to E, markers put in each
        std::vector<std::string> plainDirs;   // made without markers
        std::string expect;                   // relative to E
    } cases[] = {
        {"lib", {"/lib/"}, {}, "/lib/"},
        {"beside the program, lib/ without markers", {"/"}, {"/lib/"}, "/"},
        {"Libraries", {"/../Libraries/"}, {}, "/../Libraries/"},
        {"embedded framework",
         {"/../Frameworks/QuoveraSDKembedded.framework/Libraries/"},
         {},
         "/../Frameworks/QuoveraSDKembedded.framework/Libraries/"},
        {"framework",
         {"/../Frameworks/QuoveraSDK.framework/Libraries/"},
         {},
         "/../Frameworks/QuoveraSDK.framework/Libraries/"},
        {"lib before the program's folder", {"/", "/lib/"}, {}, "/lib/"},
        {"program's folder before Libraries", {"/../Libraries/", "/"}, {}, "/"},
        {"installed private folder",
         {"/" QV_PRIVATE_LIBDIR_FROM_BINDIR "/"},
         {},
         "/" QV_PRIVATE_LIBDIR_FROM_BINDIR "/"},
        {"framework before the installed folder",
         {"/" QV_PRIVATE_LIBDIR_FROM_BINDIR "/", "/../Frameworks/QuoveraSDK.framework/Libraries/"},
         {},
         "/../Frameworks/QuoveraSDK.framework/Libraries/"},
        {"the two frameworks in order",
         {"/../Frameworks/QuoveraSDK.framework/Libraries/", "/../Frameworks/QuoveraSDKembedded.framework/Libraries/"},
         {},
         "/../Frameworks/QuoveraSDKembedded.framework/Libraries/"},
    };
    for (const auto& c : cases) {
        Layout l;
        for (const auto& d : c.markedDirs) putMarkers(l.e() + d);
        for (const auto& d : c.plainDirs) std::filesystem::create_directories(l.e() + d);
        // The parts are joined without resolving "..", and the reported text is expected to keep
        // it: app/bin/../Libraries/ and not app/Libraries/.
        const std::string dir = l.e() + c.expect;
        // The same two commands run twice in one process. The first bundle comes before any search
        // and is empty; the second round shows what was kept.
        const auto out = l.probe({"bundle", "path", "2048", "bundle", "path", "2048"});
        const std::vector<std::string> expect = {
            "bundle text=",
            kNil,
            "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir,
            "bundle text=" + dir,
            "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir,  // cached: no second search
        };
        EXPECT_EQ(out, expect) << c.name;
    }
}

TEST(LibraryDirectory, TwoOfThreeMarkersArePassedOver) {
    // Leaves out each marker in turn, so a check that looked at only one or two of them would
    // accept lib/ and fail here.
    for (int missing = 0; missing < 3; ++missing) {
        Layout l;
        putMarkers(l.e() + "/lib/", missing);
        putMarkers(l.e() + "/../Libraries/");
        const std::string dir = l.e() + "/../Libraries/";
        EXPECT_EQ(l.probe({"path", "1024"}),
                  (std::vector<std::string>{kNil, "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir}))
            << missing;
    }
}

TEST(LibraryDirectory, NoDirectoryIsSearchedAgainNextTime) {
    Layout l;
    putMarkers(l.e() + "/lib/", 2);
    // The one marker left out above. Creating it while the probe runs turns the failing search
    // into a successful one.
    const std::string last = l.e() + "/lib/" + LibraryFileName(kLibraryMarkers[2]);
    const std::string dir = l.e() + "/lib/";
    // A failed search must not be remembered: path and load both search and fail, and after the
    // touch the next path finds the folder. The copy between them prints no search lines, as it
    // only reads the kept directory.
    const auto out =
        l.probe({"path", "512", "bundle", "copy", "512", "load", "0", "512", "touch", last, "path", "512", "bundle"});
    const std::vector<std::string> expect = {
        kNil,
        kNotFound,
        "path rc=0 len=512 text=(unchanged)",
        "bundle text=",
        "copy rc=-1 len=512 text=(unchanged)",
        "log 3 ERROR: No preset staticLibPath.",
        kNil,
        kNotFound,
        "load text=",  // an empty text, never the bare file name
        "touch ok",
        kNil,
        "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir,
        "bundle text=" + dir,
    };
    EXPECT_EQ(out, expect);
}

TEST(LibraryDirectory, LoadStringSizes) {
    Layout l;
    putMarkers(l.e() + "/lib/");
    const std::string dir = l.e() + "/lib/";
    const std::string name = LibraryFileName(12);
    // Length without the terminator, so full + 1 is the smallest size that works.
    const std::size_t full = dir.size() + name.size();
    const auto sz = [](std::size_t n) { return std::to_string(n); };
    // The sizes sit on both limits. One below the directory length fails the first check; the
    // directory length itself passes that and fails the second, as does full. Only the first load
    // searches, which is why kNil is expected once.
    const auto out = l.probe(
        {"load", "12", sz(full + 1),   "load", "0",  sz(512), "load", "12", sz(full), "load", "12", sz(dir.size() - 1),
         "load", "12", sz(dir.size()), "load", "13", "512",   "load", "12", "0"});
    const std::vector<std::string> expect = {
        kNil,
        "load text=" + dir + name,
        "load text=" + dir + LibraryFileName(0),
        "load text=",
        "log 3 LoadString --- Error: bufferSize: " + sz(full) + " too small for lib path [" + sz(full) + "] chars",
        "load text=",
        "log 3 LoadString --- Error: bufferSize: " + sz(dir.size() - 1) + " too small for lib search path [" +
            sz(dir.size()) + "] chars",
        "load text=",
        "log 3 LoadString --- Error: bufferSize: " + sz(dir.size()) + " too small for lib path [" + sz(full) +
            "] chars",
        "load text=",
        "log 3 LoadString --- Error: lib res ID: 13 out of range [0..12]",
        "load text=(no buffer)",
        "log 3 LoadString --- Error: bufferSize: 0 too small for lib search path [" + sz(dir.size()) + "] chars",
    };
    EXPECT_EQ(out, expect);
}

TEST(LibraryDirectory, CopySizes) {
    Layout l;
    putMarkers(l.e() + "/");
    const std::string dir = l.e() + "/";
    const auto sz = [](std::size_t n) { return std::to_string(n); };
    // The first path finds the directory but has one byte too few for the terminator. It returns
    // -2, yet the directory is kept, so the later commands succeed without another search. On
    // success the length drops from the room given to the text length.
    const auto out =
        l.probe({"path", sz(dir.size()), "copy", sz(dir.size() + 1), "copy", "0", "path", sz(dir.size() + 1)});
    const std::vector<std::string> expect = {
        kNil,
        "path rc=-2 len=" + sz(dir.size()) + " text=(unchanged)",
        "log 3 ERROR: Buffer " + sz(dir.size()) + " too small for LibPath of len: " + sz(dir.size() + 1) + ".",
        "copy rc=0 len=" + sz(dir.size()) + " text=" + dir,
        "copy rc=-2 len=0 text=(no buffer)",
        "log 3 ERROR: Buffer 0 too small for LibPath of len: " + sz(dir.size() + 1) + ".",
        "path rc=0 len=" + sz(dir.size()) + " text=" + dir,
    };
    EXPECT_EQ(out, expect);
}

namespace {
// A relative path of nested folders whose total length is about n.
std::string deepFolder(std::size_t n) {
    // Pieces of at most 200 characters stay below the usual limit of 255 for one file name. For n
    // = 700 the text grows to 201, 402, 603 and 700.
    std::string p;
    while (p.size() + 1 < n) p += "/" + std::string(std::min<std::size_t>(200, n - p.size() - 1), 'd');
    // Drops the leading slash, because Layout adds its own; 700 becomes 699.
    return p.substr(1);
}
}  // namespace

TEST(LibraryDirectory, LongDirectories) {
    // beyond the 350 bytes of LoadString's directory buffer and the 512 bytes
    // of the kept text copy, within the 2048 bytes of the program's path
    Layout l(deepFolder(700));
    putMarkers(l.e() + "/lib/");
    const std::string dir = l.e() + "/lib/";
    // Makes sure the folder really exceeds the larger of the two limits, or the expected errors
    // would not appear.
    ASSERT_GT(dir.size(), 512u);
    // The three commands part ways here: path copies from the full directory and works, bundle has
    // no text copy to return, and load fails on its own smaller buffer.
    const auto out = l.probe({"path", "2048", "bundle", "load", "0", "2048"});
    const std::vector<std::string> expect = {
        kNil,
        "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir,
        "log 3 getLibPath --- Error: could not retain cStr copy of lib path",
        "bundle text=",
        "load text=",
        "log 3 ERROR: Buffer 350 too small for LibPath of len: " + std::to_string(dir.size() + 1) + ".",
    };
    EXPECT_EQ(out, expect);
}

TEST(LibraryDirectory, ProgramPathBeyond2048Bytes) {
    Layout l(deepFolder(2100));
    putMarkers(l.e() + "/lib/");
    // The terminator is included, matching the size named in the log.
    const std::size_t need = l.exe().size() + 1;
    ASSERT_GT(need, 2048u);
    // The program's own path is needed before any candidate can be tried, so no search line is
    // printed. The second command fails in the same way, as nothing was kept.
    const auto out = l.probe({"path", "4096", "load", "0", "512"});
    const std::vector<std::string> expect = {
        "path rc=-1 len=4096 text=(unchanged)",
        "log 3 getLibPath --- Error: Buffer too small; need size " + std::to_string(need) + "\\n",
        "load text=",
        "log 3 getLibPath --- Error: Buffer too small; need size " + std::to_string(need) + "\\n",
    };
    EXPECT_EQ(out, expect);
}

TEST(LibraryDirectory, LoadedFrameworksOwnFolderComesLast) {
    Layout l;
    // Lies outside the candidates relative to the executable, so only the loaded library can lead
    // there.
    const std::string fw = l.root() + "/opt/sdk/";
    // Any library under the framework's file name will do, so one of the test copies takes its
    // place.
    copyFile(QV_COPY_A, fw + kFrameworkLibraryName);
    putMarkers(fw);
    const std::string dir = fw;
    // before the framework is loaded there is no such folder
    auto out = l.probe({"linked", "dlopen", fw + kFrameworkLibraryName, "linked", "path", "2048"});
    std::vector<std::string> expect = {
        "linked text=(none)",
        "dlopen ok",
        "linked text=" + dir,
        "path rc=0 len=" + std::to_string(dir.size()) + " text=" + dir,
    };
    EXPECT_EQ(out, expect);

    // an earlier candidate still wins
    putMarkers(l.e() + "/../Libraries/");
    // Runs in a new process, so the folder kept by the previous run plays no part.
    out = l.probe({"dlopen", fw + kFrameworkLibraryName, "path", "2048"});
    const std::string first = l.e() + "/../Libraries/";
    expect = {"dlopen ok", "path rc=0 len=" + std::to_string(first.size()) + " text=" + first};
    EXPECT_EQ(out, expect);

    // a framework folder without the three libraries is no directory
    Layout bare;
    const std::string fw2 = bare.root() + "/sdk/";
    copyFile(QV_COPY_A, fw2 + kFrameworkLibraryName);
    // Only kNotFound is printed: the framework folder is known but rejected for lack of markers.
    out = bare.probe({"dlopen", fw2 + kFrameworkLibraryName, "path", "64"});
    expect = {"dlopen ok", kNotFound, "path rc=0 len=64 text=(unchanged)"};
    EXPECT_EQ(out, expect);
}

TEST(LibraryDirectory, ConcurrentFirstSearchesAgree) {
    Layout l;
    putMarkers(l.e() + "/lib/");
    const std::string dir = l.e() + "/lib/";
    // A second search would print kNil again, so the single line is the evidence.
    const auto out = l.probe({"race", "8", "bundle"});
    // one search: the others wait for it and copy its result
    EXPECT_EQ(out, (std::vector<std::string>{kNil, "race rc=0 text=" + dir, "bundle text=" + dir}));
}
