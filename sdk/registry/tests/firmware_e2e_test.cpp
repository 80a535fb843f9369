// The registry's firmware transfer, reboot and wait end to end: the real
// serial command libraries, upgrade libraries and USB port library against
// emulated armbands of every model, each with its firmware and its
// bootloader on a umockdev test bed.
#include "CCUIUtil.h"
#include "DeviceList.h"
#include "RegistryTestSupport.h"
#include "LogDriver.h"

#include <libpacket/maintainer.h>
#include <qvboot/BootDevice.h>
#include <qvboot/QuickTime.h>
#include <qvboot/FirmwareArmband.h>
#include <qvboot/ImageBuilder.h>
#include <qv_settings.h>

#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvemu::ArmbandKind;

using qvboot::QuickClock;

QuickClock gClock;

using Inert = qvboot::InertLogic;

struct Progress : QVProgressDelegate {
    std::mutex m;
    std::vector<double> seen;
    std::vector<bool> onMain;
    std::function<void(double)> hook;  // run for each report, outside the lock
    void progressPercent(double percent, uint64_t) override {
        {
            std::lock_guard<std::mutex> l(m);
            seen.push_back(percent);
            onMain.push_back(qvp::RunLoop::isMainThread());
        }
        if (hook) hook(percent);
    }
    std::vector<double> values() {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs fn on a thread of its own while the main thread serves its run loop
// (the transfer's progress goes there); bounded.
template <class T>
std::optional<T> onWorker(std::function<T()> fn, std::chrono::seconds limit = 90s) {
    std::packaged_task<T()> task(std::move(fn));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    auto end = std::chrono::steady_clock::now() + limit;
    while (result.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
        if (qvp::RunLoop::main().runOnce(qvp::RunLoop::now() + 20ms) == qvp::RunLoop::RunResult::Finished)
            std::this_thread::sleep_for(5ms);
    }
    if (result.wait_for(0ms) != std::future_status::ready) {
        // a hang: the program ends here rather than leave the thread behind
        std::fprintf(stderr, "the call did not end within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    worker.join();
    return result.get();
}

// One armband on its own USB port.
struct Armband {
    std::unique_ptr<qvboot::FirmwareArmband> logic;
    std::unique_ptr<qvboot::BootDevice> device;
    std::shared_ptr<QVDevice> dev;  // the registry's object
    qvemu::ArmbandModel& model() { return logic->model(); }
};

// The settings a transfer must keep, read back through the registry.
struct Settings {
    uint32_t major = 0, minor = 0, revision = 0, caps = 0, battery = 0;
    uint32_t epoch = 0, dstTime = 0;
    int32_t zone = 0, dstZone = 0;
    std::vector<std::string> messages;
    std::vector<std::string> reminders;
    std::string transient;
    std::string readError;
};

std::string cleaned(const qvp::Value& v) {
    if (!v.isString()) return "(none)";
    CStr s;
    if (!CCUIUtil::CleanString(v.asString().c_str(), s)) return "(refused)";
    return s.Buffer();
}

const char* const kMessages[] = {"welcomemsg", "stepgoalmsg", "eegoalmsg", "modgoalmsg", "viggoalmsg"};

Settings readSettings(DeviceList& list, QVDevice& dev) {
    Settings s;
    qvp::Array cmds{qvp::Value("get version"), qvp::Value("get capabilities"),   qvp::Value("get battery"),
                    qvp::Value("get epoch"),   qvp::Value("get timezonechange"), qvp::Value("transient get")};
    for (const char* m : kMessages) cmds.push_back(qvp::Value(std::string("get ") + m));
    for (int i = 0; i < 6; ++i) cmds.push_back(qvp::Value("remind " + std::to_string(i) + " gettext"));
    qvp::Error err;
    auto r = list.executeCommands(cmds, dev, &err);
    if (!r || err.code() != 0 || r->size() != cmds.size()) {
        s.readError = "batch failed: " + err.localizedDescription();
        return s;
    }
    auto text = [&](size_t i) { return (*r)[i].isString() ? (*r)[i].asString() : std::string(); };
    bool ok = CCUIUtil::ParseVersion(text(0).c_str(), &s.major, &s.minor, &s.revision) &&
              CCUIUtil::ParseCapabilities(text(0).c_str(), text(1).c_str(), s.caps) &&
              CCUIUtil::ParseBattery(text(2).c_str(), s.battery) &&
              CCUIUtil::ParseTimezoneChange(text(4).c_str(), s.dstTime, s.dstZone);
    // a clock at 0 (a fresh flash) is refused by the parser: keep 0
    if (!CCUIUtil::ParseEpoch(text(3).c_str(), s.epoch, s.zone)) s.epoch = 0;
    if (!ok) s.readError = "a reply did not parse: " + text(0) + text(1) + text(2) + text(4);
    s.transient = text(5);
    for (size_t i = 0; i < 5; ++i) s.messages.push_back(cleaned((*r)[6 + i]));
    for (size_t i = 0; i < 6; ++i) s.reminders.push_back(cleaned((*r)[11 + i]));
    return s;
}

// The model's request log as words: "g14" a get of parameter 14, "s16" a
// set, "file2" the file operation 2, "noop", "reboot", "r5" a reminder
// operation, "bin2"; runs of one word collapse into one.
std::vector<std::string> requestWords(const std::vector<qvemu::LoggedRequest>& log, size_t from = 0) {
    std::vector<std::string> words;
    for (size_t i = from; i < log.size(); ++i) {
        const auto& rec = log[i].record;
        std::string w;
        switch (rec[0]) {
            case 0x87: w = "g" + std::to_string(rec[2] | (rec[3] << 8)); break;
            case 0x86: w = "s" + std::to_string(rec[50] | (rec[51] << 8)); break;
            case 0x89: w = "file" + std::to_string(rec[2]); break;
            case 0x80: w = "noop"; break;
            case 0x84: w = "reboot"; break;
            case 0x83: w = "r" + std::to_string(rec[2]); break;
            case 0x92: w = "bin" + std::to_string(rec[2]); break;
            default: w = "x" + std::to_string(rec[0]); break;
        }
        if (words.empty() || words.back() != w) words.push_back(w);
    }
    return words;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

// The words of the transient read or write (counters, then bins).
std::vector<std::string> transientWords(char op) {
    std::vector<std::string> w;
    for (uint16_t id : qvemu::ArmbandModel::transientParams()) w.push_back(std::string(1, op) + std::to_string(id));
    w.push_back(op == 'g' ? "bin2" : "bin1");
    return w;
}

const char kKey[] = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";

// The words of a transfer as the firmware saw them. The libraries' parameter
// cache (13, 14, 17) is filled at the first get of every batch: left out.
std::vector<std::string> transferWords(const std::vector<qvemu::LoggedRequest>& log) {
    std::vector<std::string> plain;
    for (const auto& w : requestWords(log))
        if (w != "g13" && w != "g17" && (plain.empty() || plain.back() != w)) plain.push_back(w);
    return plain;
}

// What a transfer of an armband with the display, daylight-saving and
// transient capabilities sends, bootWord being how its firmware sees the
// upgrade library's boot frame.
std::vector<std::string> expectedTransferWords(const std::string& bootWord) {
    // save step 1 (the capability word read again for the conditional line),
    // save step 2
    std::vector<std::string> expected = {"g14", "g108", "g29", "g108", "g115", "g16", "file1", "file2"};
    auto add = [&](const std::vector<std::string>& w) { expected.insert(expected.end(), w.begin(), w.end()); };
    add(transientWords('g'));
    add({"g107", "g101", "g102", "g103", "g104", "r5"});
    // the boot frame; after the flash the wait, "file clear", the reboot (by
    // command or through the bootloader), the wait, the version read back,
    // the clock and the change,
    // the transient values, the message store
    add({bootWord, "noop", "file3", "reboot", "noop", "g14", "s16", "s115"});
    add(transientWords('s'));
    add({"file4", "s107", "s101", "s102", "s103", "s104", "r4"});
    return expected;
}

}  // namespace

class FirmwareTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!qvboot::inMockEnvironment()) return;
        qvp::setClock(&gClock);
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        inert_ = std::make_unique<qvboot::BootDevice>(inertLogic_, qvboot::BootDeviceOptions{0x1234, 9, 20});
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
    }
    static void TearDownTestSuite() {
        armbands_.clear();
        inert_.reset();
        QVDevice::setServerTimeSource(nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
        QVDevice::setServerTimeSource(nullptr);
    }
    // Every case gets its armbands fresh: those of this one leave the bus.
    void TearDown() override {
        std::vector<uint32_t> ids;
        for (auto& [name, a] : armbands_)
            if (a.dev) ids.push_back(a.dev->deviceID());
        armbands_.clear();
        nextPort_ = 1;
        EXPECT_TRUE(eventually(
            [&] {
                for (uint32_t id : ids)
                    if (byId(id)) return false;
                return true;
            },
            15000ms))
            << "the registry still lists an armband of this case";
    }

    static DeviceList& list() { return *DeviceList::sharedDeviceList(); }
    // the listed device of that id, session or not
    static std::shared_ptr<QVDevice> byId(uint32_t id) {
        for (auto& d : list().allDevices())
            if (d->deviceID() == id) return d;
        return nullptr;
    }

    // An armband of the model on its own port, listed by the registry, in
    // its normal state; the same one for the same name within a case.
    static Armband& attach(const std::string& name, ArmbandKind kind, uint32_t serial,
                           qvboot::Millis ttySetupStall = qvboot::Millis(0)) {
        auto& a = armbands_[name];
        if (a.dev) return a;
        a.logic = std::make_unique<qvboot::FirmwareArmband>(kind, serial);
        a.model().setClockSource([] { return qvp::monotonicNow(); });
        a.model().runClock(true);
        qvboot::BootDeviceOptions options{QV_USB_VENDOR_ID, static_cast<unsigned>(kind), nextPort_++};
        options.ttySetupStall = ttySetupStall;
        a.device = std::make_unique<qvboot::BootDevice>(*a.logic, options);
        const std::string node = a.device->devNode();
        EXPECT_TRUE(eventually([&] {
            for (auto& d : list().allDevices())
                if (d->valueForKey("BSDPath").asString() == node) {
                    a.dev = d;
                    return true;
                }
            return false;
        })) << "the registry does not list "
            << name;
        return a;
    }

    // Settings of our own, different from what a flash leaves.
    static void personalise(Armband& a) {
        auto& m = a.model();
        m.setClock(1765843200u, -5);
        m.setDstChange(1765843200u + 86400u * 30, -4);
        const char* texts[] = {"Hello Ana", "10k steps!", "Burned it", "Keep moving", "Vigorous!"};
        for (size_t i = 0; i < 5; ++i) m.setParamText(qvemu::ArmbandModel::messageParams()[i], texts[i]);
        const char* reminders[] = {"Drink water", "Stretch", "", "Walk the dog", "Take pills", "Bed time"};
        for (int i = 0; i < 6; ++i)
            m.tables().setReminder(i, qvemu::ReminderSlot{static_cast<uint16_t>(800 + i), 0, reminders[i]});
        uint32_t k = 1;
        for (uint16_t id : qvemu::ArmbandModel::transientParams()) m.setParamU32(id, 1000 * k++);
        std::vector<uint16_t> bins(24);
        for (size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<uint16_t>(100 + 7 * i);
        m.setBins(bins);
    }

    static void expectRestored(const Settings& before, const Settings& after, uint32_t elapsed) {
        ASSERT_EQ(before.readError, "");
        ASSERT_EQ(after.readError, "");
        EXPECT_EQ(after.caps, before.caps);
        EXPECT_EQ(after.battery, before.battery);
        EXPECT_EQ(after.zone, before.zone);
        EXPECT_NEAR(static_cast<double>(after.epoch), static_cast<double>(before.epoch) + elapsed, 3.0);
        EXPECT_EQ(after.dstTime, before.dstTime);
        EXPECT_EQ(after.dstZone, before.dstZone);
        EXPECT_EQ(after.messages, before.messages);
        EXPECT_EQ(after.reminders, before.reminders);
        EXPECT_EQ(after.transient, before.transient);
    }

    static uint32_t clockSeconds() {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(qvp::monotonicNow()).count());
    }

    static std::optional<std::optional<qvp::Error>> transfer(
        Armband& a, const qvp::Bytes& image, Progress* p = nullptr, unsigned minimum = 10,
        const std::optional<QVDevice::FirmwareVersion>& offered = std::nullopt) {
        if (p) a.dev->setProgressDelegate(p, 7);
        auto dev = a.dev;
        auto r = onWorker<std::optional<qvp::Error>>(
            [dev, image, minimum, offered] { return dev->writeFirmware(image, false, minimum, offered); });
        if (p) a.dev->setProgressDelegate(nullptr, 0);
        return r;
    }

    static inline Inert inertLogic_;
    static inline std::unique_ptr<qvboot::BootDevice> inert_;
    static inline std::map<std::string, Armband> armbands_;
    static inline int nextPort_ = 1;
};

TEST_F(FirmwareTransfer, TokenImageIsWrittenAndTheSettingsComeBack) {
    Armband& a = attach("rx720", ArmbandKind::RX720, 4200720);
    ASSERT_TRUE(a.dev);
    personalise(a);
    const uint32_t id = a.dev->deviceID();
    ASSERT_TRUE(a.dev->linkWithSession(std::make_shared<regtest::TestSession>(kKey)));
    // a refused reminder query is not taken for the reminder's text
    a.model().tables().setScript(qvemu::ArmbandList::Reminders, qvemu::ListScript{-1, 3, false});
    Settings before = readSettings(list(), *a.dev);
    ASSERT_EQ(before.reminders[3].rfind("501", 0), 0u) << before.reminders[3];
    const uint32_t t0 = clockSeconds();
    a.model().clearLog();

    const qvboot::Bytes body = qvboot::tokenBody(20, 7);
    a.logic->setImageVersion(9, 3, 1);
    // the image travels scrambled with the session key
    const qvboot::Bytes image = qvboot::scramble(qvboot::makeImage("9.03.01", body), kKey);
    Progress progress;
    // while the image goes out, a second transfer is refused at once, on
    // this device and on another
    Armband& other = attach("gr24", ArmbandKind::GR24, 4200024);
    ASSERT_TRUE(other.dev);
    std::vector<std::pair<uint32_t, std::string>> refused;
    progress.hook = [&](double percent) {
        if (percent <= 6 || percent >= 80 || !refused.empty()) return;
        for (auto* d : {a.dev.get(), other.dev.get()}) {
            auto e = d->writeFirmware({1, 2, 3}, false, 10);
            refused.emplace_back(e ? e->code() : 0, e ? e->localizedDescription() : "");
        }
    };
    auto result = transfer(a, image, &progress);
    a.dev->releaseSession();
    EXPECT_EQ(join(transferWords(a.model().requests())), join(expectedTransferWords("reboot")));
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& r : refused) {
        EXPECT_EQ(r.first, 21u);
        EXPECT_EQ(r.second, "Another firmware transfer is in progress. Try again later.");
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << (*result)->localizedDescription();

    // programmed once, the device kept through its bootloader phase
    EXPECT_EQ(a.logic->token()->record().programmed, body);
    EXPECT_EQ(a.model().flashes(), 1);
    EXPECT_GE(a.logic->token()->record().rejoins, 4) << "boot mode, the new firmware, the restart's two";
    auto again = byId(id);
    EXPECT_EQ(again, a.dev);
    EXPECT_EQ(list().allDevices().size(), armbands_.size());

    Settings after = readSettings(list(), *a.dev);
    a.model().tables().clearScripts();
    EXPECT_EQ(after.major, 9u);
    EXPECT_EQ(after.minor, 3u);
    EXPECT_EQ(after.revision, 1u);
    expectRestored(before, after, clockSeconds() - t0);
    std::vector<int> textsWritten;
    for (const auto& r : a.model().requests())
        if (r.record[0] == 0x83 && r.record[2] == 4) textsWritten.push_back(r.record[3]);
    EXPECT_EQ(textsWritten, (std::vector<int>{0, 1, 2, 4, 5}));
    EXPECT_EQ(a.model().reminderTexts()[3], "");
    EXPECT_EQ(a.model().reminderTexts()[4], "Take pills");

    // progress: the fixed steps on the transfer thread, the library's on
    // the main thread
    auto seen = progress.values();
    ASSERT_GE(seen.size(), 9u);
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[1], 3);
    EXPECT_EQ(seen[2], 6);
    std::vector<double> tail(seen.end() - 5, seen.end());
    EXPECT_EQ(tail, (std::vector<double>{80, 90, 94, 98, 100}));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
    {
        std::lock_guard<std::mutex> l(progress.m);
        EXPECT_FALSE(progress.onMain[0]);
        EXPECT_TRUE(progress.onMain[3]) << "the library's first report";
    }
}

TEST_F(FirmwareTransfer, SrecImageIsWrittenAndTheRequestsComeInOrder) {
    Armband& a = attach("gr24", ArmbandKind::GR24, 4200024);
    ASSERT_TRUE(a.dev);
    personalise(a);
    Settings before = readSettings(list(), *a.dev);
    const uint32_t t0 = clockSeconds();
    a.model().clearLog();

    const qvboot::Bytes body = qvboot::srecBody(0x1000, qvboot::randomBytes(300, 3), 32);
    a.logic->setImageVersion(8, 2, 0);
    auto result = transfer(a, qvboot::makeImage("8.02.00", body));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << (*result)->localizedDescription();
    EXPECT_EQ(a.logic->srec()->record().memory, qvboot::srecMemory(body));
    EXPECT_EQ(a.model().flashes(), 1);
    EXPECT_EQ(a.logic->srec()->mode(), qvboot::SrecMode::Firmware);

    // what the firmware saw: the settings read before the flash; after it
    // the wait, the clear, the reboot (silent for a while), the wait, the
    // clock and then the messages
    EXPECT_EQ(join(transferWords(a.model().requests())), join(expectedTransferWords("x133")));

    Settings after = readSettings(list(), *a.dev);
    EXPECT_EQ(after.major, 8u);
    EXPECT_EQ(after.minor, 2u);
    expectRestored(before, after, clockSeconds() - t0);
}

TEST_F(FirmwareTransfer, FirmwareWithTheMergeErrorEntersItsBootloaderByTheMergeFrame) {
    Armband& a = attach("wisplet", ArmbandKind::Wisplet, 4200025);
    ASSERT_TRUE(a.dev);
    a.model().setVersion(9, 2, 22);
    a.logic->setImageVersion(9, 2, 23);
    // a known server clock sets the armband's
    const uint32_t start = clockSeconds();
    QVDevice::setServerTimeSource([start] { return int64_t{1800000000} + (clockSeconds() - start); });
    const qvboot::Bytes body = qvboot::srecBody(0x2000, qvboot::randomBytes(64, 5), 16);
    auto result = transfer(a, qvboot::makeImage("9.02.23", body));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << (*result)->localizedDescription();
    EXPECT_NEAR(static_cast<double>(a.model().clockNow()), 1800000000.0 + (clockSeconds() - start), 3.0);
    auto rec = a.logic->srec()->record();
    EXPECT_EQ(rec.memory, qvboot::srecMemory(body));
    bool merge = false;
    for (const auto& f : rec.frames) merge = merge || (f.payload.size() > 2 && f.payload[0] == 0x93);
    EXPECT_TRUE(merge) << "the merge-boot frame";
}

TEST_F(FirmwareTransfer, MergeModeWithoutTheExtendedEntryFailsAfterTheSave) {
    Armband& a = attach("gr24", ArmbandKind::GR24, 4200024);
    ASSERT_TRUE(a.dev);
    a.model().setVersion(9, 2, 22);
    const int flashes = a.model().flashes();
    Progress progress;
    auto result = transfer(a, qvboot::makeImage("9.02.23", qvboot::srecBody(0, {1, 2, 3}, 16)), &progress);
    a.model().setVersion(8, 2, 0);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->code(), 15);
    EXPECT_NE((*result)->localizedDescription().find("-101"), std::string::npos) << (*result)->localizedDescription();
    EXPECT_EQ(progress.values(), (std::vector<double>{0, 3, 6}));
    EXPECT_EQ(a.model().flashes(), flashes);
    EXPECT_EQ(a.logic->srec()->mode(), qvboot::SrecMode::Firmware);
}

TEST_F(FirmwareTransfer, UnreadDataIsNeverWiped) {
    Armband& a = attach("gr24", ArmbandKind::GR24, 4200024);
    ASSERT_TRUE(a.dev);
    a.model().dataFile().setFile(qvemu::DataFileBuilder::pattern(4000, 2));
    a.model().clearLog();
    auto result = transfer(a, qvboot::makeImage("8.02.01", qvboot::srecBody(0, {1, 2, 3}, 16)));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->code(), 10);
    EXPECT_FALSE((*result)->userInfo().contains(kQVFirmwareImageSent)) << "refused before the transfer";
    EXPECT_EQ(a.model().dataFile().file().size(), 4000u);
    for (const auto& w : requestWords(a.model().requests()))
        EXPECT_NE(w.rfind("file", 0) == 0 && w != "file1", true) << w;
    // and the clock write is refused while the file holds data
    qvp::Error refused, accepted;
    (void)list().executeCommand("set epoch 1765900000 -5", *a.dev, &refused);
    EXPECT_LT(refused.code(), 0);
    a.model().dataFile().setFile({});
    (void)list().executeCommand("set epoch 1765900000 -5", *a.dev, &accepted);
    EXPECT_EQ(accepted.code(), 0) << accepted.localizedDescription();
    EXPECT_EQ(a.model().clockNow() / 10, 1765900000u / 10);
}

// Reboot and wait per model: the GR24 reboots by command and stays on the
// bus, silent for a while; the Wisplet restarts through its S-record
// bootloader on the bus; the RX720 and RX710 leave the bus and rejoin
// through their token bootloader. Each device object stays in the list.
TEST_F(FirmwareTransfer, RebootAndWaitPerModel) {
    struct Case {
        const char* name;
        ArmbandKind kind;
        uint32_t serial;
    } cases[] = {{"gr24", ArmbandKind::GR24, 4200024},
                 {"wisplet", ArmbandKind::Wisplet, 4200025},
                 {"rx720", ArmbandKind::RX720, 4200720},
                 {"rx710", ArmbandKind::RX710, 4200710}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armband& a = attach(c.name, c.kind, c.serial);
        ASSERT_TRUE(a.dev);
        const uint32_t id = a.dev->deviceID();
        const int boots = a.model().tables().boots();
        const int leaves = a.logic->token() ? a.logic->token()->record().leaves : 0;
        const int entries = a.logic->srec() ? a.logic->srec()->record().bootEntries : 0;
        regtest::DeviceEvents events;
        const qvp::Nanos before = qvp::monotonicNow();
        auto rebooted = onWorker<std::optional<qvp::Error>>([&] { return list().doRebootDevice(*a.dev); });
        ASSERT_TRUE(rebooted.has_value());
        EXPECT_FALSE(rebooted->has_value()) << (*rebooted)->localizedDescription();
        switch (c.kind) {
            case ArmbandKind::GR24: {
                // the reboot has no reply: the call ends once it is written,
                // maybe before the armband has read it
                EXPECT_TRUE(eventually([&] { return a.model().tables().boots() == boots + 1; }))
                    << a.model().tables().boots();
                // silent while it restarts, unless its silence is over: the
                // test clock, which the model reads, jumps on long sleeps
                const bool silent = a.model().silent();
                if (qvp::monotonicNow() - before < qvboot::FirmwareArmband::kGr24RebootSilence) {
                    EXPECT_TRUE(silent) << "restarting";
                }
                break;
            }
            case ArmbandKind::Wisplet:
                EXPECT_EQ(a.logic->srec()->record().bootEntries, entries + 1);
                EXPECT_EQ(a.logic->srec()->mode(), qvboot::SrecMode::Firmware);
                break;
            default:
                EXPECT_EQ(a.logic->token()->record().leaves, leaves + 2) << "into the bootloader and out";
                EXPECT_EQ(a.logic->token()->mode(), qvboot::TokenMode::Firmware);
                break;
        }
        auto waited = onWorker<std::optional<qvp::Error>>([&] { return list().doWaitForArmband(*a.dev); });
        ASSERT_TRUE(waited.has_value());
        EXPECT_FALSE(waited->has_value()) << (*waited)->localizedDescription();
        EXPECT_FALSE(a.model().silent());
        EXPECT_EQ(byId(id), a.dev);
        EXPECT_TRUE(events.all().empty()) << "no device came or went";
    }
}

// An armband whose tty takes long to be set up at each return to the bus
// (the emulator held up between making the tty and giving it the cooked
// settings) is found only once it is ready: the transfer, the waits and the
// restore go through.
TEST_F(FirmwareTransfer, SlowTtySetUpAtEveryReturnBreaksNothing) {
    Armband& a = attach("slow-tty", ArmbandKind::RX710, 4200713, 150ms);
    ASSERT_TRUE(a.dev);
    personalise(a);
    Settings before = readSettings(list(), *a.dev);
    const uint32_t t0 = clockSeconds();
    a.logic->setImageVersion(9, 3, 2);
    const qvboot::Bytes body = qvboot::tokenBody(40, 6);
    auto result = transfer(a, qvboot::makeImage("9.03.02", body));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << (*result)->localizedDescription();
    EXPECT_EQ(a.logic->token()->record().programmed, body);
    EXPECT_GE(a.logic->token()->record().rejoins, 4) << "boot mode, the new firmware, the restart's two";
    Settings after = readSettings(list(), *a.dev);
    EXPECT_EQ(after.major, 9u);
    expectRestored(before, after, clockSeconds() - t0);
}

// Unplugged in the middle of the image: the transfer fails (no hang), the
// device keeps what the transfer saved, and the registry drops it once the
// window of its transfer is over.
TEST_F(FirmwareTransfer, UnplugDuringTheTransferFailsAndTheDeviceGoes) {
    struct Case {
        const char* name;
        ArmbandKind kind;
        uint32_t serial;
    } cases[] = {{"unplugged", ArmbandKind::Wisplet, 4200026}, {"unplugged-rx", ArmbandKind::RX710, 4200711}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armband& a = attach(c.name, c.kind, c.serial);
        ASSERT_TRUE(a.dev);
        personalise(a);
        const uint32_t id = a.dev->deviceID();
        regtest::DeviceEvents events;
        std::atomic<bool> stop{false};
        // well inside the image: three S-record lines, or two groups of blocks
        auto inside = [&] {
            return a.logic->srec() ? a.logic->srec()->record().dataLines >= 3
                                   : a.logic->token()->record().body.size() >= 2 * 16 * 64;
        };
        // set when the armband left while the transfer held the registry's
        // device events off
        std::atomic<bool> unpluggedInside{false};
        std::thread unplugger([&] {
            if (eventually([&] { return stop.load() || inside(); }, 30000ms) && !stop)
                a.device->schedule(0ms, [&] {
                    unpluggedInside = list().ignoringDeviceEvents() && inside();
                    a.device->leaveBus(std::nullopt);
                });
        });
        const qvboot::Bytes image =
            a.logic->srec() ? qvboot::makeImage("9.03.00", qvboot::srecBody(0, qvboot::randomBytes(2000, 9), 16))
                            : qvboot::makeImage("9.03.00", qvboot::tokenBody(200, 9));
        auto result = transfer(a, image);
        stop = true;
        unplugger.join();
        ASSERT_TRUE(unpluggedInside) << "the armband was not unplugged during the transfer";
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->code(), 15);
        EXPECT_NE((*result)->localizedDescription().find("Error while transferring firmware"), std::string::npos)
            << (*result)->localizedDescription();
        EXPECT_FALSE(a.dev->savedFirmwareState().empty());
        EXPECT_TRUE(eventually([&] { return byId(id) == nullptr; }, 15000ms));
        auto seen = events.all();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], std::make_pair(std::string(kQVArmbandSDKDeviceDisconnect), id));
        EXPECT_EQ(a.model().flashes(), 0);
        EXPECT_FALSE(list().ignoringDeviceEvents());
        // a command to the gone armband fails at once
        qvp::Error err;
        EXPECT_FALSE(list().executeCommand("noop", *a.dev, &err).has_value());
        EXPECT_LT(err.code(), 0);
        EXPECT_EQ(err.domain(), qvp::kGeneralErrorDomain);
    }
}

// Power lost in the middle of the image: the armband comes back in its
// bootloader; the next write on the same device goes on with what the failed
// one saved and brings the settings back.
TEST_F(FirmwareTransfer, ArmbandLeftInItsBootloaderIsRecoveredByTheNextWrite) {
    Armband& a = attach("cut", ArmbandKind::Wisplet, 4200027);
    ASSERT_TRUE(a.dev);
    personalise(a);
    Settings before = readSettings(list(), *a.dev);
    const uint32_t t0 = clockSeconds();
    std::atomic<bool> stop{false};
    std::thread cutter([&] {
        if (eventually([&] { return stop.load() || a.logic->srec()->record().dataLines >= 3; }, 30000ms) && !stop)
            a.device->schedule(0ms, [&] { a.device->leaveBus(400ms); });
    });
    const qvboot::Bytes body = qvboot::srecBody(0, qvboot::randomBytes(2000, 11), 16);
    auto first = transfer(a, qvboot::makeImage("9.03.00", body));
    stop = true;
    cutter.join();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->code(), 15);
    ASSERT_TRUE(eventually([&] { return a.device->attached(); }));
    EXPECT_EQ(a.logic->srec()->mode(), qvboot::SrecMode::Bootloader);
    EXPECT_EQ(byId(a.dev->deviceID()), a.dev) << "back at its location in the window";
    EXPECT_EQ(a.dev->valueForKey("BSDPath").asString(), a.device->devNode()) << "its new node and COM number";

    a.logic->setImageVersion(9, 3, 0);
    auto second = transfer(a, qvboot::makeImage("9.03.00", body));
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value()) << (*second)->localizedDescription();
    EXPECT_EQ(a.model().flashes(), 1);
    EXPECT_TRUE(a.dev->savedFirmwareState().empty());
    Settings after = readSettings(list(), *a.dev);
    EXPECT_EQ(after.major, 9u);
    expectRestored(before, after, clockSeconds() - t0);
}

// A token transfer that breaks off while the armband stays on the bus leaves
// its bootloader receiving; the next write on the same device ends that
// transfer, writes the image and brings the settings back, also when the
// OKs of the open transfer come late, as on a loaded machine.
TEST_F(FirmwareTransfer, TokenArmbandLeftReceivingIsRecoveredByTheNextWrite) {
    struct Case {
        const char* name;
        uint32_t serial;
        qvboot::Millis hold;
    } cases[] = {{"cut-rx", 4200712, 0ms}, {"cut-rx-late", 4200714, 500ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armband& a = attach(c.name, ArmbandKind::RX710, c.serial);
        ASSERT_TRUE(a.dev);
        personalise(a);
        Settings before = readSettings(list(), *a.dev);
        const uint32_t t0 = clockSeconds();
        qvboot::TokenFaults broken;
        broken.groupAckFault = 1;  // the host gives up after two groups
        a.logic->token()->setFaults(broken);
        auto first = transfer(a, qvboot::makeImage("9.03.00", qvboot::tokenBody(60, 4)));
        ASSERT_TRUE(first.has_value() && first->has_value());
        EXPECT_EQ((*first)->code(), 15);
        EXPECT_EQ(a.logic->token()->mode(), qvboot::TokenMode::Bootloader);
        EXPECT_EQ(a.model().flashes(), 0);

        qvboot::TokenFaults late;
        late.openAckHold = c.hold;
        a.logic->token()->setFaults(late);
        a.logic->setImageVersion(9, 3, 0);
        const qvboot::Bytes body = qvboot::tokenBody(40, 5);
        auto second = transfer(a, qvboot::makeImage("9.03.00", body));
        ASSERT_TRUE(second.has_value());
        ASSERT_FALSE(second->has_value()) << (*second)->localizedDescription();
        auto rec = a.logic->token()->record();
        EXPECT_EQ(rec.endsInBlock, 0);
        EXPECT_GT(rec.openAcks, 2) << "the recovery met the held OKs";
        EXPECT_EQ(rec.programmed, body);
        EXPECT_EQ(a.logic->token()->mode(), qvboot::TokenMode::Firmware);
        EXPECT_TRUE(a.dev->savedFirmwareState().empty());
        EXPECT_EQ(byId(a.dev->deviceID()), a.dev);
        Settings after = readSettings(list(), *a.dev);
        EXPECT_EQ(after.major, 9u);
        expectRestored(before, after, clockSeconds() - t0);
    }
}

// The reply parsers on what the command libraries really write.
TEST_F(FirmwareTransfer, ParsersReadTheInterpretersReplies) {
    Armband& a = attach("gr24", ArmbandKind::GR24, 4200024);
    ASSERT_TRUE(a.dev);
    auto& m = a.model();
    auto& t = m.tables();
    m.setDstChange(1766000000u, -4);
    m.setParamU32(111, 1765800000u);
    m.setParamU32(106, 1);
    m.setParamU32(38, 2);
    m.setParamU32(61, 1);
    m.setParamU32(62, 1);
    {
        qvemu::ParamValue birth{};
        const uint32_t v[] = {3, 15, 1970};
        for (size_t i = 0; i < 3; ++i)
            for (size_t b = 0; b < 4; ++b) birth[4 * i + b] = static_cast<uint8_t>(v[i] >> (8 * b));
        m.setParam(65, birth);
    }
    m.setParamText(107, "Hi there Ana");
    t.setReminder(0, {930, 0, "Drink water"});
    t.setReminder(1, {0xFFFF, 0, ""});
    t.setReminder(2, {2359, 0, "Twenty-five characters ok"});
    for (int i = 3; i < 6; ++i) t.setReminder(i, {static_cast<uint16_t>(100 * i), 0, "x"});
    std::vector<uint16_t> bins(24);
    for (size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<uint16_t>(3 * i + 1);
    m.setBins(bins);
    t.setCalibration(0, {120, 340, 0x7F, 1});
    t.setCalibration(2, {-5, 60, 0x7F, 2});
    m.dataFile().setFile(qvemu::DataFileBuilder::pattern(145, 4));

    const char* lines[] = {
        "get timezonechange", "get lastdataupdate", "get boardseries", "get display1224", "get sex",
        "get handed",         "get smoker",         "get birth",       "get productcode", "remind list",
        "remind 2 gettext",   "bin show",           "transient get",   "cal dump",        "get welcomemsg",
        "file size",          "get height"};
    qvp::Array cmds;
    for (const char* l : lines) cmds.push_back(qvp::Value(DeviceList::commandWithParam(l, 0, 1, 0)));
    qvp::Error err;
    auto r = list().executeCommands(cmds, *a.dev, &err);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(err.code(), 0) << err.localizedDescription();
    ASSERT_EQ(r->size(), cmds.size());
    const auto& codes = err.userInfo().get(kQVResponseCodes).asArray();
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i].asInt32(), 0) << lines[i];
    auto at = [&](size_t i) { return &(*r)[i]; };
    DeviceList& l = list();

    uint32_t u = 0, u2 = 0;
    int32_t s = 0;
    EXPECT_TRUE(l.parseTimezoneChange(at(0), &u, &s));
    EXPECT_EQ(u, 1766000000u);
    EXPECT_EQ(s, -4);
    EXPECT_TRUE(l.parseLastDataUpdate(at(1), &u));
    EXPECT_EQ(u, 1765800000u);
    EXPECT_TRUE(l.parseBoardSeries(at(2), &u));
    EXPECT_EQ(u, qvemu::modelInfo(ArmbandKind::GR24).boardSeries);
    EXPECT_TRUE(l.parseDisplayTime(at(3), &u));
    EXPECT_EQ(u, 1u);
    // the armband's own codes differ from the interface's
    EXPECT_TRUE(l.parseGender(at(4), &u));
    EXPECT_EQ(u, 2u) << "Female";
    EXPECT_TRUE(l.parseHanded(at(5), &u));
    EXPECT_EQ(u, 2u) << "Left";
    EXPECT_TRUE(l.parseSmoker(at(6), &u));
    EXPECT_EQ(u, 2u) << "Smoker";
    EXPECT_TRUE(l.parseDayOfBirth(at(7), &u));
    EXPECT_EQ(u, 19700315u);
    EXPECT_TRUE(l.parseUnsigned(at(8), &u));
    EXPECT_EQ(u, qvemu::modelInfo(ArmbandKind::GR24).productCode);

    tagQVREMINDERS rem{};
    EXPECT_TRUE(l.parseReminders(at(9), &rem)) << (*r)[9].asString();
    EXPECT_EQ(rem.reminders[0].nTime, 930);
    EXPECT_EQ(rem.reminders[1].nTime, -1);
    EXPECT_EQ(rem.reminders[2].nTime, 2359);
    EXPECT_TRUE(l.parseReminderMsg(at(10), 2, &rem));
    EXPECT_STREQ(rem.reminders[2].szMessage, "Twenty-five characters ok");

    int32_t values[24] = {};
    EXPECT_TRUE(l.parseBinValues(at(11), values)) << (*r)[11].asString();
    for (size_t i = 0; i < 24; ++i) EXPECT_EQ(values[i], bins[i]) << i;

    // the transient listing becomes set commands, line by line
    const std::string transient = (*r)[12].asString();
    std::vector<std::string> sets;
    for (int n = 0; n < 100; ++n) {
        CStr line;
        if (!CCUIUtil::SetTransientCmd(transient.c_str(), n, line)) break;
        sets.push_back(line.Buffer());
    }
    ASSERT_EQ(sets.size(), 13u + 24u);
    EXPECT_EQ(sets[0], "set stepstoday " + std::to_string(m.transientCounters()[0]));
    EXPECT_EQ(sets[12].rfind("set lastdataupdate ", 0), 0u);
    EXPECT_EQ(sets[13], "bin set 0 1");
    EXPECT_EQ(sets[36], "bin set 23 70");

    tagQVCALIBRATION* cal = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(l.parseCalibrations(at(13), &cal, &count)) << (*r)[13].asString();
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(cal[0].szName, "SKIN");
    EXPECT_EQ(cal[0].nInput, 120);
    EXPECT_EQ(cal[0].nOutput, 340);
    EXPECT_STREQ(cal[1].szName, "GSR");
    EXPECT_EQ(cal[1].nInput, -5);
    std::free(cal);

    CStr set;
    EXPECT_TRUE(CCUIUtil::SetWelcomeMsgCmd((*r)[14].asString().c_str(), set));
    EXPECT_STREQ(set.Buffer(), "set welcomemsg Hi there Ana");
    // a line with letters outside ASCII goes out in its ASCII form, in its place
    {
        qvp::Error e;
        auto done = l.executeCommands(
            qvp::Array{qvp::Value("set welcomemsg Zo\u00eb R\u00e9my"), qvp::Value("get welcomemsg")}, *a.dev, &e);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(e.code(), 0) << e.localizedDescription();
        ASSERT_EQ(done->size(), 2u);
        EXPECT_EQ(m.paramText(107), "Zoe Remy");
        EXPECT_EQ(cleaned((*done)[1]), "Zoe Remy");
    }
    // 145 bytes: empty for the memory figure, data for the clear
    EXPECT_TRUE(l.parseMemory(at(15), &u, &u2));
    EXPECT_EQ(u, 100u);
    EXPECT_GT(u2, 0u);
    EXPECT_TRUE(l.armbandHasData(at(15)));
    EXPECT_TRUE(l.parseUnsigned(at(16), &u));
    EXPECT_EQ(u, m.paramU32(37));

    // the secure dump, with data and without
    for (bool withData : {true, false}) {
        SCOPED_TRACE(withData ? "data" : "no data");
        m.dataFile().setFile(withData ? qvemu::DataFileBuilder::pattern(300, 5) : std::vector<uint8_t>{});
        qvp::Error e;
        auto dump = l.executeCommand(std::string("ret X ") + kKey, *a.dev, &e);
        ASSERT_TRUE(dump.has_value()) << e.localizedDescription();
        qvp::Value reply(*dump);
        unsigned char* hex = nullptr;
        unsigned size = 0;
        ASSERT_TRUE(l.parseRetX(&reply, kKey, &hex, &size)) << dump->substr(0, 80);
        ASSERT_NE(hex, nullptr);
        EXPECT_EQ(std::strlen(reinterpret_cast<char*>(hex)) + 1, size);
        if (withData)
            EXPECT_GT(size, 600u);
        else
            EXPECT_EQ(size, 17u);
        for (unsigned i = 0; i + 1 < size; ++i) EXPECT_TRUE(std::isxdigit(hex[i])) << i;
        std::free(hex);
    }

    // the Bluetooth model's address and name
    Armband& rx = attach("rx720", ArmbandKind::RX720, 4200720);
    ASSERT_TRUE(rx.dev);
    qvp::Error be;
    auto bt = list().executeCommands(qvp::Array{qvp::Value("get bluetoothaddr"), qvp::Value("get bluetoothname")},
                                     *rx.dev, &be);
    ASSERT_TRUE(bt.has_value());
    ASSERT_EQ(be.code(), 0) << be.localizedDescription();
    int32_t addr[6] = {};
    EXPECT_TRUE(l.parseBluetoothAddr(&(*bt)[0], addr)) << (*bt)[0].asString();
    EXPECT_EQ(std::vector<int32_t>(addr, addr + 6), (std::vector<int32_t>{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}));
    std::string name;
    EXPECT_TRUE(l.parseString(&(*bt)[1], &name));
    EXPECT_EQ(name, rx.model().paramText(121));
}

// A bootloader that acknowledges everything and programs nothing: the
// armband comes back with its old firmware, which the version read back
// after the transfer shows; the write fails as a transfer does, with both
// versions, and the settings are back.
TEST_F(FirmwareTransfer, ABootloaderThatProgramsNothingFailsTheWrite) {
    struct Case {
        const char* name;
        ArmbandKind kind;
        uint32_t serial;
    } cases[] = {{"srec-lies", ArmbandKind::GR24, 4200031}, {"token-lies", ArmbandKind::RX720, 4200731}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armband& a = attach(c.name, c.kind, c.serial);
        ASSERT_TRUE(a.dev);
        personalise(a);
        a.model().setVersion(8, 1, 5);
        Settings before = readSettings(list(), *a.dev);
        const uint32_t t0 = clockSeconds();
        if (a.logic->srec()) {
            qvboot::SrecFaults lies;
            lies.programNothing = true;
            a.logic->srec()->setFaults(lies);
        } else {
            qvboot::TokenFaults lies;
            lies.programNothing = true;
            a.logic->token()->setFaults(lies);
        }
        a.logic->setImageVersion(9, 3, 4);
        const qvboot::Bytes body =
            a.logic->srec() ? qvboot::srecBody(0x1000, qvboot::randomBytes(200, 6), 32) : qvboot::tokenBody(20, 6);
        qvp::LogCapture log;
        auto result = transfer(a, qvboot::makeImage("9.03.04", body));
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << "a write the armband does not show is no success";
        const qvp::Error& e = **result;
        EXPECT_EQ(e.code(), 15);
        const std::string why = "Firmware not written: the armband runs 8.1.5 after the transfer of 9.3.4.";
        EXPECT_EQ(e.localizedDescription(), why);
        EXPECT_TRUE(log.contains(why));
        EXPECT_TRUE(e.userInfo().get(kQVFirmwareImageSent).asBool());
        EXPECT_EQ(a.model().flashes(), 0);
        EXPECT_FALSE(a.logic->inBootloader());
        EXPECT_TRUE(a.dev->savedFirmwareState().empty()) << "the armband answers: nothing to go on with";
        Settings after = readSettings(list(), *a.dev);
        EXPECT_EQ(after.major, 8u);
        expectRestored(before, after, clockSeconds() - t0);
    }
}

// An image whose text reads as no version is confirmed against the version
// the service sent with it; where neither tells one the write is not
// confirmed. Both bootloaders lie: they acknowledge all and program nothing.
TEST_F(FirmwareTransfer, AWriteIsConfirmedAgainstTheServicesVersionWhenTheImageTellsNone) {
    struct Kind {
        const char* name;
        ArmbandKind kind;
        uint32_t serial;
    } kinds[] = {{"srec-texts", ArmbandKind::GR24, 4200032}, {"token-texts", ArmbandKind::RX720, 4200732}};
    const char* const texts[] = {"0.9.9", "9.3", "9.3.4b", "v9.3.4", "9.3.4.1", ""};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Armband& a = attach(k.name, k.kind, k.serial);
        ASSERT_TRUE(a.dev);
        a.model().setVersion(8, 1, 5);
        a.logic->setImageVersion(9, 3, 4);
        if (a.logic->srec()) {
            qvboot::SrecFaults lies;
            lies.programNothing = true;
            a.logic->srec()->setFaults(lies);
        } else {
            qvboot::TokenFaults lies;
            lies.programNothing = true;
            a.logic->token()->setFaults(lies);
        }
        const qvboot::Bytes body =
            a.logic->srec() ? qvboot::srecBody(0x1000, qvboot::randomBytes(64, 7), 32) : qvboot::tokenBody(2, 7);
        for (const char* text : texts) {
            SCOPED_TRACE(std::string("text \"") + text + "\"");
            auto result = transfer(a, qvboot::makeImage(text, body), nullptr, 10, QVDevice::FirmwareVersion{9, 3, 4});
            ASSERT_TRUE(result.has_value());
            ASSERT_TRUE(result->has_value()) << "a write the armband does not show is no success";
            EXPECT_EQ((*result)->code(), 15);
            EXPECT_EQ((*result)->localizedDescription(),
                      "Firmware not written: the armband runs 8.1.5 after the transfer of 9.3.4.");
            EXPECT_TRUE((*result)->userInfo().get(kQVFirmwareImageSent).asBool());
        }
        // neither the image nor the service tells the version
        qvp::LogCapture log;
        auto result = transfer(a, qvboot::makeImage("", body));
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        const std::string why = "Firmware version not confirmed: neither the image nor the service tells its version.";
        EXPECT_EQ((*result)->code(), 15);
        EXPECT_EQ((*result)->localizedDescription(), why);
        EXPECT_TRUE((*result)->userInfo().get(kQVFirmwareUnconfirmed).asBool());
        EXPECT_TRUE((*result)->userInfo().get(kQVFirmwareImageSent).asBool());
        EXPECT_TRUE(log.contains(why));
        EXPECT_EQ(a.model().flashes(), 0);

        // an honest bootloader: the service's version is the one it shows
        if (a.logic->srec())
            a.logic->srec()->setFaults({});
        else
            a.logic->token()->setFaults({});
        result = transfer(a, qvboot::makeImage("v9.3.4", body), nullptr, 10, QVDevice::FirmwareVersion{9, 3, 4});
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->has_value()) << (*result)->localizedDescription();
        EXPECT_EQ(a.model().version(), (std::array<uint32_t, 3>{9, 3, 4}));
    }
}

// A forced write is for an armband in its bootloader: one that answers the
// settings read gets nothing, and the refusal names it and its version.
TEST_F(FirmwareTransfer, AForcedWriteRefusesAnArmbandThatAnswers) {
    Armband& a = attach("forced-answers", ArmbandKind::GR24, 4200033);
    ASSERT_TRUE(a.dev);
    a.model().setVersion(9, 9, 9);
    auto dev = a.dev;
    const qvp::Bytes image = qvboot::makeImage("9.03.04", qvboot::srecBody(0x1000, {1, 2, 3}, 16));
    auto result = onWorker<std::optional<qvp::Error>>([dev, image] { return dev->writeFirmware(image, true, 10); });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    const qvp::Error& e = **result;
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.localizedDescription(),
              "Armband 4200033 answers with firmware 9.9.9: it is not in its bootloader, no image is forced on it.");
    EXPECT_TRUE(e.userInfo().get(kQVFirmwareArmbandAnswers).asBool());
    EXPECT_FALSE(e.userInfo().contains(kQVFirmwareImageSent));
    EXPECT_EQ(e.userInfo().get("QVSerialNumber").asString(), "4200033");
    EXPECT_EQ(e.userInfo().get("QVVersionMinor").asUInt32(), 9u);
    EXPECT_EQ(a.logic->srec()->record().bootEntries, 0);
    EXPECT_EQ(a.model().version(), (std::array<uint32_t, 3>{9, 9, 9}));
}

// A main thread that does not serve its loop holds a transfer up once, not
// for every report of the library; a report that reaches it only after the
// transfer is not delivered.
TEST_F(FirmwareTransfer, UnservedMainThreadHoldsTheTransferUpOnce) {
    Armband& a = attach("wisplet", ArmbandKind::Wisplet, 4200025);
    ASSERT_TRUE(a.dev);
    a.model().setVersion(8, 1, 5);
    a.logic->setImageVersion(8, 1, 6);
    Progress progress;
    a.dev->setProgressDelegate(&progress, 7);
    std::optional<qvp::Error> result;
    auto dev = a.dev;
    const qvboot::Bytes body = qvboot::srecBody(0x3000, qvboot::randomBytes(480, 8), 16);
    qvp::LogCapture log;
    (void)CLogDriver::Instance()->SetLogging(4, 30000, nullptr);  // warnings too
    std::thread worker([&] { result = dev->writeFirmware(qvboot::makeImage("8.01.06", body), false, 10); });
    worker.join();  // the main thread waits without serving its loop
    (void)CLogDriver::Instance()->SetLogging(4, 40000, nullptr);
    ASSERT_FALSE(result.has_value()) << result->localizedDescription();
    int waits = 0;
    for (const auto& r : log.records()) waits += r.text.find("Firmware progress not delivered") != std::string::npos;
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(progress.values(), (std::vector<double>{0, 3, 6, 80, 90, 94, 98, 100}));
    for (int i = 0; i < 10; ++i) (void)qvp::RunLoop::main().runOnce(qvp::RunLoop::now() + 10ms);
    a.dev->setProgressDelegate(nullptr, 0);
    EXPECT_EQ(progress.values().size(), 8u) << "nothing after the end of the transfer";
}
