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
#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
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
    EXPECT_FALSE(PendingFirmware().loadAll().empty()) << "the image is kept for the next sync";
}

// The firmware step where the image cannot be kept (MOVELYN_RESUME_CACHE:
// "full", a small file system that is full, or "read-only", mounted over
// the cache folder in a mount namespace of the start's own): no write
// begins, and the step says why.
void unkeptPhase() {
    const std::string how = env("MOVELYN_RESUME_CACHE");
    const std::string cache = env("XDG_CACHE_HOME");
    ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0) << std::strerror(errno);
    if (how == "full") {
        const int fd = ::open((cache + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    } else {
        ASSERT_EQ(::mkdir((cache + "/movelyn").c_str(), 0700), 0);
        ASSERT_EQ(::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
    Recorder r;
    auto c = makeController(r);
    c->find();
    ASSERT_EQ(r.last(), "armbandFound") << r.errorText();
    c->upgradeFirmware();
    ASSERT_EQ(r.last(), "armbandError") << "no write begins";
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain(), kFirmwareNotKept) << r.errorText();
    EXPECT_FALSE(r.error->localizedDescription().empty());
}

// The firmware step writes the image offered to the end.
void updatePhase() {
    Recorder r;
    auto c = makeController(r);
    c->find();
    ASSERT_EQ(r.last(), "armbandFound") << r.errorText();
    c->upgradeFirmware();
    EXPECT_EQ(r.last(), "firmwareWillUpgrade,firmwareUpgraded") << r.errorText();
}

// Tells the test that the armband was found and waits for its answer (the
// test breaks the next read meanwhile); nothing without the pipes.
void foundHandshake() {
    const std::string fds = env("MOVELYN_RESUME_FOUND_FDS");
    if (fds.empty()) return;
    const int tell = std::atoi(fds.c_str()), wait = std::atoi(fds.c_str() + fds.find(',') + 1);
    char b = 'F';
    ASSERT_EQ(::write(tell, &b, 1), 1);
    ASSERT_EQ(::read(wait, &b, 1), 1);
}

// A sync's armband steps from the search on, as the sync takes them: where
// the search or a configuration read meets the armband in its bootloader,
// the kept image is written; an armband that answers gets what the firmware
// step's request brings. MOVELYN_RESUME_EXPECT names the way taken:
// "search", "first read", or "answering" (then "written" when the firmware
// step wrote an image, else "current").
void resumePhase() {
    Recorder r;
    auto c = makeController(r);
    std::string path;
    auto inBootloader = [&](const char* where) {
        path = where;
        EXPECT_TRUE(r.error && r.error->userInfo().get(kArmbandInBootloader).asBool()) << r.errorText();
        ASSERT_TRUE(c->pendingFirmwareForBootloader(r.error)) << r.errorText();
    };
    c->find();
    std::string ev = r.last();
    if (ev == "armbandError") {
        ASSERT_NO_FATAL_FAILURE(inBootloader("search"));
    } else {
        ASSERT_EQ(ev, "armbandFound") << r.errorText();
        ASSERT_NO_FATAL_FAILURE(foundHandshake());
        c->fetchSubjectConfig();
        ev = r.last();
        if (ev == "armbandError") {
            ASSERT_NO_FATAL_FAILURE(inBootloader("first read"));
        } else {
            ASSERT_EQ(ev, "gotSubjectConfig") << r.errorText();
            path = "answering";
        }
    }
    const bool resumed = path != "answering";
    if (resumed) {
        c->resumeFirmware();
        ASSERT_EQ(r.last(), "firmwareWillUpgrade,firmwareResumed") << r.errorText();
        // the sync goes on from the reads
        c->fetchSubjectConfig();
        EXPECT_EQ(r.last(), "gotSubjectConfig") << r.errorText();
    }
    c->fetchArmbandConfig();
    ASSERT_EQ(r.last(), "gotArmbandConfig") << r.errorText();
    (void)c->pendingFirmwareForArmband(r.armbandConfig);
    c->clearData();
    EXPECT_EQ(r.last(), "dataDidClear") << r.errorText();
    c->upgradeFirmware();
    ev = r.last();
    if (ev == "firmwareWillUpgrade,firmwareUpgraded") {
        path += " written";
    } else {
        EXPECT_EQ(ev, "firmwareUpgradeNotNeeded") << r.errorText();
        if (!resumed) path += " current";
        c->setClock();
        EXPECT_EQ(r.last(), "didSetClock") << r.errorText();
    }
    EXPECT_EQ(path, env("MOVELYN_RESUME_EXPECT"));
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
        if (phase == "unkept") ASSERT_NO_FATAL_FAILURE(unkeptPhase());
        if (phase == "update") ASSERT_NO_FATAL_FAILURE(updatePhase());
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
        serial_ = std::to_string(serial);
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
        const std::array<std::uint32_t, 3> offered{9, 3, 4};
        qvtest::HttpReply out;
        const std::string action = r.header("soapaction");
        if (action.find("ping") != std::string::npos) {
            out.body = qvtest::soapEnvelope("<ns2:PingResponse>" + responseHead(0) + "</ns2:PingResponse>", false);
        } else if (action.find("getFirmware") != std::string::npos) {
            std::lock_guard<std::mutex> l(m_);
            const bool current = logic_->model().version() >= offered;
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
    // With found, it is called once the start has found the armband, before
    // the start's first read.
    // With cache, the start runs in user and mount namespaces of its own, to
    // mount over the cache folder (MOVELYN_RESUME_CACHE).
    // With killWhen, the start is killed once that holds (looked at while it
    // runs); true then when it was killed.
    bool start(const std::string& phases, const std::string& expect = "", std::function<void()> found = {},
               const std::string& cache = "", std::function<bool()> killWhen = {}) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MOVELYN_RESUME_", 15) != 0 && std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0)
                vars.emplace_back(*e);
        vars.push_back(std::string(kPhasesVariable) + "=" + phases);
        vars.push_back("MOVELYN_RESUME_CONF=" + conf_);
        vars.push_back("MOVELYN_RESUME_EXPECT=" + expect);
        vars.push_back("XDG_CACHE_HOME=" + dir_.file("cache"));
        vars.push_back("MOVELYN_RESUME_CACHE=" + cache);
        int toTest[2] = {-1, -1}, toStart[2] = {-1, -1};
        if (found) {
            if (::pipe(toTest) != 0 || ::pipe(toStart) != 0) return false;
            vars.push_back("MOVELYN_RESUME_FOUND_FDS=" + std::to_string(toTest[1]) + "," + std::to_string(toStart[0]));
        }
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = selfPath(), filter = "--gtest_filter=FirmwareResumeStart.Phases";
        std::string unshare = "unshare", own = "-Urm";
        std::vector<char*> argv;
        if (!cache.empty()) argv = {unshare.data(), own.data()};
        argv.insert(argv.end(), {self.data(), filter.data(), nullptr});
        pid_t pid = 0;
        const bool spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
        std::thread helper;
        if (found) {
            ::close(toTest[1]);
            ::close(toStart[0]);
            // ends when the start has told, or has ended without telling
            helper = std::thread([&] {
                char b = 0;
                if (::read(toTest[0], &b, 1) != 1) return;
                found();
                (void)::write(toStart[1], &b, 1);
            });
        }
        int status = 0;
        bool killed = false;
        bool waited = false;
        while (spawned && killWhen && !killed) {
            waited = waitpid(pid, &status, WNOHANG) == pid;
            if (waited) break;
            if (killWhen()) killed = ::kill(pid, SIGKILL) == 0;
            std::this_thread::sleep_for(2ms);
        }
        if (spawned && !waited) waited = waitpid(pid, &status, 0) == pid;
        // the armband has seen the start's tty closed (a killed one leaves it exclusive)
        qvboot::catchUpArmbands();
        if (killWhen) return waited && killed && WIFSIGNALED(status);
        if (found) {
            helper.join();
            ::close(toTest[0]);
            ::close(toStart[1]);
        }
        return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static std::string selfPath() {
        std::array<char, 4096> buf{};
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
    }

    std::string keptFile() const { return dir_.file("cache") + "/movelyn/" + PendingFirmware::fileName(serial_); }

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

    // A GR24 whose first start's transfer stops at line 50: it waits in its
    // bootloader with half an image, the image kept.
    void stopSrecWriteAtLine50(std::uint32_t serial) {
        attach(qvemu::ArmbandKind::GR24, serial);
        qvboot::SrecFaults stop;
        stop.lines[50].silent = 6;
        logic_->srec()->setFaults(stop);
        ASSERT_TRUE(start("write"));
        ASSERT_TRUE(logic_->inBootloader());
        ASSERT_NO_FATAL_FAILURE(expectKept());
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
    std::string serial_;
};

// A GR24 whose bootloader stops answering at line 50 of 100 keeps waiting in
// it with half an image; the next start's search cannot open it, and the
// sync writes the kept image again.
TEST_F(FirmwareResume, AnSrecTransferStoppedHalfWayIsFinishedByTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(stopSrecWriteAtLine50(4200041));
    logic_->srec()->setFaults({});
    ASSERT_TRUE(start("resume", "search"));
    expectNewFirmware();
}

// A kept image goes only to the armband it was kept for, and only while that
// armband waits in its bootloader. A GR24 whose transfer stopped at line 50
// is unplugged with its image kept; each row attaches one armband of the
// family whose first read fails once (three replies lost): only the kept
// armband in its bootloader is written from the kept file.
TEST_F(FirmwareResume, AKeptImageGoesOnlyToItsArmbandInItsBootloader) {
    ASSERT_NO_FATAL_FAILURE(stopSrecWriteAtLine50(4200051));
    std::ifstream in(keptFile(), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string keptPath = keptFile();
    auto keepAgain = [&] {
        std::ofstream(keptPath, std::ios::binary | std::ios::trunc) << kept;
        ASSERT_EQ(::chmod(keptPath.c_str(), 0600), 0);
    };
    // unplugged
    device_.reset();
    std::unique_ptr<qvboot::FirmwareArmband> keptArmband = std::move(logic_);
    keptArmband->srec()->setFaults({});

    using Version = std::array<std::uint32_t, 3>;
    const struct Row {
        const char* what;
        std::uint32_t serial;
        Version runs;
        const char* way;
        Version after;
        bool stillKept;
    } rows[] = {
        {"another member's armband", 4200052, {9, 9, 9}, "answering current", {9, 9, 9}, true},
        {"the kept armband, updated elsewhere", 4200051, {9, 9, 9}, "answering current", {9, 9, 9}, false},
        {"the kept armband, answering with the old firmware",
         4200051,
         {8, 1, 5},
         "answering written",
         {9, 3, 4},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(keepAgain());
        logic_ = std::make_unique<qvboot::FirmwareArmband>(qvemu::ArmbandKind::GR24, row.serial);
        logic_->model().setVersion(row.runs[0], row.runs[1], row.runs[2]);
        logic_->setImageVersion(9, 3, 4);
        device_ = std::make_unique<qvboot::BootDevice>(
            *logic_,
            qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(qvemu::ArmbandKind::GR24), nextPort_++});
        ASSERT_TRUE(start("resume", row.way, [this] { logic_->model().dropNext(3); }));
        EXPECT_EQ(logic_->model().version(), row.after);
        EXPECT_EQ(logic_->model().flashes(), row.after == row.runs ? 0 : 1);
        EXPECT_EQ(::access(keptPath.c_str(), F_OK) == 0, row.stillKept);
        device_.reset();
        logic_.reset();
    }

    // the kept armband, plugged in again in its bootloader
    ASSERT_NO_FATAL_FAILURE(keepAgain());
    logic_ = std::move(keptArmband);
    device_ = std::make_unique<qvboot::BootDevice>(
        *logic_,
        qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(qvemu::ArmbandKind::GR24), nextPort_++});
    serial_ = "4200051";
    ASSERT_TRUE(start("resume", "search"));
    expectNewFirmware();
}

// No write begins whose image cannot be kept (a full file system, a
// read-only cache), since a transfer that stopped could never be finished;
// an entry planted under the file's names while the cache folder was open to
// others is not used and does not block the save.
TEST_F(FirmwareResume, NoWriteBeginsWhoseImageCannotBeKept) {
    attach(qvemu::ArmbandKind::GR24, 4200045);
    ASSERT_EQ(std::system("unshare -Urm true"), 0) << "user and mount namespaces are needed";
    ASSERT_EQ(::mkdir(dir_.file("cache").c_str(), 0700), 0);
    for (const char* cache : {"full", "read-only"}) {
        SCOPED_TRACE(cache);
        ASSERT_TRUE(start("unkept", "", {}, cache));
        EXPECT_EQ(logic_->model().version(), (std::array<std::uint32_t, 3>{8, 1, 5}));
        EXPECT_EQ(logic_->model().flashes(), 0);
        EXPECT_FALSE(logic_->inBootloader());
        EXPECT_EQ(logic_->srec()->record().bootEntries, 0) << "nothing of a transfer reached the armband";
    }

    const std::string folder = dir_.file("cache") + "/movelyn";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    for (const std::string& planted : {keptFile(), folder + "/pending-firmware.new", keptFile() + ".new-1"})
        ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0) << planted;
    ASSERT_TRUE(start("update"));
    expectNewFirmware();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private";
    EXPECT_EQ(::stat((folder + "/pending-firmware.new").c_str(), &st), 0) << "left alone";
}

// The program killed during the transfer leaves the armband in its
// bootloader and its lock file behind; the next start finishes the update.
TEST_F(FirmwareResume, AnUpdateWhoseProgramWasKilledIsFinishedByTheNextStart) {
    attach(qvemu::ArmbandKind::GR24, 4200046);
    ASSERT_TRUE(start("update", "", {}, "", [this] { return logic_->srec()->record().dataLines >= 30; }));
    ASSERT_TRUE(logic_->inBootloader());
    ASSERT_NO_FATAL_FAILURE(expectKept());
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
// next start's firmware step writes the image the service offers again (the
// kept one is for an armband in its bootloader only).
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
        // it answers: the firmware step's request brings the image again
        ASSERT_TRUE(start("resume", "answering written"));
        expectNewFirmware();
        device_.reset();
        logic_.reset();
    }
}
