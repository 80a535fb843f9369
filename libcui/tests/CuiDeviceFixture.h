// End-to-end fixture: the three command-library builds loaded by file name,
// an emulated armband (radio link and record engine) on a umockdev USB tty,
// and the device maintainer that numbers it as a COM port.
#ifndef CUI_TESTS_DEVICEFIXTURE_H
#define CUI_TESTS_DEVICEFIXTURE_H

#include <libcui/crb.h>
#include <libcui/cui.h>
#include <libpacket/maintainer.h>

#include <CmdResponseList.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace cuitest {

using SendCommandFn = CuiSendCommandFn;
using SendCommandsFn = CuiSendCommandsFn;
using DebugArmbandFn = CuiDebugArmbandFn;

// One build, opened by file name as the framework opens it.
class CuiLibrary {
public:
    explicit CuiLibrary(int build) {
        std::string path = std::string(CUI_LIB_DIR) + "/libqvserialorvio" + std::to_string(build) + ".so";
        handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        sendCommand = reinterpret_cast<SendCommandFn>(dlsym(handle_, "SendCommand"));
        sendCommands = reinterpret_cast<SendCommandsFn>(dlsym(handle_, "SendCommands"));
        debugArmband = reinterpret_cast<DebugArmbandFn>(dlsym(handle_, "DebugArmband"));
        exchangeTimeout = static_cast<int*>(dlsym(handle_, "exchange_timeout"));
        cmdinterpError = static_cast<int*>(dlsym(handle_, "cmdinterp_error"));
    }
    ~CuiLibrary() {
        if (handle_) dlclose(handle_);
    }
    CuiLibrary(const CuiLibrary&) = delete;
    CuiLibrary& operator=(const CuiLibrary&) = delete;

    SendCommandFn sendCommand = nullptr;
    SendCommandsFn sendCommands = nullptr;
    DebugArmbandFn debugArmband = nullptr;
    int* exchangeTimeout = nullptr;
    int* cmdinterpError = nullptr;

private:
    void* handle_ = nullptr;
};

// The builds stay loaded for the whole program, as in the framework.
inline CuiLibrary& library(int build) {
    static CuiLibrary b24(24), b25(25), b26(26);
    return build == 24 ? b24 : build == 25 ? b25 : b26;
}

// The ids of this process's threads.
inline std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// The threads running now that were not among before: a thread of another
// library that ends meanwhile is none of them.
inline std::size_t threadsSince(const std::set<std::string>& before) {
    std::size_t n = 0;
    for (const std::string& id : threadIds()) n += before.count(id) == 0;
    return n;
}

// Descriptors of this process open on one of the paths.
inline std::size_t fdsOpenOn(const std::vector<std::string>& paths) {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[512];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len <= 0) continue;
            target[len] = '\0';
            for (const auto& p : paths)
                if (!p.empty() && p == target) ++n;
        }
        closedir(d);
    }
    return n;
}

struct Mode {
    unsigned medium;  // 0 cable, 1 through the communicator
    const char* name;
};

class CuiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvemu::UsbTestbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        bed = std::make_unique<qvemu::UsbTestbed>();
    }
    void TearDown() override {
        link.reset();
        stopSerialDeviceMaintainer();
        bed.reset();
    }

    // Plugs an armband of this model and starts serving it.
    void attach(qvemu::ArmbandKind kind, bool paced = false) {
        model = std::make_unique<qvemu::ArmbandModel>(kind);
        const auto id = bed->plug(static_cast<std::uint16_t>(kind), "1");
        devId = id;
        link = std::make_unique<qvemu::ArmbandLink>(bed->masterFd(id), qvemu::ArmbandLink::Options{paced, 921600});
        link->setHandler(model->handler());
        link->start();
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        auto list = getSerialDeviceList();
        ASSERT_TRUE(list.has_value());
        for (const auto& v : *list) {
            const auto& d = v.asDict();
            if (d.get(QV_DEVICE_KEY_BSDPATH).asString() == bed->device(id).devNode)
                com = d.get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
        ASSERT_GT(com, 0);
        port = "\\.\\COM" + std::to_string(com);
    }

    // Peer address of a mode: all bits by cable, the serial through the
    // communicator.
    unsigned peerFor(unsigned medium) const { return medium == 0 ? 0xFFFFFFFFu : model->serial(); }

    std::pair<int, std::string> send(int build, const std::string& line, unsigned medium = 0,
                                     unsigned outSize = 1 << 16) {
        std::string copy = line;
        std::vector<char> out(outSize + 1, '\0');
        int r = library(build).sendCommand(port.c_str(), 14, peerFor(medium), medium, nullptr, copy.data(), out.data(),
                                           outSize);
        return {r, r >= 0 ? std::string(out.data()) : std::string()};
    }

    std::vector<qvemu::Record> requestsOf(std::uint8_t code) const {
        std::vector<qvemu::Record> out;
        for (const auto& r : model->requests())
            if (r.record[0] == code) out.push_back(r.record);
        return out;
    }

    std::unique_ptr<qvemu::UsbTestbed> bed;
    std::unique_ptr<qvemu::ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;
    // Descriptors open on the armband's tty.
    std::size_t portFds() const { return fdsOpenOn({bed->device(devId).devNode, bed->slavePath(devId)}); }

    qvemu::UsbTestbed::Id devId = 0;
    int com = 0;
    std::string port;
};

}  // namespace cuitest

#endif
