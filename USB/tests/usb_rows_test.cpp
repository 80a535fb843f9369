// Every armband row of the model table, asked of the USB port library as the
// framework loads it: a cable device of the row's product id (umockdev test
// bed) has the row's USB type, is listed for the row's family, and the
// row's driver answers for it. A new row needs nothing else in the library.
#include <ArmbandModels.h>

#include <qvemu/UsbTestbed.h>

#include <libpacket/maintainer.h>
#include <qvplatform/KernelDriver.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using qvdll::ArmbandModel;

// Rows of other device types have no cable device of their own, so the bed and both tests leave
// them out by this one check.
bool isArmband(const ArmbandModel& m) { return m.deviceType == qvdll::kDeviceTypeArmband; }

// Every value other than Ftdi maps to the maker's driver, so a third driver would need its own
// branch here and a place in the loop of the driver test.
const char* driverName(qvdll::UsbDriver d) {
    return d == qvdll::UsbDriver::Ftdi ? QV_FTDI_DRIVER_NAME : QV_MAKER_DRIVER_NAME;
}

// COM number of the listed device of that product (0 when none).
int comOf(std::uint32_t product) {
    // value_or yields an array of its own that lives as long as the loop, so the list can be
    // walked even if the maintainer changes or stops meanwhile.
    for (const qvp::Value& v : getSerialDeviceList().value_or(qvp::Array{})) {
        if (v.asDict().get(QV_DEVICE_KEY_PRODUCTID).asUInt32() == product) {
            return v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
    }
    return 0;
}

class ModelRows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = new qvemu::UsbTestbed;
        // the preload resolves its wrappers on first use, which must not
        // happen while the library's initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        // With this run ended, the library can start its own maintainer when it is loaded below.
        stopSerialDeviceMaintainer();
        int port = 1;
        // The devices are plugged in before the library is loaded, so they are already there when
        // its maintainer starts and no test has to wait for an arrival.
        for (const ArmbandModel& m : qvdll::kArmbandModels) {
            if (isArmband(m)) bed_->plug(static_cast<std::uint16_t>(m.productId), std::to_string(port++));
        }
        // A failed load leaves a null pointer, which SetUp turns into a failure of each test. The
        // one handle is shared by the suite, so COM numbers stay the same throughout.
        lib_ = dlopen(QVUSB_ROWTEST_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        // The library goes before the bed, because unloading it stops the maintainer that is
        // watching the bed's devices.
        if (lib_) dlclose(lib_);
        lib_ = nullptr;
        delete bed_;
        bed_ = nullptr;
        fs::remove_all(QVUSB_ROWTEST_DRIVER_ROOT);
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        ASSERT_NE(lib_, nullptr) << dlerror();
    }

    template <typename Fn>
    static Fn fn(const char* name) {
        return reinterpret_cast<Fn>(dlsym(lib_, name));
    }

    static qvemu::UsbTestbed* bed_;
    static void* lib_;
};

qvemu::UsbTestbed* ModelRows::bed_ = nullptr;
void* ModelRows::lib_ = nullptr;

TEST_F(ModelRows, CableDeviceOfEachRowHasItsTypeAndIsListedForItsFamily) {
    auto portType = fn<int (*)(int)>("GetPortType");
    auto typeAndDevice = fn<int (*)(int, int*, int*)>("GetPortTypeAndDevice");
    auto armbandPorts = fn<int (*)(unsigned, int*, unsigned*)>("GetArmbandPorts");
    auto wirelessPorts = fn<int (*)(unsigned, int*, unsigned*)>("GetWirelessPorts");
    ASSERT_TRUE(portType && typeAndDevice && armbandPorts && wirelessPorts);
    // Counted so that a table without armband rows cannot pass by skipping the whole loop.
    int rows = 0;
    for (const ArmbandModel& m : qvdll::kArmbandModels) {
        if (!isArmband(m)) continue;
        ++rows;
        SCOPED_TRACE(m.name);
        const int com = comOf(m.productId);
        ASSERT_GT(com, 0) << "the maintainer lists the device";
        EXPECT_EQ(portType(com), static_cast<int>(m.usbType));
        int type = 0;
        int kind = 0;
        ASSERT_EQ(typeAndDevice(com, &type, &kind), 0);
        EXPECT_EQ(type, static_cast<int>(m.usbType));
        EXPECT_EQ(kind, 1) << "an armband";

        int ports[16] = {};
        unsigned count = 16;
        // A list of exactly one port requires that no two armband rows share a family bit.
        ASSERT_EQ(armbandPorts(m.family, ports, &count), 0);
        EXPECT_EQ(std::vector<int>(ports, ports + count), std::vector<int>{com}) << "its family lists it alone";
        // The call before replaced the count with the number of ports found, here 1, which would
        // now be taken as the capacity.
        count = 16;
        // Asks for all families but the row's own. With the families 2, 4, 8 and 16, a row of
        // family 2 asks for 4 + 8 + 16 = 28.
        ASSERT_EQ(armbandPorts(qvdll::kAllArmbandFamilies & ~m.family, ports, &count), 0);
        EXPECT_EQ(std::count(ports, ports + count, com), 0) << "no other family lists it";
        count = 16;
        ASSERT_EQ(wirelessPorts(m.family, ports, &count), 0);
        EXPECT_EQ(std::count(ports, ports + count, com), 0) << "it is no receiver";
    }
    EXPECT_GE(rows, 4);
}

TEST_F(ModelRows, DriverOfEachRowIsAnswered) {
    auto installed = fn<signed char (*)(unsigned)>("IsDriverInstalled");
    ASSERT_TRUE(installed);
    const fs::path root = QVUSB_ROWTEST_DRIVER_ROOT;
    for (const ArmbandModel& m : qvdll::kArmbandModels) {
        if (!isArmband(m)) continue;
        SCOPED_TRACE(m.name);
        for (bool present : {true, false}) {
            SCOPED_TRACE(present ? "its driver present" : "only the other drivers present");
            // The library is not reloaded between the two runs, so its answer has to follow the
            // directory tree as it is at each call.
            fs::remove_all(root);
            fs::create_directories(root);
            for (qvdll::UsbDriver d : {qvdll::UsbDriver::Ftdi, qvdll::UsbDriver::Maker}) {
                // With present set, only the row's own driver gets a directory; otherwise only the
                // other one does. For an FTDI row that is the FTDI driver first and the maker's
                // alone in the second run.
                if ((d == m.usbDriver) == present) fs::create_directories(root / "sys/module" / driverName(d));
            }
            testing::internal::CaptureStdout();
            // The row's type needs a single driver, so asking for any driver and asking for all of
            // them must agree.
            const int any = installed(m.usbType);
            const int all = installed(0x20000u | m.usbType);
            // An unknown type would be reported on standard output, so silence shows that the
            // library knows the row's type.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a known type";
            EXPECT_EQ(any, present ? 1 : 0) << "any driver";
            EXPECT_EQ(all, present ? 1 : 0) << "all drivers";
        }
    }
}

}  // namespace
