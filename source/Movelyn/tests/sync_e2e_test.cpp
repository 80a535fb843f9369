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

#include <qvemu/PluggedArmband.h>
#include <qvplatform/DistributedLock.h>
#include <qvplatform/Log.h>

#include <WebServices.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace movelyn;
using namespace movelyntest;

namespace {
constexpr std::uint16_t kSubjectParam = 48;

// Another program that holds a file locked with flock(2): flock(1), until
// released.
class FlockHolder {
public:
    explicit FlockHolder(const std::string& path) {
        process_.start("flock",
                       {"--exclusive", "--nonblock", QString::fromStdString(path), "-c", "echo held; exec cat"});
    }
    ~FlockHolder() { release(); }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

    // it says so once it holds the lock
    bool holds() {
        if (!process_.waitForStarted(5000)) return false;
        return QTest::qWaitFor([&] { return said_.append(process_.readAllStandardOutput()).contains("held"); }, 5000);
    }
    bool release() {
        if (process_.state() == QProcess::NotRunning) return true;
        process_.closeWriteChannel();
        return process_.waitForFinished(5000);
    }
    std::string errors() { return process_.readAllStandardError().toStdString(); }

private:
    QProcess process_;
    QByteArray said_;
};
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

    // Ends the program run() started.
    void finish() {
        if (d) d->applicationWillTerminate();
        d.reset();
    }

    // Another program takes the armband (its node and its lock file) and
    // lets it go again: the window holds it no longer.
    static void expectArmbandFree() {
        FlockHolder node(bench_->devNode());
        EXPECT_TRUE(node.holds()) << node.errors();
        const auto devices = DeviceList::sharedDeviceList()->allDevices();
        ASSERT_EQ(devices.size(), 1u);
        FlockHolder lock(QVDevice::lockDirectory() + devices[0]->serialNumber());
        EXPECT_TRUE(lock.holds()) << lock.errors();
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
    int runs = 0;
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
    // the success screen has let the armband go: another program (of
    // another session, say) takes it while the window stays
    expectArmbandFree();

    // the debug reset wipes the armband (only from the debug menu, and
    // only once the member said "Reset")
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->resetArmbandMenuAction->isEnabled(); }, 5000));
    d->window()->resetArmbandMenuAction->trigger();
    ASSERT_TRUE(answerResetQuestion("Reset"));
    EXPECT_EQ(d->window()->middleField->text().toStdString(), "Armband was reset");
    EXPECT_TRUE(d->window()->middleField->isVisible());
    EXPECT_FALSE(d->window()->stateIcon->isVisible());
    EXPECT_FALSE(d->window()->topField->isVisible());
    // and lets it go again
    expectArmbandFree();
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

// Another program holds the armband's lock file: the not-found screen says
// so, and the log says why; once it lets go, "Try Again" finds the armband.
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
    auto other = std::make_unique<FlockHolder>(QVDevice::lockDirectory() + name);
    ASSERT_TRUE(other->holds()) << other->errors();
    qvp::LogCapture log;
    SyncWalker::Options o;
    o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/armband-in-use";
    WalkResult r = SyncWalker(*d, o).walk();
    // found and busy: headed so, and said so without the not-connected line
    EXPECT_EQ(r.lastTop, kArmbandInUseTitle) << joined(r.screens);
    EXPECT_EQ(d->window()->bottomField->text().toStdString(), kArmbandHeldElsewhereText);
    EXPECT_TRUE(log.contains("Armband not found: another program is using the armband"));

    ASSERT_TRUE(other->release());
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->rightButton->isEnabled(); }, 5000));
    QTest::mouseClick(d->window()->rightButton, Qt::LeftButton);
    r = SyncWalker(*d, o).walk();
    EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
}

namespace {
// Another member's armband, attached beside the member's on the bench's bed.
constexpr std::uint32_t kOtherSerial = 4200999;

bool registryLists(std::size_t count) {
    return QTest::qWaitFor([&] { return DeviceList::sharedDeviceList()->allDevices().size() == count; }, 10000);
}
}  // namespace

// Two armbands attached at the search: the member is not asked about one
// they cannot tell apart; the not-found screen says so, and once the other
// is unplugged "Try Again" syncs the member's own.
TEST_F(SyncEndToEnd, TwoArmbandsAttachedAreToldAndNeitherIsTaken) {
    services->scriptSync(Member());
    d = std::make_unique<MovelynAppDelegate>();
    d->setTerminateHandler([this] { ++terminations; });
    d->applicationDidFinishLaunching();
    qvemu::PluggedArmband other(bench_->bed(), "2", qvemu::ArmbandKind::Wisplet, kOtherSerial);
    ASSERT_TRUE(registryLists(2));
    const std::size_t before = bench_->model()->requestCount();
    qvp::LogCapture log;
    SyncWalker::Options o;
    o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/two-armbands";
    WalkResult r = SyncWalker(*d, o).walk();
    EXPECT_EQ(r.lastTop, "Armband not found") << joined(r.screens);
    EXPECT_EQ(d->window()->bottomField->text().toStdString(), kMoreThanOneArmbandText);
    EXPECT_EQ(d->window()->rightButton->text().toStdString(), "Try Again");
    EXPECT_TRUE(log.contains("found 2 devices! expected 1"));
    EXPECT_EQ(bench_->model()->requestCount(), before);
    EXPECT_EQ(other.model().requestCount(), 0u);
    const auto ops = services->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "IsAssociated"), ops.end());

    other.unplug();
    ASSERT_TRUE(registryLists(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->rightButton->isEnabled(); }, 5000));
    QTest::mouseClick(d->window()->rightButton, Qt::LeftButton);
    r = SyncWalker(*d, o).walk();
    EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
}

// An armband plugged in while the member's is read is not looked at: the
// sync ends well, and the other armband is never asked anything.
TEST_F(SyncEndToEnd, AnArmbandPluggedInDuringASyncIsIgnored) {
    services->scriptSync(Member());
    std::unique_ptr<qvemu::PluggedArmband> other;
    WalkResult r = run("plugged-during", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            if (!other && d->window()->middleField->text() == "Retrieving sensor data...")
                other = std::make_unique<qvemu::PluggedArmband>(bench_->bed(), "3", qvemu::ArmbandKind::Wisplet,
                                                                kOtherSerial);
        });
    });
    ASSERT_TRUE(other);
    EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
    EXPECT_TRUE(registryLists(2));  // it was there to be found
    EXPECT_EQ(other->model().requestCount(), 0u);
    finish();
    other.reset();
    EXPECT_TRUE(registryLists(1));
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

// A quit while the service is asked for firmware: an image offered then is
// not written, and the program ends after the check.
TEST_F(SyncEndToEnd, AQuitDuringTheFirmwareCheckBeginsNoWrite) {
    ProcessingScript script;
    script.firmware = ProcessingScript::Firmware::Image;
    script.firmwareDelay = std::chrono::milliseconds(900);
    services->setScript(script);
    services->scriptSync(Member());
    bool quitAsked = false;
    bool stepRanAtQuit = false;
    bool upgradeShown = false;
    WalkResult r = run("quit-during-firmware-check", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            const QString middle = d->window()->middleField->text();
            upgradeShown |= middle == "Upgrading firmware ...";
            if (quitAsked || middle != "Checking for firmware upgrade...") return;
            quitAsked = true;
            QTimer::singleShot(300, d.get(), [&] {
                stepRanAtQuit = d->stepQueue()->runningStep() == "upgradeFirmware";
                d->quitAction();
            });
        });
    });
    ASSERT_TRUE(quitAsked) << joined(r.screens);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 10000));
    EXPECT_TRUE(stepRanAtQuit);
    EXPECT_FALSE(upgradeShown);
    const auto elements = services->processingElements();
    EXPECT_NE(std::find(elements.begin(), elements.end(), "FirmwareRequest"), elements.end());
    EXPECT_EQ(bench_->model()->flashes(), 0);
    EXPECT_FALSE(d->callRunning());
}

// A quit while the processing service holds its answer to the data request
// (30 s, by Ctrl+Q) or to the firmware request (never, by the window's
// close): the call is given up, the program ends at once, and nothing
// reaches the services after the quit; no firmware is written.
TEST_F(SyncEndToEnd, AQuitDuringAHeldServiceCallEndsTheProgramAtOnce) {
    struct Case {
        const char* name;
        const char* screen;
        const char* element;
        bool firmware;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"data request held 30 s", "Retrieving sensor data...", "DataRequest", false, std::chrono::seconds(30)},
        {"firmware request never answered", "Checking for firmware upgrade...", "FirmwareRequest", true,
         std::chrono::hours(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        ProcessingScript script;
        script.firmware = ProcessingScript::Firmware::Image;
        (c.firmware ? script.firmwareDelay : script.dataDelay) = c.delay;
        services->setScript(script);
        services->scriptSync(Member());
        terminations = 0;
        bool quitAsked = false;
        std::size_t processingAtQuit = 0, partnerAtQuit = 0;
        std::chrono::steady_clock::time_point quitAt;
        QTimer watch;
        WalkResult r = run(c.firmware ? "quit-held-firmware-request" : "quit-held-data-request", [&] {
            // once the request is at the service, which holds its answer
            QObject::connect(&watch, &QTimer::timeout, d.get(), [&] {
                const auto elements = services->processingElements();
                if (quitAsked || std::find(elements.begin(), elements.end(), c.element) == elements.end()) return;
                quitAsked = true;
                processingAtQuit = elements.size();
                partnerAtQuit = services->partnerOperations().size();
                quitAt = std::chrono::steady_clock::now();
                if (c.firmware)
                    d->window()->close();
                else
                    d->quitAction();
            });
            QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
                if (d->window()->middleField->text() == c.screen && !watch.isActive()) watch.start(20);
            });
        });
        ASSERT_TRUE(quitAsked) << joined(r.screens);
        ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(5));
        watch.stop();
        EXPECT_FALSE(d->callRunning());
        finish();
        EXPECT_EQ(services->processingElements().size(), processingAtQuit);
        EXPECT_EQ(services->partnerOperations().size(), partnerAtQuit);
        EXPECT_EQ(bench_->model()->flashes(), 0);
    }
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

// The partner has the data, then the clear's report to the processing
// service times out or gets a fault: the data stays on the armband, and the
// screen and the log say that it goes again with the next sync.
TEST_F(SyncEndToEnd, AClearThatFailsAfterTheUploadKeepsTheDataAndSaysItGoesAgain) {
    for (const bool timesOut : {true, false}) {
        SCOPED_TRACE(timesOut ? "the report times out" : "the report gets a fault");
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        ProcessingScript script;
        script.clearFails = !timesOut;
        if (timesOut) script.clearDelay = std::chrono::milliseconds(2500);
        services->setScript(script);
        services->scriptSync(Member());
        const std::size_t held = bench_->model()->dataFile().usedSize();
        qvp::LogCapture log;
        WalkResult r = run(timesOut ? "clear-times-out" : "clear-fault", [&] {
            QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
                // the clear's report waits one second for its answer
                if (timesOut && d->window()->middleField->text() == "Removing old data...")
                    qvsdk::setSoapTimeoutOverrideForTests(1);
            });
        });
        qvsdk::setSoapTimeoutOverrideForTests(0);
        EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
        EXPECT_EQ(d->window()->bottomField->text().toStdString(),
                  std::string(kNotClearedText) + "\n\n" + supportText());
        EXPECT_TRUE(log.contains(kNotClearedText));
        const auto ops = services->partnerOperations();
        EXPECT_NE(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
        const auto elements = services->processingElements();
        EXPECT_NE(std::find(elements.begin(), elements.end(), "ClearRequest"), elements.end());
        EXPECT_EQ(std::find(elements.begin(), elements.end(), "FirmwareRequest"), elements.end());
        EXPECT_EQ(bench_->model()->dataFile().usedSize(), held);
        finish();
    }
}

// With the armband read, the processing service cannot be reached: the
// screen says so, and the armband keeps its data.
TEST_F(SyncEndToEnd, AnUnreachableProcessingServiceIsToldAndTheDataKept) {
    // an address whose port is taken and refuses every connection
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    services->setProcessingURI("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/qvserver");
    services->scriptSync(Member());
    const std::size_t held = bench_->model()->dataFile().usedSize();
    WalkResult r = run("processing-unreachable");
    ::close(taken);
    EXPECT_EQ(r.lastTop, "Data-processing service error!") << joined(r.screens);
    bool read = false;
    for (const auto& screen : r.screens) read |= screen.find("Retrieving sensor data...") != std::string::npos;
    EXPECT_TRUE(read) << joined(r.screens);
    EXPECT_EQ(d->window()->bottomField->text().toStdString(),
              std::string(kServerUnreachableText) + "\n\n" + supportText());
    const auto ops = services->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
    EXPECT_EQ(bench_->model()->dataFile().usedSize(), held);
}

// Another program holds the armband's device node (flock(1) locks it): the
// opening is refused, and the screen says that another program uses it, as
// when another program holds its lock file.
TEST_F(SyncEndToEnd, AnArmbandWhoseNodeAnotherProgramLocksIsToldBusy) {
    services->scriptSync(Member());
    const std::string node = bench_->devNode();
    ASSERT_FALSE(node.empty());
    FlockHolder holder(node);
    ASSERT_TRUE(holder.holds()) << holder.errors();
    qvp::LogCapture log;
    WalkResult r = run("node-held");
    // the opening is refused: the node is locked from the opening on
    EXPECT_EQ(r.lastTop, kArmbandInUseTitle) << joined(r.screens);
    EXPECT_EQ(d->window()->bottomField->text().toStdString(), kArmbandHeldElsewhereText);
    EXPECT_TRUE(log.contains(node + ": another program holds it"));
    ASSERT_TRUE(holder.release());
    finish();
    // once it lets go, the next start syncs
    services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
    qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
    services->scriptSync(Member());
    r = run("node-free");
    EXPECT_TRUE(r.success) << "ended on: " << r.lastTop << "\n" << joined(r.screens);
}

// The armband is unplugged while its data is read: the screen says it was
// disconnected.
TEST_F(SyncEndToEnd, AnArmbandUnpluggedDuringAStepIsToldDisconnected) {
    // a paced line and a day of minutes: the read takes seconds
    bench_->unplug();
    ASSERT_TRUE(bench_->plug(qvemu::ArmbandKind::GR24, true, ArmbandBench::recordedMinutes(1)));
    services->scriptSync(Member());
    bool unplugged = false;
    WalkResult r = run("unplugged", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            if (unplugged || d->window()->middleField->text() != "Retrieving sensor data...") return;
            unplugged = true;
            QTimer::singleShot(400, d.get(), [&] { bench_->unplug(); });
        });
    });
    EXPECT_TRUE(unplugged);
    EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
    EXPECT_EQ(d->window()->bottomField->text().toStdString(),
              std::string(kArmbandDisconnectedText) + "\n\n" + supportText());
    const auto ops = services->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
    finish();
    // the armband the later tests use
    bench_->unplug();
    ASSERT_TRUE(bench_->plug(qvemu::ArmbandKind::GR24));
}

// Unplugged once the data went up and the armband was cleared, during the
// firmware check or the clock: the screen says it was disconnected, and that
// nothing is lost.
TEST_F(SyncEndToEnd, AnArmbandUnpluggedAfterTheClearIsToldItsDataIsSafe) {
    const struct {
        const char* screen;
        const char* note;
    } cases[] = {
        {"Checking for firmware upgrade...", kClearedButNoFirmwareText},
        {"Setting armband clock...", kClearedButNoClockText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        services->scriptSync(Member());
        bool unplugged = false;
        WalkResult r =
            run(std::string("unplugged-after-clear-") + (c.note == kClearedButNoClockText ? "clock" : "firmware"), [&] {
                QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
                    // before the step is queued: it meets an unplugged armband
                    if (unplugged || d->window()->middleField->text() != c.screen) return;
                    unplugged = true;
                    bench_->unplug();
                });
            });
        ASSERT_TRUE(unplugged) << joined(r.screens);
        EXPECT_EQ(r.lastTop, "Armband Error!") << joined(r.screens);
        EXPECT_EQ(d->window()->bottomField->text().toStdString(),
                  std::string(kArmbandDisconnectedText) + "\n\n" + c.note + "\n\n" + supportText());
        const auto ops = services->partnerOperations();
        EXPECT_NE(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
        EXPECT_EQ(bench_->model()->dataFile().usedSize(), 0u);
        finish();
        ASSERT_TRUE(bench_->plug(qvemu::ArmbandKind::GR24));
    }
}

// The data-processing service answers the data request, but with a fault
// or an HTTP error: it was reached, and could not take the data now.
TEST_F(SyncEndToEnd, AProcessingServiceThatAnswersWithAnErrorIsNotUnreachable) {
    const struct {
        const char* name;
        bool fault;
        int status;
    } cases[] = {{"a fault", true, 0}, {"an HTTP 503", false, 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        ProcessingScript script;
        script.dataFails = c.fault;
        script.dataStatus = c.status;
        services->setScript(script);
        services->scriptSync(Member());
        const std::size_t held = bench_->model()->dataFile().usedSize();
        WalkResult r = run(std::string("processing-answers-") + (c.fault ? "fault" : "503"));
        EXPECT_EQ(r.lastTop, "Data-processing service error!") << joined(r.screens);
        EXPECT_EQ(d->window()->bottomField->text().toStdString(),
                  std::string(kServerRefusedText) + "\n\n" + supportText());
        const auto elements = services->processingElements();
        EXPECT_NE(std::find(elements.begin(), elements.end(), "DataRequest"), elements.end());
        const auto ops = services->partnerOperations();
        EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
        EXPECT_EQ(bench_->model()->dataFile().usedSize(), held);
        finish();
    }
}

// The member closes the window while the data is read: the screen says at
// once that the program ends when the step has finished, the buttons are
// off, and the data read is not sent for processing: it stays on the armband.
TEST_F(SyncEndToEnd, AQuitDuringTheReadIsShownAtOnceAndSendsNothing) {
    // a paced line and a day of minutes: the read takes seconds
    bench_->unplug();
    ASSERT_TRUE(bench_->plug(qvemu::ArmbandKind::GR24, true, ArmbandBench::recordedMinutes(1)));
    services->scriptSync(Member());
    const std::size_t held = bench_->model()->dataFile().usedSize();
    bool quitAsked = false;
    bool shownAtOnce = false;
    bool readRunning = false;
    WalkResult r = run("quit-during-read", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            if (quitAsked || d->window()->middleField->text() != "Retrieving sensor data...") return;
            quitAsked = true;
            QTimer::singleShot(300, d.get(), [&] {
                readRunning = d->stepQueue()->runningStep() == "fetchArmbandData";
                d->window()->close();
                MovelynWindow& w = *d->window();
                shownAtOnce = terminations == 0 && !w.bottomField->isHidden() &&
                              w.bottomField->text().toStdString() == kQuitPendingText &&
                              w.middleField->text() == "Retrieving sensor data..." && !w.middleButton->isEnabled() &&
                              !w.leftButton->isEnabled() && !w.rightButton->isEnabled() &&
                              !w.resetArmbandMenuAction->isEnabled();
            });
        });
    });
    ASSERT_TRUE(quitAsked) << joined(r.screens);
    EXPECT_TRUE(readRunning);
    EXPECT_TRUE(shownAtOnce);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 60000));
    const auto elements = services->processingElements();
    EXPECT_EQ(std::find(elements.begin(), elements.end(), "DataRequest"), elements.end());
    const auto ops = services->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
    EXPECT_EQ(bench_->model()->dataFile().usedSize(), held);
    EXPECT_FALSE(d->callRunning());
    finish();
    bench_->unplug();
    ASSERT_TRUE(bench_->plug(qvemu::ArmbandKind::GR24));
}

// A quit during a step ends it at its next exchange with the armband: with an
// armband that answers every bin index (the display write walks them all)
// and with one that falls silent, the program ends within one exchange's
// time-out of the quit, and nothing reaches the armband after it but the
// exchange on its way.
TEST_F(SyncEndToEnd, AQuitEndsTheStepAtItsNextExchange) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "every bin index answered");
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        services->scriptSync(Member());
        qvemu::ArmbandModel& model = *bench_->model();
        model.setEndlessBins(!silent);
        bool quitAsked = false;
        std::size_t atQuit = 0;
        std::chrono::steady_clock::time_point quitAt;
        WalkResult r = run(silent ? "quit-silent" : "quit-endless-bins", [&] {
            QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
                if (quitAsked || d->window()->middleField->text() != "Updating display information...") return;
                quitAsked = true;
                if (silent) model.dropNext(1 << 30);
                QTimer::singleShot(500, d.get(), [&] {
                    atQuit = model.requestCount();
                    quitAt = std::chrono::steady_clock::now();
                    d->quitAction();
                });
            });
        });
        ASSERT_TRUE(quitAsked) << joined(r.screens);
        ASSERT_TRUE(QTest::qWaitFor([&] { return terminations > 0; }, 20000));
        const auto took = std::chrono::steady_clock::now() - quitAt;
        // one exchange: three sends of five receives of 0.8 s
        EXPECT_LT(took, std::chrono::seconds(13));
        finish();
        EXPECT_LE(model.requestCount(), atQuit + 1);
        const auto elements = services->processingElements();
        EXPECT_EQ(std::find(elements.begin(), elements.end(), "DataRequest"), elements.end());
        model.setEndlessBins(false);
        model.clearFaults();
        terminations = 0;
    }
}

// A quit before any sync (or after a failed search) closes no armband it does
// not hold: the program looks for none at its end, and a silent armband does
// not hold the exit up.
TEST_F(SyncEndToEnd, AQuitBeforeAnySyncLooksForNoArmband) {
    services->partner().enqueue("Login", answer(loginReply(Member())));
    d = std::make_unique<MovelynAppDelegate>();
    d->setTerminateHandler([this] { ++terminations; });
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->loginWindow()->isVisible(); }, 8000));
    bench_->model()->dropNext(1 << 30);
    const std::size_t before = bench_->model()->requestCount();
    d->quitAction();
    EXPECT_EQ(terminations, 1);
    const auto start = std::chrono::steady_clock::now();
    finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(bench_->model()->requestCount(), before);
    bench_->model()->clearFaults();
}

// A quit during the upload: once the partner has confirmed it, the armband
// is cleared before the program ends, so that the same minutes never go up
// twice; nothing follows the clear.
TEST_F(SyncEndToEnd, AQuitDuringTheUploadStillClearsTheUploadedData) {
    // the partner takes a moment to confirm
    const Member member;
    services->partner().enqueue("Login", answer(loginReply(member)));
    services->partner().enqueue("IsAssociated", answer(isAssociatedReply(false)));
    services->partner().enqueue("Associate", answer(associateReply(true)));
    services->partner().enqueue("UploadData", answer(uploadDataReply(), std::chrono::milliseconds(1200)));
    bool quitAsked = false;
    bool shown = false;
    bool clearShown = false;
    WalkResult r = run("quit-during-upload", [&] {
        QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
            MovelynWindow& w = *d->window();
            if (quitAsked && w.middleField->text() == "Removing old data...")
                clearShown |= w.bottomField->text().toStdString() == kQuitPendingText;
            if (quitAsked || w.middleField->text() != "Uploading sensor data...") return;
            quitAsked = true;
            QTimer::singleShot(300, d.get(), [&] {
                d->quitAction();
                shown = d->window()->bottomField->text().toStdString() == kQuitPendingText;
            });
        });
    });
    ASSERT_TRUE(quitAsked) << joined(r.screens);
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 20000));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(clearShown);
    const auto elements = services->processingElements();
    EXPECT_NE(std::find(elements.begin(), elements.end(), "ClearRequest"), elements.end());
    EXPECT_EQ(std::find(elements.begin(), elements.end(), "FirmwareRequest"), elements.end());
    EXPECT_EQ(bench_->model()->dataFile().usedSize(), 0u);
    EXPECT_FALSE(d->callRunning());
}

// The armband keeps an id in its own form (ASCII, 24 characters), which
// names beyond ASCII or longer ones share with others: every armband is
// asked about at every sync, and only the service's naming the member's own
// account goes on with no question. Another account of the same form (also
// one whose id is the form itself) gets the "another account" question, and
// nothing of the armband is read, uploaded or cleared; so does the old owner
// after a take-over that the armband did not see.
TEST_F(SyncEndToEnd, AnArmbandKeepsItsOwnerWhateverTheName) {
    auto sync = [&](const std::string& name, bool associated, const std::optional<std::string>& owner,
                    bool answerYes = true) {
        services = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        Member member;
        member.userName = name;
        services->scriptSync(member, associated, owner);
        d = std::make_unique<MovelynAppDelegate>();
        d->setTerminateHandler([this] { ++terminations; });
        d->applicationDidFinishLaunching();
        SyncWalker::Options o;
        o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/owner-" + std::to_string(++runs);
        o.limit = std::chrono::seconds(90);
        o.answerYes = answerYes;
        return SyncWalker(*d, o).walk();
    };
    auto did = [&](const std::string& op) {
        const auto ops = services->partnerOperations();
        return std::find(ops.begin(), ops.end(), op) != ops.end();
    };
    auto questioned = [](const WalkResult& r) {
        for (const auto& screen : r.screens)
            if (screen.find("associate") != std::string::npos) return true;
        return false;
    };
    // another account whose id has the same armband form as the owner's
    struct Other {
        const char* name;
        std::optional<std::string> named;  // whom the service names
    };
    const std::string alexandra = "alexandra.konstantinopoulou@example.org";
    // 24 characters: its own armband form, and the form of the longer id
    const std::string prefix = "alexandra.konstantinopou";
    const std::string yamada = "\u5c71\u7530 \u82b1\u5b50";
    const struct {
        std::string name;
        const char* kept;  // the subject the armband keeps for it
        std::vector<Other> others;
    } owners[] = {
        {"Zo\u00eb \u00d8deg\u00e5rd-M\u00fcller", "Zoe Odegard-Muller", {}},
        {"Zo\u00eb M\u00fcller", "Zoe Muller", {{"Zoe Muller", std::string("Zo\u00eb M\u00fcller")}}},
        {alexandra,
         "alexandra.konstantinopou",
         // an answer that names no account is no proof of the member's own
         {{"alexandra.konstantinopoulos@example.org", alexandra},
          {"alexandra.konstantinopoulos@example.org", {}},
          {prefix.c_str(), alexandra}}},
        {prefix, "alexandra.konstantinopou", {{"alexandra.konstantinopoulos@example.org", prefix}}},
        {yamada, "?? ??", {{"\u4f50\u85e4 \u592a\u90ce", yamada}}},
    };
    for (const auto& owner : owners) {
        SCOPED_TRACE(owner.kept);
        WalkResult first = sync(owner.name, false, std::nullopt);
        ASSERT_TRUE(first.success) << "ended on: " << first.lastTop << "\n" << joined(first.screens);
        EXPECT_TRUE(did("IsAssociated"));
        EXPECT_TRUE(did("Associate"));
        finish();
        EXPECT_EQ(bench_->model()->paramText(kSubjectParam), owner.kept);
        // the second sync: asked, and the service names the member's own account
        WalkResult second = sync(owner.name, true, owner.name);
        ASSERT_TRUE(second.success) << "ended on: " << second.lastTop << "\n" << joined(second.screens);
        EXPECT_TRUE(did("IsAssociated"));
        EXPECT_FALSE(did("Associate"));
        EXPECT_FALSE(questioned(second)) << joined(second.screens);
        finish();
        for (const Other& other : owner.others) {
            SCOPED_TRACE(other.name);
            bench_->model()->dataFile().setFile(qvemu::DataFileBuilder::pattern(3000, 7));
            const std::vector<std::uint8_t> data = bench_->model()->dataFile().file();
            WalkResult r = sync(other.name, true, other.named, false);
            EXPECT_EQ(r.lastTop, "This armband is already associated with another account.") << joined(r.screens);
            EXPECT_TRUE(did("IsAssociated"));
            EXPECT_FALSE(did("UploadData"));
            const auto elements = services->processingElements();
            EXPECT_EQ(std::find(elements.begin(), elements.end(), "DataRequest"), elements.end());
            EXPECT_EQ(std::find(elements.begin(), elements.end(), "ClearRequest"), elements.end());
            EXPECT_EQ(bench_->model()->dataFile().file(), data);
            // still the owner's
            EXPECT_EQ(bench_->model()->paramText(kSubjectParam), owner.kept);
            // "No" quits (once the read's step has told the window it ended)
            ASSERT_TRUE(QTest::qWaitFor([&] { return d->window()->rightButton->isEnabled(); }, 5000));
            const int before = terminations;
            QTest::mouseClick(d->window()->rightButton, Qt::LeftButton);
            EXPECT_EQ(terminations, before + 1);
            finish();
        }
    }
    // A take-over cut off after Associate (the armband unplugged while it was
    // associated): the service names the new owner, the armband still keeps
    // the old one's id, and the old owner is asked.
    bench_->model()->setParamText(kSubjectParam, "member");
    WalkResult r = sync("member", true, std::string("newowner"), false);
    EXPECT_EQ(r.lastTop, "This armband is already associated with another account.") << joined(r.screens);
    EXPECT_FALSE(did("UploadData"));
    finish();
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
