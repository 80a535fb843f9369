// The upgrade dispatcher as a host loads it, from its library directory,
// with a stand-in USB port library answering the port types.
#include "E2eSupport.h"
#include "LibHandle.h"

#include <qvupgrade/UpgradeApi.h>

#include <qvboot/BootDevice.h>
#include <qvboot/ImageBuilder.h>
#include <qvboot/TestImages.h>
#include <qvboot/TokenBootloader.h>

#include <qv_settings.h>

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using qvboot::Bytes;
using qvtest::LibHandle;
using SetTypeFn = void (*)(int, int);

const std::string kLib = QVD_LIB_DIR;

class Dispatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // the preload library resolves its wrappers on first use, which must
        // not happen inside the dispatcher's initialiser (loader lock held)
        if (qvboot::inMockEnvironment()) {
            // Stopped again at once, so no maintainer is left running when the first test checks
            // that loading the dispatcher starts one.
            startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
            stopSerialDeviceMaintainer();
        }
    }

    void SetUp() override {
        ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
        // held open as a host keeps it, so the dispatcher's type questions
        // do not unload it
        usb_ = std::make_unique<LibHandle>(kLib + "/libqvusborvio5.so");
        // The types set here reach the dispatcher only because its own load of the same library
        // file yields this already loaded copy, with its one table of types.
        setType_ = usb_->fn<SetTypeFn>("QvTestSetPortType");
        // Loading runs the dispatcher's initialiser, which starts the maintainer, so this is the
        // last step of the setup.
        dispatcher_ = std::make_unique<LibHandle>(kLib + "/libqvfirmwareorvio5.so");
    }

    // The order matters: the armband goes while the maintainer still runs, then the dispatcher
    // drops its own hold on the USB library, and the test's hold goes last.
    void TearDown() override {
        device_.reset();
        dispatcher_.reset();
        usb_.reset();
    }

    // Looks the entry up in the dispatcher loaded at this moment. A pointer obtained here must not
    // be used after dispatcher_ is reset.
    template <class F>
    F fn(const char* name) {
        return dispatcher_->fn<F>(name);
    }

    std::unique_ptr<LibHandle> usb_;
    std::unique_ptr<LibHandle> dispatcher_;
    SetTypeFn setType_ = nullptr;
    // Declared before device_, which is built on *boot_, so that it is destroyed after it.
    std::unique_ptr<qvboot::TokenBootloader> boot_;
    std::unique_ptr<qvboot::BootDevice> device_;
};

TEST_F(Dispatcher, LoadingStartsTheMaintainerAndUnloadingStopsIt) {
    EXPECT_TRUE(getSerialDeviceList().has_value());
    dispatcher_.reset();
    EXPECT_FALSE(getSerialDeviceList().has_value());
    dispatcher_ = std::make_unique<LibHandle>(kLib + "/libqvfirmwareorvio5.so");
    EXPECT_TRUE(getSerialDeviceList().has_value());
    // Stops the maintainer while the library stays loaded. The unload in TearDown then stops it a
    // second time, which has to be harmless.
    fn<void (*)()>("MyTermFunc")();
    EXPECT_FALSE(getSerialDeviceList().has_value());
}

TEST_F(Dispatcher, VersionQueriesGoToTheLibraryOfThePortType) {
    struct {
        int com;
        int type;
        int rc;
        std::string version;
    } cases[] = {
        {1, 2, 0, qvboot::builtInTestVersion(24)},
        {2, 4, 0, qvboot::builtInTestVersion(25)},
        {3, 8, 0, qvboot::builtInTestVersion(26)},
        {4, 16, 0, qvboot::builtInTestVersion(26)},
        {5, 1, -4, ""},
        {6, -1, -4, ""},
    };
    auto getDefaultVersion = fn<QvGetDefaultVersionFn>("getDefaultVersion");
    for (const auto& c : cases) {
        setType_(c.com, c.type);
        std::string port = qvtest::portName(c.com);
        char text[32] = {};
        // Set anew for each case, because the library writes the version's length over it.
        unsigned long capacity = sizeof text;
        qvp::LogCapture log;
        EXPECT_EQ(getDefaultVersion(port.c_str(), text, &capacity), c.rc) << port;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(text), c.version);
            EXPECT_EQ(capacity, c.version.size()) << "the library's answer comes back unchanged";
        } else {
            // The dispatcher logs the type as unsigned hex, so -1 appears as 0xFFFFFFFF. Two
            // messages are expected: one from the failed type lookup, one from the entry point
            // that needed the library.
            char type[16];
            std::snprintf(type, sizeof type, "0x%X", static_cast<unsigned>(c.type));
            EXPECT_TRUE(log.contains("LoadLibraryForPort(" + port + ") unrecognized type " + type + "\n"));
            EXPECT_TRUE(log.contains("getDefaultVersion: could not load library for " + port + "\n"));
        }
    }
    char text[32];
    unsigned long capacity = sizeof text;
    EXPECT_EQ(getDefaultVersion("no port here", text, &capacity), -4);
    // Begun after the previous call, so that only the null port's call could put records in it.
    qvp::LogCapture log;
    EXPECT_EQ(getDefaultVersion(nullptr, text, &capacity), -4);
    EXPECT_TRUE(log.records().empty()) << "a null port fails before anything is logged";
}

// Tells apart three failures: -4 when no library was found for the port, -5 when the library lacks
// the entry, and -1, which comes from the upgrade library itself.
TEST_F(Dispatcher, ExtendedEntryPointsAndTheirAbsence) {
    setType_(3, 8);
    setType_(2, 4);
    setType_(1, 2);
    setType_(5, 1);
    auto doUpgradeEx = fn<QvDoUpgradeExFn>("doUpgradeEx");
    auto doRestartEx = fn<QvDoRestartExFn>("doRestartEx");
    Bytes bad = qvboot::makeImage("1", Bytes(10, 1));
    bad[0] = 'X';
    {
        qvp::LogCapture log;
        // mode 0: doUpgrade of the token library, which refuses the image
        EXPECT_EQ(doUpgradeEx(0, nullptr, bad.data(), bad.size(), "\\.\\COM3", nullptr), -1);
        EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
    }
    {
        qvp::LogCapture log;
        // A mode other than 0 needs the library's own doUpgradeEx. There is no fall back to
        // doUpgrade when it is missing.
        EXPECT_EQ(doUpgradeEx(1, nullptr, bad.data(), bad.size(), "\\.\\COM3", nullptr), -5);
        EXPECT_TRUE(log.contains("doUpgradeEx: entry point not found"));
        EXPECT_FALSE(log.contains("getFirmware"));
    }
    EXPECT_EQ(doUpgradeEx(1, nullptr, bad.data(), bad.size(), "\\.\\COM2", nullptr), -1) << "libqvupgradeorvio25";
    EXPECT_EQ(doRestartEx(1, "\\.\\COM1"), -5);
    EXPECT_EQ(doRestartEx(1, "\\.\\COM2"), -1) << "no armband: the port does not open";
    {
        qvp::LogCapture log;
        // Mode 0 is handed to doRestart before any library is looked for, so the message names
        // doRestart; mode 1 names doRestartEx.
        EXPECT_EQ(doRestartEx(0, "\\.\\COM5"), -4);
        EXPECT_TRUE(log.contains("doRestart: could not load library for \\.\\COM5\n"));
        EXPECT_EQ(doRestartEx(1, "\\.\\COM5"), -4);
        EXPECT_TRUE(log.contains("doRestartEx: could not load library for \\.\\COM5\n"));
        EXPECT_EQ(fn<QvDoUpgradeFn>("doUpgrade")(nullptr, bad.data(), bad.size(), "\\.\\COM5", nullptr), -4);
        EXPECT_TRUE(log.contains("doUpgrade: could not load library for \\.\\COM5\n"));
        EXPECT_EQ(doUpgradeEx(1, nullptr, bad.data(), bad.size(), "COM", nullptr), -4);
        EXPECT_TRUE(log.contains("doUpgradeEx: could not load library for COM\n"));
    }
    EXPECT_EQ(fn<QvDoRestartFn>("doRestart")(nullptr), -4);
}

TEST_F(Dispatcher, ImageVersionIsAnsweredWithoutALibrary) {
    auto getImageVersion = fn<QvGetImageVersionFn>("getImageVersion");
    Bytes image = qvboot::makeImage("9.2.22", qvboot::tokenBody(1));
    char text[100];
    unsigned long capacity = sizeof text;
    EXPECT_EQ(getImageVersion(image.data(), image.size(), text, &capacity), 0);
    EXPECT_STREQ(text, "9.2.22");
    EXPECT_EQ(capacity, 100u) << "the dispatcher leaves the capacity alone";
    // "9.2.22" has 6 characters and needs 7 bytes with its NUL, so 6 is refused and 7 is enough.
    // The check applies even when text is null and nothing is copied.
    capacity = 6;
    EXPECT_EQ(getImageVersion(image.data(), image.size(), text, &capacity), -3);
    capacity = 7;
    EXPECT_EQ(getImageVersion(image.data(), image.size(), nullptr, &capacity), 0);
    EXPECT_EQ(getImageVersion(nullptr, 0, text, &capacity), -1);
    // Sixteen bytes with no NUL after the first two. The image must be refused before its version
    // is measured, or strlen would run past the buffer.
    Bytes noNul = {'K', 'R'};
    noNul.resize(16, 'v');
    EXPECT_EQ(getImageVersion(noNul.data(), noNul.size(), text, &capacity), -2);
    Bytes scrambled = qvboot::scramble(image, "3F2A9C41D07E65B8A1C4E9F0327D5B6E");
    EXPECT_EQ(getImageVersion(scrambled.data(), scrambled.size(), text, &capacity), -2) << "never unscrambled";
}

TEST_F(Dispatcher, UpgradeThroughTheDispatcherReachesTheTokenArmband) {
    // the maintainer the dispatcher started lists the armband
    boot_ = std::make_unique<qvboot::TokenBootloader>();
    device_ = std::make_unique<qvboot::BootDevice>(*boot_, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, 17, 9});
    // The maintainer lists the armband some time after it is plugged in, so the number is polled
    // for. Without one there is no port to go on with.
    ASSERT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) != 0; }));
    int com = qvtest::comForNode(device_->devNode());
    setType_(com, 16);
    std::string port = qvtest::portName(com);
    Bytes image = qvboot::makeImage("26.9.9", qvboot::tokenBody(2, 3));
    EXPECT_EQ(fn<QvDoUpgradeFn>("doUpgrade")(nullptr, image.data(), image.size(), port.c_str(), nullptr), 0);
    // The first 16 bytes of the image are its header and are not programmed; the armband receives
    // only what follows.
    EXPECT_EQ(boot_->record().programmed, Bytes(image.begin() + 16, image.end()));
    EXPECT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) == com; }));
    EXPECT_FALSE(waitForReconnection());
}

}  // namespace
