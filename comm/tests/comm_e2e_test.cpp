// The dispatcher end to end: the real first and second builds of the serial
// command library, chosen by the dispatcher, talk to the emulated armband on
// a umockdev test bed, while this program holds the USB port library.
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

std::string libDir() { return qvp::executableDirectory() + "/lib/"; }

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
        usb_ = dlopen((libDir() + "libqvusborvio5.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        if (usb_) dlclose(usb_);
        usb_ = nullptr;
        link_->stop();
        link_.reset();
        model_.reset();
        bed_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        ASSERT_NE(usb_, nullptr) << dlerror();
        auto list = getSerialDeviceList();
        ASSERT_TRUE(list && list->size() == 1);
        port_ = "\\.\\COM" + std::to_string(list->front().asDict().get(QV_DEVICE_KEY_COMPORT).asInt32());
    }

    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::unique_ptr<qvemu::ArmbandModel> model_;
    static std::unique_ptr<qvemu::ArmbandLink> link_;
    static void* usb_;
    std::string port_;
};
std::unique_ptr<qvemu::UsbTestbed> Armband::bed_;
std::unique_ptr<qvemu::ArmbandModel> Armband::model_;
std::unique_ptr<qvemu::ArmbandLink> Armband::link_;
void* Armband::usb_ = nullptr;

TEST_F(Armband, BatchThroughTheFirstAndTheSecondBuild) {
    // peer -1 chooses the first build for a GR24 armband, 100000000 the second
    for (unsigned peer : {0xFFFFFFFFu, 100000000u}) {
        SCOPED_TRACE(peer);
        CCmdResponseList list;
        ASSERT_EQ(list.AddCmd("get serial", 1, 0, 0), 0);
        ASSERT_EQ(list.AddCmd("get ver", 2, 0, 0), 1);
        EXPECT_EQ(SendCommands(port_.c_str(), 14, peer, 0, nullptr, list), 2);
        EXPECT_EQ(list.GetResponseCode(0), 0);
        EXPECT_STREQ(list.GetResponseString(0), "Serial number: 4200117\r\n");
        EXPECT_EQ(list.GetResponseCode(1), 0);
        EXPECT_NE(std::string(list.GetResponseString(1) ? list.GetResponseString(1) : "").find("Version: "),
                  std::string::npos);
    }
}

TEST_F(Armband, OneCommandWithItsReply) {
    char line[] = "get serial";
    char out[128] = {};
    const int n = SendCommand(port_.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, line, out, sizeof out);
    EXPECT_EQ(n, static_cast<int>(std::string("Serial number: 4200117\r\n").size()));
    EXPECT_STREQ(out, "Serial number: 4200117\r\n");
}

}  // namespace
