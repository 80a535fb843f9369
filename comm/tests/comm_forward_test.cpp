// The dispatcher's forwarders against fake serial libraries in the library
// directory beside this program, over USB devices of a umockdev test bed.
// The program runs from three directories (QV_COMM_LAYOUT): "full" (fakes 24,
// 25, and a 26 that has SendCommands only), "no26" (no 26), "none" (no
// library directory at all).
#include "CommDispatcher.h"
#include "FakeRecorder.h"
#include <qvemu/UsbTestbed.h>

#include <libpacket/maintainer.h>
#include <qvplatform/Log.h>
#include <qvplatform/ProcessImage.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kVendor = QV_USB_VENDOR_ID;

// An unset QV_COMM_LAYOUT gives an empty string, which equals none of the three names: the devices
// are still set up, the "full" tests skip, and the failure test takes its branch for a missing 26.
std::string layout() {
    const char* l = std::getenv("QV_COMM_LAYOUT");
    return l ? l : "";
}

std::string libDir() { return qvp::executableDirectory() + "/lib/"; }

// Asks the device list afresh on each call. 0 stands for "no number": it comes back when there is
// no list yet, since value_or then supplies an empty array, and when no entry has the product.
int comOf(unsigned product) {
    for (const qvp::Value& v : getSerialDeviceList().value_or(qvp::Array{})) {
        if (v.asDict().get(QV_DEVICE_KEY_PRODUCTID).asUInt32() == product) {
            return v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
    }
    return 0;
}

std::string portOf(unsigned product) { return "\\.\\COM" + std::to_string(comOf(product)); }

// Never expected to run: the tests pass it so that a fake records cb=1, against cb=0 for a null
// callback.
int progress(char, int, const char*, const char*) { return 0; }

// The test bed and the USB port library, held for the whole run, so that
// the devices have their COM numbers before the dispatcher's first call.
class Devices : public ::testing::Environment {
public:
    // In the "none" layout both pointers stay null, which TearDown accepts and the fixture answers
    // with a skip.
    void SetUp() override {
        if (layout() == "none") return;
        bed_ = new qvemu::UsbTestbed;
        // under umockdev the maintainer thread must not first meet the
        // preload's dlsym while the library's initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(kVendor);
        stopSerialDeviceMaintainer();
        int port = 1;
        // The port names follow the list order, so product 5 sits on "1", 16 on "4" and 0x63 on
        // "6". Product 0x63 is there to be plugged in and still have no recognized type.
        for (unsigned pid : {5u, 6u, 7u, 16u, 17u, 0x63u})
            bed_->plug(static_cast<std::uint16_t>(pid), std::to_string(port++));
        // The handle is not checked here; the fixture's SetUp asserts it, so a failed load fails
        // each test that needs it.
        usb_ = dlopen((libDir() + "libqvusborvio5.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    // The library goes first, while the test bed it works on still exists.
    void TearDown() override {
        if (usb_) dlclose(usb_);
        delete bed_;
    }
    static void* usb_;
    static qvemu::UsbTestbed* bed_;
};
void* Devices::usb_ = nullptr;
qvemu::UsbTestbed* Devices::bed_ = nullptr;

class Forwarders : public ::testing::Test {
protected:
    // A COM number above 0 for product 5 shows that the devices are numbered, without which portOf
    // would build names ending in COM0. The reset leaves each test with only its own recorded
    // calls.
    void SetUp() override {
        if (layout() == "none") GTEST_SKIP() << "needs a library directory";
        ASSERT_NE(Devices::usb_, nullptr) << dlerror();
        ASSERT_GT(comOf(5), 0);
        qvfake_reset();
    }
    void TearDown() override {
        // every call loads and closes its library
        for (const char* fake : {"libqvserialorvio24.so", "libqvserialorvio25.so", "libqvserialorvio26.so"}) {
            // RTLD_NOLOAD returns a handle only for a library already in the process, so null
            // means it was unloaded. A file that does not exist gives null too, which lets this
            // check pass in the layouts without that fake.
            EXPECT_EQ(dlopen((libDir() + fake).c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << fake << " stayed loaded";
        }
    }
    qvp::LogCapture log_;
};

TEST_F(Forwarders, ChoiceOfBuildByTypeAndAddressWithArgumentsPassedOn) {
    if (layout() != "full") GTEST_SKIP();
    alignas(8) char batch[64];  // the batch is passed on by reference, never read here
    auto& list = *reinterpret_cast<CCmdResponseList*>(batch);
    char listText[32];
    // The fakes record the list's address, so comparing this text proves that the same object
    // arrived and not a copy.
    std::snprintf(listText, sizeof listText, "%p", static_cast<void*>(batch));
    struct Case {
        unsigned pid;
        unsigned peer;
        int result;
        std::string call;
    };
    // Product 5 depends on the address: 99999999 goes to 24 and 100000000 to 25, yet 0xFFFFFFFF,
    // though larger, goes to 24. For products 6 and 7 the build is 25 and for 16 and 17 it is 26,
    // whatever the address here. A result is the build times 100 plus a digit for the function, so
    // 2402 is SendCommands in 24.
    const Case cases[] = {
        {5, 5000, 2402, "24 SendCommands PORT 14 5000 0 cb=1 list=" + std::string(listText)},
        {5, 100000000, 2502, "25 SendCommands PORT 14 100000000 0 cb=1 list=" + std::string(listText)},
        {5, 99999999, 2402, "24 SendCommands PORT 14 99999999 0 cb=1 list=" + std::string(listText)},
        {5, 0xFFFFFFFFu, 2402, "24 SendCommands PORT 14 4294967295 0 cb=1 list=" + std::string(listText)},
        {6, 0xFFFFFFFFu, 2502, "25 SendCommands PORT 14 4294967295 0 cb=1 list=" + std::string(listText)},
        {7, 5, 2502, "25 SendCommands PORT 14 5 0 cb=1 list=" + std::string(listText)},
        {16, 5, 2602, "26 SendCommands PORT 14 5 0 cb=1 list=" + std::string(listText)},
        {17, 100000000, 2602, "26 SendCommands PORT 14 100000000 0 cb=1 list=" + std::string(listText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        qvfake_reset();
        const std::string port = portOf(c.pid);
        EXPECT_EQ(SendCommands(port.c_str(), 14, c.peer, 0, progress, list), c.result);
        std::string want = c.call;
        // COM numbers are known only at run time, so the table holds PORT as a placeholder.
        want.replace(want.find("PORT"), 4, port);
        // Comparing the whole record also proves that the forwarder made exactly one call.
        EXPECT_EQ(std::string(qvfake_calls()), want + "\n");
    }
}

TEST_F(Forwarders, SendCommandDebugArmbandAndDebugStream) {
    if (layout() != "full") GTEST_SKIP();
    char line[] = "get version";
    char out[32] = {};
    const std::string receiver = portOf(6);
    // the receiver reports type 4: the second build; a negative result passes unchanged
    EXPECT_EQ(SendCommand(receiver.c_str(), 14, 7, 1, nullptr, line, out, sizeof out), -2501);
    EXPECT_STREQ(out, "reply 25");
    EXPECT_EQ(DebugArmband(portOf(5).c_str(), 14, 0xFFFFFFFFu, progress), 2403);
    unsigned char buffer[4];
    // DebugStream is given a type instead of a port name: 2 selects build 24 and 4 selects 25,
    // with no device looked up.
    EXPECT_EQ(DebugStream(2, buffer, 4, progress), 2404);
    // Null pointers and a zero size are passed on as they are; glibc prints the null buffer as
    // (nil).
    EXPECT_EQ(DebugStream(4, nullptr, 0, nullptr), 2504);
    char bufText[32];
    std::snprintf(bufText, sizeof bufText, "%p", static_cast<void*>(buffer));
    EXPECT_EQ(std::string(qvfake_calls()), "25 SendCommand " + receiver + " 14 7 1 cb=0 line=get version size=32\n" +
                                               "24 DebugArmband " + portOf(5) + " 14 4294967295 cb=1\n" +
                                               "24 DebugStream 2 buf=" + bufText + " 4 cb=1\n" +
                                               "25 DebugStream 4 buf=(nil) 0 cb=0\n");
}

TEST_F(Forwarders, FailuresGiveMinusThreeAndTheirLogLines) {
    char line[] = "get version";
    char out[32] = {};
    struct Case {
        const char* what;
        int (*call)(char*, char*);
        const char* logged;
    };
    // Static because the lambdas below must convert to plain function pointers and so cannot
    // capture locals. The value is assigned separately, so that a repeated run in one process
    // picks up the current number.
    static std::string rx720;
    rx720 = portOf(16);
    static std::string unlisted;
    unlisted = portOf(0x63);
    // The type 0xFFFFFFFF in these lines is -1 printed unsigned. The unlisted product's row checks
    // only the end of its line, because the port name before it varies.
    const Case cases[] = {
        {"type 1 is not served", [](char*, char*) { return DebugStream(1, nullptr, 0, progress); },
         "LoadLibraryForType(0x1) unrecognized type.\n"},
        {"no COM in the name", [](char* l, char* o) { return SendCommand("\\.\\TTY3", 14, 0, 0, progress, l, o, 32); },
         "LoadLibraryForPort(\\.\\TTY3,0) unrecognized type 0xFFFFFFFF\n"},
        {"null port name", [](char*, char*) { return DebugArmband(nullptr, 14, 0, progress); },
         "LoadLibraryForPort((null),0) unrecognized type 0xFFFFFFFF\n"},
        {"unlisted product", [](char*, char*) { return DebugArmband(unlisted.c_str(), 14, 0, progress); },
         "unrecognized type 0xFFFFFFFF\n"},
        {"COM number without a device", [](char*, char*) { return DebugArmband("COM999", 14, 0, progress); },
         "LoadLibraryForPort(COM999,0) unrecognized type 0xFFFFFFFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        EXPECT_EQ(c.call(line, out), -3);
        EXPECT_TRUE(log_.contains(c.logged));
    }
    // None of the cases above reached a fake, so -3 came from the dispatcher itself.
    EXPECT_STREQ(qvfake_calls(), "");

    if (layout() == "full") {
        // the RX720 library has SendCommands only
        log_.clear();
        EXPECT_EQ(SendCommand(rx720.c_str(), 14, 0, 0, progress, line, out, sizeof out), -3);
        EXPECT_TRUE(log_.contains("SendCommand: GetProcAddress error"));
        log_.clear();
        // Type 16 does load library 26; the call fails one step later, at the symbol lookup, with
        // the same -3. Only the log line tells the two failures apart.
        EXPECT_EQ(DebugStream(16, nullptr, 0, progress), -3);
        EXPECT_TRUE(log_.contains("DebugStream: GetProcAddress error"));
        log_.clear();
        EXPECT_EQ(DebugArmband(portOf(17).c_str(), 14, 0, progress), -3);
        EXPECT_TRUE(log_.contains("DebugArmband: GetProcAddress error"));
    } else {
        // no RX720 library at all
        log_.clear();
        EXPECT_EQ(SendCommand(rx720.c_str(), 14, 0, 0, progress, line, out, sizeof out), -3);
        EXPECT_TRUE(log_.contains("LoadLibraryForPort(" + rx720 + ",0) cannot load library " + libDir() +
                                  "libqvserialorvio26.so"));
        log_.clear();
        // Type 8 also maps to a library that is absent here, so choosing by type fails at the load
        // just as choosing by port does.
        EXPECT_EQ(DebugStream(8, nullptr, 0, progress), -3);
        EXPECT_TRUE(log_.contains("LoadLibraryForType(0x8) cannot load library"));
    }
}

// No library directory: every path is empty, which must never load the
// program itself (whose dispatcher forwarders dlsym would then find).
TEST(NoLibraryDirectory, EmptyPathsAreLoadFailures) {
    if (layout() != "none") GTEST_SKIP();
    qvp::LogCapture log;
    unsigned char buffer[4];
    EXPECT_EQ(DebugStream(2, buffer, 4, progress), -3);
    EXPECT_TRUE(log.contains("LoadLibraryForType(0x2) cannot load library "));
    EXPECT_EQ(DebugStream(8, buffer, 4, progress), -3);
    alignas(8) char batch[64];
    // One call leaves both log lines checked below: the port's type cannot be asked without the
    // USB library, and the unknown type then selects no serial library. The address 0xFFFFFFFF
    // appears as -1 in the dispatcher's log, while the fakes record it as 4294967295.
    EXPECT_EQ(SendCommands("\\.\\COM1", 14, 0xFFFFFFFFu, 0, progress, *reinterpret_cast<CCmdResponseList*>(batch)), -3);
    EXPECT_TRUE(log.contains("GetPortType(\\.\\COM1) cannot load library"));
    EXPECT_TRUE(log.contains("LoadLibraryForPort(\\.\\COM1,-1) unrecognized type 0xFFFFFFFF\n"));
}

}  // namespace

// The environment must be registered before RUN_ALL_TESTS, which runs its SetUp ahead of the first
// test. GoogleTest takes ownership and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Devices);
    return RUN_ALL_TESTS();
}
