// The firmware write entry through a whole transfer, over the scripted serial
// library and the registry's test upgrade library: where and when the
// transfer's progress reaches the caller, and what the transfer's outcome
// becomes.
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "QVArmband.h"
#include "QVError.h"
#include "QVSession.h"

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvp::Dict;
using qvp::Error;
using qvp::Value;

const std::string kLib = std::string(QVARM_DIR) + "/lib/";
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kGR24 = 4096;

struct Library {
    explicit Library(const std::string& file) : handle(dlopen((kLib + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void* handle;
};

struct Progress : QVProgressDelegate {
    std::mutex m;
    std::vector<double> seen;
    std::vector<std::thread::id> threads;
    void progressPercent(double percent, uint64_t) override {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(percent);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<double> values() {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
    bool allOn(std::thread::id id) {
        std::lock_guard<std::mutex> l(m);
        for (auto t : threads)
            if (t != id) return false;
        return !threads.empty();
    }
};

// what a progress function receives
std::mutex g_callbackMutex;
std::vector<std::pair<uint64_t, int>> g_callbacks;
void progressFunction(uint64_t id, int percent) {
    std::lock_guard<std::mutex> l(g_callbackMutex);
    g_callbacks.emplace_back(id, percent);
}

// the whole transfer's reports: fixed steps and the library's 0, 50, 100
const std::vector<double> kFullRun = {0, 3, 6, 6, 43, 80, 80, 90, 94, 98, 100};

Dict firmwareDict() {
    const std::string body = "IMAGE-BODY";
    qvp::Bytes b(QV_SIZE_FIRMWAREIMAGE + body.size());
    auto* img = reinterpret_cast<tagQVFIRMWAREIMAGE*>(b.data());
    InitFirmwareImage(img);
    img->uBoardSeries = 14;
    img->uLength = static_cast<uint32_t>(body.size());
    std::memcpy(b.data() + QV_SIZE_FIRMWAREIMAGE, body.data(), body.size());
    HashFirmwareImage(img);
    Dict d;
    d.set(kQVFWMajor, uint32_t{9});
    d.set(kQVFWMinor, uint32_t{3});
    d.set(kQVFWRevision, uint32_t{1});
    d.set(kQVFWBatteryMinimum, uint32_t{25});
    d.set(kQVFWImage, Value(b));
    return d;
}

}  // namespace

class FirmwareEntry : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // set for the whole process: removed at exit
        static qvtest::TempDir lockDir("qvarmfw");
        QVDevice::setLockDirectory(lockDir.file("quovera/"));
        setenv("QVSTUB_ATTACHED", "5:4096:1", 1);
        ASSERT_NE(DeviceList::sharedDeviceList(), nullptr);
        for (auto& d : DeviceList::existingDeviceList()->allDevices())
            if (d->locationID() == kGR24) band_ = std::dynamic_pointer_cast<QVArmband>(d);
        ASSERT_NE(band_, nullptr);
        ASSERT_TRUE(band_->takeOwnership(QVDevice::kMainThreadOwner));
        session_ = std::make_shared<QVSession>();
        session_->setKey(kKey);
        ASSERT_TRUE(band_->linkWithSession(session_));
        band_->setProductCode(200);
    }
    static void TearDownTestSuite() {
        band_->close();
        band_.reset();
        session_.reset();
    }

protected:
    void SetUp() override {
        serial.fn<void (*)()>("stubarm_reset")();
        upgrade.fn<void (*)()>("stub_upgrade_reset")();
        // the version the test upgrade library reads from every image: the
        // armband shows it once written
        reply("get version", "Version: 9.04.02\r\n");
        reply("get capabilities", "Capabilities: 2\r\n");
        reply("get battery", "Battery voltage: 4.100  Max voltage: 4.200 Charged to 77%\r\n");
        reply("get epoch", "There have been 1300000000 seconds since the epoch.  Time zone -5.\r\n");
        reply("get serial", "Serial number: 4200117\r\n");
        reply("file size", "FILE: 100 bytes of 4194304, 0 percent used\r\n");
        serial.fn<void (*)(unsigned)>("stubarm_set_capabilities")(2);
        QVArmband::setServerTimeSource([] { return int64_t{1300000000}; });
        std::lock_guard<std::mutex> l(g_callbackMutex);
        g_callbacks.clear();
    }
    void reply(const char* cmd, const char* text) {
        serial.fn<void (*)(const char*, const char*, int)>("stubarm_set_reply")(cmd, text, 0);
    }
    std::string lastUpgradeCall() {
        char buf[512] = {};
        upgrade.fn<int (*)(char*, int)>("stub_upgrade_last_call")(buf, sizeof buf);
        return buf;
    }

    Library serial{"libqvserialorvio24.so"};
    Library upgrade{"libqvupgradeorvio24.so"};
    static std::shared_ptr<QVArmband> band_;
    static std::shared_ptr<QVSession> session_;
};
std::shared_ptr<QVArmband> FirmwareEntry::band_;
std::shared_ptr<QVSession> FirmwareEntry::session_;

TEST_F(FirmwareEntry, AWholeTransferReportsOnTheCallersThreadWhicheverItIs) {
    const Dict fw = firmwareDict();
    // the test's main thread, and a thread without a run loop of its own
    // while the main thread serves none
    for (bool onMain : {true, false}) {
        SCOPED_TRACE(onMain ? "main thread" : "second thread");
        Progress progress;
        auto run = [&] {
            Error err(qvp::kGeneralErrorDomain, 4242);
            const bool ok = band_->writeFirmware(&fw, 0, &progress, 8, &err);
            return std::make_tuple(ok, err.code(), std::this_thread::get_id());
        };
        std::tuple<bool, int64_t, std::thread::id> result;
        if (onMain) {
            result = run();
        } else {
            auto f = std::async(std::launch::async, run);
            ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            result = f.get();
        }
        auto [ok, code, thread] = result;
        EXPECT_TRUE(ok);
        EXPECT_EQ(code, 4242);  // a success leaves the caller's error as it was
        // every report, the library's own included, reached the caller
        // before the call returned
        EXPECT_EQ(progress.values(), kFullRun);
        EXPECT_TRUE(progress.allOn(thread));
        // the image body and the session key went to the library
        EXPECT_EQ(lastUpgradeCall().rfind(std::string("doUpgrade|") + kKey + "|10|IMAGE-BODY|", 0), 0u)
            << lastUpgradeCall();
        // the delegate lived for the call only
        band_->propagateProgressPercent(50, nullptr, band_.get());
        EXPECT_EQ(progress.values(), kFullRun);
    }
}

TEST_F(FirmwareEntry, TheFlatFormReportsThroughTheProgressFunction) {
    const Dict fw = firmwareDict();
    tagQVFIRMWARE* record = nullptr;
    ASSERT_TRUE(DeviceUtils::firmwareDict(&fw, &record));
    band_->setCallback(&progressFunction, 77);
    Error err;
    // the record form does not examine the flags
    EXPECT_TRUE(band_->writeFirmwareFromStruct(record, 5, &err)) << err.localizedDescription();
    band_->setCallback(nullptr, 0);
    (void)DeviceUtils::freeFirmwareStruct(record);
    std::lock_guard<std::mutex> l(g_callbackMutex);
    std::vector<int> percents;
    for (auto& [id, p] : g_callbacks) {
        EXPECT_EQ(id, 77u);
        percents.push_back(p);
    }
    EXPECT_EQ(percents, (std::vector<int>{0, 3, 6, 6, 43, 80, 80, 90, 94, 98, 100}));
}

TEST_F(FirmwareEntry, AFailedTransferGivesTheThreadsErrorExactly) {
    upgrade.fn<void (*)(int)>("stub_upgrade_set_result")(-3);
    const Dict fw = firmwareDict();
    Progress progress;
    Error err;
    EXPECT_FALSE(band_->writeFirmware(&fw, 0, &progress, 1, &err));
    EXPECT_EQ(err.code(), 15);
    EXPECT_EQ(err.domain(), QVErrorDomain);
    EXPECT_EQ(err.localizedDescription().rfind("Error while transferring firmware: -3, ", 0), 0u)
        << err.localizedDescription();
    EXPECT_EQ(progress.values(), (std::vector<double>{0, 3, 6, 6, 43, 80}));
    // the armband answers again: the next write goes through
    upgrade.fn<void (*)(int)>("stub_upgrade_set_result")(0);
    Error again;
    EXPECT_TRUE(band_->writeFirmware(&fw, 0, &again)) << again.localizedDescription();
}
