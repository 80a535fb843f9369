// Shared pieces of the device tests: the USB test bed with the emulated
// armband on each tty, and a recorder of the maintainer's notifications.
#ifndef LIBPACKET_TESTS_DEVICEFIXTURE_H
#define LIBPACKET_TESTS_DEVICEFIXTURE_H

#include <libpacket/maintainer.h>

#include <qvemu/ArmbandLink.h>
#include <qvemu/UsbTestbed.h>
#include <qvplatform/NotificationCenter.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace packettest {

using namespace std::chrono_literals;

// Every "QVDeviceAdded" and "QVDeviceRemoved" posted while it lives.
class Events {
public:
    Events() {
        auto& c = qvp::NotificationCenter::local();
        for (const char* name : {QV_DEVICE_ADDED_NOTIFICATION, QV_DEVICE_REMOVED_NOTIFICATION})
            tokens_.emplace_back(c, c.addObserver(name, nullptr, [this](const qvp::Notification& n) { add(n); }));
    }
    void add(const qvp::Notification& n) {
        {
            std::lock_guard<std::mutex> g(m_);
            list_.push_back(n);
        }
        cv_.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return list_.size() >= n; });
    }
    std::vector<qvp::Notification> all() {
        std::lock_guard<std::mutex> g(m_);
        return list_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return list_.size();
    }
    qvp::Notification at(std::size_t i) {
        std::lock_guard<std::mutex> g(m_);
        return list_.at(i);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<qvp::Notification> list_;
    std::vector<qvp::ObserverToken> tokens_;
};

inline const qvp::Dict& modified(const qvp::Notification& n) { return n.userInfo.get(QV_MODIFIED_DEVICE_KEY).asDict(); }
inline int comOf(const qvp::Notification& n) { return modified(n).get(QV_DEVICE_KEY_COMPORT).asInt32(); }

// The highest COM number any test has seen: numbers are never given twice in
// a process, so each test expects the next ones.
inline int& lastCom() {
    static int last = 0;
    return last;
}
inline int expectNextCom(int com) {
    EXPECT_EQ(com, lastCom() + 1) << "COM numbers count from 1 and are never given twice";
    if (com > lastCom()) lastCom() = com;
    return com;
}

inline std::string portName(int com) { return "\\\\.\\COM" + std::to_string(com); }

// A test bed and the maintainer; the maintainer stops before the bed goes.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvemu::UsbTestbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        bed = std::make_unique<qvemu::UsbTestbed>();
    }
    void TearDown() override {
        links.clear();
        stopSerialDeviceMaintainer();
        setWaitForReconnection(false);
        bed.reset();
    }
    // An unpaced emulated armband on the device's tty.
    qvemu::ArmbandLink& link(qvemu::UsbTestbed::Id id) {
        links.push_back(
            std::make_unique<qvemu::ArmbandLink>(bed->masterFd(id), qvemu::ArmbandLink::Options{false, 921600}));
        links.back()->start();
        return *links.back();
    }

    std::unique_ptr<qvemu::UsbTestbed> bed;
    std::vector<std::unique_ptr<qvemu::ArmbandLink>> links;
};

}  // namespace packettest

#endif
