// Helpers of the registry's tests: a second handle on a loaded stub library
// to script it through its own controls, and the device maintainer's
// notifications as the registry receives them.
#ifndef QVSDK_REGISTRY_TESTSUPPORT_H
#define QVSDK_REGISTRY_TESTSUPPORT_H

#include "DeviceTable.h"
#include "QVSessionLink.h"

#include <qvplatform/NotificationCenter.h>
#include <qvplatform/Value.h>

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace regtest {

struct Stub {
    explicit Stub(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Stub() {
        if (handle) dlclose(handle);
    }
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    // the serial stub's script
    void reply(const char* cmd, const char* text, int fail = 0) {
        fn<void (*)(const char*, const char*, int)>("stub_set_reply")(cmd, text, fail);
    }
    std::string lastCall() {
        char buf[1024] = {};
        fn<int (*)(char*, int)>("stub_last_call")(buf, sizeof buf);
        return buf;
    }
    int calls() { return fn<int (*)()>("stub_call_count")(); }
    void* handle;
};

inline qvp::Dict maintainerDevice(uint32_t product, uint32_t location, int32_t com) {
    qvp::Dict d;
    d.set("ComPort", qvp::Value(com));
    d.set("BSDPath", qvp::Value("/dev/ttyUSB" + std::to_string(com)));
    d.set("ProductID", qvp::Value(product));
    d.set("LocationID", qvp::Value(location));
    d.set("ProductName", qvp::Value("armband"));
    return d;
}

// what the maintainer posts; present: the devices still attached after it
inline qvp::Notification maintainerNotice(const char* name, const qvp::Dict& dev,
                                          const std::vector<qvp::Dict>& present) {
    qvp::Array list;
    for (auto& p : present) list.emplace_back(p);
    qvp::Notification n;
    n.name = name;
    n.userInfo.set("devices", qvp::Value(list));
    n.userInfo.set("modifiedDevice", qvp::Value(dev));
    return n;
}

inline void postMaintainer(const char* name, const qvp::Dict& dev, const std::vector<qvp::Dict>& present) {
    qvp::NotificationCenter::local().post(maintainerNotice(name, dev, present));
}

// the registry's connect and disconnect notifications while it exists, with
// the device id of each
class DeviceEvents {
public:
    DeviceEvents() {
        auto& nc = qvp::NotificationCenter::local();
        auto fn = [this](const qvp::Notification& n) {
            std::lock_guard<std::mutex> l(m_);
            seen_.emplace_back(n.name, n.userInfo.get("QVDeviceId").asUInt32());
        };
        a_ = qvp::ObserverToken(nc, nc.addObserver(kQVArmbandSDKDeviceConnect, nullptr, fn));
        b_ = qvp::ObserverToken(nc, nc.addObserver(kQVArmbandSDKDeviceDisconnect, nullptr, fn));
    }
    std::vector<std::pair<std::string, uint32_t>> all() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m_);
        return seen_.size();
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::string, uint32_t>> seen_;
    qvp::ObserverToken a_, b_;
};

// a session the registry can list and open devices for, with a key of the
// test's choosing
class TestSession : public QVSessionLink {
public:
    explicit TestSession(std::string key) : key_(std::move(key)) {}
    std::string key() const override { return key_; }
    std::string description() const override { return "<TestSession>"; }

private:
    std::string key_;
};

}  // namespace regtest

#endif
