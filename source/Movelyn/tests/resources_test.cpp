// Where the program finds its images and its settings, for a program
// directory laid out as the staged tree, an installed tree and a tree
// without its configuration folder, and with $MOVELYN_RESOURCE_DIR.
#include "Resources.h"

#include <qv_settings.h>

#include <QDir>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
