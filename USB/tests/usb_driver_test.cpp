// IsDriverInstalled and its siblings through a build of the library that
// looks for the drivers under a test root.
#include <qvplatform/KernelDriver.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using DriverFn = signed char (*)(unsigned);

// The places where a driver can leave a trace: Module and Bound are the sysfs entries of a loaded
// one, Loadable and Builtin are lines in the running kernel's module lists.
enum class How { Absent, Module, Bound, Loadable, Builtin };

class DriverPresence : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an aborted run may have left, since a stale entry would count as a present
        // driver.
        fs::remove_all(root_);
        fs::create_directories(root_);
        lib_ = dlopen(QVUSB_DRIVERTEST_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib_) dlclose(lib_);
        fs::remove_all(root_);
    }

    // Adds the traces of one driver under the test root and removes nothing, so the caller must
    // empty the root before setting up another combination.
    void make(const std::string& name, How how) {
        const std::string modules = "lib/modules/" + qvp::kernelRelease() + "/";
        std::string file = name;
        // Only the module list entries use this spelling, so a name such as a_b is written a-b
        // there. The sysfs directories keep the name as given, and the library has to match both.
        for (char& c : file) {
            if (c == '_') c = '-';  // the file may carry dashes
        }
        switch (how) {
            case How::Absent: break;
            case How::Module: fs::create_directories(root_ / "sys/module" / name); break;
            case How::Bound: fs::create_directories(root_ / "sys/bus/usb/drivers" / name); break;
            case How::Loadable:
                fs::create_directories(root_ / modules);
                // Opened for appending because both drivers may be Loadable in one case;
                // truncating would lose the line of the first. The module is the path before the
                // colon, and what follows are its dependencies.
                std::ofstream(root_ / modules / "modules.dep", std::ios::app)
                    << "kernel/drivers/usb/" << file << ".ko.xz: kernel/drivers/usb/serial/usbserial.ko.xz\n";
                break;
            case How::Builtin:
                fs::create_directories(root_ / modules);
                std::ofstream(root_ / modules / "modules.builtin", std::ios::app)
                    << "kernel/drivers/usb/" << file << ".ko\n";
                break;
        }
    }

    // A missing export gives -1, which matches neither 0 nor 1, so the comparison fails instead of
    // the test crashing on a null call.
    signed char call(const char* name, unsigned mode) {
        auto fn = reinterpret_cast<DriverFn>(dlsym(lib_, name));
        return fn ? fn(mode) : -1;
    }

    fs::path root_ = QVUSB_DRIVER_TEST_ROOT;
    void* lib_ = nullptr;
};

TEST_F(DriverPresence, ModeAndTypeWordsWithEachDriverPresentOrAbsent) {
    struct Case {
        How ftdi;
        How maker;
        unsigned mode;
        signed char result;
    };
    // The high word is the mode and the low word the types. In 0x2001E, mode 2 wants every driver
    // and 0x1E names all four types, so the FTDI driver alone gives 0; with plain 0x1E it gives 1.
    const Case cases[] = {
        {How::Absent, How::Absent, 0x1E, 0},
        {How::Absent, How::Absent, 0x20000, 1},  // no type bit, all required
        {How::Absent, How::Absent, 0, 0},
        {How::Module, How::Absent, 6, 1},
        {How::Module, How::Absent, 0x2001E, 0},
        {How::Module, How::Absent, 0x1E, 1},
        {How::Absent, How::Bound, 0x20018, 1},
        {How::Absent, How::Bound, 0x20006, 0},
        {How::Bound, How::Bound, 0x2001E, 1},
        // neither loaded, both loadable: installed
        {How::Loadable, How::Loadable, 0x2001E, 1},
        {How::Loadable, How::Builtin, 0x2001E, 1},
        {How::Absent, How::Builtin, 16, 1},
        {How::Module, How::Module, 0x1001E, 0},  // unknown mode
        {How::Module, How::Module, 1, 0},        // type 1 is unknown
        {How::Module, How::Module, 0x20003, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode << " ftdi " << int(c.ftdi) << " maker "
                                        << int(c.maker));
        fs::remove_all(root_);
        fs::create_directories(root_);
        make(QV_FTDI_DRIVER_NAME, c.ftdi);
        make(QV_MAKER_DRIVER_NAME, c.maker);
        // The rows with unknown words print an error. It is captured and dropped here, since the
        // next test checks the texts.
        testing::internal::CaptureStdout();
        for (const char* name :
             {"IsDriverInstalled", "IsDriverCurrent", "IsArmbandDriverLoaded", "IsWirelessDriverLoaded"}) {
            EXPECT_EQ(call(name, c.mode), c.result) << name;
        }
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(DriverPresence, UnknownWordsAreReportedOnStandardOutput) {
    testing::internal::CaptureStdout();
    // 0x1001E splits into mode 1 and types 0x1E, so the mode is reported. The word 1 below has
    // mode 0 and the unknown type 1, so the type is.
    EXPECT_EQ(call("IsDriverInstalled", 0x1001E), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error unknown Mode [0x1] sent to IsDriverInstalled in Usb.cpp");
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("IsDriverInstalled", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error unknown TYPE [0x1] sent to IsDriverInstalled in Usb.cpp");
}

}  // namespace
