// The USB serial source against the real udev code under umockdev.
#include <qvplatform/UsbSerialSource.h>

#include <qvemu/UsbTestbed.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <vector>

namespace {

struct Seen {
    std::vector<qvp::UsbSerialDevice> arrived;
    std::vector<qvp::UsbSerialDevice> removed;
};

class Source : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvemu::UsbTestbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        bed = std::make_unique<qvemu::UsbTestbed>();
    }
    // Handles events until none came for 50 ms (bounded).
    void pump(qvp::UsbSerialSource& s) {
        for (int i = 0; i < 100; ++i) {
            pollfd p{s.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return;
            s.dispatch();
        }
    }
    std::unique_ptr<qvemu::UsbTestbed> bed;
    Seen seen;
    qvp::UsbSerialSource source{[this](const qvp::UsbSerialDevice& d) { seen.arrived.push_back(d); },
                                [this](const qvp::UsbSerialDevice& d) { seen.removed.push_back(d); }};
};

TEST_F(Source, PresentDevicesOnceWithTheirAttributes) {
    const auto id = bed->plug(0x10, "3", true, 0x2F1A, "Armband X");
    ASSERT_TRUE(source.start());
    pump(source);  // the plug's own add events arrive too: dropped as duplicates
    ASSERT_EQ(seen.arrived.size(), 1u);
    const auto& d = seen.arrived[0];
    EXPECT_EQ(d.vendorId, 0x2F1Au) << "idVendor is hex text";
    EXPECT_EQ(d.productId, 0x10u);
    EXPECT_EQ(d.productName, "Armband X");
    EXPECT_EQ(d.devNode, bed->device(id).devNode);
    EXPECT_EQ(d.locationId, 0x01300000u);
}

TEST_F(Source, ArrivalRemovalAndTheHubsSubtrees) {
    ASSERT_TRUE(source.start());
    bed->plugHub("2");
    const auto a = bed->plug(5, "2.1");
    const auto b = bed->plug(7, "2.2");
    pump(source);
    ASSERT_EQ(seen.arrived.size(), 2u) << "the hub has no tty of its own";
    for (const auto& d : seen.arrived)
        EXPECT_EQ(d.devNode, bed->device(d.productId == 5 ? a : b).devNode) << "each tty is its own device's";
    bed->unplug(a);
    pump(source);
    ASSERT_EQ(seen.removed.size(), 1u) << "one removal for the tty and its USB device";
    EXPECT_EQ(seen.removed[0].productId, 5u);
    EXPECT_EQ(seen.removed[0].locationId,
              seen.arrived[0].productId == 5 ? seen.arrived[0].locationId : seen.arrived[1].locationId);
    bed->replug(a);
    pump(source);
    ASSERT_EQ(seen.arrived.size(), 3u);
    EXPECT_EQ(seen.arrived[2].devNode, bed->device(a).devNode);
}

}  // namespace
