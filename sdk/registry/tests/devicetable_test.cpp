// The device table on its own: the maintainer's notifications handed to it
// directly, wrappers made on paths that are never opened.
#include "DeviceTable.h"
#include "LibNames.h"
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using regtest::maintainerDevice;
using regtest::maintainerNotice;

// Runs a real table with its two outputs recorded: `events_` takes each name and device id passed
// to the callback, `changes_` each key with its prior flag, true before a change and false after
// it.
class DeviceTableTest : public ::testing::Test {
protected:
    // The body runs after `table_` has been built, so wrappers and observers are in place before a
    // test adds a device, but not while the table is constructed.
    DeviceTableTest() {
        libraries_.makeWrappers([](unsigned id) { return std::string("/nonexistent/") + LibraryFileName(id); });
        for (const char* key : {"devices", "devicesInfoArray"})
            observed_.addObserver(key, [this](const std::string& k, bool prior) { changes_.emplace_back(k, prior); });
    }
    // The list in the notice holds only this device, or nothing for a removal, whatever else the
    // table holds. The tests therefore rely on the table acting on the named device and not
    // matching itself to the list.
    void added(const qvp::Dict& dev) { table_.deviceAdded(maintainerNotice("QVDeviceAdded", dev, {dev})); }
    void removed(const qvp::Dict& dev) { table_.deviceRemoved(maintainerNotice("QVDeviceRemoved", dev, {})); }
    // The shared pointer keeps the object alive after the table drops it, so a test can still
    // examine a removed device.
    std::shared_ptr<QVDevice> deviceAt(uint32_t location) {
        for (auto& d : table_.allDevices())
            if (d->locationID() == location) return d;
        return nullptr;
    }

    DeviceLibraries libraries_;
    qvp::KeyValueObservable observed_;
    std::vector<std::pair<std::string, uint32_t>> events_;
    std::vector<std::pair<std::string, bool>> changes_;
    // Stays the last member: it is initialised from `libraries_` and `observed_`, its callback
    // writes to `events_`, and reverse destruction ends it before them.
    DeviceTable table_{libraries_, observed_, [this](const char* name, const qvp::Dict& info) {
                           events_.emplace_back(name, info.get("QVDeviceId").asUInt32());
                       }};
};

}  // namespace

TEST_F(DeviceTableTest, IdsNotificationsAndLimits) {
    auto gr = maintainerDevice(5, 4096, 1);
    added(gr);
    ASSERT_NE(deviceAt(4096), nullptr);
    EXPECT_EQ(deviceAt(4096)->deviceID(), 1u);
    EXPECT_EQ(deviceAt(4096)->className(), "QVGR24");
    EXPECT_EQ(deviceAt(4096)->communicationWrapper()->moduleName(), "/nonexistent/libqvserialorvio24.so");
    // unplug and plug in again: a new object with a new id, disconnect first
    events_.clear();
    removed(gr);
    added(gr);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0], std::make_pair(std::string("QVArmbandSDKDeviceDisconnect"), 1u));
    EXPECT_EQ(events_[1], std::make_pair(std::string("QVArmbandSDKDeviceConnect"), 2u));

    auto com = maintainerDevice(6, 8192, 2);
    added(com);
    auto c = deviceAt(8192);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->className(), "QVWirelessCOM");
    // The device reports family 22, yet both its wrappers are those of family 4.
    EXPECT_EQ(c->deviceInfo().get("QVDeviceFamily").asUInt32(), 22u);
    EXPECT_EQ(c->deviceInfo().get("QVDeviceType").asUInt32(), 2u);
    EXPECT_EQ(c->deviceInfo().get("QVDeviceCommunication").asUInt32(), 0u);
    EXPECT_EQ(c->communicationWrapper(), libraries_.serialWrapperForFamily(4));
    EXPECT_EQ(c->upgradeWrapper(), libraries_.upgradeWrapperForFamily(4));
    // Two null pointers would also pass the wrapper comparison above, so this shows that a wrapper
    // exists.
    EXPECT_NE(c->communicationWrapper(), nullptr);

    size_t before = table_.allDevices().size();
    added(maintainerDevice(8, 12288, 3));
    EXPECT_EQ(table_.allDevices().size(), before);

    // twenty at most
    events_.clear();
    // Two devices are already listed, so `i` runs from 0 to 17 and fills locations 20000 to 20017.
    // The loop ends on the table's size: an add refused below twenty would keep it spinning.
    for (uint32_t i = 0; table_.allDevices().size() < 20; ++i)
        added(maintainerDevice(16, 20000 + i, 10 + static_cast<int>(i)));
    EXPECT_TRUE(table_.isFull());
    size_t connects = events_.size();
    added(maintainerDevice(17, 30000, 40));
    EXPECT_EQ(table_.allDevices().size(), 20u);
    // The refused add is silent: no connect event goes out for it.
    EXPECT_EQ(events_.size(), connects);
    removed(maintainerDevice(16, 20000, 10));
    added(maintainerDevice(17, 30000, 40));
    EXPECT_NE(deviceAt(30000), nullptr);
    // Port 0 matches none of these devices, so removal has to go by location. 20018 and 20019 were
    // never added and change nothing.
    for (uint32_t i = 1; i < 20; ++i) removed(maintainerDevice(16, 20000 + i, 0));
    removed(maintainerDevice(17, 30000, 40));
    // The devices at 4096 and 8192 remain.
    EXPECT_EQ(table_.allDevices().size(), 2u);
}

TEST_F(DeviceTableTest, ObserversAreToldAroundEachChange) {
    auto wis = maintainerDevice(7, 16384, 5);
    added(wis);
    using C = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(changes_, (C{{"devicesInfoArray", true}, {"devicesInfoArray", false}}));
    changes_.clear();
    // a location nothing is at changes nothing
    removed(maintainerDevice(7, 1, 5));
    EXPECT_TRUE(changes_.empty());
    removed(wis);
    // Both prior calls come before either closing call, and `devices` is announced here although
    // an add reports only `devicesInfoArray`.
    EXPECT_EQ(changes_,
              (C{{"devices", true}, {"devicesInfoArray", true}, {"devices", false}, {"devicesInfoArray", false}}));
    EXPECT_TRUE(table_.isEmpty());
}

TEST_F(DeviceTableTest, PortsAndListing) {
    auto rx = maintainerDevice(16, 40000, 7);
    added(rx);
    auto dev = deviceAt(40000);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(table_.isListed(*dev));
    EXPECT_EQ(table_.devicePathForPort(7), "/dev/ttyUSB7");
    EXPECT_EQ(table_.devicePathForPort(8), "");
    // the RX720 and the RX710 have wrappers of their own on one library
    EXPECT_EQ(dev->communicationWrapper(), libraries_.serialWrapperForFamily(8));
    EXPECT_EQ(libraries_.serialWrapperForFamily(8)->moduleName(), libraries_.serialWrapperForFamily(16)->moduleName());
    EXPECT_NE(libraries_.serialWrapperForFamily(8), libraries_.serialWrapperForFamily(16));
    removed(rx);
    EXPECT_FALSE(table_.isListed(*dev));
    // Removal also closes the object, which `dev` still holds.
    EXPECT_TRUE(dev->isClosed());
}
