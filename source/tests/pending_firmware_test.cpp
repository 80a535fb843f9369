// The kept image of an update that did not finish: its file, its folder and
// the controller's questions about it (no armband needed).
#include "ArmbandController.h"
#include "PendingFirmware.h"

#include <QVKeys.h>
#include <QVRecords.h>

#include <qvplatform/Log.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

using namespace movelyn;

namespace {

// Builds the dictionary a save takes: version numbers beside an image made of the header, then
// bodyBytes of body. The header's fields and the body are filled in before HashFirmwareImage runs,
// since the hash must be taken of the finished image or validation would refuse it.
qvp::Dict firmware(std::uint32_t board, std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                   std::size_t bodyBytes = 40) {
    qvp::Bytes image(QV_SIZE_FIRMWAREIMAGE + bodyBytes);
    auto* header = reinterpret_cast<tagQVFIRMWAREIMAGE*>(image.data());
    InitFirmwareImage(header);
    header->uBoardSeries = board;
    header->uLength = static_cast<std::uint32_t>(bodyBytes);
    // A fixed pattern, so two calls with the same arguments give equal images. The cast wraps at
    // 256: at i = 37 the product 259 is stored as 3.
    for (std::size_t i = 0; i < bodyBytes; ++i) image[QV_SIZE_FIRMWAREIMAGE + i] = static_cast<std::uint8_t>(i * 7);
    HashFirmwareImage(header);
    qvp::Dict fw;
    fw.set(kQVFWRequestId, std::uint32_t{1});
    fw.set(kQVFWMajor, major);
    fw.set(kQVFWMinor, minor);
    fw.set(kQVFWRevision, revision);
    fw.set(kQVFWBatteryMinimum, std::uint32_t{10});
    fw.set(kQVFWImage, qvp::Value(image));
    return fw;
}

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which no expected mode here equals, so a missing file fails the check. The mask drops
// the file type and keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The environment variable set for the scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    // A null value unsets the variable, while an empty string sets it to empty; the default folder
    // test needs both. The old value is copied into a string before the change, because the
    // pointer from getenv may not survive setenv.
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    // A variable that was not set before is unset again, not left empty, so the next test meets
    // the environment as it was.
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace

TEST(PendingFirmware, KeptPrivatelyReadBackAndRemoved) {
    qvtest::TempDir tmp("pendingfw");
    const std::string folder = tmp.file("cache/movelyn");
    // Neither "cache" nor "movelyn" exists yet, so the first three checks run without a folder,
    // and the save further down has to create both levels.
    PendingFirmware store(folder);
    EXPECT_FALSE(store.load("4200024"));
    EXPECT_TRUE(store.loadAll().empty());
    EXPECT_TRUE(store.remove("4200024")) << "nothing kept is nothing left";

    const qvp::Dict fw = firmware(14, 8, 2, 0);
    ASSERT_TRUE(store.save("4200024", fw));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/pending-firmware-4200024"), 0600u);
    // A new object on the same folder does the reading, so the image must come from the file and
    // not from anything the first object remembers.
    std::optional<PendingImage> back = PendingFirmware(folder).load("4200024");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serial, "4200024");
    EXPECT_EQ(back->boardSeries, 14u);
    EXPECT_EQ(back->firmware, fw);
    EXPECT_EQ(back->major(), 8u);
    // Equal dictionaries already show that nothing was lost; this also shows that the bytes read
    // back still form an image whose header and hash agree.
    EXPECT_TRUE(ValidateFirmwareImage(
        reinterpret_cast<const tagQVFIRMWAREIMAGE*>(back->firmware.get(kQVFWImage).asData().data())));

    // a second image replaces the first; another armband's stays beside it
    ASSERT_TRUE(store.save("4200024", firmware(14, 8, 3, 0)));
    ASSERT_TRUE(store.save("4200025", firmware(17, 9, 1, 0)));
    ASSERT_TRUE(store.load("4200024"));
    EXPECT_EQ(store.load("4200024")->minor(), 3u);
    EXPECT_EQ(store.load("4200025")->boardSeries, 17u);
    // Three saves were made but two images remain: 8.3.0 took the place of 8.2.0 for 4200024, and
    // 4200025 has its own file.
    EXPECT_EQ(store.loadAll().size(), 2u);

    EXPECT_TRUE(store.remove("4200024"));
    EXPECT_FALSE(store.load("4200024"));
    EXPECT_EQ(::access((folder + "/pending-firmware-4200024").c_str(), F_OK), -1);
    EXPECT_TRUE(store.load("4200025")) << "another armband's image is kept for it";
}

// The one file of earlier versions is read for its own armband and removed
// with its image; a file under another armband's name is not used.
TEST(PendingFirmware, TheFileOfEarlierVersionsAndMisnamedFiles) {
    qvtest::TempDir tmp("pendingfw");
    const std::string folder = tmp.file("movelyn");
    PendingFirmware store(folder);
    ASSERT_TRUE(store.save("4200026", firmware(14, 8, 2, 0)));
    // The rename makes the older form, a file name without a serial. Only the serial written
    // inside the file can now tell whose image it is.
    ASSERT_EQ(::rename((folder + "/pending-firmware-4200026").c_str(), (folder + "/pending-firmware").c_str()), 0);
    EXPECT_FALSE(store.load("4200027"));
    ASSERT_TRUE(store.load("4200026"));
    EXPECT_EQ(store.loadAll().size(), 1u);
    // Nothing is kept for 4200027, so its remove succeeds, as with an empty folder. It must read
    // the serial in the unsuffixed file before deleting, or it would take the image of 4200026.
    EXPECT_TRUE(store.remove("4200027"));
    EXPECT_TRUE(store.load("4200026")) << "another armband's remove leaves it";
    EXPECT_TRUE(store.remove("4200026"));
    EXPECT_EQ(::access((folder + "/pending-firmware").c_str(), F_OK), -1);

    ASSERT_TRUE(store.save("4200026", firmware(14, 8, 2, 0)));
    // The name now says 4200028 while the text inside still says 4200026. The suffix alone must
    // not be believed, or one armband could be given another's firmware.
    ASSERT_EQ(::rename((folder + "/pending-firmware-4200026").c_str(), (folder + "/pending-firmware-4200028").c_str()),
              0);
    qvp::LogCapture log;
    EXPECT_FALSE(store.load("4200028"));
    int damaged = 0;
    // loadAll leaves the misnamed file out of its result and counts it through the pointer, so a
    // caller can tell "nothing kept" from "something kept that cannot be used".
    EXPECT_TRUE(store.loadAll(&damaged).empty());
    EXPECT_EQ(damaged, 1);
    EXPECT_TRUE(log.contains("holds another armband's image"));
}

TEST(PendingFirmware, AFolderOpenToOthersIsMadePrivate) {
    qvtest::TempDir tmp("pendingfw");
    const std::string folder = tmp.file("movelyn");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is narrowed by the process's umask, and chmod's is not. The separate call makes
    // sure that the folder really is 0755 before the save.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(PendingFirmware(folder).save("42", firmware(17, 9, 3, 1)));
    EXPECT_EQ(modeOf(folder), 0700u);
}

// Nothing is kept in, or taken from, a place another could have made.
TEST(PendingFirmware, LinksAndFilesOpenToOthersAreNotUsed) {
    qvtest::TempDir tmp("pendingfw");
    const std::string real = tmp.file("real");
    // The target folder is private, so being reached through a link is the only reason left for
    // the save and the load to refuse it.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const std::string linked = tmp.file("linked");
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    qvp::LogCapture log;
    EXPECT_FALSE(PendingFirmware(linked).save("42", firmware(14, 8, 2, 0)));
    EXPECT_FALSE(PendingFirmware(linked).load("42"));
    // Looks in the real folder, because a save that returned false could still have written
    // through the link.
    EXPECT_EQ(::access((real + "/pending-firmware-42").c_str(), F_OK), -1);

    PendingFirmware store(real);
    ASSERT_TRUE(store.save("42", firmware(14, 8, 2, 0)));
    const std::string file = real + "/pending-firmware-42";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_FALSE(store.load("42")) << "a file open to others";
    int damaged = 0;
    EXPECT_TRUE(store.loadAll(&damaged).empty());
    EXPECT_EQ(damaged, 1);
    // Only the mode goes back to 0600 and the same file loads again, which shows that the refusal
    // came from the permissions and not from the contents.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(store.load("42"));

    // the file a link to another
    const std::string elsewhere = tmp.file("elsewhere");
    // The moved file keeps its contents and its 0600 mode, so the load below can fail only because
    // the expected name is now a link.
    ASSERT_EQ(::rename(file.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_FALSE(store.load("42"));
    EXPECT_TRUE(log.contains("pending firmware: "));
}

TEST(PendingFirmware, DamagedFilesAreRefused) {
    const std::string good = *PendingFirmware::encode("4200024", firmware(14, 8, 2, 0));
    ASSERT_TRUE(PendingFirmware::decode(good));
    // Changes the first match in a copy of the good text. Should the text to replace not be there,
    // find gives npos and replace throws, so a case cannot pass by leaving the text as it was.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each text differs from the good one in one respect, so each refusal has one cause. The
    // battery value 4294967296 is 2^32, one more than 32 bits hold. The good text says "image 56",
    // header and 40 body bytes together, and the last case claims 20.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another form", replaced("firmware 1", "firmware 2")},
        {"no serial", replaced("serial 4200024\n", "")},
        {"a serial of twelve digits", replaced("serial 4200024", "serial 420002400000")},
        {"a serial that is no number", replaced("serial 4200024", "serial 42x")},
        {"a board the image does not carry", replaced("board 14", "board 17")},
        {"a number with a leading zero", replaced("major 8", "major 08")},
        {"a number too large", replaced("battery 10", "battery 4294967296")},
        {"fields out of order", replaced("major 8\nminor 2", "minor 2\nmajor 8")},
        {"cut short", good.substr(0, good.size() - 1)},
        {"bytes after the image", good + "x"},
        {"an image shorter than its header says", replaced("image 56", "image 20")},
    };
    for (const auto& c : cases) EXPECT_FALSE(PendingFirmware::decode(c.text)) << c.what;
    // an image whose header does not hold together is never kept
    qvp::Dict bad = firmware(14, 8, 2, 0);
    qvp::Bytes bytes = bad.get(kQVFWImage).asData();
    // The body is now 39 bytes while the header's length still says 40.
    bytes.pop_back();
    bad.set(kQVFWImage, qvp::Value(bytes));
    EXPECT_FALSE(PendingFirmware::encode("42", bad));
    // The image is a good one here, so the empty serial alone makes encode refuse.
    EXPECT_FALSE(PendingFirmware::encode("", firmware(14, 8, 2, 0)));
}

TEST(PendingFirmware, TheFolderIsTheMembersCache) {
    {
        ScopedEnv cache("XDG_CACHE_HOME", "/somewhere/cache");
        EXPECT_EQ(PendingFirmware::defaultFolder(), "/somewhere/cache/movelyn");
    }
    ScopedEnv home("HOME", "/home/member");
    // A relative, an empty and an unset cache variable all fall back to .cache under HOME. The
    // cast gives the null the same type as the strings, without which the list's element type
    // could not be deduced.
    for (const char* cache : {"relative/cache", "", static_cast<const char*>(nullptr)}) {
        ScopedEnv c("XDG_CACHE_HOME", cache);
        EXPECT_EQ(PendingFirmware::defaultFolder(), "/home/member/.cache/movelyn") << (cache ? cache : "(unset)");
    }
}

// An armband that answers with the kept image's version confirms the update.
TEST(PendingFirmware, AnArmbandRunningTheKeptVersionConfirmsIt) {
    qvtest::TempDir tmp("pendingfw");
    ArmbandController controller;
    controller.setPendingFirmwareFolder(tmp.file("movelyn"));
    // The controller and this store are separate objects that share only the folder, so what one
    // removes the other sees on disk.
    PendingFirmware store(tmp.file("movelyn"));
    ASSERT_TRUE(store.save("4200024", firmware(14, 8, 2, 0)));
    // Imitates the settings an armband answers with. Major 8 and revision 0 match the kept image,
    // so the minor number alone decides whether the update is confirmed.
    auto config = [](const char* serial, std::uint32_t minor) {
        qvp::Dict c;
        c.set(kQVSerialNumberKey, serial);
        c.set(kQVVersionMajor, std::uint32_t{8});
        c.set(kQVVersionMinor, minor);
        c.set(kQVVersionRevision, std::uint32_t{0});
        return c;
    };
    EXPECT_FALSE(controller.pendingFirmwareForArmband(config("4200025", 1))) << "another armband's";
    EXPECT_TRUE(store.load("4200024"));
    // The armband reports 8.1.0 and the kept image is 8.2.0, so the image is still pending and is
    // handed back. The next query reports 8.2.0, gets nothing and removes the file.
    auto pending = controller.pendingFirmwareForArmband(config("4200024", 1));
    ASSERT_TRUE(pending) << "the old firmware still runs";
    EXPECT_EQ(pending->minor(), 2u);
    EXPECT_FALSE(controller.pendingFirmwareForArmband(config("4200024", 2)));
    EXPECT_FALSE(store.load("4200024")) << "confirmed: removed";
}
