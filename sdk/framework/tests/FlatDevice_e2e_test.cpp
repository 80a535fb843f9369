// The device functions of the plain interface end to end: the real device
// libraries talk to the emulated armband on a umockdev test bed.
#include "DeviceList.h"
#include "QVDeviceManager.h"
#include "QVFlatAPI.h"
#include "QVDevice.h"
#include "QVError.h"
#include "QVSession.h"
#include "QVSessionManager.h"

#include <libpacket/maintainer.h>
#include <qvplatform/Log.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qv_settings.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kSerial = 4200313;  // a lock file of its own

// Polls every 10 ms, 300 times at most, so about three seconds pass before one last check decides.
// Plugging and unplugging are noticed some time after the test bed acts, so tests wait on a
// condition instead of sleeping for a fixed time.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::mutex g_eventsMutex;
// Notifications in the order they came, each as (connected, deviceID). The mutex above guards the
// list, because a callback may add to it while a test reads it.
std::vector<std::pair<bool, uint32_t>> g_events;
void onDevice(uint64_t, bool connect, tagQVDEVICEINFO* info) {
    std::lock_guard<std::mutex> l(g_eventsMutex);
    g_events.emplace_back(connect, info->deviceID);
}

// Another program that holds a file locked (flock(1)) until it goes.
class OtherHolder {
public:
    // When a pipe or the fork fails, nothing is thrown: holds() then returns false, and that is
    // where the test notices.
    explicit OtherHolder(const std::string& path) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 gives copies without the close-on-exec flag, so only standard input and output
            // survive the exec. The child's own copy of the writing end of in must not survive, or
            // cat would never see the end of its input when the parent closes its end.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("flock", "flock", "--exclusive", "--nonblock", path.c_str(), "-c", "echo held; exec cat",
                   static_cast<char*>(nullptr));
            // Reached only when flock could not be started. _exit leaves without running the exit
            // handlers and flushing the buffers copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // Without this close the parent would itself keep the pipe open for writing, and the read
        // in holds() would wait for ever when flock ends without the lock.
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~OtherHolder() {
        // This has to come before the waitpid: cat runs until its input ends, so waiting first
        // would never return. After the wait the lock is free again, and the next holder can take
        // it at once.
        if (in_ >= 0) close(in_);  // cat ends, and flock with it
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_ >= 0) close(out_);
    }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;
    // it says so once it holds the lock, or ends without it
    bool holds() {
        // One byte more than is read, so the text stays terminated. The read blocks until the word
        // arrives or the child ends. Ask only once for each holder: the word is written a single
        // time, and a second read would wait.
        char said[8] = {};
        return out_ >= 0 && read(out_, said, sizeof said - 1) > 0 && std::strncmp(said, "held", 4) == 0;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// The length is compared first because a shorter text would make the start position wrap round,
// and compare would throw.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// One test bed, one emulated armband and one link serve the whole suite, while each test gets a
// session of its own. The tests run in the order they are written and hand the armband on, so a
// test that unplugs it has to plug it in again and restart the link before it ends.
class FlatDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // lock files of its own: other programs hold armbands at the same USB locations
        lockDir_ = std::make_unique<qvtest::TempDir>("qvflatlocks");
        // Set before anything is opened, so that each lock taken in this suite lands in the
        // temporary directory.
        QVDevice::setLockDirectory(lockDir_->path());
        bed_ = std::make_unique<qvemu::UsbTestbed>();
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        id_ = bed_->plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "1");
        model_ = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24, kSerial);
        startLink();
        confDir_ = std::make_unique<qvtest::TempDir>("qvflate2e");
        conf_ = confDir_->file("session.conf");
        std::ofstream(conf_) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
    }
    static void TearDownTestSuite() {
        // The link goes first: it calls the model's handler and works on the bed's descriptor, so
        // both must outlive it.
        link_->stop();
        link_.reset();
        model_.reset();
        bed_.reset();
        confDir_.reset();
        lockDir_.reset();
    }
    // Builds a new link on the descriptor the bed has for the armband at this moment, so it is
    // called again after each replug. The model is kept, and with it the serial number and the
    // settings written to the armband.
    static void startLink() {
        link_ = std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(id_), qvemu::ArmbandLink::Options{false, 921600});
        link_->setHandler(model_->handler());
        link_->start();
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        ASSERT_EQ(QV_Initialize("0123456789ABCDEF", conf_.c_str(), 7, &instance_), QV_SUCCESS);
    }
    // Also runs after a failed ASSERT, so the session is released then too. A test that releases
    // the session itself must set instance_ to null, or this second release would fail.
    void TearDown() override {
        if (instance_) {
            EXPECT_EQ(QV_Release(instance_), QV_SUCCESS);
        }
    }
    // Waits until exactly one device is listed and gives its ID, or 0 when that does not happen in
    // time. A second device left plugged in by an earlier test would therefore make it fail as
    // well.
    uint32_t firstDeviceID() {
        tagQVDEVICEINFO d[4];
        uint32_t n = 4;
        EXPECT_TRUE(waitFor([&] {
            // The call overwrites n with the number found, so the room has to be set again before
            // each try.
            n = 4;
            return QV_EnumerateDevices(instance_, 30, 3, d, &n) == QV_SUCCESS && n == 1;
        }));
        return n == 1 ? d[0].deviceID : 0;
    }

    void* instance_ = nullptr;
    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::unique_ptr<qvemu::ArmbandModel> model_;
    static std::unique_ptr<qvemu::ArmbandLink> link_;
    // The bed's own id for the armband, good across unplug and replug. It is not the deviceID the
    // registry gives, which tests have to ask for again.
    static qvemu::UsbTestbed::Id id_;
    static std::string conf_;
    static std::unique_ptr<qvtest::TempDir> confDir_;
    static std::unique_ptr<qvtest::TempDir> lockDir_;
};
std::unique_ptr<qvemu::UsbTestbed> FlatDevices::bed_;
std::unique_ptr<qvemu::ArmbandModel> FlatDevices::model_;
std::unique_ptr<qvemu::ArmbandLink> FlatDevices::link_;
qvemu::UsbTestbed::Id FlatDevices::id_ = 0;
std::string FlatDevices::conf_;
std::unique_ptr<qvtest::TempDir> FlatDevices::confDir_;
std::unique_ptr<qvtest::TempDir> FlatDevices::lockDir_;

TEST_F(FlatDevices, A_EnumerateCounts) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    // room is passed as the size of the array, and count is what must come back in the same
    // variable. With no room at all the count returned is 0, not the number of devices that would
    // have fitted.
    struct Case {
        uint32_t room, family, type;
        QVERROR rc;
        uint32_t count;
    };
    const Case cases[] = {
        {4, 30, 3, QV_SUCCESS, 1}, {0, 30, 3, QV_ERROR_INSUFFICIENT_BUFFER, 0},
        {1, 30, 3, QV_SUCCESS, 1}, {4, 2, 1, QV_SUCCESS, 1},  // a GR24 armband
        {4, 4, 1, QV_SUCCESS, 0},                             // another family
        {4, 30, 2, QV_SUCCESS, 0},                            // communicators only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.room) + "/" + std::to_string(c.family) + "/" + std::to_string(c.type));
        tagQVDEVICEINFO d[4];
        // Filled with a pattern that is not zero, so that a zero size found later proves the call
        // wrote there. With room for 4 and one armband found, d[0] is filled and d[1] to d[3] must
        // be cleared.
        std::memset(d, 0xEE, sizeof d);
        uint32_t n = c.room;
        EXPECT_EQ(QV_EnumerateDevices(instance_, c.family, c.type, d, &n), c.rc);
        EXPECT_EQ(n, c.count);
        if (c.count == 1) {
            EXPECT_EQ(d[0].lStructSize, 16u);
            EXPECT_EQ(d[0].deviceID, id);
            EXPECT_EQ(d[0].type, 1u);
            EXPECT_EQ(d[0].family, 2u);
        }
        for (uint32_t i = c.count; i < c.room; ++i) EXPECT_EQ(d[i].lStructSize, 0u);  // cleared
    }
    uint32_t n = 4;
    EXPECT_EQ(QV_EnumerateDevices(instance_, 30, 3, nullptr, &n), QV_SUCCESS);  // counted only
    EXPECT_EQ(n, 1u);
    n = 4;
    EXPECT_EQ(QV_EnumerateDevices(nullptr, 30, 3, nullptr, &n), QV_SUCCESS);  // no session lists nothing
    EXPECT_EQ(n, 0u);
}

TEST_F(FlatDevices, B_OpenRefusals) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    // A marker that is compared but never followed. A refused opening must leave the caller's
    // variable alone, so the marker has to be there afterwards.
    void* const untouched = reinterpret_cast<void*>(0x5);
    // A real address that was never handed out as a session. A null instance gives a different
    // code from this one.
    int notASession = 0;
    struct Case {
        void* instance;
        uint32_t id;
        const char* serial;
        bool out;
        QVERROR rc;
    };
    // Each case spoils one argument and keeps the others good, so the code that comes back belongs
    // to that argument alone.
    const Case cases[] = {
        {instance_, id, "123456789012", true, QV_ERROR_INVALID_PARAMETER},  // 12 characters
        {instance_, id, "12a", true, QV_ERROR_INVALID_PARAMETER},           // not decimal
        {instance_, id, "../x", true, QV_ERROR_INVALID_PARAMETER},
        {instance_, id + 100, nullptr, true, QV_ERROR_INVALID_PARAMETER},  // no such device
        {instance_, id, nullptr, false, QV_ERROR_INVALID_PARAMETER},       // no out place
        {nullptr, id, nullptr, true, QV_ERROR_INVALID_PARAMETER},          // no session: not found
        {&notASession, id, nullptr, true, QV_ERROR_INVALID_HANDLE},        // never a session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serial ? c.serial : "(null)") + " " + std::to_string(c.id));
        void* handle = untouched;
        EXPECT_EQ(QV_OpenDevice(c.instance, c.id, c.serial, c.out ? &handle : nullptr), c.rc);
        EXPECT_EQ(handle, untouched);
    }
}

// Takes one handle through its whole life: opened, refused to a second opener, used for reads and
// writes, tried with null records, closed, and tried again once it has ended. The last part does
// the same with a released session.
TEST_F(FlatDevices, C_OpenReadCloseAndHandles) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    void* device = nullptr;
    ASSERT_EQ(QV_OpenDevice(instance_, id, "", &device), QV_SUCCESS);  // "" is no serial number
    ASSERT_NE(device, nullptr);
    void* second = nullptr;
    // An armband has one open handle at a time, even within the same session. second stays null
    // because a failed opening writes nothing to it.
    EXPECT_EQ(QV_OpenDevice(instance_, id, nullptr, &second), QV_ERROR_ACCESS_DENIED);  // held
    EXPECT_EQ(second, nullptr);

    tagQVDEVICEINFO info{};
    EXPECT_EQ(QV_GetDeviceInfo(device, &info), QV_SUCCESS);
    EXPECT_EQ(info.lStructSize, 16u);
    EXPECT_EQ(info.deviceID, id);
    EXPECT_EQ(QV_GetDeviceInfo(device, nullptr), QV_ERROR_INVALID_PARAMETER);

    tagQVARMBANDCONFIG armband{};
    ASSERT_EQ(QV_ReadArmbandConfig(device, &armband), QV_SUCCESS);
    EXPECT_EQ(std::string(armband.szSerialNumber), std::to_string(kSerial));
    tagQVSUBJECTCONFIG subject{};
    ASSERT_EQ(QV_ReadSubjectConfig(device, &subject), QV_SUCCESS);
    std::strcpy(subject.szSubject, "flat");
    subject.dwDOB = 19800131;
    subject.uHeight = 70;
    subject.uWeight = 160;
    subject.uGender = 1;
    subject.uHanded = 2;
    subject.uSmokerStatus = 1;
    EXPECT_EQ(QV_WriteSubjectConfig(device, &subject), QV_SUCCESS);
    // A fresh, zeroed record, so the values compared below can only have come from the read.
    tagQVSUBJECTCONFIG back{};
    EXPECT_EQ(QV_ReadSubjectConfig(device, &back), QV_SUCCESS);
    EXPECT_STREQ(back.szSubject, "flat");
    EXPECT_EQ(back.dwDOB, 19800131u);
    tagQVDISPLAYCONFIG display{};
    EXPECT_EQ(QV_ReadDisplayConfig(device, &display), QV_SUCCESS);
    tagQVREMINDERS reminders{};
    EXPECT_EQ(QV_ReadReminders(device, &reminders), QV_SUCCESS);
    // Writes back just what was read, so the reminders stay as they were for later tests.
    EXPECT_EQ(QV_WriteReminders(device, &reminders), QV_SUCCESS);

    // null records: refused before anything is sent
    const size_t before = model_->requestCount();
    EXPECT_EQ(QV_ReadArmbandConfig(device, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_ReadSubjectConfig(device, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_WriteSubjectConfig(device, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_WriteDisplayConfig(device, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_ReadReminders(device, nullptr), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_ReadArmbandData(device, 0, nullptr, nullptr), QV_ERROR_INVALID_PARAMETER);
    {
        // the missing record is the firmware write's own refusal, with its text
        ASSERT_EQ(QV_SetLogging(4, 10000, nullptr), QV_SUCCESS);
        qvp::LogCapture capture;
        EXPECT_EQ(QV_WriteFirmware(device, 0, 0, nullptr, nullptr), QV_ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(capture.contains("No firmware"));
        (void)QV_SetLogging(4, 40000, nullptr);
    }
    EXPECT_EQ(model_->requestCount(), before);

    EXPECT_EQ(QV_CloseDevice(device), QV_SUCCESS);
    // The address is now no more than a key that the table of handles no longer holds. Closing it
    // again counts as a bad parameter, while the other calls below report a bad handle.
    EXPECT_EQ(QV_CloseDevice(device), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QV_GetDeviceInfo(device, &info), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QV_ReadArmbandConfig(device, &armband), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QV_ClearArmbandData(device, 0), QV_ERROR_INVALID_HANDLE);

    // open again after the close; a stale session cannot list or open
    ASSERT_EQ(QV_OpenDevice(instance_, id, nullptr, &device), QV_SUCCESS);
    EXPECT_EQ(QV_CloseDevice(device), QV_SUCCESS);
    void* stale = instance_;
    ASSERT_EQ(QV_Release(instance_), QV_SUCCESS);
    // Keeps TearDown from releasing the same session a second time.
    instance_ = nullptr;
    EXPECT_EQ(QV_Release(stale), QV_ERROR_INVALID_PARAMETER);
    uint32_t n = 4;
    tagQVDEVICEINFO d[4];
    // A released session is an error here, unlike a null instance, which succeeds with an empty
    // list.
    EXPECT_EQ(QV_EnumerateDevices(stale, 30, 3, d, &n), QV_ERROR_INVALID_HANDLE);
    EXPECT_EQ(QV_OpenDevice(stale, id, nullptr, &device), QV_ERROR_INVALID_HANDLE);
}

TEST_F(FlatDevices, C2_ADataFileLargerThanTheReplyBufferIsRefusedByItsSize) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    void* device = nullptr;
    ASSERT_EQ(QV_OpenDevice(instance_, id, nullptr, &device), QV_SUCCESS);
    ASSERT_EQ(QV_SetLogging(4, 10000, nullptr), QV_SUCCESS);
    model_->tables().setCalibration(0, {120, 340, 0x7F, 0});  // one calibration in use
    // 3145728 is 3 * 1024 * 1024 and the largest size accepted. One byte more must already be
    // refused, and so must 4194304, which is well above it.
    for (uint32_t size : {3145728u, 3145729u, 4194304u}) {
        SCOPED_TRACE(size);
        model_->dataFile().setGeneratedFile(size, 5);
        qvp::LogCapture capture;
        tagQVARMBANDDATA* data = nullptr;
        const QVERROR rc = QV_ReadArmbandData(device, 0, nullptr, &data);
        EXPECT_EQ(model_->dataFile().usedSize(), size);
        if (size == 3145728u) {
            EXPECT_EQ(rc, QV_SUCCESS);
            if (data) {
                // Two for each byte of the file and one more: 6291457 for the 3145728 bytes used
                // here.
                EXPECT_EQ(QVArmbandDataDump(data)->uSensorBytes, 2 * size + 1);
                EXPECT_TRUE(ValidateDataDump(QVArmbandDataDump(data)));
                // The record was allocated by the read and belongs to the caller until it is given
                // back through this call.
                EXPECT_EQ(QV_FreeQVArmbandData(data), QV_SUCCESS);
            }
            continue;
        }
        EXPECT_EQ(rc, QV_ERROR_DEVICE_COMM);
        EXPECT_EQ(data, nullptr);
        EXPECT_TRUE(capture.contains("the armband holds " + std::to_string(size) + " bytes of data"));
        // No bulk request was made for this file, so the refusal rests on the size alone and comes
        // before any transfer.
        EXPECT_TRUE(model_->dataFile().bulkRequests().empty());
    }
    (void)QV_SetLogging(4, 40000, nullptr);
    // The model outlives this test, so the large file is taken out again for the ones that follow.
    model_->dataFile().setFile({});
    EXPECT_EQ(QV_CloseDevice(device), QV_SUCCESS);
}

TEST_F(FlatDevices, D_DeviceManager) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    // Turns the plain interface's instance handle into the shared reference that making a manager
    // needs.
    auto session = QVSessionManager::sharedQVSessionManager()->retainSession(static_cast<QVSession*>(instance_));
    ASSERT_TRUE(session);
    auto manager = session->deviceManager();
    qvp::Error error;
    auto list = manager->enumerateDevicesForFamily(30, 3, &error);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].deviceID(), id);
    auto gr24 = manager->enumerateDevicesForFamily(2, 1, &error);
    ASSERT_TRUE(gr24.has_value());
    EXPECT_EQ(gr24->size(), 1u);
    // The armband's family is 2, and 2 & 16 is 0, so nothing matches. That is a success with an
    // empty list; no value at all would mean the call failed.
    auto none = manager->enumerateDevicesForFamily(16, 1, &error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    qvp::Value deviceID(id);
    auto device = manager->openDevice(&deviceID, nullptr, &error);
    ASSERT_TRUE(device) << error.localizedDescription();
    EXPECT_EQ(device->className(), "QVGR24");
    EXPECT_EQ(device->session(), session);
    // the caller holds the only handle reference: the plain close does not know it
    EXPECT_EQ(QV_CloseDevice(device.get()), QV_ERROR_INVALID_PARAMETER);
    device->close();
    EXPECT_TRUE(device->isClosed());
    manager->close();
}

// A refused opening says why under the manager's own error: the registry's
// refusal when another program holds the armband's lock or its device node;
// each ends in "another program holds it".
TEST_F(FlatDevices, D2_TheDeviceManagerKeepsWhyAnOpeningWasRefused) {
    // a new device object: its product code is not known yet
    link_->stop();
    bed_->unplug(id_);
    // The removal must be noticed before the armband comes back, or the registry could still be
    // holding the old device object, whose product code may be known.
    ASSERT_TRUE(waitFor([&] {
        uint32_t n = 0;
        return QV_EnumerateDevices(instance_, 30, 3, nullptr, &n) == QV_SUCCESS && n == 0;
    }));
    bed_->replug(id_);
    startLink();
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    std::shared_ptr<QVDevice> found;
    // The registry's own object for the armband, needed for its location and to see that a refused
    // opening leaves it closed.
    for (auto& d : DeviceList::existingDeviceList()->allDevices())
        if (d->deviceID() == id) found = d;
    ASSERT_TRUE(found);
    // Zero means not known yet. The successful opening further down has to fill it in.
    ASSERT_EQ(found->productCode(), 0);
    // Must name the very file the device locks, or the other program would hold something
    // unrelated and the opening would succeed.
    const std::string lock = QVDevice::lockDirectory() + "locID" + std::to_string(found->locationID());
    const std::string node = bed_->device(id_).devNode;
    auto session = QVSessionManager::sharedQVSessionManager()->retainSession(static_cast<QVSession*>(instance_));
    ASSERT_TRUE(session);
    auto manager = session->deviceManager();
    const qvp::Value deviceID(id);
    const std::string held = std::string(": ") + kDeviceHeldReason;

    struct Case {
        const char* what;
        std::string path;
        std::int64_t code;
        const char* causeDomain;
        std::int64_t causeCode;
    };
    const Case cases[] = {
        {"lock", lock, QV_ERROR_ACCESS_DENIED, QVErrorDomain, QV_ERROR_ACCESS_DENIED},
        // the node is locked from the opening on: refused as the lock is
        {"node", node, QV_ERROR_ACCESS_DENIED, QVErrorDomain, QV_ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round of the loop. Its destructor waits for the other program to end, so
        // the lock file is free again before the node is tried.
        OtherHolder other(c.path);
        ASSERT_TRUE(other.holds());
        qvp::Error error;
        EXPECT_FALSE(manager->openDevice(&deviceID, nullptr, &error));
        EXPECT_EQ(error.domain(), QVErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        // The outer error only says which call failed, in the same words for both cases. The path
        // and the reason are in the underlying error.
        EXPECT_EQ(error.localizedFailureReason(), "QV_OpenDevice error");
        const std::optional<qvp::Error> cause = qvp::underlyingError(error);
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->domain(), c.causeDomain);
        EXPECT_EQ(cause->code(), c.causeCode);
        EXPECT_TRUE(endsWith(cause->localizedFailureReason(), c.path + held)) << cause->localizedFailureReason();
        // said as a fact too, not only in the text
        EXPECT_TRUE(cause->userInfo().get(kQVArmbandHeldElsewhere).asBool());
        EXPECT_TRUE(found->isClosed());
    }
    // nothing in the way: opened, with no cause left behind
    qvp::Error error;
    auto device = manager->openDevice(&deviceID, nullptr, &error);
    ASSERT_TRUE(device) << error.localizedDescription();
    EXPECT_EQ(error.code(), 0);
    EXPECT_NE(device->productCode(), 0);
    device->close();
    // a device that is open already is no other program's
    ASSERT_TRUE(device = manager->openDevice(&deviceID, nullptr, &error));
    EXPECT_FALSE(manager->openDevice(&deviceID, nullptr, &error));
    const std::optional<qvp::Error> cause = qvp::underlyingError(error);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->code(), QV_ERROR_ACCESS_DENIED);
    // The code is the same as for an armband held by another program, so only the reason tells the
    // two apart.
    EXPECT_FALSE(endsWith(cause->localizedFailureReason(), held)) << cause->localizedFailureReason();
    device->close();
    manager->close();
}

// An unplug must not take the handle away from its owner. The waiting read has to return, later
// calls have to report a bad handle, and exactly one close still has to succeed. The notifications
// are checked at the end, once the armband is back.
TEST_F(FlatDevices, E_UnplugDuringReadThenClose) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    {
        std::lock_guard<std::mutex> l(g_eventsMutex);
        // Emptied before the callback is set, so that only the removal and the return made below
        // are counted.
        g_events.clear();
    }
    ASSERT_EQ(QV_SetNotificationCallback(instance_, 0, 9, onDevice), QV_SUCCESS);
    void* device = nullptr;
    ASSERT_EQ(QV_OpenDevice(instance_, id, nullptr, &device), QV_SUCCESS);

    // the armband answers late; it is unplugged while the read waits
    model_->delayNext(std::chrono::milliseconds(400));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        tagQVREMINDERS reminders{};
        (void)QV_ReadReminders(device, &reminders);  // either result, never a crash
        done = true;
    });
    // 100 ms into a reply held back for 400 ms, the read should still be waiting, which the next
    // check confirms. Were it finished, the unplug would hit an idle handle and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    bed_->unplug(id_);
    // The thread uses device and done by reference, so it has to end before the handle is closed
    // and before this function returns.
    reader.join();
    link_->stop();
    model_->clearFaults();
    tagQVDEVICEINFO info{};
    // The removal is heard some time after the unplug, so the call may still succeed at first.
    ASSERT_TRUE(waitFor([&] { return QV_GetDeviceInfo(device, &info) == QV_ERROR_INVALID_HANDLE; }));
    EXPECT_EQ(QV_CloseDevice(device), QV_SUCCESS);  // an unplugged armband can still be closed
    EXPECT_EQ(QV_CloseDevice(device), QV_ERROR_INVALID_PARAMETER);

    bed_->replug(id_);
    startLink();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(g_eventsMutex);
        return g_events.size() >= 2;
    }));
    std::lock_guard<std::mutex> l(g_eventsMutex);
    EXPECT_EQ(g_events[0], std::make_pair(false, id));  // once each
    // Only the direction is checked, since the returning armband need not have the deviceID it had
    // before.
    EXPECT_EQ(g_events[1].first, true);
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(FlatDevices, F_WirelessCommunicatorIsListedByTypeAndNeedsASerialNumber) {
    ASSERT_NE(firstDeviceID(), 0u);
    const auto com = bed_->plug(6, "2");  // the wireless communicator, family 22
    tagQVDEVICEINFO d[4];
    uint32_t n = 4;
    ASSERT_TRUE(waitFor([&] {
        n = 4;
        return QV_EnumerateDevices(instance_, 30, 3, d, &n) == QV_SUCCESS && n == 2;
    }));
    uint32_t comID = 0;
    // The order of the list is not relied on: the communicator is found by its type.
    for (uint32_t i = 0; i < n; ++i)
        if (d[i].type == 2) comID = d[i].deviceID;
    ASSERT_NE(comID, 0u);
    struct Case {
        uint32_t family, type, count, firstFamily;
    };
    // Family and type are both matched as bit masks. The communicator's family 22 is 16 + 4 + 2,
    // so it answers to 2 as well as to 16, and with family 2 it is the type that separates it from
    // the armband. The last case lists both devices, and its 0 skips the check of which comes
    // first.
    const Case cases[] = {{2, 1, 1, 2}, {2, 2, 1, 22}, {16, 3, 1, 22}, {30, 3, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.type));
        n = 4;
        EXPECT_EQ(QV_EnumerateDevices(instance_, c.family, c.type, d, &n), QV_SUCCESS);
        EXPECT_EQ(n, c.count);
        if (c.firstFamily != 0 && n > 0) {
            EXPECT_EQ(d[0].family, c.firstFamily);
        }
    }
    void* handle = nullptr;
    EXPECT_EQ(QV_OpenDevice(instance_, comID, nullptr, &handle), QV_ERROR_INVALID_PARAMETER);
    // An empty serial number counts as none, so it is refused just as null is.
    EXPECT_EQ(QV_OpenDevice(instance_, comID, "", &handle), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(handle, nullptr);
    // Taken out again because firstDeviceID in later tests waits for exactly one device.
    bed_->unplug(com);
    ASSERT_TRUE(waitFor([&] {
        n = 4;
        return QV_EnumerateDevices(instance_, 30, 3, d, &n) == QV_SUCCESS && n == 1;
    }));
}

// Unplugged in the middle of a read: the call ends with the code of a gone
// handle instead of waiting out every exchange left, and nothing more
// reaches the armband after its unanswered request.
TEST_F(FlatDevices, G_UnplugInTheMiddleOfACallEndsItAtOnce) {
    const uint32_t id = firstDeviceID();
    ASSERT_NE(id, 0u);
    void* device = nullptr;
    ASSERT_EQ(QV_OpenDevice(instance_, id, nullptr, &device), QV_SUCCESS);
    tagQVARMBANDCONFIG config{};
    config.lStructSize = sizeof config;
    const size_t before = model_->requestCount();
    // two requests are answered; the armband leaves instead of the third reply
    link_->setUnplugHook([] { bed_->unplug(id_); });
    // Used up in order, one for each request, so the unplug falls on the third.
    link_->queueFaults({qvemu::Fault::none(), qvemu::Fault::none(), qvemu::Fault::unplug()});
    qvp::LogCapture log;
    EXPECT_EQ(QV_ReadArmbandConfig(device, &config), QV_ERROR_INVALID_HANDLE);
    // Two answered requests and the unanswered one make 3; sending the last once more makes 4.
    const size_t seen = model_->requestCount() - before;
    EXPECT_GE(seen, 3u);
    // the unanswered request may go out once more before the removal is heard
    EXPECT_LE(seen, 4u) << "the call went on with its exchanges after the unplug";
    EXPECT_TRUE(log.contains("the armband was removed during the command"));
    // Stopped before its hook is taken away, so the link is no longer running when the hook
    // changes.
    link_->stop();
    link_->setUnplugHook(nullptr);
    model_->clearFaults();
    EXPECT_EQ(QV_CloseDevice(device), QV_SUCCESS);

    bed_->replug(id_);
    startLink();
    // Shows that the armband is listed again after the broken call, and leaves the bed as the test
    // found it.
    EXPECT_NE(firstDeviceID(), 0u);
}
