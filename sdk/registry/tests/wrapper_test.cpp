/*
 * Checks the wrappers that load the serial, upgrade and USB libraries at run time, using stub
 * libraries in their place. A test opens a stub library through Stub to script results and read
 * back the last call, and runs the wrapper on the same path, so both must reach the same loaded
 * copy with its globals. The checks cover what happens when a file or function is missing, how
 * arguments are reordered on the way to the library, and which error text is left behind. Two
 * small error helpers are tested at the end.
 */
#include "DllWrapper.h"
#include "QVError.h"
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The complete stubs are under lib, the ones built without some function under variants.
const std::string kLib = std::string(QVSTUB_DIR) + "/lib/";
const std::string kVar = std::string(QVSTUB_DIR) + "/variants/";

using regtest::Stub;

}  // namespace

TEST(DllWrapper, MissingFileFailsEveryOperationWith100) {
    std::string path = kLib + "no-such-library.so";
    SerialDllWrapper w(path.c_str());
    CCmdResponseList batch;
    ASSERT_GE(batch.AddCmd("noop", 0, 0, 0), 0);
    EXPECT_EQ(w.Send("\\.\\COM1", 0, 0, nullptr, batch), -100);
    std::string text = w.GetErrorMessage();
    // rfind with position 0 tests for a prefix. Only the start and the closing bracket are
    // compared, as the error code in between depends on the system.
    EXPECT_EQ(text.rfind("Error: LoadLibrary(" + path + ") returned error code: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
    EXPECT_EQ(w.DebugArmband("\\.\\COM1", nullptr), -100);
    EXPECT_FALSE(w.IsBound());

    UpgradeDllWrapper u(path.c_str());
    EXPECT_EQ(u.DoRestart("\\.\\COM1"), -100);
    EXPECT_EQ(u.DoUpgradeEx(1, "\\.\\COM1", nullptr, nullptr, 0, nullptr), -100);
    USBDllWrapper usb(path.c_str(), nullptr, 30);
    signed char answer = 0;
    EXPECT_EQ(usb.GetIsInstalled(&answer), -100);
}

// One missing required name fails the whole binding, even for Send, which does not need
// DebugStream.
TEST(DllWrapper, MissingRequiredFunctionFailsAllAndNullsTargets) {
    std::string path = kVar + "libserial_nodebugstream.so";
    SerialDllWrapper w(path.c_str());
    CCmdResponseList batch;
    ASSERT_GE(batch.AddCmd("noop", 0, 0, 0), 0);
    EXPECT_EQ(w.Send("\\.\\COM1", 0, 0, nullptr, batch), -100);
    EXPECT_EQ(w.GetErrorMessage().rfind("Error: GetProcAddress(DebugStream) returned error code: ", 0), 0u)
        << w.GetErrorMessage();
    // The functions that were found are cleared as well, so no half-filled table is left to call
    // through.
    for (int i = 0; i < w.GetProcInfoCount(); ++i) EXPECT_EQ(*w.GetProcInfo(i)->target, nullptr) << i;
    EXPECT_FALSE(w.IsBound());
}

TEST(DllWrapper, DefaultModuleNames) {
    SerialDllWrapper s(nullptr);
    USBDllWrapper u(nullptr, nullptr, 30);
    UpgradeDllWrapper f(nullptr);
    EXPECT_EQ(s.moduleName(), "mvcomm4.dll");
    EXPECT_EQ(u.moduleName(), "mvusb4.dll");
    EXPECT_EQ(f.moduleName(), "mvfirmware4.dll");
    EXPECT_EQ(s.GetProcInfoCount(), 4);
    EXPECT_EQ(u.GetProcInfoCount(), 16);
    EXPECT_EQ(f.GetProcInfoCount(), 6);
    CStr text;
    EXPECT_STREQ(s.GetFormatError(5, text), "unknown error");
    // the text is cut to 1023 characters
    std::string longText(2000, 'x');
    s.SetLastError(longText.c_str());
    EXPECT_EQ(s.GetErrorMessage().size(), 1023u);
    // Null leaves the earlier text in place; it does not clear it.
    s.SetLastError(nullptr);
    EXPECT_EQ(s.GetErrorMessage().size(), 1023u);
}

TEST(SerialWrapper, AddressingAndErrorTexts) {
    std::string path = kLib + "libqvserialorvio24.so";
    Stub stub(path);
    ASSERT_NE(stub.handle, nullptr);
    stub.fn<void (*)()>("stub_reset")();
    stub.fn<void (*)(const char*, const char*, int)>("stub_set_reply")("get version", "Version: 9.02.22\r\n", 0);
    SerialDllWrapper w(path.c_str());
    // Without wireless the peer is dropped: 1234 goes out as -1 with medium 0. With wireless it is
    // passed on with medium 1. The own address is 14 in both cases.
    struct Case {
        signed char wireless;
        int peer;
        const char* expect;
    } cases[] = {{0, 1234, "\\.\\COM3|14|-1|0|get version;"}, {1, 1234, "\\.\\COM3|14|1234|1|get version;"}};
    for (auto& c : cases) {
        // A new batch for each case, since replies are written into it and an old one could hide a
        // missing answer.
        CCmdResponseList batch;
        ASSERT_GE(batch.AddCmd("get version", 0, 0, 0), 0);
        // The 1 is the number of lines in the batch, as the stub returns the count on success.
        EXPECT_EQ(w.Send("\\.\\COM3", c.wireless, c.peer, nullptr, batch), 1);
        EXPECT_EQ(stub.lastCall(), c.expect);
        EXPECT_STREQ(batch.GetResponseString(0), "Version: 9.02.22\r\n");
        EXPECT_EQ(w.GetErrorMessage(), "");
    }
    // -2 has a text of its own for lost communication; -1 and -4 share the general one and differ
    // only in the number.
    struct Err {
        int rc;
        const char* text;
    } errs[] = {{-2, "Could not communicate with the Armband, error code -2."},
                {-1, "Error sending command to armband, error code -1."},
                {-4, "Error sending command to armband, error code -4."}};
    for (auto& e : errs) {
        stub.fn<void (*)(int)>("stub_set_result")(e.rc);
        CCmdResponseList batch;
        ASSERT_GE(batch.AddCmd("get version", 0, 0, 0), 0);
        EXPECT_EQ(w.Send("\\.\\COM3", 0, 0, nullptr, batch), e.rc);
        EXPECT_EQ(w.GetErrorMessage(), e.text);
    }
    // a successful operation after a failed one leaves the text empty
    stub.fn<void (*)(int)>("stub_set_result")(0);
    char response[64] = {};
    unsigned size = sizeof response;
    // The overload for one command returns 1 as well and copies the reply into the caller's
    // buffer.
    EXPECT_EQ(w.Send("\\.\\COM3", 0, 0, nullptr, "get version", response, &size), 1);
    EXPECT_STREQ(response, "Version: 9.02.22\r\n");
    EXPECT_EQ(w.GetErrorMessage(), "");
}

TEST(UpgradeWrapper, ArgumentOrderAndModes) {
    std::string path = kLib + "libqvupgradeorvio25.so";
    Stub stub(path);
    ASSERT_NE(stub.handle, nullptr);
    stub.fn<void (*)()>("stub_upgrade_reset")();
    // Reads the stub's last recorded call, which shows the arguments as the library received them.
    auto last = [&] {
        char buf[512] = {};
        stub.fn<int (*)(char*, int)>("stub_upgrade_last_call")(buf, sizeof buf);
        return std::string(buf);
    };
    UpgradeDllWrapper w(path.c_str());
    unsigned char image[] = {'I', 'M', 'G'};
    // Mode 0 goes to the plain doUpgrade, which has no mode argument, and mode 1 to doUpgradeEx.
    // The wrapper takes the port first and the key last, while the library wants the key first and
    // the port last, so a mix-up would show in the recorded text.
    EXPECT_EQ(w.DoUpgradeEx(0, "\\.\\COM4", nullptr, image, 3, "KEY"), 0);
    EXPECT_EQ(last(), "doUpgrade|KEY|3|IMG|\\.\\COM4");
    EXPECT_EQ(w.DoUpgradeEx(1, "\\.\\COM4", nullptr, image, 3, "KEY"), 0);
    EXPECT_EQ(last(), "doUpgradeEx|1|KEY|3|\\.\\COM4");
    EXPECT_EQ(w.DoRestartEx(1, "\\.\\COM4"), 0);
    EXPECT_EQ(last(), "doRestartEx|1|\\.\\COM4");
    CStr version("old");
    EXPECT_EQ(w.GetDefaultVersion("\\.\\COM4", version), 0);
    EXPECT_STREQ(version.Buffer(), "9.03.01");
    EXPECT_EQ(w.GetImageVersion(image, 3, version), 0);
    EXPECT_STREQ(version.Buffer(), "9.04.02");

    stub.fn<void (*)(int)>("stub_upgrade_set_result")(-3);
    EXPECT_EQ(w.DoRestart("\\.\\COM4"), -3);
    // The text names the library path, the function and the returned code; for doUpgradeEx the
    // mode is added in hex.
    EXPECT_EQ(w.GetErrorMessage(), path + "::doRestart() returned error code -3, 0.");
    EXPECT_EQ(w.DoUpgradeEx(1, "\\.\\COM4", nullptr, image, 3, "KEY"), -3);
    EXPECT_EQ(w.GetErrorMessage(), path + "::doUpgradeEx(0x1) returned error code -3, 0.");
    // A failed query must leave the caller's string alone.
    version = "kept";
    EXPECT_EQ(w.GetDefaultVersion("\\.\\COM4", version), -3);
    EXPECT_STREQ(version.Buffer(), "kept");
}

// The Ex functions are optional: the library still binds and mode 0 works. Only the calls that
// need a missing function return -101, unlike the -100 for a library that could not be bound.
TEST(UpgradeWrapper, WithoutTheOptionalFunctions) {
    std::string path = kVar + "libupgrade_noex.so";
    Stub stub(path);
    ASSERT_NE(stub.handle, nullptr);
    stub.fn<void (*)()>("stub_upgrade_reset")();
    UpgradeDllWrapper w(path.c_str());
    unsigned char image[] = {'A'};
    EXPECT_EQ(w.DoUpgradeEx(0, "\\.\\COM2", nullptr, image, 1, "K"), 0);
    EXPECT_EQ(w.DoUpgradeEx(1, "\\.\\COM2", nullptr, image, 1, "K"), -101);
    EXPECT_EQ(w.GetErrorMessage(), path + "::doUpgradeEx() not supported.");
    EXPECT_EQ(w.DoRestartEx(1, "\\.\\COM2"), -101);
    EXPECT_EQ(w.GetErrorMessage(), path + "::doRestartEx() not supported.");
}

TEST(UsbWrapper, DriverModeAndZombieResult) {
    std::string path = kLib + "libqvusborvio5.so";
    Stub stub(path);
    ASSERT_NE(stub.handle, nullptr);
    USBDllWrapper w(path.c_str(), nullptr, 30);
    // Result 0 and answer 1 are set separately: the wrapper returns 0 for a query that worked and
    // passes the answer out through the pointer.
    stub.fn<void (*)(int, signed char)>("stub_usb_set")(0, 1);
    signed char answer = 0;
    EXPECT_EQ(w.GetIsInstalled(&answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(stub.fn<unsigned (*)()>("stub_usb_last_mode")(), 30u);
    // The mode is kept in the wrapper and sent with later calls; the 30 from the constructor is
    // replaced from here on.
    w.SetDriverMode(0x20006);
    EXPECT_EQ(w.GetIsArmbandDriverLoaded(&answer), 0);
    EXPECT_EQ(stub.fn<unsigned (*)()>("stub_usb_last_mode")(), 0x20006u);
    // 1 from the zombie removal is no failure
    EXPECT_EQ(w.RemoveArmbandDriverZombie(), 1);
    EXPECT_EQ(w.GetErrorMessage(), "");
    stub.fn<void (*)(int, signed char)>("stub_usb_set")(5, 0);
    // A positive result is an error for InstallDriver, although 1 is accepted from the zombie
    // removal above.
    EXPECT_EQ(w.InstallDriver(), 5);
    EXPECT_EQ(w.GetErrorMessage(), "Error: InstallDriver returned error code 0.");
    // The stub answers -1 for ports of 0 or less. The text holds the port asked for as well as the
    // result.
    EXPECT_EQ(w.GetPortType(0), -1);
    EXPECT_EQ(w.GetErrorMessage(), "Error: GetPortType(0) returned error code -1 (0).");
}

// The reason is built printf style from the arguments after the code. Code 0 means no error, so
// the optional comes back empty even though a text was given.
TEST(ErrorUtil, FormattedReason) {
    auto e = ErrorUtil::errorWithCode(15, "Error while querying armband: %d, %s", -2, "x");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->domain(), "QVErrorDomain");
    EXPECT_EQ(e->code(), 15);
    EXPECT_EQ(e->localizedFailureReason(), "Error while querying armband: -2, x");
    EXPECT_FALSE(ErrorUtil::errorWithCode(0, "nothing").has_value());
}

// All three version parts must match; changing any one of them gives false. The fourth argument
// makes no difference here: 1234 and 0 both give true.
TEST(MergeError, OnlyVersion9_2_22) {
    EXPECT_TRUE(ArmbandHasMergeError(9, 2, 22, 1234));
    EXPECT_TRUE(ArmbandHasMergeError(9, 2, 22, 0));
    EXPECT_FALSE(ArmbandHasMergeError(9, 2, 21, 1234));
    EXPECT_FALSE(ArmbandHasMergeError(9, 3, 22, 1234));
    EXPECT_FALSE(ArmbandHasMergeError(8, 2, 22, 1234));
}
