// The upgrade dispatcher in a process that loads it and nothing else of the
// system: its library directory holds the real USB port library, which the
// dispatcher's first type question loads and which it holds from then on,
// and the test builds of the upgrade libraries. An emulated token armband
// on a umockdev test bed is restarted twice in a row through it.
#include "E2eSupport.h"
#include "LibHandle.h"

#include <qvupgrade/UpgradeApi.h>

#include <qvboot/BootDevice.h>
#include <qvboot/TokenBootloader.h>

#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kLib = QVD_ALONE_LIB_DIR;

// Whether the library is loaded in the process (asked without keeping it).
bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
    }
    return h != nullptr;
}

class Alone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // the preload library resolves its wrappers on first use, which must
        // not happen inside the dispatcher's initialiser (loader lock held)
        if (qvboot::inMockEnvironment()) {
            startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
            stopSerialDeviceMaintainer();
        }
    }

    void SetUp() override { ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper"; }

    void TearDown() override {
        device_.reset();
        dispatcher_.reset();
    }

    std::unique_ptr<qvtest::LibHandle> dispatcher_;
    std::unique_ptr<qvboot::TokenBootloader> boot_;
    std::unique_ptr<qvboot::BootDevice> device_;
};

TEST_F(Alone, TwoRestartsInARowReachTheArmbandUnderItsComNumber) {
    const std::string usb = kLib + "/libqvusborvio5.so";
    dispatcher_ = std::make_unique<qvtest::LibHandle>(kLib + "/libqvfirmwareorvio5.so");
    ASSERT_FALSE(loaded(usb)) << "nothing holds the USB port library yet";

    // the maintainer the dispatcher started lists the armband (an RX720)
    boot_ = std::make_unique<qvboot::TokenBootloader>();
    device_ = std::make_unique<qvboot::BootDevice>(*boot_, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, 16, 1});
    ASSERT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) != 0; }));
    const int com = qvtest::comForNode(device_->devNode());
    const std::string port = qvtest::portName(com);

    auto doRestart = dispatcher_->fn<QvDoRestartFn>("doRestart");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(doRestart(port.c_str()), 0);
        EXPECT_EQ(boot_->record().tokens, std::vector<std::string>(static_cast<std::size_t>(round), "JMPAU"));
        EXPECT_TRUE(loaded(usb)) << "the dispatcher holds it";
        EXPECT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) == com; }))
            << "back under its COM number";
    }

    // unloading the dispatcher releases the USB port library and stops the
    // maintainer
    dispatcher_.reset();
    EXPECT_FALSE(loaded(usb));
    EXPECT_FALSE(getSerialDeviceList().has_value());
}

}  // namespace
