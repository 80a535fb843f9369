// The USB port library loaded as the framework loads it, over USB devices of
// a umockdev test bed (run under umockdev-wrapper).
#include <qvemu/UsbTestbed.h>

#include <libpacket/maintainer.h>
#include <qvplatform/KernelDriver.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

// Names of the common runtime, exported by this program: the library must
// never bind to them.
static bool g_programLogUsed = false;
// Takes any log call that resolves to the program instead of the library's own function. The flag
// is all it keeps, so a test can clear it, provoke a message and see who received it.
extern "C" __attribute__((visibility("default"))) void AddLogMsg(const char*, ...) { g_programLogUsed = true; }
// Answers 99, which no test expects as a port type, so a call that lands here by mistake shows up
// as a wrong value.
extern "C" __attribute__((visibility("default"))) int GetPortType(void*, const char*, const char*) { return 99; }

namespace {

constexpr unsigned kVendor = QV_USB_VENDOR_ID;

struct Library {
    void* handle = nullptr;
    template <typename Fn>
    Fn fn(const char* name) const {
        // dlsym carries no type information, so Fn has to match the exported function exactly. A
        // missing symbol comes back as a null pointer, which must be checked before it is called.
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

// COM number of the listed device of that product (0 when none).
int comOf(unsigned product) {
    // The list is an optional: it is empty while no maintainer runs, which is a different state
    // from a running maintainer with no devices. Both end as 0 here.
    auto list = getSerialDeviceList();
    if (!list) return 0;
    // The first match wins. When two devices share a product id, as in the removal test below,
    // only the one listed earlier is found.
    for (const qvp::Value& v : *list) {
        if (v.asDict().get(QV_DEVICE_KEY_PRODUCTID).asUInt32() == product) {
            return v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
    }
    return 0;
}

// Keeps the order of the argument, so products must be named in the order in which the library
// lists them. A product that is not listed adds a 0 and makes the comparison fail.
std::vector<int> comsOf(std::initializer_list<unsigned> products) {
    std::vector<int> coms;
    for (unsigned p : products) coms.push_back(comOf(p));
    return coms;
}

class UsbLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One bed serves the whole suite, so a device that a test plugs in stays for the tests
        // after it unless that test unplugs it.
        bed_ = new qvemu::UsbTestbed;
        // Under umockdev the preload library resolves each wrapped call with
        // dlsym on first use, which would wait for the loader lock that the
        // library's initialiser holds: run the maintainer once beforehand.
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(kVendor);
        // Stopped again so that the library, when loaded, finds no running maintainer and starts
        // its own.
        stopSerialDeviceMaintainer();
        // listed in this order: 5, 6, 7, 16, 17, an unlisted product, a foreign vendor
        int port = 1;
        // These devices take ports 1 to 6. Product 0x63 (99) has the right vendor but is in none
        // of the library's product lists, so it gets a COM number and no port type.
        for (unsigned pid : {5u, 6u, 7u, 16u, 17u, 0x63u})
            bed_->plug(static_cast<std::uint16_t>(pid), std::to_string(port++));
        // Product 5 again under another vendor: it would be counted as a second armband if devices
        // were picked by product id alone.
        bed_->plug(5, std::to_string(port++), true, 0x0403);
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        // Every test loads the library afresh, which starts the maintainer and numbers the
        // devices. RTLD_LOCAL keeps the library's symbols out of the global scope, so they are
        // reached through the handle.
        lib_.handle = dlopen(QVUSB_LIBRARY_PATH, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(lib_.handle, nullptr) << dlerror();
    }
    void TearDown() override {
        // The handle is null when loading failed or when a test closed the library itself and did
        // not get it back.
        if (lib_.handle) dlclose(lib_.handle);
    }

    static qvemu::UsbTestbed* bed_;
    Library lib_;
};

qvemu::UsbTestbed* UsbLibrary::bed_ = nullptr;

TEST_F(UsbLibrary, LoadingListsTheAttachedDevicesOfTheVendor) {
    auto list = getSerialDeviceList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 6u);  // the foreign vendor is not listed
    for (unsigned pid : {5u, 6u, 7u, 16u, 17u, 0x63u}) EXPECT_GT(comOf(pid), 0) << pid;
}

TEST_F(UsbLibrary, PortTypeAndKindOfEachDevice) {
    auto portType = lib_.fn<int (*)(int)>("GetPortType");
    auto typeAndDevice = lib_.fn<int (*)(int, int*, int*)>("GetPortTypeAndDevice");
    ASSERT_TRUE(portType && typeAndDevice);
    struct Case {
        unsigned pid;
        int type;
        int kind;
    };
    // The columns are product, type and kind, where kind 1 is an armband and 2 a receiver.
    // Products 6 and 7 share type 4, so only the kind tells them apart.
    const Case cases[] = {{5, 2, 1}, {6, 4, 2}, {7, 4, 1}, {16, 8, 1}, {17, 16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        const int com = comOf(c.pid);
        EXPECT_EQ(portType(com), c.type);
        int type = 0;
        int kind = 0;
        EXPECT_EQ(typeAndDevice(com, &type, &kind), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(typeAndDevice(com, nullptr, nullptr), 0);
    }
    // The 7 is a marker: a failed lookup returns -1 and must leave the caller's variable as it
    // was.
    int type = 7;
    EXPECT_EQ(portType(comOf(0x63)), -1);
    EXPECT_EQ(typeAndDevice(comOf(0x63), &type, nullptr), -1);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(portType(1000), -1);
    EXPECT_EQ(portType(-1), -1);
}

TEST_F(UsbLibrary, PortListsPerModeAndFamily) {
    auto armband = lib_.fn<int (*)(unsigned, int*, unsigned*)>("GetArmbandPorts");
    auto wireless = lib_.fn<int (*)(unsigned, int*, unsigned*)>("GetWirelessPorts");
    auto all = lib_.fn<int (*)(unsigned, int*, int*, unsigned*, signed char)>("GetPortsAndTypes");
    ASSERT_TRUE(armband && wireless && all);
    struct Case {
        const char* what;
        int (*fn)(unsigned, int*, unsigned*);
        unsigned mode;
        std::vector<int> ports;
    };
    // The low word of the mode is a sum of family bits: 30 is 2 + 4 + 8 + 16, and 24 is 8 + 16.
    // The 0x20000 in the second row changes the driver queries but not which ports are listed.
    const Case cases[] = {
        {"armbands of every family", armband, 30, comsOf({5, 7, 16, 17})},
        {"all of them required", armband, 0x2001E, comsOf({5, 7, 16, 17})},
        {"GR24 armbands", armband, 2, comsOf({5})},
        {"RX720 and RX710", armband, 24, comsOf({16, 17})},
        {"GR24 receivers", wireless, 2, comsOf({6})},
        {"receivers of every family", wireless, 30, comsOf({6})},
        {"no RX720 receiver", wireless, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ports[16] = {};
        // The count goes in as the capacity of the array and comes back as the number of ports
        // written, so it is set again for each call.
        unsigned count = 16;
        ASSERT_EQ(c.fn(c.mode, ports, &count), 0);
        EXPECT_EQ(std::vector<int>(ports, ports + count), c.ports);
        // Without an output array the capacity is not checked, so a count of 0 is enough to ask
        // how many ports there are.
        unsigned counted = 0;
        EXPECT_EQ(c.fn(c.mode, nullptr, &counted), 0);
        EXPECT_EQ(counted, c.ports.size());
    }

    int ports[16];
    int types[16];
    unsigned count = 16;
    // The last argument restricts the list to GR24 armbands, which leaves product 5. With 0 below,
    // all six devices come back, the unlisted product included.
    ASSERT_EQ(all(0, ports, types, &count, 1), 0);
    EXPECT_EQ(std::vector<int>(ports, ports + count), comsOf({5}));
    EXPECT_EQ(types[0], 0);
    count = 16;
    ASSERT_EQ(all(0, ports, types, &count, 0), 0);
    EXPECT_EQ(count, 6u);
    for (unsigned i = 0; i < count; ++i) EXPECT_EQ(types[i], 0);
    // Room for 2 of 6 ports is a failure, and the count keeps the 2 instead of reporting the size
    // needed.
    count = 2;
    EXPECT_EQ(all(0, ports, nullptr, &count, 0), -1);
    EXPECT_EQ(count, 2u);
}

TEST_F(UsbLibrary, DriverPresenceOfTheRunningSystem) {
    auto installed = lib_.fn<signed char (*)(unsigned)>("IsDriverInstalled");
    ASSERT_TRUE(installed);
    // The expected values are taken from the machine the test runs on, so it holds whichever
    // drivers are there.
    const bool ftdi = qvp::kernelDriverPresent(QV_DRIVER_ROOT, QV_FTDI_DRIVER_NAME);
    const bool maker = qvp::kernelDriverPresent(QV_DRIVER_ROOT, QV_MAKER_DRIVER_NAME);
    EXPECT_EQ(installed(6), ftdi ? 1 : 0);
    EXPECT_EQ(installed(0x20018), maker ? 1 : 0);
    // Types 2 and 4 need the FTDI driver, 8 and 16 the maker's. With 0x20000 set, every driver
    // asked for must be present; without it, one of them is enough.
    EXPECT_EQ(installed(0x2001E), ftdi && maker ? 1 : 0);
    EXPECT_EQ(installed(0x1E), ftdi || maker ? 1 : 0);
}

TEST_F(UsbLibrary, ExportsAndFixedResults) {
    struct Fixed {
        const char* name;
        int result;
    };
    for (const Fixed& f : {Fixed{"InstallDriver", 1}, Fixed{"RemoveDriver", 1}, Fixed{"RemoveArmbandDriverZombie", 0},
                           Fixed{"RemoveWirelessDriverZombie", 0}}) {
        auto fn = lib_.fn<int (*)(unsigned)>(f.name);
        ASSERT_TRUE(fn) << f.name;
        EXPECT_EQ(fn(0x2001E), f.result) << f.name;
    }
    for (const char* name : {"CanInstallDriver", "IsArmbandDriverZombied", "IsWirelessDriverZombied"}) {
        auto fn = lib_.fn<signed char (*)(unsigned)>(name);
        ASSERT_TRUE(fn) << name;
        EXPECT_EQ(fn(30), 0) << name;
    }
    // These three answer like IsDriverInstalled: 0x20000 names no type, so nothing is missing and
    // the result is 1, while type 1 is unknown and gives 0.
    for (const char* name : {"IsDriverCurrent", "IsArmbandDriverLoaded", "IsWirelessDriverLoaded"}) {
        auto fn = lib_.fn<signed char (*)(unsigned)>(name);
        ASSERT_TRUE(fn) << name;
        EXPECT_EQ(fn(0x20000), 1) << name;
        EXPECT_EQ(fn(1), 0) << name;
    }
    // internal names stay internal
    EXPECT_EQ(dlsym(lib_.handle, "AddLogMsg"), nullptr);
    // One address for both lookups means that program and library share a single maintainer. That
    // is why getSerialDeviceList, called from the tests, sees the devices of the maintainer the
    // library started.
    EXPECT_EQ(dlsym(lib_.handle, "startSerialDeviceMaintainer") == dlsym(RTLD_DEFAULT, "startSerialDeviceMaintainer"),
              true);
}

TEST_F(UsbLibrary, ItsOwnNamesNeverBindToTheProgramsOfTheSameSpelling) {
    auto own = lib_.fn<int (*)(int)>("GetPortType");
    EXPECT_NE(reinterpret_cast<void*>(own), reinterpret_cast<void*>(&GetPortType));
    EXPECT_EQ(own(comOf(5)), 2);
    auto all = lib_.fn<int (*)(unsigned, int*, int*, unsigned*, signed char)>("GetPortsAndTypes");
    // Cleared just before the call below, whose null count makes the library log an error. The
    // text must reach standard output through the library's own function and leave the flag false.
    g_programLogUsed = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(all(0, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetPortsAndTypes: invalid parameter, pdwBufSize is NULL\n");
    EXPECT_FALSE(g_programLogUsed);
}

TEST_F(UsbLibrary, UnloadingStopsTheMaintainerAndReloadingNumbersAnew) {
    const int before = comOf(5);
    ASSERT_GT(before, 0);
    dlclose(lib_.handle);
    lib_.handle = nullptr;
    // RTLD_NOLOAD gives a handle only if the library is still in memory, so null proves that the
    // dlclose above really unloaded it.
    EXPECT_EQ(dlopen(QVUSB_LIBRARY_PATH, RTLD_LAZY | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    EXPECT_FALSE(getSerialDeviceList());

    lib_.handle = dlopen(QVUSB_LIBRARY_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib_.handle, nullptr);
    // Numbering goes on after a restart instead of starting over, so a COM number kept from before
    // the reload finds no device.
    EXPECT_GT(comOf(5), before);
    EXPECT_EQ(lib_.fn<int (*)(int)>("GetPortType")(comOf(5)), 2);
    EXPECT_EQ(lib_.fn<int (*)(int)>("GetPortType")(before), -1);
}

TEST_F(UsbLibrary, RemovedDeviceHasNoTypeAnyMore) {
    const auto id = bed_->plug(7, "12");
    // the arrival is handled on the maintainer thread
    int com = 0;
    // Waits at most 200 times 10 ms, about two seconds, and ends as soon as the new device is
    // listed.
    for (int i = 0; i < 200 && com == 0; ++i) {
        for (const qvp::Value& v : getSerialDeviceList().value_or(qvp::Array{})) {
            // The suite already has a product 7 device, numbered before product 17. Asking for a
            // number above that of 17 picks out the newcomer, because later arrivals get higher
            // numbers.
            if (v.asDict().get(QV_DEVICE_KEY_PRODUCTID).asUInt32() == 7 &&
                v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32() > comOf(17)) {
                com = v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
            }
        }
        if (com == 0) usleep(10000);
    }
    ASSERT_GT(com, 0);
    auto portType = lib_.fn<int (*)(int)>("GetPortType");
    EXPECT_EQ(portType(com), 4);
    bed_->unplug(id);
    // The removal is handled asynchronously as well, so the type is polled until it is gone.
    // Unplugging also restores the six listed devices that the next test counts.
    for (int i = 0; i < 200 && portType(com) != -1; ++i) usleep(10000);
    EXPECT_EQ(portType(com), -1);
}

}  // namespace

namespace {

// A second library that starts the maintainer (here the test build of this
// one) finds it running; whichever is unloaded first stops it for both.
TEST_F(UsbLibrary, SecondStarterChangesNothingAndTheFirstUnloadStopsBoth) {
    const int com = comOf(5);
    ASSERT_GT(com, 0);
    void* second = dlopen(QVUSB_DRIVERTEST_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    // An unchanged number shows that the maintainer was not restarted, since a restart would have
    // numbered the device anew.
    EXPECT_EQ(comOf(5), com);
    EXPECT_EQ(getSerialDeviceList()->size(), 6u);
    dlclose(second);
    EXPECT_FALSE(getSerialDeviceList());
    // The first library is still loaded and callable here, but with the shared maintainer stopped
    // it has no device list to search.
    EXPECT_EQ(lib_.fn<int (*)(int)>("GetPortType")(com), -1);
}

}  // namespace
