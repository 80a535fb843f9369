// An update that did not finish is finished by the next sync, without a
// replug: the armband steps in processes of their own (each a start of the
// program) against an emulated armband with its firmware and its S-record or
// token bootloader on a umockdev test bed, and the processing stand-in as the
// data-processing service. This process keeps the armband and the service;
// each start runs the phases named in MOVELYN_RESUME_PHASES:
// - "write": the firmware step, whose transfer the armband breaks off (or
//   whose image its bootloader never programs): the update did not finish;
// - "resume": a sync's armband steps from the search on; it meets the
//   armband in its bootloader (the search or the first read fails) or
//   answering with its old firmware, finishes the update from the kept image
//   and goes on to the clock.
#include "ArmbandController.h"
#include "PendingFirmware.h"
#include "ProcessingReplyParts.h"

#include "ProcessingStandIn.h"

#include <libpacket/maintainer.h>
#include <qvboot/BootDevice.h>
#include <qvboot/FirmwareArmband.h>
#include <qvboot/ImageBuilder.h>
#include <qvboot/QuickTime.h>
#include <qv_settings.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace movelyn;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

using movelyntest::el;
using movelyntest::responseHead;

// What the delegate was told, in order.
class Recorder : public ArmbandDelegate {
public:
    void firmwareUpgradeNotNeeded() override { add("firmwareUpgradeNotNeeded"); }
    void firmwareUpgraded() override { add("firmwareUpgraded"); }
    void firmwareWillUpgrade() override { add("firmwareWillUpgrade"); }
    void firmwareResumed() override { add("firmwareResumed"); }
    void didSetClock() override { add("didSetClock"); }
    void dataDidClear() override { add("dataDidClear"); }
    void gotArmbandData(const qvp::Dict&) override { add("gotArmbandData"); }
    void remindersDidUpdate() override { add("remindersDidUpdate"); }
    void displayDidUpdate() override { add("displayDidUpdate"); }
    void userInfoDidUpdate() override { add("userInfoDidUpdate"); }
    void gotArmbandConfig(const qvp::Dict& d) override {
        armbandConfig = d;
        add("gotArmbandConfig");
    }
    void gotSubjectConfig(const qvp::Dict&) override { add("gotSubjectConfig"); }
    void armbandNotFound() override { add("armbandNotFound"); }
    void armbandFound() override { add("armbandFound"); }
    void armbandError(const std::optional<qvp::Error>& e) override {
        error = e;
        add("armbandError");
    }

    // the events since the last call
    std::string last() {
        std::string all;
        for (auto& e : events) all += (all.empty() ? "" : ",") + e;
        events.clear();
        return all;
    }
    std::string errorText() const {
        if (!error) return "(null)";
        return error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription();
    }

    std::vector<std::string> events;
    std::optional<qvp::Error> error;
    qvp::Dict armbandConfig;

private:
    void add(const char* e) { events.push_back(e); }
};

// A controller as the program makes it, its results on the calling thread.
std::unique_ptr<ArmbandController> makeController(Recorder& recorder) {
    auto c = std::make_unique<ArmbandController>();
    c->setConfigFilePath(env("MOVELYN_RESUME_CONF"));
    c->setMainThreadPerformer([](std::function<void()> fn, bool) { fn(); });
    c->setDelegate(&recorder);
    return c;
}

// The firmware step, whose transfer does not finish.
void writePhase() {
    Recorder r;
    auto c = makeController(r);
    c->find();
    ASSERT_EQ(r.last(), "armbandFound") << r.errorText();
    c->upgradeFirmware();
    ASSERT_EQ(r.last(), "firmwareWillUpgrade,armbandError");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain(), kFirmwareUpdateNotFinished) << r.errorText();
    EXPECT_EQ(r.error->code(), 15);
    EXPECT_TRUE(qvp::underlyingError(*r.error)) << "the framework's error beneath";
    EXPECT_TRUE(PendingFirmware().load()) << "the image is kept for the next sync";
}

// A sync's armband steps from the search on: where the search or the first
// read meets the armband in its bootloader, or the armband answers with the
// old firmware, the kept image is written again.
void resumePhase() {
    Recorder r;
    auto c = makeController(r);
    std::string path;
    c->find();
    std::string ev = r.last();
    if (ev == "armbandError") {
        path = "search";
        ASSERT_TRUE(c->pendingFirmwareForBootloader(r.error)) << r.errorText();
    } else {
        ASSERT_EQ(ev, "armbandFound");
        c->fetchSubjectConfig();
        ev = r.last();
        if (ev == "armbandError") {
            path = "first read";
            ASSERT_TRUE(c->pendingFirmwareForBootloader(r.error)) << r.errorText();
        } else {
            ASSERT_EQ(ev, "gotSubjectConfig");
            c->fetchArmbandConfig();
            ASSERT_EQ(r.last(), "gotArmbandConfig");
            ASSERT_TRUE(c->pendingFirmwareForArmband(r.armbandConfig)) << "the old firmware runs";
            path = "answering";
        }
    }
    EXPECT_EQ(path, env("MOVELYN_RESUME_EXPECT"));
    c->resumeFirmware();
    ASSERT_EQ(r.last(), "firmwareWillUpgrade,firmwareResumed") << r.errorText();
    EXPECT_FALSE(PendingFirmware().load()) << "confirmed: removed";

    // the sync goes on
    c->fetchSubjectConfig();
    EXPECT_EQ(r.last(), "gotSubjectConfig") << r.errorText();
    c->fetchArmbandConfig();
    ASSERT_EQ(r.last(), "gotArmbandConfig") << r.errorText();
    EXPECT_EQ(r.armbandConfig.get(kQVVersionMajor).asUInt32(), 9u);
    EXPECT_EQ(r.armbandConfig.get(kQVVersionMinor).asUInt32(), 3u);
    EXPECT_EQ(r.armbandConfig.get(kQVVersionRevision).asUInt32(), 4u);
    EXPECT_FALSE(c->pendingFirmwareForArmband(r.armbandConfig));
    c->clearData();
    EXPECT_EQ(r.last(), "dataDidClear") << r.errorText();
    c->upgradeFirmware();
    EXPECT_EQ(r.last(), "firmwareUpgradeNotNeeded") << r.errorText();
    c->setClock();
    EXPECT_EQ(r.last(), "didSetClock") << r.errorText();
}

}  // namespace

// One start of the program (the phases in MOVELYN_RESUME_PHASES); skipped
// when this process is not one.
TEST(FirmwareResumeStart, Phases) {
    const std::string phases = env("MOVELYN_RESUME_PHASES");
    if (phases.empty()) GTEST_SKIP() << "a start of the firmware resume tests";
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    stopSerialDeviceMaintainer();
    std::stringstream list(phases);
    for (std::string phase; std::getline(list, phase, ',');) {
        SCOPED_TRACE(phase);
        if (phase == "write") ASSERT_NO_FATAL_FAILURE(writePhase());
        if (phase == "resume") ASSERT_NO_FATAL_FAILURE(resumePhase());
    }
}

class FirmwareResume : public ::testing::Test {
protected:
    static constexpr const char* kPhasesVariable = "MOVELYN_RESUME_PHASES";

    void SetUp() override {
        if (!env(kPhasesVariable).empty()) GTEST_SKIP() << "this process is a start";
        ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
        // the maintainer of a start meets the preload's dlsym once before
        // any library initialiser holds the loader lock
        if (!inert_)
            inert_ = std::make_unique<qvboot::BootDevice>(inertLogic_, qvboot::BootDeviceOptions{0x1234, 9, 20});
        processing_ = std::make_unique<qvtest::ProcessingStandIn>();
        processing_->setResponder([this](const qvtest::HttpRequest& r) { return reply(r); });
        conf_ = dir_.file("qvserver.conf");
        std::ofstream(conf_) << "[Server]\nURI=" << processing_->uri() << "\n[Network]\nSPEED=fast\n";
    }
    void TearDown() override {
        processing_.reset();
        device_.reset();
        logic_.reset();
    }

    void attach(qvemu::ArmbandKind kind, std::uint32_t serial) {
        logic_ = std::make_unique<qvboot::FirmwareArmband>(kind, serial);
        logic_->model().setVersion(8, 1, 5);
        logic_->setImageVersion(9, 3, 4);
        device_ = std::make_unique<qvboot::BootDevice>(
            *logic_, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(kind), nextPort_++});
        std::lock_guard<std::mutex> l(m_);
        body_ = logic_->srec() ? qvboot::srecBody(0x1000, qvboot::randomBytes(1600, 3), 16) : qvboot::tokenBody(64, 3);
        board_ = logic_->srec() ? 14 : 17;
    }

    // The service offers the image while the armband runs older firmware.
    qvtest::HttpReply reply(const qvtest::HttpRequest& r) {
        qvtest::HttpReply out;
        const std::string action = r.header("soapaction");
        if (action.find("ping") != std::string::npos) {
            out.body = qvtest::soapEnvelope("<ns2:PingResponse>" + responseHead(0) + "</ns2:PingResponse>", false);
        } else if (action.find("getFirmware") != std::string::npos) {
            std::lock_guard<std::mutex> l(m_);
            const bool current = logic_->model().version() == std::array<std::uint32_t, 3>{9, 3, 4};
            std::string offer = "<ns2:FirmwareResponse>" + responseHead(current ? 16 : 0) + el("requestId", "1");
            if (!current)
                offer +=
                    el("boardSeries", std::to_string(board_)) + el("major", "9") + el("minor", "3") +
                    el("revision", "4") +
                    el("firmwareImage", qvtest::scrambledFirmwareHex("9.03.04", std::string(body_.begin(), body_.end()),
                                                                     QV_MOVELYN_SDK_KEY));
            out.body = qvtest::soapEnvelope(offer + "</ns2:FirmwareResponse>", false);
        } else if (action.find("clearData") != std::string::npos) {
            out.body = qvtest::soapEnvelope(
                "<ns2:ClearResponse>" + responseHead(0) + el("requestId", "0") + "</ns2:ClearResponse>", false);
        } else {
            out.status = 500;
        }
        return out;
    }

    // One start of the program running these phases; true when it passed.
    bool start(const std::string& phases, const std::string& expect = "") {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MOVELYN_RESUME_", 15) != 0 && std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0)
                vars.emplace_back(*e);
        vars.push_back(std::string(kPhasesVariable) + "=" + phases);
        vars.push_back("MOVELYN_RESUME_CONF=" + conf_);
        vars.push_back("MOVELYN_RESUME_EXPECT=" + expect);
        vars.push_back("XDG_CACHE_HOME=" + dir_.file("cache"));
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=FirmwareResumeStart.Phases";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return false;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string keptFile() const { return dir_.file("cache") + "/movelyn/" + PendingFirmware::kFileName; }

    // flashes: a token bootloader left receiving programs what it got when
    // the next write ends that transfer, before the image
    void expectNewFirmware(int flashes = 1) {
        EXPECT_EQ(logic_->model().version(), (std::array<std::uint32_t, 3>{9, 3, 4}));
        EXPECT_EQ(logic_->model().flashes(), flashes);
        EXPECT_FALSE(logic_->inBootloader());
        if (logic_->srec())
            EXPECT_EQ(logic_->srec()->record().memory, qvboot::srecMemory(body_));
        else
            EXPECT_EQ(logic_->token()->record().programmed, body_);
        EXPECT_EQ(::access(keptFile().c_str(), F_OK), -1) << "the kept image is removed";
    }

    void expectKept() {
        struct stat st {};
        ASSERT_EQ(::stat(keptFile().c_str(), &st), 0) << "the image is kept";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(logic_->model().flashes(), 0);
    }

    static inline qvboot::InertLogic inertLogic_;
    static inline std::unique_ptr<qvboot::BootDevice> inert_;
    static inline int nextPort_ = 1;
    qvtest::TempDir dir_{"fwresume"};
    std::string conf_;
    std::unique_ptr<qvtest::ProcessingStandIn> processing_;
    std::unique_ptr<qvboot::FirmwareArmband> logic_;
    std::unique_ptr<qvboot::BootDevice> device_;
    std::mutex m_;
    qvboot::Bytes body_;
    std::uint32_t board_ = 0;
};

// A GR24 whose bootloader stops answering at line 50 of 100 keeps waiting in
// it with half an image; the next start's search cannot open it, and the
// sync writes the kept image again.
TEST_F(FirmwareResume, AnSrecTransferStoppedHalfWayIsFinishedByTheNextStart) {
    attach(qvemu::ArmbandKind::GR24, 4200041);
    qvboot::SrecFaults stop;
    stop.lines[50].silent = 6;
    logic_->srec()->setFaults(stop);
    ASSERT_TRUE(start("write"));
    ASSERT_TRUE(logic_->inBootloader());
    ASSERT_NO_FATAL_FAILURE(expectKept());
    logic_->srec()->setFaults({});
    ASSERT_TRUE(start("resume", "search"));
    expectNewFirmware();
}

// The same within one start: a new controller finds the armband the
// registry knows, and its first read meets the bootloader.
TEST_F(FirmwareResume, AnSrecTransferStoppedHalfWayIsFinishedByTheNextSyncOfTheSameStart) {
    attach(qvemu::ArmbandKind::GR24, 4200042);
    qvboot::SrecFaults stop;
    stop.lines[50].silent = 6;
    logic_->srec()->setFaults(stop);
    // the fault is lifted once the transfer gave up on line 50
    std::atomic<bool> done{false};
    std::thread lift([&] {
        while (!done && logic_->srec()->record().lines.size() < 56) std::this_thread::sleep_for(5ms);
        logic_->srec()->setFaults({});
    });
    const bool ok = start("write,resume", "first read");
    done = true;
    lift.join();
    ASSERT_TRUE(ok);
    expectNewFirmware();
}

// A token transfer that broke off leaves the bootloader receiving.
TEST_F(FirmwareResume, ATokenTransferStoppedHalfWayIsFinishedByTheNextStart) {
    attach(qvemu::ArmbandKind::RX720, 4200741);
    qvboot::TokenFaults stop;
    stop.groupAckFault = 1;
    logic_->token()->setFaults(stop);
    ASSERT_TRUE(start("write"));
    ASSERT_TRUE(logic_->inBootloader());
    ASSERT_NO_FATAL_FAILURE(expectKept());
    logic_->token()->setFaults({});
    ASSERT_TRUE(start("resume", "search"));
    expectNewFirmware(2);
}

// A bootloader that acknowledges everything and programs nothing: the
// armband answers with its old firmware, the write is not confirmed, and the
// next start writes the kept image again.
TEST_F(FirmwareResume, AnImageTheBootloaderNeverProgrammedIsWrittenAgainByTheNextStart) {
    struct Case {
        qvemu::ArmbandKind kind;
        std::uint32_t serial;
    } cases[] = {{qvemu::ArmbandKind::GR24, 4200043}, {qvemu::ArmbandKind::RX720, 4200743}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        attach(c.kind, c.serial);
        if (logic_->srec()) {
            qvboot::SrecFaults lies;
            lies.programNothing = true;
            logic_->srec()->setFaults(lies);
        } else {
            qvboot::TokenFaults lies;
            lies.programNothing = true;
            logic_->token()->setFaults(lies);
        }
        ASSERT_TRUE(start("write"));
        EXPECT_FALSE(logic_->inBootloader());
        ASSERT_NO_FATAL_FAILURE(expectKept());
        if (logic_->srec())
            logic_->srec()->setFaults({});
        else
            logic_->token()->setFaults({});
        ASSERT_TRUE(start("resume", "answering"));
        expectNewFirmware();
        device_.reset();
        logic_.reset();
    }
}
