// The dispatcher end to end in a process that loads it and nothing else (as
// a Java host does): this program opens only libqvcommorvio5 from the
// library directory beside it, and the dispatcher's first type question
// loads the USB port library. The real first and second builds of the serial
// command library, chosen by the dispatcher, talk to the emulated armband on
// a umockdev test bed.
#include "CommDispatcher.h"

#include <CmdResponseList.h>
#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qvplatform/ProcessImage.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

constexpr const char kSerialReply[] = "Serial number: 4200117\r\n";

std::string libDir() { return qvp::executableDirectory() + "/lib/"; }
std::string usbLibrary() { return libDir() + "libqvusborvio5.so"; }

// Whether the library is loaded in the process (asked without keeping it).
bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The COM number the maintainer lists the armband under, or 0.
int listedCom() {
    auto list = getSerialDeviceList();
    if (!list || list->size() != 1) return 0;
    return list->front().asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
}

std::string portName(int com) { return "\\.\\COM" + std::to_string(com); }

using SendCommandsFn = CuiSendCommandsFn;
using SendCommandFn = CuiSendCommandFn;

class Armband : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = std::make_unique<qvemu::UsbTestbed>();
        // under umockdev the maintainer thread must not first meet the
        // preload's dlsym while the library's initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        const auto id = bed_->plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "1");
        model_ = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24);
        link_ = std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(id), qvemu::ArmbandLink::Options{false, 921600});
        link_->setHandler(model_->handler());
        link_->start();
        openDispatcher();
    }
    static void TearDownTestSuite() {
        if (dispatcher_) dlclose(dispatcher_);
        dispatcher_ = nullptr;
        link_->stop();
        link_.reset();
        model_.reset();
        bed_.reset();
    }
    static void openDispatcher() {
        dispatcher_ = dlopen((libDir() + "libqvcommorvio5.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        ASSERT_NE(dispatcher_, nullptr) << dlerror();
    }

    static SendCommandsFn sendCommands() {
        return reinterpret_cast<SendCommandsFn>(dlsym(dispatcher_, "SendCommands"));
    }
    static SendCommandFn sendCommand() { return reinterpret_cast<SendCommandFn>(dlsym(dispatcher_, "SendCommand")); }

    // One batch through the dispatcher: the serial number and the version.
    static void expectBatchReachesTheArmband(const std::string& port, unsigned peer) {
        CCmdResponseList list;
        ASSERT_EQ(list.AddCmd("get serial", 1, 0, 0), 0);
        ASSERT_EQ(list.AddCmd("get ver", 2, 0, 0), 1);
        EXPECT_EQ(sendCommands()(port.c_str(), 14, peer, 0, nullptr, list), 2);
        EXPECT_EQ(list.GetResponseCode(0), 0);
        EXPECT_STREQ(list.GetResponseString(0), kSerialReply);
        EXPECT_EQ(list.GetResponseCode(1), 0);
        EXPECT_NE(std::string(list.GetResponseString(1) ? list.GetResponseString(1) : "").find("Version: "),
                  std::string::npos);
    }

    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::unique_ptr<qvemu::ArmbandModel> model_;
    static std::unique_ptr<qvemu::ArmbandLink> link_;
    static void* dispatcher_;
};
std::unique_ptr<qvemu::UsbTestbed> Armband::bed_;
std::unique_ptr<qvemu::ArmbandModel> Armband::model_;
std::unique_ptr<qvemu::ArmbandLink> Armband::link_;
void* Armband::dispatcher_ = nullptr;

// The first test of the process: before the dispatcher's first call nothing
// numbers the armband, so the caller names the first COM number the
// maintainer gives, 1.
TEST_F(Armband, BatchesInARowReachTheArmbandThroughTheFirstAndTheSecondBuild) {
    ASSERT_FALSE(loaded(usbLibrary())) << "this program holds no USB port library";
    ASSERT_FALSE(getSerialDeviceList());
    // peer -1 chooses the first build for a GR24 armband, 100000000 the
    // second; each call asks the port's type again
    for (unsigned peer : {0xFFFFFFFFu, 100000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(peer);
        expectBatchReachesTheArmband(portName(1), peer);
        EXPECT_TRUE(loaded(usbLibrary())) << "the dispatcher holds it";
        EXPECT_EQ(listedCom(), 1) << "the armband keeps its COM number";
    }
}

TEST_F(Armband, OneCommandWithItsReply) {
    const int com = listedCom();
    ASSERT_GT(com, 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        char line[] = "get serial";
        char out[128] = {};
        const int n = sendCommand()(portName(com).c_str(), 14, 0xFFFFFFFFu, 0, nullptr, line, out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(std::string(kSerialReply).size()));
        EXPECT_STREQ(out, kSerialReply);
    }
}

TEST_F(Armband, UnloadingTheDispatcherReleasesTheUsbPortLibraryAndItsMaintainer) {
    const int com = listedCom();
    ASSERT_GT(com, 0);
    dlclose(dispatcher_);
    dispatcher_ = nullptr;
    EXPECT_FALSE(loaded(usbLibrary()));
    EXPECT_FALSE(getSerialDeviceList()) << "the maintainer stopped";

    // loaded again: its first call starts the maintainer anew, which gives
    // the armband the next COM number
    openDispatcher();
    ASSERT_NE(dispatcher_, nullptr) << dlerror();
    expectBatchReachesTheArmband(portName(com + 1), 0xFFFFFFFFu);
    EXPECT_EQ(listedCom(), com + 1);
}

}  // namespace
