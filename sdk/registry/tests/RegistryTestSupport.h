// Helpers of the registry's tests: a second handle on a loaded stub library
// to script it through its own controls, and the device maintainer's
// notifications as the registry receives them.
#ifndef QVSDK_REGISTRY_TESTSUPPORT_H
#define QVSDK_REGISTRY_TESTSUPPORT_H

#include <qvplatform/NotificationCenter.h>
#include <qvplatform/Value.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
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
inline qvp::Notification maintainerNotice(const char* name, const qvp::Dict& dev, const std::vector<qvp::Dict>& present) {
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

}  // namespace regtest

#endif
