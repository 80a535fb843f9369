// One whole synchronisation end to end: the window walked as a member would,
// the real controllers and framework, the emulated armband attached through
// umockdev, both services' stand-ins on 127.0.0.1.
#include "ArmbandBench.h"
#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "MovelynServices.h"
#include "SavedLogin.h"
#include "Startup.h"
#include "SyncWalker.h"
#include "UploadDecoder.h"

#include <DeviceList.h>
#include <QVDevice.h>

#include <qvplatform/DistributedLock.h>
#include <qvplatform/Log.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace movelyn;
using namespace movelyntest;

namespace {
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + "\n";
    return s;
}
}  // namespace

class SyncEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!ArmbandBench::available()) return;
        bench_ = new ArmbandBench;
        bench_->plug(qvemu::ArmbandKind::GR24);
    }
    static void TearDownTestSuite() {
        delete bench_;
        bench_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bench_) << "run under umockdev-wrapper";
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        SavedLogin::forget();
        bench_->model()->dataFile().setFile(qvemu::DataFileBuilder::pattern(3000, 7));
    }
    void TearDown() override {
        if (d) d->applicationWillTerminate();
        d.reset();
        services.reset();
    }
    WalkResult run(const std::string& shots, std::function<void()> beforeWalk = {}) {
        d = std::make_unique<MovelynAppDelegate>();
        d->setTerminateHandler([this] { ++terminations; });
        if (beforeWalk) beforeWalk();
        d->applicationDidFinishLaunching();
        SyncWalker::Options o;
        o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/" + shots;
        o.limit = std::chrono::seconds(90);
        return SyncWalker(*d, o).walk();
    }

    // Presses the button of that text in the reset question.
    bool answerResetQuestion(const std::string& button) {
        if (!QTest::qWaitFor([&] { return d->resetQuestion() && d->resetQuestion()->isVisible(); }, 5000)) return false;
        for (QAbstractButton* b : d->resetQuestion()->buttons())
            if (b->text().toStdString() == button) {
                QTest::mouseClick(b, Qt::LeftButton);
                return QTest::qWaitFor([&] { return !d->resetQuestion(); }, 5000);
            }
        return false;
    }

    static ArmbandBench* bench_;
    std::unique_ptr<MovelynServices> services;
    std::unique_ptr<MovelynAppDelegate> d;
    int terminations = 0;
};
ArmbandBench* SyncEndToEnd::bench_ = nullptr;

TEST_F(SyncEndToEnd, OneWholeSynchronisation) {
    services->scriptSync(Member());
    WalkResult r = run("whole-sync");
    ASSERT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
    std::vector<std::string> partner;
    for (const auto& op : services->partnerOperations())
        if (op != "GetUserInfo") partner.push_back(op);
    EXPECT_EQ(partner, (std::vector<std::string>{"Login", "IsAssociated", "Associate", "UploadData"}));
    auto elements = services->processingElements();
    auto has = [&](const std::string& e) { return std::find(elements.begin(), elements.end(), e) != elements.end(); };
    EXPECT_TRUE(has("DataRequest"));
    EXPECT_TRUE(has("ClearRequest"));
    EXPECT_TRUE(has("FirmwareRequest"));
    // the partner reads back the processing service's minutes, with "."
    // although the test runs in a decimal-comma locale
    std::optional<qvtest::UploadedPackage> upload;
    for (const auto& req : services->partner().requests())
        if (req.operation == "UploadData") {
            std::string why;
            upload = qvtest::decodeUpload(req, &why);
            EXPECT_TRUE(upload) << why;
        }
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->securityToken, Member().securityToken);
    ASSERT_EQ(upload->sessions.size(), 1u);
    const auto& minutes = upload->sessions[0].minutes;
    ASSERT_EQ(minutes.size(), 3u);
    const char* ee[] = {"1.250", "2.250", "3.250"};
    const char* mets[] = {"1.500", "1.625", "1.750"};
    const char* lying[] = {"False", "True", "False"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(minutes[i].ee, ee[i]);
        EXPECT_EQ(minutes[i].mets, mets[i]);
        EXPECT_EQ(minutes[i].lyingDown, lying[i]);
        EXPECT_EQ(minutes[i].sleeping, lying[i]);
        EXPECT_EQ(minutes[i].steps, std::to_string(10 * i));
    }
    // the clock follows the up-to-date firmware
    bool sawClock = false;
    for (const auto& s : r.screens) sawClock |= s.find("Setting armband clock...") != std::string::npos;
    EXPECT_TRUE(sawClock) << joined(r.screens);

    // the debug reset wipes the armband (only from the debug menu, and
    // only once the member said "Reset")
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->resetArmbandMenuAction->isEnabled(); }, 5000));
    d->window()->resetArmbandMenuAction->trigger();
    ASSERT_TRUE(answerResetQuestion("Reset"));
    EXPECT_EQ(d->window()->middleField->text().toStdString(), "Armband was reset");
    EXPECT_TRUE(d->window()->middleField->isVisible());
    EXPECT_FALSE(d->window()->stateIcon->isVisible());
    EXPECT_FALSE(d->window()->topField->isVisible());
}

// From the Welcome screen, before anything was uploaded: the reset asks,
// Cancel leaves the armband's data and owner, Reset wipes both.
TEST_F(SyncEndToEnd, TheDebugResetAsksFirstAndOnlyResetClears) {
    services->partner().enqueue("Login", answer(loginReply(Member())));
    d = std::make_unique<MovelynAppDelegate>();
    d->setTerminateHandler([this] { ++terminations; });
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->loginWindow()->isVisible(); }, 8000));
    d->loginWindow()->usernameField->setText("member");
    d->loginWindow()->passwordField->setText("secret");
    QTest::mouseClick(d->loginWindow()->loginButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->topField->text() == "Welcome!"; }, 8000));

    std::shared_ptr<QVArmband> armband = d->armbandController()->armband();
    ASSERT_TRUE(armband);
    qvp::Error error;
    qvp::Dict owner{{"QVSubject", "earlier-owner"},
                    {"QVDob", "19900906"},
                    {"QVHeight", 181.0},
                    {"QVWeight", 77.5},
                    {"QVGender", 1u},
                    {"QVHanded", 2u},
                    {"QVSmoker", 1u}};
    ASSERT_TRUE(armband->writeSubjectConfig(&owner, &error)) << error.localizedDescription();
    auto ownerNow = [&] {
        qvp::Error e;
        std::optional<qvp::Dict> subject = armband->readSubjectConfig(&e);
        return subject ? subject->get("QVSubject").asString() : std::string("<unread>");
    };
    const std::vector<std::uint8_t> data = bench_->model()->dataFile().file();
    ASSERT_EQ(data.size(), 3000u);
    const std::string welcome = d->window()->topField->text().toStdString();

    d->window()->resetArmbandMenuAction->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->resetQuestion() && d->resetQuestion()->isVisible(); }, 5000));
    QMessageBox* question = d->resetQuestion();
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    EXPECT_EQ(question->parentWidget(), d->window());
    ASSERT_TRUE(question->defaultButton());
    EXPECT_EQ(static_cast<QAbstractButton*>(question->defaultButton()), question->button(QMessageBox::Cancel));
    EXPECT_NE(question->informativeText().toStdString().find("not been uploaded yet and its settings will be erased"),
              std::string::npos);
    // Enter takes the default: Cancel
    QTest::keyClick(question, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->resetQuestion(); }, 5000));
    EXPECT_EQ(bench_->model()->dataFile().file(), data);
    EXPECT_EQ(ownerNow(), "earlier-owner");
    EXPECT_EQ(d->window()->topField->text().toStdString(), welcome);
    EXPECT_TRUE(d->window()->topField->isVisible());

    d->window()->resetArmbandMenuAction->trigger();
    ASSERT_TRUE(answerResetQuestion("Cancel"));
    EXPECT_EQ(bench_->model()->dataFile().file(), data);
    EXPECT_EQ(ownerNow(), "earlier-owner");

    d->window()->resetArmbandMenuAction->trigger();
    ASSERT_TRUE(answerResetQuestion("Reset"));
    EXPECT_EQ(d->window()->middleField->text().toStdString(), "Armband was reset");
    EXPECT_EQ(bench_->model()->dataFile().usedSize(), 0u);
    EXPECT_NE(ownerNow(), "earlier-owner");
    auto elements = services->processingElements();
    EXPECT_NE(std::find(elements.begin(), elements.end(), "ClearRequest"), elements.end());
}

// Once the read's own progress is done, the rest of the step (the data on
// its way to the processing service) shows as busy, not as a full bar.
TEST_F(SyncEndToEnd, TheBarIsBusyWhileTheReadDataIsProcessed) {
    ProcessingScript script;
    script.dataDelay = std::chrono::milliseconds(900);
    services->setScript(script);
    services->scriptSync(Member());
    bool sawBusy = false, sawDeterminate = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!d || d->window()->middleField->text() != "Retrieving sensor data...") return;
        const QProgressBar* bar = d->window()->progressIndicator;
        if (!bar->isVisible()) return;
        auto elements = services->processingElements();
        const bool processing = std::find(elements.begin(), elements.end(), "DataRequest") != elements.end();
        if (!processing && bar->maximum() > 0) sawDeterminate = true;
        if (processing) {
            EXPECT_EQ(bar->maximum(), 0) << "value " << bar->value() << " of " << bar->maximum();
            sawBusy |= bar->maximum() == 0 && bar->minimum() == 0;
        }
    });
    watch.start();
    WalkResult r = run("bar-busy-while-processed");
    watch.stop();
    ASSERT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
    EXPECT_TRUE(sawDeterminate);
    EXPECT_TRUE(sawBusy);
}

// Another program holds the armband: the not-found screen says so, and the
// log says why; once it lets go, "Try Again" finds the armband.
TEST_F(SyncEndToEnd, AnArmbandThatAnotherProgramHoldsIsToldAndLogged) {
    services->scriptSync(Member());
    d = std::make_unique<MovelynAppDelegate>();
    d->setTerminateHandler([this] { ++terminations; });
    d->applicationDidFinishLaunching();
    // the lock another program of this user takes for the armband: by its
    // serial number once the registry knows it, else by its USB location
    const auto devices = DeviceList::sharedDeviceList()->allDevices();
    ASSERT_EQ(devices.size(), 1u);
    const std::string serial = devices[0]->serialNumber();
    const std::string name = serial.empty() ? "locID" + std::to_string(devices[0]->locationID()) : serial;
    std::string why;
    ASSERT_TRUE(qvp::DistributedLock::prepareDirectory(QVDevice::lockDirectory(), &why)) << why;
    auto other = std::make_unique<qvp::DistributedLock>(QVDevice::lockDirectory() + name);
    ASSERT_TRUE(other->tryLock(&why)) << why;
    qvp::LogCapture log;
    SyncWalker::Options o;
    o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/armband-in-use";
    WalkResult r = SyncWalker(*d, o).walk();
    EXPECT_EQ(r.lastTop, "Armband not found") << joined(r.screens);
    EXPECT_EQ(
        d->window()->bottomField->text().toStdString(),
        std::string(kArmbandInUseText) + "\n\nPlease check that the movelyn is connected to your Mac and try again.");
    EXPECT_TRUE(log.contains("Armband not found: another program is using the armband"));

    other.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->rightButton->isEnabled(); }, 5000));
    QTest::mouseClick(d->window()->rightButton, Qt::LeftButton);
    r = SyncWalker(*d, o).walk();
    EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
}

TEST_F(SyncEndToEnd, AQuitDuringTheClearWaitsForItAndGoesNoFurther) {
    ProcessingScript script;
    script.clearDelay = std::chrono::milliseconds(900);
    services->setScript(script);
    services->scriptSync(Member());
    bool quitAsked = false;
    int terminationsAtQuit = -1;
    bool stepRanAtQuit = false;
    WalkResult r = run("quit-during-clear", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            if (quitAsked || d->window()->middleField->text() != "Removing old data...") return;
            quitAsked = true;
            QTimer::singleShot(300, d.get(), [&] {
                stepRanAtQuit = d->stepQueue()->runningStep() == "clearData";
                d->quitAction();
                terminationsAtQuit = terminations;
            });
        });
    });
    ASSERT_TRUE(quitAsked) << joined(r.screens);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 10000));
    EXPECT_TRUE(stepRanAtQuit);
    EXPECT_EQ(terminationsAtQuit, 0);  // the clear was still running
    auto elements = services->processingElements();
    EXPECT_NE(std::find(elements.begin(), elements.end(), "ClearRequest"), elements.end());
    // nothing after the clear: no firmware question, no clock
    EXPECT_EQ(std::find(elements.begin(), elements.end(), "FirmwareRequest"), elements.end());
    EXPECT_FALSE(d->callRunning());
}

TEST_F(SyncEndToEnd, ADataFileLargerThanTheReplyBufferEndsOnTheArmbandErrorAndIsKept) {
    for (uint32_t size : {3145728u, 3145729u, 4194304u}) {
        SCOPED_TRACE(size);
        bench_->model()->dataFile().setGeneratedFile(size, 3);
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        services->scriptSync(Member());
        qvp::LogCapture log;
        WalkResult r = run("data-file-" + std::to_string(size));
        auto elements = services->processingElements();
        auto has = [&](const std::string& e) {
            return std::find(elements.begin(), elements.end(), e) != elements.end();
        };
        if (size == 3145728u) {
            EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
            EXPECT_TRUE(has("DataRequest"));
            EXPECT_TRUE(has("ClearRequest"));
        } else {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
            // trying again cannot help: the screen says why, and whom to call
            EXPECT_EQ(d->window()->bottomField->text().toStdString(), tooMuchDataText());
            EXPECT_TRUE(log.contains("the armband holds " + std::to_string(size) + " bytes of data"));
            // nothing uploaded, nothing cleared: the file is still on the armband
            EXPECT_FALSE(has("DataRequest"));
            EXPECT_FALSE(has("ClearRequest"));
            EXPECT_EQ(bench_->model()->dataFile().usedSize(), size);
        }
        d->applicationWillTerminate();
        d.reset();
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
