// The frame of the plain functions and the object pieces that need no
// armband: exceptions become results, a session takes each device
// notification once, and the device manager's own checks.
#include "DeviceUtils.h"
#include "FlatInternal.h"
#include "QVDeviceManager.h"
#include "QVFlatAPI.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "QVSystem.h"
#include "SdkLog.h"

#include <qvplatform/Error.h>
#include <qvplatform/NotificationCenter.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks the layer between the plain functions and the objects behind them. Code that throws is
// run through qvflat::guarded, log lines are caught with a tap, and records come from the
// library's own allocators instead of being laid out by hand. The Sessions fixture makes a real
// session from a small configuration file. Its tests then post notifications as the registry
// would, and use the device manager before and after the session is closed.
TEST(FlatFrame, ExceptionsBecomeResults) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        QVERROR result;
    };
    // The named exceptions are told apart by their name text, and an unknown name falls back to
    // the internal error. std::bad_alloc is itself a std::exception but has a result of its own,
    // so it must be recognised before the general case. The thrown int covers types outside that
    // family.
    const Case cases[] = {
        {"missing library", [] { throw qvp::NamedException("QVMissingLibraryException", "Unable to load x"); },
         QV_ERROR_LIBRARY},
        {"deadlock", [] { throw qvp::NamedException("QVDeadlock", "waited 60 s"); }, QV_ERROR_BUSY},
        {"other named", [] { throw qvp::NamedException("Other", "?"); }, QV_ERROR_INTERNAL},
        {"memory", [] { throw std::bad_alloc(); }, QV_ERROR_INSUFFICIENT_MEMORY},
        {"standard", [] { throw std::out_of_range("x"); }, QV_ERROR_INTERNAL},
        {"anything", [] { throw 42; }, QV_ERROR_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* handle = nullptr;
        const QVERROR rc = qvflat::guarded([&]() -> QVERROR {
            c.raise();
            // Reached only if raise returns. The handle staying null shows that the body stopped
            // at the throw and that guarded wrote nothing in its place.
            handle = &handle;
            return QV_SUCCESS;
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(handle, nullptr);
    }
}

// One version, the project's, through both interfaces.
TEST(FlatSystem, OneVersionThroughBothInterfaces) {
    int32_t major = -1, minor = -1, revision = -1;
    ASSERT_EQ(QV_GetVersion(&major, &minor, &revision), QV_SUCCESS);
    // The object interface counts in unsigned numbers, hence the casts below. The 9s differ from
    // the real parts, so an output that was not written is noticed.
    uint32_t objMajor = 9, objMinor = 9, objRevision = 9;
    ASSERT_TRUE(QVSystem::GetVersionMajor(&objMajor, &objMinor, &objRevision, nullptr));
    EXPECT_EQ(objMajor, static_cast<uint32_t>(major));
    EXPECT_EQ(objMinor, static_cast<uint32_t>(minor));
    EXPECT_EQ(objRevision, static_cast<uint32_t>(revision));
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision), QVTEST_VERSION);
}

TEST(FlatFrame, AddressesAreLoggedInFullAndNullTextsAsNull) {
    // Declared before the tap because the tap's callback appends to it: locals are destroyed in
    // reverse order, so the tap goes first.
    std::vector<std::string> lines;
    qvsdk::SdkLogTap tap([&](int, const std::string& text) { lines.push_back(text); });
    // Needs more than 32 bits, so an address cut on its way to the log would show as 0x12345678
    // and miss the expected lines.
    void* high = reinterpret_cast<void*>(uintptr_t{0x7FFF12345678});
    void* out = nullptr;
    EXPECT_EQ(QV_OpenDevice(high, 1, nullptr, &out), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QV_CloseDevice(high), QV_ERROR_INVALID_PARAMETER);
    // The information pointer is null as well, yet the handle error is returned: the handle is
    // checked first.
    EXPECT_EQ(QV_GetDeviceInfo(high, nullptr), QV_ERROR_INVALID_HANDLE);
    const std::vector<std::string> expected = {
        "Opening device, hInstance: 0x7FFF12345678, deviceID: 0x1, SerialNumber: (null)",
        "Closing hDevice: 0x7FFF12345678",
        "Invalid device handle",
    };
    // Looks for exact lines but not for their order, so further log output between them does no
    // harm.
    for (const auto& e : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << e;
}

// Results and series as the service's replies make them: a series handed
// to the result free is refused, never taken apart as a result.
TEST(FlatMemory, SeriesIsNeverFreedAsAResult) {
    tagQVDATASERIES* series = DeviceUtils::allocDataSeries(3);
    ASSERT_NE(series, nullptr);
    // A marker value, read back after the two refused frees to show that the block was neither
    // released nor changed.
    QVDataSeriesValues(series)[0] = 1.5;
    // The headers of a series and a result are both 32 bytes, so size alone could not tell them
    // apart. A series also has no way through the general free and needs QV_FreeQVDataSeries.
    EXPECT_EQ(QV_Free(series), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_FreeQVDataResults(reinterpret_cast<tagQVDATARESULT*>(series)), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QVDataSeriesValues(series)[0], 1.5);  // untouched
    // a copy of a series is a series as well
    void* copy = nullptr;
    ASSERT_EQ(Clone(series, &copy), QV_SUCCESS);
    EXPECT_EQ(QV_Free(copy), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QVDataSeriesValues(static_cast<tagQVDATASERIES*>(copy))[0], 1.5);
    EXPECT_EQ(QV_FreeQVDataSeries(static_cast<tagQVDATASERIES*>(copy)), QV_SUCCESS);
    EXPECT_EQ(QV_FreeQVDataSeries(series), QV_SUCCESS);

    tagQVDATARESULT* result = DeviceUtils::allocDataResults(2);
    ASSERT_NE(result, nullptr);
    // From here the result owns the series: the single QV_Free below releases both, and the empty
    // second slot is skipped.
    QVDataResultsSeries(result)[0] = DeviceUtils::allocDataSeries(4);
    QVDataResultsSeries(result)[1] = nullptr;
    EXPECT_EQ(QV_Free(result), QV_SUCCESS);
}

// Sessions here are made with the registry over the test device libraries,
// no armband attached.
class Sessions : public ::testing::Test {
protected:
    // Writes a configuration with just a server address and makes the session from it. If no
    // session comes back, the fatal assertion keeps the test body from running.
    void SetUp() override {
        conf_ = dir_.file("session.conf");
        std::ofstream(conf_) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
        qvp::Error error;
        session_ = QVSessionManager::sharedQVSessionManager()->sessionWithKey("0A1B", conf_, 0, &error);
        ASSERT_TRUE(session_);
    }
    // The session is null here if SetUp failed or if the test has already dropped it.
    void TearDown() override {
        if (session_) session_->close();
    }
    qvtest::TempDir dir_{"qvflatobj"};
    std::string conf_;
    std::shared_ptr<QVSession> session_;
};

// Filled by a plain function pointer that carries no context but a number, so the record has to be
// global and is cleared before use.
std::vector<std::pair<bool, uint32_t>> g_seen;
void record(uint64_t, bool connect, tagQVDEVICEINFO* info) { g_seen.emplace_back(connect, info->deviceID); }

TEST_F(Sessions, SessionTakesEachDeviceNotificationOnce) {
    g_seen.clear();
    session_->setNotificationCallback(record, 1);
    qvp::Dict info;
    info.set("QVDeviceId", qvp::Value(uint32_t{3}));
    info.set("QVDeviceType", qvp::Value(uint32_t{1}));
    info.set("QVDeviceFamily", qvp::Value(uint32_t{2}));
    // the registry's own post: the registry as object, the information as
    // user info; one post, one call
    int registry = 0;
    qvp::NotificationCenter::local().post("QVArmbandSDKDeviceConnect", &registry, info);
    // Checked right after the post with no waiting, so the callback must have run by the time post
    // returns.
    ASSERT_EQ(g_seen.size(), 1u);
    qvp::NotificationCenter::local().post("QVArmbandSDKDeviceDisconnect", &registry, info);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], std::make_pair(true, 3u));
    EXPECT_EQ(g_seen[1], std::make_pair(false, 3u));
    // Takes the callback out again, so that later notifications do not reach the record.
    session_->setNotificationCallback(nullptr, 0);
}

TEST_F(Sessions, DeviceManagerChecks) {
    auto manager = session_->deviceManager();
    ASSERT_TRUE(manager);
    qvp::Error error;
    EXPECT_EQ(manager->openDevice(nullptr, nullptr, &error), nullptr);
    // 4 is the value of QV_ERROR_INVALID_PARAMETER: object errors carry the plain interface's
    // numbers.
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(error.localizedFailureReason(), "deviceID is NULL");
    EXPECT_EQ(manager->openDevice(nullptr, nullptr, nullptr), nullptr);  // the error is optional

    // a closed session: the manager keeps the object, but it is stale
    session_->close();
    qvp::Error stale;
    EXPECT_FALSE(manager->enumerateDevicesForFamily(30, 3, &stale).has_value());
    EXPECT_EQ(stale.code(), 5);
    EXPECT_EQ(stale.localizedFailureReason(), "QV_EnumerateDevices error");
    // A real id is needed here. With null the call would stop at the check above and never get to
    // the closed session.
    qvp::Value id(uint32_t{1});
    qvp::Error openError;
    EXPECT_EQ(manager->openDevice(&id, nullptr, &openError), nullptr);
    EXPECT_EQ(openError.code(), 5);
    EXPECT_EQ(openError.localizedFailureReason(), "QV_OpenDevice error");
    manager->close();
    // Dropping the pointer makes TearDown skip its own close, since the session was closed above.
    session_.reset();
}

}  // namespace
