/*
 * Builds small imitations of the sys and lib/modules trees in a temporary directory and asks
 * whether a named driver counts as present there. The fixture writes the tree and puts the
 * question with a fixed kernel release, so the machine's own drivers play no part. Only the last
 * test asks about the running kernel.
 */
#include <qvplatform/KernelDriver.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The members are public so that the plain functions in the case table can call them through a
// reference.
class KernelDriverTest : public ::testing::Test {
public:
    void write(const std::string& rel, const std::string& text) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }
    bool present(const std::string& name) { return qvp::kernelDriverPresent(root_.string(), name, "6.1.0-test"); }

    qvtest::TempDir dir_{"qvp-kdrv"};
    // Declared after dir_, since members are initialized in that order and this one reads its
    // path.
    fs::path root_{dir_.path()};
};

TEST_F(KernelDriverTest, NothingThereIsAbsent) {
    EXPECT_FALSE(present("ftdi_sio"));
    EXPECT_FALSE(present("cdc_acm"));
}

TEST_F(KernelDriverTest, EachSourceCountsOnItsOwn) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing and get the fixture
        // as an argument.
        void (*make)(KernelDriverTest&);
        const char* name;
    };
    const Case cases[] = {
        {"module loaded", [](KernelDriverTest& t) { t.mkdir("sys/module/cdc_acm"); }, "cdc_acm"},
        {"driver bound on usb-serial", [](KernelDriverTest& t) { t.mkdir("sys/bus/usb-serial/drivers/ftdi_sio"); },
         "ftdi_sio"},
        {"driver bound on usb", [](KernelDriverTest& t) { t.mkdir("sys/bus/usb/drivers/cdc_acm"); }, "cdc_acm"},
        {"loadable, dash in the file name",
         [](KernelDriverTest& t) {
             t.write("lib/modules/6.1.0-test/modules.dep",
                     "kernel/drivers/usb/serial/usbserial.ko.xz:\n"
                     "kernel/drivers/usb/class/cdc-acm.ko.xz:\n");
         },
         "cdc_acm"},
        {"loadable with dependencies",
         [](KernelDriverTest& t) {
             t.write("lib/modules/6.1.0-test/modules.dep",
                     "kernel/drivers/usb/serial/ftdi_sio.ko: kernel/drivers/usb/serial/usbserial.ko\n");
         },
         "ftdi_sio"},
        {"built in",
         [](KernelDriverTest& t) {
             t.write("lib/modules/6.1.0-test/modules.builtin", "kernel/drivers/usb/class/cdc-acm.ko\n");
         },
         "cdc_acm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wiped for each case, so that no earlier source can answer for this one; the check before
        // make confirms it.
        fs::remove_all(root_);
        fs::create_directories(root_);
        EXPECT_FALSE(present(c.name));
        c.make(*this);
        EXPECT_TRUE(present(c.name));
    }
}

TEST_F(KernelDriverTest, OtherNamesAndOtherKernelsDoNotCount) {
    // One name is longer than ftdi_sio and one shorter, so matching on a part of the name would be
    // caught.
    write("lib/modules/6.1.0-test/modules.dep", "kernel/drivers/usb/serial/ftdi_sio_extra.ko:\nkernel/ftdi.ko:\n");
    write("lib/modules/5.10.0-old/modules.dep", "kernel/drivers/usb/class/cdc-acm.ko:\n");
    write("sys/module/ftdi_sio", "a file, not a directory");
    mkdir("sys/bus/usb/drivers/usbfs");
    EXPECT_FALSE(present("ftdi_sio"));
    EXPECT_FALSE(present("cdc_acm"));
}

TEST_F(KernelDriverTest, UnsafeNamesAreAbsent) {
    // Makes the second name below a real trap: sys/module/../module/x leads to this folder.
    mkdir("sys/module/x");
    EXPECT_FALSE(present(""));
    EXPECT_FALSE(present("../module/x"));
    EXPECT_FALSE(present(".."));
    EXPECT_FALSE(qvp::kernelDriverPresent(root_.string(), "cdc_acm", "../../etc"));
}

TEST(KernelRelease, IsTheRunningKernel) { EXPECT_FALSE(qvp::kernelRelease().empty()); }

}  // namespace
