/*
 * Exercises the process-wide DeviceList from its creation to a firmware transfer, with stub
 * libraries and posted maintainer notifications in place of hardware. A test scripts the replies
 * of a stub, posts arrivals and removals, calls the list or a device, and then checks the result,
 * the last call the stub saw and the events sent out. The list is created by the first suite and
 * kept by the later ones, so the suites depend on running in the order they are written. Devices
 * stay listed between tests, which is why the tests work at different locations. The lock
 * directory set by main is shared in the same way.
 */
#include "DeviceList.h"
#include "LogDriver.h"
#include "RegistryTestSupport.h"
#include "SdkLog.h"

#include <libpacket/timing.h>
#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A_Creation renames a library in this directory for a while, so it must be writable, and nothing
// else may load from it at that time.
const std::string kLib = std::string(QVLIST_DIR) + "/lib/";

using regtest::maintainerDevice;
using regtest::postMaintainer;

// Opens the same file as the list does, so what is scripted here is what the list's wrappers get
// back.
struct Stub : regtest::Stub {
    explicit Stub(const std::string& file) : regtest::Stub(kLib + file) {}
};

std::shared_ptr<QVSessionLink> fakeSession(const char* key = "SESSIONKEY") {
    return std::make_shared<regtest::TestSession>(key);
}

// Looks the device up in the current list on every call and returns null when none is there. The
// shared pointer keeps a device usable for checks after the list has dropped it.
std::shared_ptr<QVDevice> deviceAt(uint32_t location) {
    for (auto& d : DeviceList::existingDeviceList()->allDevices())
        if (d->locationID() == location) return d;
    return nullptr;
}

// Set by main before the tests run. It ends in a slash, so lock names are appended to it directly.
std::string g_lockDir;

}  // namespace

// Runs first (the suite is ordered): creation with a missing library, then
// the full retry, with an armband attached before creation.
TEST(A_Creation, MissingLibraryThenFullRetry) {
    // The retry can only be tested while no list exists, so nothing before this test may create
    // one.
    ASSERT_EQ(DeviceList::existingDeviceList(), nullptr);
    std::string lib26 = kLib + "libqvserialorvio26.so";
    // Until the file is renamed back the checks are EXPECTs, because an ASSERT would leave the
    // test with the library still gone and fail the later suites.
    ASSERT_EQ(std::rename(lib26.c_str(), (lib26 + ".off").c_str()), 0);
    {
        qvp::LogCapture log;
        try {
            (void)DeviceList::sharedDeviceList();
            ADD_FAILURE() << "no exception";
        } catch (const qvp::NamedException& e) {
            EXPECT_EQ(e.name(), "QVMissingLibraryException");
            EXPECT_EQ(e.reason(), "Unable to load " + lib26);
        }
        EXPECT_TRUE(log.contains("Attempting open on {" + kLib + "libqvserialorvio24.so}"));
        EXPECT_TRUE(log.contains("Attempting open on {" + kLib + "libqvserialorvio25.so}"));
        EXPECT_TRUE(log.contains("Attempting open on {" + lib26 + "}"));
        EXPECT_TRUE(log.contains("Can't load lib: " + lib26));
        // This library follows the missing one in the load order, so an attempt on it would mean
        // that loading went on after the failure.
        EXPECT_FALSE(log.contains("libqvupgradeorvio24.so}"));
    }
    // A failed creation must not leave a half-built list behind, as the next call has to start
    // over from the first library.
    EXPECT_EQ(DeviceList::existingDeviceList(), nullptr);
    ASSERT_EQ(std::rename((lib26 + ".off").c_str(), lib26.c_str()), 0);

    // attached before creation: the USB library's load reports it
    setenv("QVSTUB_ATTACHED", "5:4096:1", 1);
    // The variable has to be set before the list exists, since the attached device is reported
    // while the USB library loads. It then shows up at location 4096 on COM1.
    DeviceList* list = nullptr;
    ASSERT_NO_THROW(list = DeviceList::sharedDeviceList());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DeviceList::sharedDeviceList(), list);
    auto all = list->allDevices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->deviceID(), 1u);
    EXPECT_EQ(all[0]->className(), "QVGR24");
    EXPECT_EQ(all[0]->communicationWrapper()->moduleName(), kLib + "libqvserialorvio24.so");
    EXPECT_EQ(list->serialWrapperForFamily(8)->moduleName(), list->serialWrapperForFamily(16)->moduleName());
    EXPECT_NE(list->serialWrapperForFamily(8), list->serialWrapperForFamily(16));
    // From here on opening a device puts its lock file under the test's own directory.
    QVDevice::setLockDirectory(g_lockDir);
}

TEST(C_Commands, ReachTheDeviceAtItsPort) {
    DeviceList* list = DeviceList::sharedDeviceList();
    Stub stub("libqvserialorvio24.so");
    ASSERT_NE(stub.handle, nullptr);
    stub.fn<void (*)()>("stub_reset")();
    stub.reply("one", "r1\r\n");
    // The device that was reported while the list was being created; it is wired, hence the -1 and
    // 0 in the call below.
    auto dev = deviceAt(4096);
    ASSERT_NE(dev, nullptr);
    qvp::Error err;
    auto replies = list->executeCommands({qvp::Value("one")}, *dev, &err);
    ASSERT_TRUE(replies);
    EXPECT_EQ((*replies)[0].asString(), "r1\r\n");
    EXPECT_EQ(err.code(), 0);
    EXPECT_EQ(stub.lastCall(), "\\\\.\\COM1|14|-1|0|one;");
    auto one = list->executeCommand("one", *dev, &err);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "r1\r\n");
}

TEST(D_Wireless, AddOpenAndIds) {
    DeviceList* list = DeviceList::sharedDeviceList();
    Stub stub("libqvserialorvio25.so");
    stub.fn<void (*)()>("stub_reset")();
    stub.reply("get product", "Product code: 171\r\n");
    // A communicator at location 8192 on COM2. The armband added by serial number further down is
    // reached through it.
    auto attached = maintainerDevice(6, 8192, 2);
    postMaintainer("QVDeviceAdded", attached, {attached});
    auto com = deviceAt(8192);
    ASSERT_NE(com, nullptr);
    // Besides text that is not a plain number, this covers zero, the largest 32-bit value and a
    // number too long for 32 bits. None may reach the library, which the call count of 0 confirms.
    for (const char* bad : {"12a", "../x", "0", "4294967295", "123456789012", ""})
        EXPECT_FALSE(list->addDeviceWirelessBySerialNumber(bad)) << bad;
    EXPECT_EQ(stub.calls(), 0);
    // A device is added and removed just to learn the last id handed out. Ids are not reused, so
    // the wireless armband gets lastBefore + 1 although that device is gone.
    postMaintainer("QVDeviceAdded", maintainerDevice(7, 16385, 6), {});
    ASSERT_NE(deviceAt(16385), nullptr);
    uint32_t lastBefore = deviceAt(16385)->deviceID();
    postMaintainer("QVDeviceRemoved", maintainerDevice(7, 16385, 6), {});
    ASSERT_TRUE(list->addDeviceWirelessBySerialNumber("1234"));
    EXPECT_EQ(stub.lastCall(), "\\\\.\\COM2|14|1234|1|get product;");
    // A serial that is already listed succeeds without asking the armband again, so the count
    // stays at 1.
    EXPECT_TRUE(list->addDeviceWirelessBySerialNumber("1234"));
    EXPECT_EQ(stub.calls(), 1);
    // Finding and opening devices needs a current session; the end of this test shows what happens
    // without one.
    list->setCurrentSession(fakeSession());
    auto arm = list->findDeviceBySerialNumber("1234");
    ASSERT_NE(arm, nullptr);
    // The wireless armband's info shows type 2, family 22 and port 2, which are the communicator's
    // own values. Its real kind comes from getDevice, which uses product code 171 and gives type
    // 1, family 4.
    qvp::Dict info = arm->deviceInfo();
    EXPECT_EQ(info.get("QVDeviceCommunication").asUInt32(), 1u);
    EXPECT_EQ(info.get("QVDeviceFamily").asUInt32(), 22u);
    EXPECT_EQ(info.get("QVDeviceType").asUInt32(), 2u);
    EXPECT_EQ(info.get("ComPort").asInt32(), 2);
    EXPECT_EQ(arm->deviceID(), lastBefore + 1);
    EXPECT_EQ(arm->productCode(), 171);
    // an armband's kind from the product code of the device of that id
    uint32_t type = 0, family = 0;
    list->getDevice(qvp::Dict{{kQVProductID, qvp::Value(7)}, {kQVDeviceId, qvp::Value(arm->deviceID())}}, &type,
                    &family, nullptr);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(family, 4u);
    // the id is kept: the next arrival gets the next one
    postMaintainer("QVDeviceAdded", maintainerDevice(7, 16384, 5), {});
    auto wis = deviceAt(16384);
    ASSERT_NE(wis, nullptr);
    EXPECT_EQ(wis->deviceID(), lastBefore + 2);

    // opening: exclusive, with a lock file named after the serial
    qvp::Error err;
    // An open device is exclusive: a second open fails with code 6, and removal is refused until
    // it is closed. Closing deletes the lock file.
    auto opened = list->openDeviceBySerialNumber("1234", &err);
    ASSERT_EQ(opened, arm);
    EXPECT_EQ(access((g_lockDir + "1234").c_str(), F_OK), 0);
    EXPECT_TRUE(list->isValidDevice(arm.get()));
    EXPECT_FALSE(list->openDeviceBySerialNumber("1234", &err));
    EXPECT_EQ(err.code(), 6);
    EXPECT_FALSE(list->removeDeviceWireless(arm));
    arm->close();
    EXPECT_NE(access((g_lockDir + "1234").c_str(), F_OK), 0);
    // The armband is still listed here, so isValidDevice goes by being open and not by being
    // known. Null is accepted and gives false.
    EXPECT_FALSE(list->isValidDevice(arm.get()));
    EXPECT_FALSE(list->isValidDevice(nullptr));

    auto byId = list->openDeviceByDeviceID(wis->deviceID(), &err);
    ASSERT_EQ(byId, wis);
    // This wired device is locked under its location, whereas the wireless one was locked under
    // its serial.
    EXPECT_EQ(access((g_lockDir + "locID16384").c_str(), F_OK), 0);
    wis->close();

    // a lock that cannot be used is refused with its path named: a lock
    // directory others can write, then something planted at the lock's name
    const std::string shared = g_lockDir + "shared/";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets it exactly. The sticky bit
    // limits who may delete files but leaves the directory writable to others, and that is enough
    // for a refusal.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    QVDevice::setLockDirectory(shared);
    {
        qvp::LogCapture log;
        EXPECT_EQ(list->openDeviceByDeviceID(wis->deviceID(), &err), nullptr);
        EXPECT_EQ(err.code(), 6);
        EXPECT_NE(
            err.userInfo().get(qvp::kLocalizedFailureReasonKey).asString().find("shared is writable by other users"),
            std::string::npos);
        EXPECT_TRUE(log.contains("panic. Cannot create quovera directory in /tmp. Error: " + g_lockDir + "shared"));
    }
    // With the directory private again, the next refusal can only come from what sits at the
    // lock's name.
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    // Opening a FIFO in the ordinary way can block until another process opens the other end, so
    // this also shows that the refusal comes back at once.
    ASSERT_EQ(mkfifo((shared + "locID16384").c_str(), 0600), 0);
    EXPECT_EQ(list->openDeviceByDeviceID(wis->deviceID(), &err), nullptr);
    EXPECT_EQ(err.code(), 6);
    EXPECT_NE(err.userInfo().get(qvp::kLocalizedFailureReasonKey).asString().find(shared + "locID16384"),
              std::string::npos);
    // A refused open must leave the device closed, or a later attempt would find it in use.
    EXPECT_TRUE(wis->isClosed());
    QVDevice::setLockDirectory(g_lockDir);

    // removing the communicator takes its armbands along, one disconnect
    regtest::DeviceEvents seen;
    postMaintainer("QVDeviceRemoved", maintainerDevice(6, 8192, 2), {});
    EXPECT_EQ(list->findDeviceBySerialNumber("1234"), nullptr);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.all()[0].first, "QVArmbandSDKDeviceDisconnect");

    list->setCurrentSession(nullptr);
    // Without a session the call returns null and does not write the error. The 77 put in
    // beforehand is still there, so a caller cannot rely on the error code in this case.
    qvp::Error untouched(qvp::kGeneralErrorDomain, 77);
    EXPECT_EQ(list->openDeviceByDeviceID(wis->deviceID(), &untouched), nullptr);
    EXPECT_EQ(untouched.code(), 77);
    EXPECT_FALSE(list->devicesInfoArray().has_value());
}

TEST(D_Wireless, SessionDelegateAndDeviceKinds) {
    DeviceList* list = DeviceList::sharedDeviceList();
    EXPECT_EQ(list->description(), "current session:\n(null)");
    list->setCurrentSession(fakeSession());
    EXPECT_EQ(list->description(), "current session:\n<TestSession>");
    list->setCurrentSession(nullptr);

    std::vector<std::pair<int, std::string>> lines;
    {
        // Lines are collected only while the tap exists, hence the inner block. The lambda writes
        // to lines by reference, so lines has to outlive the tap.
        qvsdk::SdkLogTap tap([&](int level, const std::string& text) { lines.emplace_back(level, text); });
        DeviceListDelegate delegate;
        // The description contains the object's address, which changes from run to run, so only
        // its start is compared.
        EXPECT_EQ(delegate.description().rfind("<DeviceListDelegate: 0x", 0), 0u) << delegate.description();
        list->setDelegate(&delegate);
        EXPECT_EQ(list->delegate(), &delegate);
        // The list holds the address of a local object, so it must be cleared before the delegate
        // goes out of scope.
        list->setDelegate(nullptr);
        EXPECT_EQ(list->delegate(), nullptr);
        const std::vector<std::pair<int, std::string>> want = {
            {static_cast<int>(kLogLevelDebug), "-[DeviceList setDelegate:] --- " + delegate.description()},
            {static_cast<int>(kLogLevelDebug), "-[DeviceList setDelegate:] --- (null)"},
        };
        EXPECT_EQ(lines, want);
    }

    struct Case {
        int32_t product;
        uint32_t deviceID;
        uint32_t type, family;
    };
    // This device was left listed by the test before, so that test has to run first.
    const uint32_t wisplet = deviceAt(16384)->deviceID();
    // The second row is the armband that would have a family if a session were set. Without one
    // the lookup finds nothing and the family is 0, the same as for an id that does not exist.
    const Case cases[] = {
        {6, 0, 2, 22},       // the communicator, whatever the id
        {7, wisplet, 1, 0},  // a listed armband, but no session to find it through
        {5, 999, 1, 0},      // no device of that id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        lines.clear();
        qvsdk::SdkLogTap tap([&](int level, const std::string& text) { lines.emplace_back(level, text); });
        // The starting value 77 occurs in no expected result, so an output that was left unwritten
        // would show.
        uint32_t type = 77, family = 77;
        list->getDevice(qvp::Dict{{kQVProductID, qvp::Value(c.product)}, {kQVDeviceId, qvp::Value(c.deviceID)}}, &type,
                        &family, nullptr);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(family, c.family);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  std::make_pair(static_cast<int>(kLogLevelInfo),
                                 "-[DeviceList getDevice:deviceType:deviceFamily:withError:] --- ProductID = " +
                                     std::to_string(c.product)));
    }
}

// Goes through what can happen while an armband restarts: it comes back unchanged, the restart
// fails, it returns on another port, another model takes its place, or it stays away. The events
// are posted from a hook that the stub calls during the restart, so they fall inside the window in
// which the list holds back those of the restarting device.
TEST(E_Reboot, IgnoreWindowOnlyForTheRestartingDevice) {
    DeviceList* list = DeviceList::sharedDeviceList();
    auto rx = maintainerDevice(16, 40000, 7);
    auto other = maintainerDevice(5, 40001, 8);
    postMaintainer("QVDeviceAdded", rx, {rx});
    postMaintainer("QVDeviceAdded", other, {rx, other});
    auto dev = deviceAt(40000);
    ASSERT_NE(dev, nullptr);
    Stub up("libqvupgradeorvio26.so");
    up.fn<void (*)()>("stub_upgrade_reset")();
    // The stub takes a plain function pointer, and a lambda converts to one only if it captures
    // nothing. The hooks therefore get their data from statics.
    static qvp::Dict s_rx, s_other;
    static bool s_ignoring;
    s_rx = rx;
    s_other = other;
    // during the restart the armband leaves and comes back, and another
    // armband is unplugged
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")([] {
        // Runs inside doRebootDevice, the only time when the flag can be seen set. The test checks
        // afterwards that it is cleared again.
        s_ignoring = DeviceList::existingDeviceList()->ignoringDeviceEvents();
        postMaintainer("QVDeviceRemoved", s_rx, {s_other});
        postMaintainer("QVDeviceRemoved", s_other, {});
        postMaintainer("QVDeviceAdded", s_rx, {s_rx});
    });
    regtest::DeviceEvents seen;
    auto err = list->doRebootDevice(*dev);
    EXPECT_FALSE(err.has_value());
    EXPECT_TRUE(s_ignoring);
    EXPECT_FALSE(list->ignoringDeviceEvents());
    // The device kept its object through the removal and return. The other armband, removed in the
    // same window, is really gone and accounts for the single disconnect.
    EXPECT_EQ(deviceAt(40000), dev);
    EXPECT_EQ(deviceAt(40001), nullptr);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.all()[0].first, "QVArmbandSDKDeviceDisconnect");
    char buf[256] = {};
    up.fn<int (*)(char*, int)>("stub_upgrade_last_call")(buf, sizeof buf);
    EXPECT_STREQ(buf, "doRestart|\\\\.\\COM7");

    // a failed restart: error 15 with the wrapper's text
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")(nullptr);
    // The hook was taken off first, so no events mix with the failure. The stub's -2 comes back as
    // error 15 with the number in its text.
    up.fn<void (*)(int)>("stub_upgrade_set_result")(-2);
    err = list->doRebootDevice(*dev);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), 15);
    EXPECT_NE(err->localizedDescription().find("::doRestart() returned error code -2"), std::string::npos);

    // back at its location under another COM number and node: the same
    // device object, reached at its new port
    static qvp::Dict s_back, s_otherModel;
    // Same product and location as before but port 9. The list recognises the device by those two
    // and updates the port and the node in the existing object.
    s_back = maintainerDevice(16, 40000, 9);
    up.fn<void (*)(int)>("stub_upgrade_set_result")(0);
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")([] {
        postMaintainer("QVDeviceRemoved", s_rx, {});
        postMaintainer("QVDeviceAdded", s_back, {s_back});
    });
    err = list->doRebootDevice(*dev);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(deviceAt(40000), dev);
    EXPECT_EQ(dev->comPort(), 9);
    EXPECT_EQ(dev->valueForKey("BSDPath").asString(), "/dev/ttyUSB9");
    // The next hook removes whatever s_rx describes, so it has to follow the device to its new
    // port.
    s_rx = s_back;

    // another model came back there: it replaces the device
    s_otherModel = maintainerDevice(17, 40000, 10);
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")([] {
        postMaintainer("QVDeviceRemoved", s_rx, {});
        postMaintainer("QVDeviceAdded", s_otherModel, {s_otherModel});
    });
    err = list->doRebootDevice(*dev);
    EXPECT_FALSE(err.has_value());
    auto replaced = deviceAt(40000);
    ASSERT_NE(replaced, nullptr);
    // Product 17 at the same location counts as a different device, so the list puts in a new
    // object and closes the old one. The local shared pointer keeps the old object alive during
    // the reboot call and for the check on it.
    EXPECT_NE(replaced, dev);
    EXPECT_EQ(replaced->valueForKey("ProductID").asInt32(), 17);
    EXPECT_TRUE(dev->isClosed());
    dev = replaced;
    s_rx = s_otherModel;

    // left during the window and never came back: removed at its end
    up.fn<void (*)(int)>("stub_upgrade_set_result")(0);
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")([] { postMaintainer("QVDeviceRemoved", s_rx, {}); });
    err = list->doRebootDevice(*dev);
    EXPECT_FALSE(err.has_value());
    // The removal was held back during the window in case the device returned. As no arrival
    // followed, it takes effect when the window ends.
    EXPECT_EQ(deviceAt(40000), nullptr);
}

// The "noop" always fails at once here, so only the pauses of one second use up time. The attempts
// begin at 0, 1, 2 and so on up to 9 s, which makes 10 calls; an eleventh would begin at 10 s.
TEST(F_Wait, GivesUpAfterTenSecondsOfTicks) {
    DeviceList* list = DeviceList::sharedDeviceList();
    Stub stub("libqvserialorvio24.so");
    stub.fn<void (*)()>("stub_reset")();
    stub.reply("noop", "", 1);
    auto gr = maintainerDevice(5, 50000, 9);
    postMaintainer("QVDeviceAdded", gr, {gr});
    auto dev = deviceAt(50000);
    ASSERT_NE(dev, nullptr);
    qvp::ManualClock clock;
    // The waiting runs on the manual clock for as long as this object lives, so the ten seconds do
    // not pass in real time.
    qvp::ScopedClock scoped(clock);
    auto err = list->doWaitForArmband(*dev);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), -1);
    EXPECT_EQ(stub.calls(), 10);
    stub.reply("noop", "OK\r\n");
    // No value means success. The limit counts from the start of each wait, so the time used up by
    // the first does not shorten this one.
    EXPECT_FALSE(list->doWaitForArmband(*dev).has_value());
}

// Each "noop" that fails takes its time: none and no pause begins once the
// ten seconds are up, so the wait ends by them plus the one under way.
TEST(F_Wait, EndsWithinTenSecondsAndTheNoopUnderWay) {
    DeviceList* list = DeviceList::sharedDeviceList();
    Stub stub("libqvserialorvio24.so");
    stub.fn<void (*)()>("stub_reset")();
    stub.reply("noop", "", 1);
    auto gr = maintainerDevice(5, 50001, 10);
    postMaintainer("QVDeviceAdded", gr, {gr});
    auto dev = deviceAt(50001);
    ASSERT_NE(dev, nullptr);
    using namespace std::chrono_literals;
    qvp::ManualClock clock;
    qvp::ScopedClock scoped(clock);
    const auto longest = libpacket::timing::kBootWaitLongest;
    // At 4000 ms the exchanges run from 0 to 4 s and from 5 to 9 s; a pause would end at 10 s, too
    // late for another, so the wait ends at 9 s. At 8500 ms the second runs from 9.5 to 18 s,
    // because an exchange under way is never cut off.
    struct Case {
        int noopMs;
        int calls;
        std::chrono::milliseconds took;
    } cases[] = {
        {12208, 1, 12208ms},             // one exchange that runs out: no pause after it
        {4000, 2, 2 * 4000ms + 1000ms},  // the third would begin at 10 s
        {8500, 2, 2 * 8500ms + 1000ms},  // the second begins before 10 s and runs out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noopMs);
        stub.fn<void (*)()>("stub_reset")();
        stub.reply("noop", "", 1);
        // The delay counts on the manual clock as well, which is why the time taken can be
        // compared exactly and without a tolerance.
        stub.fn<void (*)(int)>("stub_set_delay_ms")(c.noopMs);
        const qvp::Nanos start = clock.now();
        auto err = list->doWaitForArmband(*dev);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(stub.calls(), c.calls);
        EXPECT_EQ(took, c.took);
        EXPECT_LE(took, longest);
    }
    // The delay and the failing reply would otherwise stay in the library for later users of this
    // stub.
    stub.fn<void (*)()>("stub_reset")();
    stub.reply("noop", "OK\r\n");
}

TEST(G_Drivers, ModesAndQueries) {
    struct Case {
        // A single family bit passes through unchanged, while a mix of families gets 0x20000
        // added. Bit 1 is not a family and is dropped, so 1 and 0 both give 0x20000 alone.
        unsigned mask, mode;
    } cases[] = {{2, 2}, {16, 16}, {30, 30 | 0x20000}, {6, 6 | 0x20000}, {1, 0x20000}, {0, 0x20000}};
    for (auto c : cases) EXPECT_EQ(DeviceList::MapFamilyToDriverMode(c.mask), c.mode) << c.mask;
    DeviceList* list = DeviceList::sharedDeviceList();
    Stub usb("libqvusborvio5.so");
    usb.fn<void (*)(int, signed char)>("stub_usb_set")(0, 1);
    qvp::Error err;
    EXPECT_TRUE(list->isDriverInstalled(4, &err));
    EXPECT_EQ(usb.fn<unsigned (*)()>("stub_usb_last_mode")(), 4u);
    int calls = usb.fn<int (*)()>("stub_usb_calls")();
    // With 0 as the second argument the answer is false without asking the library, which the
    // unchanged call count shows. With 1 the library is asked.
    EXPECT_FALSE(list->isDriverLoaded(30, 0, &err));
    EXPECT_EQ(usb.fn<int (*)()>("stub_usb_calls")(), calls);
    EXPECT_TRUE(list->isDriverLoaded(30, 1, &err));
    list->installDriver(30, &err);
    EXPECT_EQ(err.code(), 19);
    EXPECT_EQ(err.localizedDescription(), "installDriver not implemented");
    // a log call logs a text with "%" unchanged and returns it
    qvp::LogCapture log;
    EXPECT_EQ(qvsdk::logError("%s", "100%d done"), "100%d done");
    EXPECT_TRUE(log.contains("100%d done"));
}

namespace {

// Scripts an armband that answers everything a transfer asks. The reset comes first, so anything a
// test changes, such as a failing reply, has to be set after this call. The parameters are the
// values on which the transfer decides.
void healthyArmband(Stub& s, const char* version, unsigned caps, const char* fileSize, const char* battery = "87") {
    s.fn<void (*)()>("stub_reset")();
    // The restore sends many "set" lines that have no scripted reply, and these are answered
    // through this default.
    s.fn<void (*)(int)>("stub_set_default_ok")(1);
    s.reply("get version", (std::string("Version: ") + version + "\r\n").c_str());
    s.reply("get capabilities", ("Capabilities: " + std::to_string(caps) + "\r\n").c_str());
    s.reply("get battery",
            (std::string("Battery voltage: 3.900  Max voltage: 4.200 Charged to ") + battery + "%\r\n").c_str());
    // The change time lies before the epoch reported on the next line, so it is already past when
    // the state is read.
    s.reply("get timezonechange", "Time zone will be changed at epoch 1300000000 to zone 2.\r\n");
    s.reply("get epoch", "There have been 1400000000 seconds since the epoch.  Time zone 1.\r\n");
    s.reply("get serial", "Serial: 4321\r\n");
    s.reply("file size", fileSize);
    s.reply("file init", "OK\r\n");
    s.reply("transient get", "set stepcount 10\r\nbin set 3 4\r\n");
    s.reply("get welcomemsg", "Welcome message: Hello\r\n");
    // A message of one control byte; the restore has to send it back unchanged.
    s.reply("get stepgoalmsg", "Step goal message: \x01\r\n");
    s.reply("get eegoalmsg", "EE goal message: Burn\r\n");
    s.reply("get modgoalmsg", "Mod goal message: Move\r\n");
    s.reply("get viggoalmsg", "Vig goal message: Run\r\n");
    // Slot 4 answers with a syntax error in place of a text, so a restore must leave it out. The
    // other slots hold R0, R1 and so on.
    for (int i = 0; i < 6; ++i)
        s.reply(("remind " + std::to_string(i) + " gettext").c_str(),
                i == 4 ? "501 Syntax error in param\r\n"
                       : ("Reminder  " + std::to_string(i) + " text: R" + std::to_string(i) + "\n").c_str());
    s.reply("file clear", "OK\r\n");
    s.reply("noop", "OK\r\n");
    s.reply("file msgerase", "OK\r\n");
}

// Keeps each reported value in order. The lock guards the recording; the tests read the list only
// after transfer has joined its thread.
struct Progress : QVProgressDelegate {
    std::mutex m;
    std::vector<double> seen;
    void progressPercent(double p, uint64_t) override {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(p);
    }
};

// the transfer on its own thread while this (main) thread serves its loop
std::optional<qvp::Error> transfer(QVDevice& dev, const qvp::Bytes& image, bool forced = false, unsigned minimum = 25,
                                   const std::optional<QVDevice::FirmwareVersion>& offered = std::nullopt) {
    std::optional<qvp::Error> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = dev.writeFirmware(image, forced, minimum, offered);
        done = true;
        // An empty task wakes the loop, so the last runOnce returns at once and does not sit out
        // its 50 ms.
        qvp::RunLoop::main().post([] {});
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline)
        (void)qvp::RunLoop::main().runOnce(qvp::RunLoop::now() + std::chrono::milliseconds(50));
    // The result is written on the other thread, so it may be read only after this join.
    t.join();
    return result;
}

}  // namespace

// the RX720 at location 60000, with its serial and upgrade stubs
class H_Firmware : public ::testing::Test {
protected:
    // The list outlives each test, so the device is added only when it is missing. The upgrade
    // stub is reset here; the serial stub is reset by healthyArmband.
    void SetUp() override {
        if (!deviceAt(60000)) {
            auto rx = maintainerDevice(16, 60000, 11);
            postMaintainer("QVDeviceAdded", rx, {rx});
        }
        dev = deviceAt(60000);
        ASSERT_NE(dev, nullptr);
        up.fn<void (*)()>("stub_upgrade_reset")();
    }
    std::shared_ptr<QVDevice> dev;
    Stub serial{"libqvserialorvio26.so"};
    Stub up{"libqvupgradeorvio26.so"};
};

// The refusals in this test differ in how far the transfer gets. An empty image is turned away
// before any progress is reported, while a low battery is found after the first report of 0.
TEST_F(H_Firmware, RefusalsBeforeTheTransfer) {
    Progress prog;
    dev->setProgressDelegate(&prog, 7);
    auto e = transfer(*dev, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 4);
    EXPECT_EQ(e->localizedDescription(), "Firmware data is NULL or zero size");
    EXPECT_TRUE(prog.seen.empty());

    // 20 percent is below the default minimum of 25 that transfer passes on. The version,
    // capabilities and file size are all acceptable, so the battery alone decides.
    healthyArmband(serial, "9.02.21", 0x2A, "FILE: 100 bytes of 1000, 10 percent used\r\n", "20");
    e = transfer(*dev, {1, 2, 3});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 20);
    EXPECT_EQ(e->localizedDescription(), "Battery level (20%) is too low for firmware transfer; require at least 25%.");
    EXPECT_EQ(prog.seen, (std::vector<double>{0}));

    // unread data is never wiped by a transfer
    healthyArmband(serial, "9.02.21", 0x2A, "FILE: 500 bytes of 1000, 50 percent used\r\n");
    // The other transfers here go ahead with 100 bytes of 1000 in use, while 500 are refused with
    // code 10. The last call shows that "file init" was not sent.
    e = transfer(*dev, {1, 2, 3});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 10);
    EXPECT_EQ(serial.lastCall().find("file init"), std::string::npos);

    // the armband does not answer, not forced
    serial.fn<void (*)(int)>("stub_set_result")(-2);
    e = transfer(*dev, {1, 2, 3});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 15);
    EXPECT_EQ(e->localizedDescription(),
              "Error while querying armband: -2, Could not communicate with the Armband, error code -2.");
    // The delegate is a local object, so the device must let go of it before the test returns.
    dev->setProgressDelegate(nullptr, 0);
}

TEST_F(H_Firmware, FullTransferRestoresTheSavedSettings) {
    healthyArmband(serial, "9.02.21", 0x2A, "FILE: 100 bytes of 1000, 10 percent used\r\n");
    QVDevice::setServerTimeSource([] { return int64_t{1500000000}; });
    ASSERT_TRUE(dev->linkWithSession(fakeSession("SESSIONKEY")));
    // Puts something into the cache, so that the check after the transfer can tell that it was
    // dropped.
    dev->setArmbandCache(qvp::Dict{{"x", qvp::Value(1)}});
    Progress prog;
    dev->setProgressDelegate(&prog, 7);
    // the image carries no version text: the write is confirmed against the
    // version offered with it, which the armband runs after it
    auto e = transfer(*dev, {'I', 'M', 'G'}, false, 25, QVDevice::FirmwareVersion{9, 2, 21});
    // The armband reports "9.02.21" and the offered version is 9, 2, 21. They compare as numbers,
    // so the leading zero does not matter.
    EXPECT_FALSE(e.has_value()) << (e ? e->localizedDescription() : "");
    char buf[256] = {};
    up.fn<int (*)(char*, int)>("stub_upgrade_last_call")(buf, sizeof buf);
    // the reboot of the re-initialisation restarts through the library last
    EXPECT_STREQ(buf, "doRestart|\\\\.\\COM11");
    // Compares the whole sequence, so a step left out, repeated or out of order fails. 6 and 80
    // are each reported twice, and the values never go down.
    EXPECT_EQ(prog.seen, (std::vector<double>{0, 3, 6, 6, 43, 80, 80, 90, 94, 98, 100}));
    std::string last = serial.lastCall();
    // The order matters: the saved transient settings go first, then "file msgerase", and only
    // then the texts, which an erase coming after them could wipe.
    EXPECT_NE(last.find("|set stepcount 10;bin set 3 4;file msgerase;set welcomemsg Hello;set stepgoalmsg \x01;"
                        "set eegoalmsg Burn;set modgoalmsg Move;set viggoalmsg Run;remind 0 settext R0;"),
              std::string::npos)
        << last;
    // the refused reminder query is not restored as a text
    EXPECT_EQ(last.find("501"), std::string::npos);
    EXPECT_NE(last.find("remind 5 settext R5;"), std::string::npos);
    EXPECT_FALSE(dev->armbandCache().has_value());
    EXPECT_FALSE(dev->deviceInfo().contains("QVArmbandConfig"));
    // The saved state is dropped only after success; the next test shows that a failure keeps it.
    EXPECT_TRUE(dev->savedFirmwareState().empty());
    EXPECT_FALSE(DeviceList::sharedDeviceList()->ignoringDeviceEvents());
    dev->setProgressDelegate(nullptr, 0);
    dev->releaseSession();
}

TEST_F(H_Firmware, FailedTransferKeepsTheStateForTheNextTry) {
    healthyArmband(serial, "9.02.21", 0x2A, "FILE: 100 bytes of 1000, 10 percent used\r\n");
    QVDevice::setServerTimeSource([] { return int64_t{0}; });
    // a positive result is a failure too
    up.fn<void (*)(int)>("stub_upgrade_set_result")(1);
    // The stub returns 1 here, so a caller of the library must test for zero and not just for
    // negative values.
    auto e = transfer(*dev, {'I'});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 15);
    EXPECT_EQ(e->localizedDescription().rfind("Error while transferring firmware: 1, ", 0), 0u);
    EXPECT_FALSE(dev->savedFirmwareState().empty());
    EXPECT_FALSE(DeviceList::sharedDeviceList()->ignoringDeviceEvents());

    // the armband now sits in its bootloader: the queries fail, the saved
    // state carries the next transfer
    serial.reply("get version", "", 1);
    up.fn<void (*)(int)>("stub_upgrade_set_result")(0);
    // it comes back from its restart with the image's version (the test
    // library reads 9.04.02 from every image)
    static Stub* back = nullptr;
    // The hook cannot capture anything, so it reaches the fixture's stub through this static
    // pointer. The pointer is good only while this test runs, and the hook is taken off right
    // after the transfer.
    back = &serial;
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")(
        [] { back->reply("get version", "Version: 9.04.02\r\n"); });
    e = transfer(*dev, {'I'});
    up.fn<void (*)(void (*)())>("stub_upgrade_set_on_restart")(nullptr);
    EXPECT_FALSE(e.has_value()) << (e ? e->localizedDescription() : "");
    std::string last = serial.lastCall();
    // The welcome text was read before the first, failed transfer, and it still reaches the
    // armband after the second.
    EXPECT_NE(last.find("set welcomemsg Hello;"), std::string::npos) << last;
    EXPECT_TRUE(dev->savedFirmwareState().empty());
}

TEST_F(H_Firmware, ClockRestoreAndMergeMode) {
    healthyArmband(serial, "9.02.21", 0x08, "FILE: 100 bytes of 1000, 10 percent used\r\n");
    // unknown server clock: the saved armband clock goes on; a change time
    // not after the epoch is written as "none"
    QVDevice::setServerTimeSource([] { return int64_t{0}; });
    // A saved state built by hand. Its reference time is the present, so no time has passed and
    // the clock goes out as 1400000000 with zone 1.
    qvp::Dict state;
    state.set("dwArmbandTime", qvp::Value(uint32_t{1400000000}));
    state.set("nTimezoneOffset", qvp::Value(int32_t{1}));
    state.set("dwCapabilities", qvp::Value(uint32_t{8}));
    state.set("dwDSTTime", qvp::Value(uint32_t{1300000000}));
    state.set("nDSTOffset", qvp::Value(int32_t{2}));
    state.set("referenceMonotonic",
              qvp::Value(static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(qvp::monotonicNow()).count())));
    serial.reply("set epoch 1400000000 1", "OK\r\n");
    // The saved change time 1300000000 is not after the epoch 1400000000, so 2147483646 is sent in
    // its place while the offset 2 is kept.
    serial.reply("set timezonechange 2147483646 2", "OK\r\n");
    EXPECT_EQ(dev->restoreArmbandStateStep1(dev->communicationWrapper(), "\\\\.\\COM11", state, 0), 0)
        << state.get("error").asString();
    // A saved clock too far back is refused with -4 before it is restored, and the reason is
    // stored in the state under "error".
    state.set("dwArmbandTime", qvp::Value(uint32_t{1262303999}));
    EXPECT_EQ(dev->restoreArmbandStateStep1(dev->communicationWrapper(), "\\\\.\\COM11", state, 0), -4);
    EXPECT_EQ(state.get("error").asString(), "Invalid armband time 1262303999");
    // without bits 2 and 0x20 restore step 2 sends an empty batch
    qvp::Dict bare;
    // An empty state has no capability bits, so nothing is added to the batch. The call is still
    // made, and its command list is empty.
    EXPECT_EQ(dev->restoreArmbandStateStep2(dev->communicationWrapper(), "\\\\.\\COM11", bare), 0);
    EXPECT_EQ(serial.lastCall(), "\\\\.\\COM11|14|-1|0|");

    // 9.2.22 needs the merge mode, which this library lacks
    healthyArmband(serial, "9.02.22", 0x08, "FILE: 100 bytes of 1000, 10 percent used\r\n");
    // The same armband one version higher, 9.02.22 where the other tests have 9.02.21, takes
    // another way through the transfer and ends with -101 in the text of error 15.
    auto e = transfer(*dev, {'I'});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 15);
    EXPECT_NE(e->localizedDescription().find("-101"), std::string::npos) << e->localizedDescription();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr);
    // The directory lives until main returns, and so outlasts the tests and the lock files they
    // create in it.
    qvtest::TempDir lockRoot("qvreglock");
    g_lockDir = lockRoot.file("quovera/");
    return RUN_ALL_TESTS();
}
