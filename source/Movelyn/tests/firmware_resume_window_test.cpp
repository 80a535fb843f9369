// An update that did not finish, as the member meets it in the window: a sync
// whose firmware transfer the armband breaks off leaves it in its bootloader
// with the image kept; the next sync finishes the update from the kept image
// and goes on to the end, or, when the transfer stops again, says so and
// keeps the image. The real window and controllers under Xvfb, an emulated
// armband with its firmware and its S-record or token bootloader on a
// umockdev test bed, both services' stand-ins on 127.0.0.1.

// before Qt's headers, whose "slots" the emulated armband's names meet
#include <qvboot/BootDevice.h>
#include <qvboot/FirmwareArmband.h>
#include <qvboot/ImageBuilder.h>
#include <qvboot/QuickTime.h>

#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "MovelynServices.h"
#include "PendingFirmware.h"
#include "SavedLogin.h"
#include "Startup.h"
#include "SyncWalker.h"

#include <libpacket/maintainer.h>
#include <qv_settings.h>

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

using namespace movelyn;
using namespace movelyntest;

namespace {

constexpr const char* kFinishing = "Finishing the last firmware upgrade ...";
constexpr const char* kDoNotDisconnect = "Do NOT disconnect your movelyn or turn off your Mac!";

struct Case {
    const char* name;
    qvemu::ArmbandKind kind;
    std::uint32_t serial;
};
const Case kCases[] = {{"gr24", qvemu::ArmbandKind::GR24, 4200051}, {"rx720", qvemu::ArmbandKind::RX720, 4200751}};

}  // namespace

class FirmwareResumeWindow : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        if (!qvboot::inMockEnvironment()) return;
        // the maintainer thread meets the preload's first dlsym once, before
        // a library initialiser holds the loader lock
        inert_ = std::make_unique<qvboot::BootDevice>(inertLogic_, qvboot::BootDeviceOptions{0x1234, 9, 20});
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
    }

    void SetUp() override {
        ASSERT_TRUE(inert_) << "run under umockdev-wrapper";
        SavedLogin::forget();
        std::remove(keptFile().c_str());
        const Case& c = GetParam();
        logic_ = std::make_unique<qvboot::FirmwareArmband>(c.kind, c.serial + static_cast<std::uint32_t>(nextPort_));
        logic_->model().setVersion(8, 1, 5);
        logic_->setImageVersion(9, 3, 4);
        logic_->model().dataFile().setFile(qvemu::DataFileBuilder::pattern(3000, 7));
        logic_->model().tables().setCalibration(0, {120, 340, 0x7F, 0});
        device_ = std::make_unique<qvboot::BootDevice>(
            *logic_, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(c.kind), nextPort_++});
        body_ = logic_->srec() ? qvboot::srecBody(0x1000, qvboot::randomBytes(1600, 3), 16) : qvboot::tokenBody(64, 3);
    }

    void TearDown() override {
        finish();
        services_.reset();
        device_.reset();
        logic_.reset();
        std::remove(keptFile().c_str());
    }

    // One start of the program and one sync walked through its window; the
    // processing service offers the image, or reports the firmware current.
    WalkResult run(const std::string& shots, bool offerImage) {
        services_ = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services_->resourceDir()));
        ProcessingScript script;
        if (offerImage) {
            script.firmware = ProcessingScript::Firmware::Image;
            script.firmwareVersion = "9.03.04";
            script.firmwareBoardSeries = logic_->srec() ? 14 : 17;
            script.firmwareBody.assign(body_.begin(), body_.end());
        }
        services_->setScript(script);
        services_->scriptSync(Member());
        finishing_ = false;
        d_ = std::make_unique<MovelynAppDelegate>();
        QObject::connect(d_.get(), &MovelynAppDelegate::screenChanged, d_.get(), [this] {
            const MovelynWindow& w = *d_->window();
            if (!w.middleField->isVisible() || w.middleField->text() != kFinishing) return;
            finishing_ = true;
            finishingBottom_ = w.bottomField->text().toStdString();
        });
        d_->applicationDidFinishLaunching();
        SyncWalker::Options o;
        o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/" + GetParam().name + "-" + shots;
        o.limit = std::chrono::seconds(90);
        return SyncWalker(*d_, o).walk();
    }

    void finish() {
        if (d_) d_->applicationWillTerminate();
        d_.reset();
    }

    // The first sync: its firmware transfer breaks off, and the armband
    // stays in its bootloader with the image kept.
    void breakTheUpdate() {
        if (logic_->srec()) {
            qvboot::SrecFaults stop;
            stop.lines[50].silent = 6;
            logic_->srec()->setFaults(stop);
        } else {
            qvboot::TokenFaults stop;
            stop.groupAckFault = 1;
            logic_->token()->setFaults(stop);
        }
        WalkResult r = run("broken", true);
        EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
        expectNotFinishedNote();
        EXPECT_FALSE(finishing_);
        finish();
        ASSERT_TRUE(logic_->inBootloader());
        EXPECT_EQ(logic_->model().flashes(), 0);
        ASSERT_NO_FATAL_FAILURE(expectKept());
    }

    void expectNotFinishedNote() {
        EXPECT_NE(d_->window()->bottomField->text().toStdString().find(kFirmwareNotFinishedText), std::string::npos)
            << d_->window()->bottomField->text().toStdString();
    }

    static std::string keptFile() { return PendingFirmware::defaultFolder() + "/" + PendingFirmware::kFileName; }

    void expectKept() {
        struct stat st {};
        ASSERT_EQ(::stat(keptFile().c_str(), &st), 0) << "the image is kept";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    static inline qvboot::InertLogic inertLogic_;
    static inline std::unique_ptr<qvboot::BootDevice> inert_;
    static inline int nextPort_ = 1;
    std::unique_ptr<qvboot::FirmwareArmband> logic_;
    std::unique_ptr<qvboot::BootDevice> device_;
    qvboot::Bytes body_;
    std::unique_ptr<MovelynServices> services_;
    std::unique_ptr<MovelynAppDelegate> d_;
    bool finishing_ = false;
    std::string finishingBottom_;
};

// The next sync finishes the update on its own screen; where its transfer
// stops again the armband error says so and the image stays kept, and the
// sync after it finishes the update and goes on to the end: the armband runs
// the image, and the kept file is gone.
TEST_P(FirmwareResumeWindow, AnUpdateThatDidNotFinishIsFinishedByALaterSync) {
    ASSERT_NO_FATAL_FAILURE(breakTheUpdate());
    if (logic_->srec()) {
        // a line of the second transfer (its lines count on from the first's)
        qvboot::SrecFaults stop;
        stop.lines[logic_->srec()->record().dataLines + 50].silent = 6;
        logic_->srec()->setFaults(stop);
    }  // the token fault stays: every transfer's second group goes unacknowledged
    WalkResult r = run("stopped-again", false);
    EXPECT_TRUE(finishing_) << joined(r.screens);
    EXPECT_EQ(finishingBottom_, kDoNotDisconnect);
    EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
    expectNotFinishedNote();
    // nothing of the sync after it
    auto ops = services_->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
    finish();
    EXPECT_TRUE(logic_->inBootloader());
    // (a token bootloader programmed the first transfer's part when the
    // second began)
    if (logic_->srec()) EXPECT_EQ(logic_->model().version(), (std::array<std::uint32_t, 3>{8, 1, 5}));
    ASSERT_NO_FATAL_FAILURE(expectKept());

    if (logic_->srec())
        logic_->srec()->setFaults({});
    else
        logic_->token()->setFaults({});
    r = run("resumed", false);
    ASSERT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
    EXPECT_TRUE(finishing_) << joined(r.screens);
    EXPECT_EQ(finishingBottom_, kDoNotDisconnect);
    EXPECT_EQ(logic_->model().version(), (std::array<std::uint32_t, 3>{9, 3, 4}));
    // a token bootloader left receiving programs what it got when the next
    // write ends that transfer, before the image: once for each stopped one
    EXPECT_EQ(logic_->model().flashes(), logic_->srec() ? 1 : 3);
    EXPECT_FALSE(logic_->inBootloader());
    if (logic_->srec())
        EXPECT_EQ(logic_->srec()->record().memory, qvboot::srecMemory(body_));
    else
        EXPECT_EQ(logic_->token()->record().programmed, body_);
    EXPECT_EQ(::access(keptFile().c_str(), F_OK), -1) << "the kept image is removed";
    // the whole sync after it
    ops = services_->partnerOperations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
    bool sawClock = false;
    for (const auto& screen : r.screens) sawClock |= screen.find("Setting armband clock...") != std::string::npos;
    EXPECT_TRUE(sawClock) << joined(r.screens);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirmwareResumeWindow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
