// The registry end to end: the real serial command libraries and USB port
// library talk to the emulated armband on a umockdev test bed.
#include "CCUIUtil.h"
#include "DeviceList.h"
#include "RegistryTestSupport.h"

#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls the condition every 10 ms for up to 300 rounds, so about three seconds plus the time the
// checks take. Device changes arrive from other threads, so the tests wait for a state and not for
// a fixed time.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a change that came during the final sleep.
    return done();
}

}  // namespace

// The test bed, model and link are static, so both tests work on one emulated armband and one
// shared DeviceList. Test A expects device id 1 and test B moves the armband on to id 2, so A has
// to run first; gtest keeps definition order unless shuffling is on.
class RealArmband : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = std::make_unique<qvemu::UsbTestbed>();
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        // The id is kept because test B unplugs and replugs this same device. It is plugged in
        // before a test creates the DeviceList, which is the case test A checks.
        id_ = bed_->plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "1");
        model_ = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24);
        link_ = std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(id_), qvemu::ArmbandLink::Options{false, 921600});
        // The handler comes from model_, so the model has to outlive the link that calls it.
        link_->setHandler(model_->handler());
        link_->start();
    }
    // Takes things down in reverse order of use: the link stops before it is destroyed, then the
    // model behind its handler goes, then the bed that supplied the file descriptor.
    static void TearDownTestSuite() {
        link_->stop();
        link_.reset();
        model_.reset();
        bed_.reset();
    }
    // A fatal failure in SetUp makes gtest skip the test body, so a run outside the wrapper ends
    // with this hint.
    void SetUp() override { ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper"; }

    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::unique_ptr<qvemu::ArmbandModel> model_;
    static std::unique_ptr<qvemu::ArmbandLink> link_;
    static qvemu::UsbTestbed::Id id_;
};
std::unique_ptr<qvemu::UsbTestbed> RealArmband::bed_;
std::unique_ptr<qvemu::ArmbandModel> RealArmband::model_;
std::unique_ptr<qvemu::ArmbandLink> RealArmband::link_;
qvemu::UsbTestbed::Id RealArmband::id_ = 0;

TEST_F(RealArmband, A_AttachedBeforeCreationGetsIdOneAndAnswers) {
    DeviceList* list = nullptr;
    ASSERT_NO_THROW(list = DeviceList::sharedDeviceList());
    auto all = list->allDevices();
    ASSERT_EQ(all.size(), 1u);
    auto dev = all[0];
    EXPECT_EQ(dev->deviceID(), 1u);
    EXPECT_EQ(dev->className(), "QVGR24");

    // The order matters: each check below picks its reply by position, 0 for the version up to 5
    // for the capabilities.
    qvp::Array cmds{qvp::Value("get version"), qvp::Value("get serial"), qvp::Value("get battery"),
                    qvp::Value("get epoch"),
                    // lines the interpreter may not serve yet go on when they fail
                    qvp::Value(DeviceList::commandWithParam("file size", 0, 1, 0)),
                    qvp::Value(DeviceList::commandWithParam("get capabilities", 0, 1, 0))};
    qvp::Error err;
    auto replies = list->executeCommands(cmds, *dev, &err);
    ASSERT_TRUE(replies.has_value());
    if (err.code() != 0) {
        // Names each command with its reply before the assertion below ends the test, so the log
        // shows which line failed.
        for (size_t i = 0; i < replies->size(); ++i)
            ADD_FAILURE() << cmds[i].asString() << " -> "
                          << ((*replies)[i].isString() ? (*replies)[i].asString() : "(none)");
    }
    ASSERT_EQ(err.code(), 0) << err.localizedDescription();
    // Guards the fixed indexes used from here on.
    ASSERT_EQ(replies->size(), cmds.size());
    // the parsers read the interpreter's own texts
    uint32_t ma = 0, mi = 0, re = 0;
    EXPECT_TRUE(list->parseVersion(&(*replies)[0], &ma, &mi, &re)) << (*replies)[0].asString();
    EXPECT_NE(ma, 0u);
    std::string serial;
    EXPECT_TRUE(list->parseString(&(*replies)[1], &serial));
    EXPECT_GT(CCUIUtil::ParseSerialNumber(serial.c_str()), 0) << serial;
    uint32_t battery = 0;
    EXPECT_TRUE(list->parseBattery(&(*replies)[2], &battery)) << (*replies)[2].asString();
    uint32_t when = 0;
    int32_t zone = 0;
    // A reply with zero seconds is not parsed. The leading space in the search text matters: "10
    // seconds" contains "0 seconds" but not " 0 seconds", so it is still parsed.
    if ((*replies)[3].isString() && (*replies)[3].asString().find(" 0 seconds") == std::string::npos) {
        EXPECT_TRUE(list->parseEpoch(&(*replies)[3], &when, &zone)) << (*replies)[3].asString();
    }
    uint32_t freePct = 0, total = 0;
    // This command may fail without failing the batch, and then there is no text to parse.
    if ((*replies)[4].isString()) {
        EXPECT_TRUE(list->parseMemory(&(*replies)[4], &freePct, &total)) << (*replies)[4].asString();
    }
    uint32_t caps = 0;
    if ((*replies)[5].isString()) {
        EXPECT_TRUE(list->parseCapabilities(&(*replies)[0], &(*replies)[5], &caps)) << (*replies)[5].asString();
    }
    // version 8.1 without a capability reply: the display bit
    EXPECT_TRUE(CCUIUtil::ParseCapabilities((*replies)[0].asString().c_str(), nullptr, caps));
    EXPECT_EQ(caps, 2u);
}

TEST_F(RealArmband, B_UnplugAndReplug) {
    DeviceList* list = DeviceList::sharedDeviceList();
    // Created before the unplug, so that it sees the disconnect as well as the connect.
    regtest::DeviceEvents events;
    link_->stop();
    bed_->unplug(id_);
    // Waits until the removal has been noticed; replugging earlier could let the two changes run
    // together.
    ASSERT_TRUE(waitFor([&] { return list->allDevices().empty(); }));
    bed_->replug(id_);
    // The file descriptor is fetched again after the replug and needs a new link. The model is
    // kept, so the same armband answers.
    link_ = std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(id_), qvemu::ArmbandLink::Options{false, 921600});
    link_->setHandler(model_->handler());
    link_->start();
    ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 1; }));
    // The list and the notifications are waited for separately, since one may be visible before
    // the other. Two events must be there before they are indexed below.
    ASSERT_TRUE(waitFor([&] { return events.count() == 2; }));
    EXPECT_EQ(events.all()[0], std::make_pair(std::string(kQVArmbandSDKDeviceDisconnect), 1u));
    // A replugged device gets a new id and does not return to 1.
    EXPECT_EQ(events.all()[1], std::make_pair(std::string(kQVArmbandSDKDeviceConnect), 2u));
    auto dev = list->allDevices()[0];
    qvp::Error err;
    auto reply = list->executeCommand("get serial", *dev, &err);
    ASSERT_TRUE(reply.has_value()) << err.localizedDescription();
}
