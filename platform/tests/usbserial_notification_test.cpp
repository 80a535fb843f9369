// The USB serial source's location ids, and the notification centre.
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/UsbSerialSource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(LocationId, FromBusAndPortChain) {
    using qvp::UsbSerialSource;
    EXPECT_EQ(UsbSerialSource::locationId(1, "1"), 0x01100000u);
    EXPECT_EQ(UsbSerialSource::locationId(2, "1.4.2"), 0x02142000u);
    EXPECT_NE(UsbSerialSource::locationId(1, "1.2"), UsbSerialSource::locationId(1, "1.3"));
    EXPECT_NE(UsbSerialSource::locationId(1, "1.2"), UsbSerialSource::locationId(2, "1.2"));
    // does not fit in nibbles: a hash, still never 0 or all ones
    for (const auto& chain : {"16", "1.2.3.4.5.6.7", "0", "", "x"}) {
        const auto v = UsbSerialSource::locationId(3, chain);
        EXPECT_NE(v, 0u) << chain;
        EXPECT_NE(v, 0xFFFFFFFFu) << chain;
    }
    EXPECT_NE(UsbSerialSource::locationId(255, "15.15.15.15.15.15"), 0xFFFFFFFFu);
    EXPECT_NE(UsbSerialSource::locationId(0, "1"), 0u);
}

TEST(NotificationCenter, DeliversSynchronouslyInOrderByNameAndObject) {
    qvp::NotificationCenter c;
    std::vector<std::string> seen;
    int tag = 0;
    const auto a = c.addObserver("A", nullptr, [&](const qvp::Notification& n) { seen.push_back("a:" + n.name); });
    const auto any = c.addObserver("", nullptr, [&](const qvp::Notification& n) { seen.push_back("any:" + n.name); });
    const auto obj = c.addObserver(
        "A", &tag, [&](const qvp::Notification& n) { seen.push_back("obj:" + n.userInfo.get("k").asString()); });
    c.post("A", nullptr, qvp::Dict{{"k", qvp::Value("v")}});
    c.post("B");
    c.post("A", &tag, qvp::Dict{{"k", qvp::Value("w")}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:A", "any:A", "any:B", "a:A", "any:A", "obj:w"}));
    c.removeObserver(a);
    c.removeObserver(any);
    c.removeObserver(obj);
    c.removeObserver(obj);  // unknown: ignored
    seen.clear();
    c.post("A");
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationCenter, RemovalDuringAPostIsSafe) {
    qvp::NotificationCenter c;
    std::vector<int> seen;
    qvp::NotificationCenter::ObserverId second = 0;
    qvp::NotificationCenter::ObserverId self = 0;
    self = c.addObserver("N", nullptr, [&](const qvp::Notification&) {
        seen.push_back(1);
        c.removeObserver(self);    // itself: returns at once
        c.removeObserver(second);  // a later one: not called any more
        c.addObserver("N", nullptr, [&](const qvp::Notification&) { seen.push_back(3); });  // not in this post
    });
    second = c.addObserver("N", nullptr, [&](const qvp::Notification&) { seen.push_back(2); });
    c.post("N");
    EXPECT_EQ(seen, std::vector<int>{1});
    c.post("N");
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

TEST(NotificationCenter, RemoveWaitsForAHandlerRunningElsewhere) {
    qvp::NotificationCenter c;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    const auto id = c.addObserver("N", nullptr, [&](const qvp::Notification&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    std::thread poster([&] { c.post("N"); });
    while (!inside) std::this_thread::yield();
    c.removeObserver(id);
    EXPECT_TRUE(finished) << "returns only once the handler has left";
    poster.join();
}

}  // namespace
