#include <qvplatform/ProcessImage.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace qvp;

namespace {
std::string realExe() {
    char buf[8192];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

TEST(ProcessImage, ExecutablePathAndBufferSizes) {
    const std::string exe = realExe();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(executablePath(), exe);
    EXPECT_EQ(executableDirectory(), exe.substr(0, exe.rfind('/')));

    struct Case {
        std::size_t size;
        int rc;
    } cases[] = {
        {exe.size() + 1, 0},                     // just fits
        {exe.size() + 64, 0}, {exe.size(), -1},  // fills the buffer: too small
        {exe.size() - 1, -1}, {1, -1},          {0, -1},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(std::max<std::size_t>(c.size, 1), 'x');
        std::size_t needed = 12345;
        EXPECT_EQ(executablePath(c.size ? buf.data() : nullptr, c.size, &needed), c.rc) << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf.data()), exe);
        } else {
            EXPECT_EQ(needed, exe.size() + 1) << c.size;
            if (c.size) {
                EXPECT_EQ(buf[0], '\0');
            }
        }
    }
}

TEST(ProcessImage, ObjectOfAnAddress) {
    // a function of the platform library lies in that library's file
    const std::string lib = objectPathOf(reinterpret_cast<const void*>(&objectPathOf));
    EXPECT_NE(lib.find("libqvplatform.so"), std::string::npos) << lib;
    // a function of this program lies in the program
    static int local = 0;
    EXPECT_EQ(objectPathOf(&local), realExe());
    EXPECT_EQ(objectPathOf(nullptr), "");
}

TEST(ProcessImage, LoadedImagesInLoadOrder) {
    const auto images = loadedImagePaths();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.front(), realExe());
    auto platform = std::find_if(images.begin(), images.end(),
                                 [](const std::string& p) { return p.find("libqvplatform.so") != std::string::npos; });
    EXPECT_NE(platform, images.end());
    for (const auto& p : images) EXPECT_FALSE(p.empty());
}
