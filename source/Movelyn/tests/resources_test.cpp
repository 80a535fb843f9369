// Where the program finds its images, its settings and its icon, for a
// program directory laid out as the staged tree (and a copy of its bin
// folder), an installed tree and a tree without its configuration folder,
// and with $MOVELYN_RESOURCE_DIR; and that it reads only regular files,
// without blocking.
#include "Resources.h"
#include "Startup.h"

#include <qv_settings.h>

#include <QDir>
#include <QGuiApplication>
#include <QIcon>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

using movelyn::Resources;

namespace {

std::string under(const std::string& dir, const char* relative) {
    return QDir::cleanPath(QString::fromStdString(dir + "/" + relative)).toStdString();
}

class ResourcesTest : public testing::Test {
protected:
    void SetUp() override { unsetenv("MOVELYN_RESOURCE_DIR"); }
    void TearDown() override { unsetenv("MOVELYN_RESOURCE_DIR"); }
    qvtest::TempDir tree_{"movelyn-resources"};
    const std::string bin_ = tree_.file("prefix/bin");
    const std::string share_ = under(bin_, QV_RESOURCEDIR_FROM_BINDIR);
    const std::string settings_ = under(bin_, QV_SETTINGSDIR_FROM_BINDIR);
};

TEST_F(ResourcesTest, FoldersOfEachLayout) {
    struct Case {
        const char* layout;
        bool plistBesideProgram, share, settings, environment;
        std::string images, settingsFolder;
    };
    const std::string env = tree_.file("env");
    const Case cases[] = {
        {"installed", false, true, true, false, share_, settings_},
        {"installed, without its configuration folder", false, true, false, false, share_, share_},
        {"staged tree", true, true, true, false, bin_, bin_},
        {"nothing installed", false, false, false, false, bin_, bin_},
        {"environment", true, true, true, true, env, env},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(tree_.file("prefix"));
        std::filesystem::create_directories(bin_);
        if (c.plistBesideProgram) std::ofstream(bin_ + "/movelyn-config.plist") << "<plist/>\n";
        if (c.share) std::filesystem::create_directories(share_);
        if (c.settings) std::filesystem::create_directories(settings_);
        if (c.environment)
            setenv("MOVELYN_RESOURCE_DIR", env.c_str(), 1);
        else
            unsetenv("MOVELYN_RESOURCE_DIR");
        EXPECT_EQ(Resources::directoryFor(bin_), c.images) << c.layout;
        EXPECT_EQ(Resources::settingsDirectoryFor(bin_), c.settingsFolder) << c.layout;
    }
}

// A program's images and icon need a GUI application (without a display).
QGuiApplication& guiApplication() {
    static int argc = 1;
    static char name[] = "movelyn_resources_tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(argc, argv);
    return app;
}

// A regular file only, whatever else stands at its path: a FIFO, whose open
// would wait for a writer, and a device are none.
TEST_F(ResourcesTest, OnlyARegularFileIsRead) {
    const std::string fifo = tree_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = tree_.file("device");
    std::filesystem::create_symlink("/dev/zero", device);
    std::ofstream(tree_.file("file")) << "bytes";
    std::filesystem::create_directories(tree_.file("folder"));
    const struct {
        std::string path;
        std::optional<QByteArray> contents;
    } cases[] = {{tree_.file("file"), QByteArray("bytes")},
                 {fifo, std::nullopt},
                 {device, std::nullopt},
                 {"/dev/null", std::nullopt},
                 {tree_.file("folder"), std::nullopt},
                 {tree_.file("missing"), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Resources::regularFileContents(c.path), c.contents) << c.path;
}

TEST_F(ResourcesTest, AnImageThatIsNoRegularFileIsNone) {
    guiApplication();
    const std::string dir = tree_.file("images");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QV_STAGE_BIN "/Info.png", dir + "/Info.png");
    ASSERT_EQ(::mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir + "/device.png");
    setenv("MOVELYN_RESOURCE_DIR", dir.c_str(), 1);
    EXPECT_TRUE(Resources::imageNamed("Info.png"));
    EXPECT_FALSE(Resources::imageNamed("fifo.png"));
    EXPECT_FALSE(Resources::imageNamed("device.png"));
}

// The staged program's icon is the one beside it: a copy of its folder takes
// none from above it, where another user may have put one. The installed
// program's is in the tree's share folder. A FIFO or a device there is no
// icon, and holds nothing up.
TEST_F(ResourcesTest, TheIconComesFromTheProgramsOwnTree) {
    guiApplication();
    const std::string svg = QV_STAGE_BIN "/movelyn.svg";
    const std::string above = under(bin_, MOVELYN_ICON_FROM_BINDIR);
    const std::string beside = bin_ + "/movelyn.svg";
    enum class Kind { none, svg, fifo, device };
    const struct {
        const char* layout;
        bool staged;
        Kind besideProgram, inShare;
        bool icon;
    } cases[] = {
        {"staged copy, an icon above its folder only", true, Kind::none, Kind::svg, false},
        {"staged, its icon beside it", true, Kind::svg, Kind::svg, true},
        {"staged, a FIFO beside it", true, Kind::fifo, Kind::svg, false},
        {"installed", false, Kind::none, Kind::svg, true},
        {"installed, an icon beside the program only", false, Kind::svg, Kind::none, false},
        {"installed, a FIFO in share", false, Kind::none, Kind::fifo, false},
        {"installed, a device in share", false, Kind::none, Kind::device, false},
    };
    auto place = [&](Kind kind, const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (kind == Kind::svg) std::filesystem::copy_file(svg, path);
        if (kind == Kind::fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        if (kind == Kind::device) std::filesystem::create_symlink("/dev/zero", path);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        std::filesystem::remove_all(tree_.file("prefix"));
        std::filesystem::create_directories(bin_);
        if (c.staged) std::ofstream(bin_ + "/movelyn-config.plist") << "<plist/>\n";
        place(c.besideProgram, beside);
        place(c.inShare, above);
        const QIcon icon = movelyn::applicationIconFor(bin_);
        EXPECT_EQ(!icon.isNull(), c.icon);
        if (c.icon) EXPECT_FALSE(icon.pixmap(64).isNull());
    }
}

}  // namespace
