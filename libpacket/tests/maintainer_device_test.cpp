// The device maintainer end to end: the real udev code under umockdev.
#include "DeviceFixture.h"

#include <libpacket/serial.h>

#include <qv_settings.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace packettest;

namespace {

// Nothing is plugged or started here, so a test can choose what is attached before the maintainer
// starts.
class MaintainerTest : public DeviceTest {};

std::string bsdPath(const qvp::Notification& n) { return modified(n).get(QV_DEVICE_KEY_BSDPATH).asString(); }
std::uint32_t location(const qvp::Notification& n) { return modified(n).get(QV_DEVICE_KEY_LOCATIONID).asUInt32(); }

// Each query has its own answer for a maintainer that is not running. The list is absent, not
// empty; an empty list means that it runs and has no devices.
TEST_F(MaintainerTest, NothingBeforeStart) {
    EXPECT_FALSE(getSerialDeviceList().has_value());
    EXPECT_EQ(OpenSerialComPort(1, 0, 1), -1);
    EXPECT_EQ(OpenSerialComPort(0, 0, 1), -1);
    EXPECT_EQ(comportForLocationID(0x01100000), -1);
    EXPECT_EQ(locationIDForComport(1), 0xFFFFFFFFu);
    EXPECT_FALSE(validSerialDevice("/dev/ttyUSB0", 1, 0));
    EXPECT_EQ(createBsdPathFromComPortPath("\\\\.\\COM1"), nullptr);
}

TEST_F(MaintainerTest, StartReturnsAfterTheAttachedDeviceWasPosted) {
    const auto id = bed->plug(5, "1");
    Events ev;
    // Atomic because the observer may be called on another thread than the one running the test.
    std::atomic<bool> listSeenInObserver{false};
    qvp::ObserverToken tok(qvp::NotificationCenter::local(),
                           qvp::NotificationCenter::local().addObserver(
                               QV_DEVICE_ADDED_NOTIFICATION, nullptr, [&](const qvp::Notification&) {
                                   // a second start from an observer is a no-op
                                   startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
                                   listSeenInObserver = getSerialDeviceList().has_value();
                               }));
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    // The count is read without waiting, so a post made after the start call returned would fail
    // here.
    ASSERT_EQ(ev.size(), 1u) << "start returns only after the initial posts were handled";
    EXPECT_TRUE(listSeenInObserver);
    const auto n = ev.at(0);
    EXPECT_EQ(n.name, QV_DEVICE_ADDED_NOTIFICATION);
    const int com = expectNextCom(comOf(n));
    EXPECT_EQ(bsdPath(n), bed->device(id).devNode);
    EXPECT_EQ(modified(n).get(QV_DEVICE_KEY_PRODUCTID).asUInt32(), 5u);
    EXPECT_EQ(modified(n).get(QV_DEVICE_KEY_PRODUCTNAME).asString(), "Quovera Armband");
    // The digits after the leading 01 follow the port path: port 1 gives 0x01100000, and port 1.2
    // behind a hub gives 0x01120000.
    EXPECT_EQ(location(n), 0x01100000u);
    ASSERT_EQ(n.userInfo.get(QV_DEVICES_KEY).asArray().size(), 1u);

    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);  // running: nothing happens
    EXPECT_EQ(ev.size(), 1u);

    auto list = getSerialDeviceList();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // A matching path is enough by itself, with COM number and product id left at 0. Without a
    // path the COM number has to match, and the product id as well when it is given.
    EXPECT_TRUE(validSerialDevice(bed->device(id).devNode.c_str(), 0, 0));
    EXPECT_TRUE(validSerialDevice(nullptr, com, 5));
    EXPECT_FALSE(validSerialDevice(nullptr, com, 7));
    EXPECT_FALSE(validSerialDevice(nullptr, 0, 5)) << "a product id alone is not enough";
    EXPECT_EQ(comportForLocationID(0x01100000), com);
    EXPECT_EQ(locationIDForComport(static_cast<uint32_t>(com)), 0x01100000u);
    char* path = createBsdPathFromComPortPath(portName(com).c_str());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), bed->device(id).devNode);
    // The returned string belongs to the caller and is released with free.
    std::free(path);
}

// Reconnection mode is off, so the unplug drops the entry and the waiting count stays at 0. The
// location id depends on the port and survives, while the COM number does not.
TEST_F(MaintainerTest, UnplugAndReplugGiveANewComNumber) {
    const auto id = bed->plug(5, "2");
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    ASSERT_EQ(ev.size(), 1u);
    const int com = expectNextCom(comOf(ev.at(0)));
    const auto loc = location(ev.at(0));

    bed->unplug(id);
    ASSERT_TRUE(ev.waitFor(2));
    EXPECT_EQ(ev.at(1).name, QV_DEVICE_REMOVED_NOTIFICATION);
    EXPECT_EQ(comOf(ev.at(1)), com);
    EXPECT_TRUE(ev.at(1).userInfo.get(QV_DEVICES_KEY).asArray().empty()) << "the list is already without it";
    EXPECT_EQ(getSerialDeviceList()->size(), 0u);
    EXPECT_EQ(waitForReconnectionDevicesCount(), 0u);

    bed->replug(id);
    ASSERT_TRUE(ev.waitFor(3));
    EXPECT_EQ(ev.at(2).name, QV_DEVICE_ADDED_NOTIFICATION);
    expectNextCom(comOf(ev.at(2)));
    EXPECT_EQ(location(ev.at(2)), loc) << "same port, same location id";
    EXPECT_EQ(bsdPath(ev.at(2)), bed->device(id).devNode);
    // Three posts in all, so neither the removal nor the return was announced twice.
    EXPECT_EQ(ev.size(), 3u);
}

TEST_F(MaintainerTest, ReconnectionModeKeepsTheComNumber) {
    const auto id = bed->plug(7, "3");
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    ASSERT_EQ(ev.size(), 1u);
    const int com = expectNextCom(comOf(ev.at(0)));
    const std::string firstPath = bsdPath(ev.at(0));

    // Has to come before the unplug for the entry to be kept.
    setWaitForReconnection(true);
    EXPECT_TRUE(waitForReconnection());
    bed->unplug(id);
    ASSERT_TRUE(ev.waitFor(2));
    EXPECT_EQ(waitForReconnectionDevicesCount(), 1u);
    setWaitForReconnection(true);  // no change: the count stays
    EXPECT_EQ(waitForReconnectionDevicesCount(), 1u);

    bed->replug(id);
    ASSERT_TRUE(ev.waitFor(3));
    EXPECT_EQ(ev.at(2).name, QV_DEVICE_ADDED_NOTIFICATION);
    EXPECT_EQ(comOf(ev.at(2)), com) << "the kept entry comes back";
    EXPECT_NE(bsdPath(ev.at(2)), firstPath) << "with its new tty";
    EXPECT_EQ(bsdPath(ev.at(2)), bed->device(id).devNode);
    EXPECT_EQ(modified(ev.at(2)).get(QV_DEVICE_KEY_PRODUCTID).asUInt32(), 7u);
    // Opening by number must reach the new tty, although the number was given out for the old one.
    // The port is closed again before the next unplug.
    const int fd = OpenSerialComPort(static_cast<unsigned>(com), 0, 1);
    EXPECT_GE(fd, 0) << "the same port name opens the device again";
    if (fd >= 0) CloseSerialPort(fd);

    // at another port it is another device
    bed->unplug(id);
    ASSERT_TRUE(ev.waitFor(4));
    // The count does not fall when a kept device returns: one device is missing now, but two
    // unplugs have been counted.
    EXPECT_EQ(waitForReconnectionDevicesCount(), 2u);
    bed->replug(id, "4");
    ASSERT_TRUE(ev.waitFor(5));
    expectNextCom(comOf(ev.at(4)));

    // Leaving the mode clears the count.
    setWaitForReconnection(false);
    EXPECT_EQ(waitForReconnectionDevicesCount(), 0u);
}

// The device stays plugged in throughout, so the new number comes from the restart alone. Each
// start gets its own recorder, so one post in the second belongs to the second start.
TEST_F(MaintainerTest, StopAndStartAgainGivesANewComNumber) {
    bed->plug(5, "5");
    {
        Events ev;
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        ASSERT_EQ(ev.size(), 1u);
        expectNextCom(comOf(ev.at(0)));
    }
    stopSerialDeviceMaintainer();
    EXPECT_FALSE(getSerialDeviceList().has_value());
    stopSerialDeviceMaintainer();  // not running: nothing
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    // The device is announced again, although it was already known to the run before.
    ASSERT_EQ(ev.size(), 1u);
    expectNextCom(comOf(ev.at(0)));
}

// The other vendor's device is plugged first, and the extra wait gives a late post for it time to
// arrive.
TEST_F(MaintainerTest, ForeignVendorIsIgnored) {
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    EXPECT_EQ(ev.size(), 0u);
    bed->plug(5, "6", true, 0x0403, "Other");
    const auto mine = bed->plug(5, "7");
    ASSERT_TRUE(ev.waitFor(1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ev.size(), 1u) << "only the maker's device is posted";
    EXPECT_EQ(bsdPath(ev.at(0)), bed->device(mine).devNode);
    // The number is the next in line, so the ignored device did not use one up.
    expectNextCom(comOf(ev.at(0)));
    EXPECT_EQ(getSerialDeviceList()->size(), 1u);
}

// Two devices under one hub share most of their path, so a tty looked up too far up the tree could
// be given to the wrong one. Product ids 5 and 7 tell them apart whatever their order.
TEST_F(MaintainerTest, TwoArmbandsOnOneHubKeepTheirOwnPorts) {
    bed->plugHub("1");
    const auto a = bed->plug(5, "1.1");
    const auto b = bed->plug(7, "1.2");
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    ASSERT_EQ(ev.size(), 2u);
    auto list = getSerialDeviceList();
    ASSERT_EQ(list->size(), 2u);
    for (const auto& v : *list) {
        const auto& d = v.asDict();
        const auto pid = d.get(QV_DEVICE_KEY_PRODUCTID).asUInt32();
        const auto& mine = bed->device(pid == 5 ? a : b);
        EXPECT_EQ(d.get(QV_DEVICE_KEY_BSDPATH).asString(), mine.devNode) << "product " << pid;
        EXPECT_EQ(d.get(QV_DEVICE_KEY_LOCATIONID).asUInt32(), pid == 5 ? 0x01110000u : 0x01120000u);
        // Called in list order, so this also requires the list to run in ascending COM numbers.
        expectNextCom(d.get(QV_DEVICE_KEY_COMPORT).asInt32());
    }
}

// Plugged without its tty, the device is not announced at the start, since there is no path to
// report. The post comes when the tty appears, and the last wait leaves time for a second one that
// must not come.
TEST_F(MaintainerTest, TtyArrivingAfterItsUsbDevice) {
    const auto id = bed->plug(5, "8", false);
    Events ev;
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ev.size(), 0u) << "no tty yet";
    bed->addTty(id);
    ASSERT_TRUE(ev.waitFor(1));
    EXPECT_EQ(bsdPath(ev.at(0)), bed->device(id).devNode);
    expectNextCom(comOf(ev.at(0)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ev.size(), 1u) << "duplicate arrivals are dropped";
}

}  // namespace
