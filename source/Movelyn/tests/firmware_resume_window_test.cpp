// An update that did not finish, as the member meets it in the window: a sync
// whose firmware transfer the armband breaks off leaves it in its bootloader
// with the image kept; the next start's sync finishes the update from the
// kept image and goes on to the end, or, when the transfer stops again, says
// so and keeps the image. Each sync is a start of the program of its own (a
// process of this test program, its window under Xvfb); this process keeps
// the emulated armband with its firmware and its S-record or token
// bootloader on a umockdev test bed, and both services' stand-ins on
// 127.0.0.1.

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

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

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

// Where a start of the program writes what its sync showed.
constexpr const char* kStartResult = "MOVELYN_WINDOW_START_RESULT";
constexpr const char* kStartShots = "MOVELYN_WINDOW_START_SHOTS";

// What one start's sync showed.
struct StartResult {
    bool ran = false;  // the start ended and wrote its result
    WalkResult walk;
    bool finishing = false;  // the "Finishing ..." screen came
    std::string finishingBottom;
    std::string lastBottom;
};

// One field a line, its line ends escaped.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

void writeResult(const std::string& path, const StartResult& r) {
    std::ofstream out(path);
    out << r.walk.success << "\n"
        << r.finishing << "\n"
        << escaped(r.finishingBottom) << "\n"
        << escaped(r.lastBottom) << "\n"
        << escaped(r.walk.lastTop) << "\n";
    for (const auto& screen : r.walk.screens) out << escaped(screen) << "\n";
}

StartResult readResult(const std::string& path) {
    StartResult r;
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(unescaped(line));
    if (lines.size() < 5) return r;
    r.ran = true;
    r.walk.success = lines[0] == "1";
    r.finishing = lines[1] == "1";
    r.finishingBottom = lines[2];
    r.lastBottom = lines[3];
    r.walk.lastTop = lines[4];
    r.walk.screens.assign(lines.begin() + 5, lines.end());
    return r;
}

}  // namespace

// One start of the program: a sync walked through its window, what it showed
// written for the test that started it; skipped when this process is not one.
TEST(FirmwareResumeWindowStart, Sync) {
    const char* result = std::getenv(kStartResult);
    if (!result || !*result) GTEST_SKIP() << "a start of the firmware resume window tests";
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    stopSerialDeviceMaintainer();
    StartResult r;
    auto d = std::make_unique<MovelynAppDelegate>();
    QObject::connect(d.get(), &MovelynAppDelegate::screenChanged, d.get(), [&] {
        const MovelynWindow& w = *d->window();
        if (!w.middleField->isVisible() || w.middleField->text() != kFinishing) return;
        r.finishing = true;
        r.finishingBottom = w.bottomField->text().toStdString();
    });
    d->applicationDidFinishLaunching();
    SyncWalker::Options o;
    o.screenshotDir = std::string(MOVELYN_SCREENSHOT_DIR) + "/" + std::getenv(kStartShots);
    // a token bootloader left receiving is found again by the upgrade's
    // recovery, which may take minutes
    o.limit = std::chrono::seconds(300);
    r.walk = SyncWalker(*d, o).walk();
    r.lastBottom = d->window()->bottomField->text().toStdString();
    d->applicationWillTerminate();
    d.reset();
    writeResult(result, r);
}

class FirmwareResumeWindow : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        if (!qvboot::inMockEnvironment() || std::getenv(kStartResult)) return;
        // the maintainer thread meets the preload's first dlsym once, before
        // a library initialiser holds the loader lock
        inert_ = std::make_unique<qvboot::BootDevice>(inertLogic_, qvboot::BootDeviceOptions{0x1234, 9, 20});
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
    }

    void SetUp() override {
        if (std::getenv(kStartResult)) GTEST_SKIP() << "this process is a start";
        ASSERT_TRUE(inert_) << "run under umockdev-wrapper";
        SavedLogin::forget();
        const Case& c = GetParam();
        serialOffset_ = nextPort_;
        std::remove(keptFile().c_str());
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
        services_.reset();
        device_.reset();
        logic_.reset();
        std::remove(keptFile().c_str());
    }

    // One start of the program, a process of its own, and one sync walked
    // through its window; the processing service offers the image, or
    // reports the firmware current.
    StartResult run(const std::string& shots, bool offerImage) {
        services_ = std::make_unique<MovelynServices>(MOVELYN_STAGE_BIN);
        ProcessingScript script;
        if (offerImage) {
            script.firmware = ProcessingScript::Firmware::Image;
            script.firmwareVersion = "9.03.04";
            script.firmwareBoardSeries = logic_->srec() ? 14 : 17;
            script.firmwareBody.assign(body_.begin(), body_.end());
        }
        services_->setScript(script);
        services_->scriptSync(Member());
        const std::string resultFile = services_->resourceDir() + "/start-result";
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MOVELYN_RESOURCE_DIR=", 21) != 0 &&
                std::strncmp(*e, "MOVELYN_WINDOW_START_", 21) != 0)
                vars.emplace_back(*e);
        vars.push_back("MOVELYN_RESOURCE_DIR=" + services_->resourceDir());
        vars.push_back(std::string(kStartResult) + "=" + resultFile);
        vars.push_back(std::string(kStartShots) + "=" + GetParam().name + "-" + shots);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=FirmwareResumeWindowStart.Sync";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) == 0)
            (void)waitpid(pid, &status, 0);
        StartResult r = readResult(resultFile);
        EXPECT_TRUE(r.ran && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start " << shots << " ended badly";
        return r;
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
        StartResult r = run("broken", true);
        EXPECT_EQ(r.walk.lastTop, "Armband Error!") << joined(r.walk.screens);
        expectNotFinishedNote(r);
        EXPECT_FALSE(r.finishing);
        ASSERT_TRUE(logic_->inBootloader());
        EXPECT_EQ(logic_->model().flashes(), 0);
        ASSERT_NO_FATAL_FAILURE(expectKept());
    }

    static void expectNotFinishedNote(const StartResult& r) {
        EXPECT_NE(r.lastBottom.find(kFirmwareNotFinishedText), std::string::npos) << r.lastBottom;
    }

    std::string keptFile() const {
        return PendingFirmware::defaultFolder() + "/" +
               PendingFirmware::fileName(std::to_string(GetParam().serial + static_cast<std::uint32_t>(serialOffset_)));
    }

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
    int serialOffset_ = 0;
};

// The next start's sync finishes the update on its own screen; where its
// transfer stops again the armband error says so and the image stays kept,
// and the start after it finishes the update and goes on to the end: the
// armband runs the image, and the kept file is gone.
TEST_P(FirmwareResumeWindow, AnUpdateThatDidNotFinishIsFinishedByALaterSync) {
    ASSERT_NO_FATAL_FAILURE(breakTheUpdate());
    if (logic_->srec()) {
        // a line of the second transfer (its lines count on from the first's)
        qvboot::SrecFaults stop;
        stop.lines[logic_->srec()->record().dataLines + 50].silent = 6;
        logic_->srec()->setFaults(stop);
    }  // the token fault stays: every transfer's second group goes unacknowledged
    StartResult r = run("stopped-again", false);
    EXPECT_TRUE(r.finishing) << joined(r.walk.screens);
    EXPECT_EQ(r.finishingBottom, kDoNotDisconnect);
    EXPECT_EQ(r.walk.lastTop, "Armband Error!") << joined(r.walk.screens);
    expectNotFinishedNote(r);
    // nothing of the sync after it
    auto ops = services_->partnerOperations();
    EXPECT_EQ(std::find(ops.begin(), ops.end(), "UploadData"), ops.end());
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
    ASSERT_TRUE(r.walk.success) << "ended on: " << r.walk.lastTop << "\n" << joined(r.walk.screens);
    EXPECT_EQ(r.walk.lastTop.rfind("Upload was successful!", 0), 0u) << r.walk.lastTop;
    EXPECT_TRUE(r.finishing) << joined(r.walk.screens);
    EXPECT_EQ(r.finishingBottom, kDoNotDisconnect);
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
    for (const auto& screen : r.walk.screens) sawClock |= screen.find("Setting armband clock...") != std::string::npos;
    EXPECT_TRUE(sawClock) << joined(r.walk.screens);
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
