// Test-only USB port library. Loading it posts "QVDeviceAdded" for the
// devices named in QVSTUB_ATTACHED ("productId:locationId:com,..."), from its
// constructor, as the real library's device maintainer does during the load.
#include <libpacket/maintainer.h>
#include <qvplatform/NotificationCenter.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

// Guards the scripted result and answer and the call record below.
std::mutex g_mutex;
unsigned g_lastMode = 0;
int g_result = 0;
signed char g_answer = 1;
int g_calls = 0;

// For functions that return an error code: notes the mode and gives the scripted result.
int modeCall(unsigned mode) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_lastMode = mode;
    ++g_calls;
    return g_result;
}

// For yes/no functions: the same record, but it returns the scripted answer, so result and answer
// can be set apart.
signed char query(unsigned mode) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_lastMode = mode;
    ++g_calls;
    return g_answer;
}

// Runs while the library is being loaded, before dlopen returns. Whoever wants these notifications
// must have subscribed before the load.
__attribute__((constructor)) void postAttached() {
    const char* attached = std::getenv("QVSTUB_ATTACHED");
    if (!attached || !*attached) return;
    std::string s(attached);
    size_t pos = 0;
    // Cuts the list at the commas. In "5:1:3,5:2:4" the first comma is at 5, so the item is
    // "5:1:3" and pos moves to 6; no comma follows, so the rest is the last item.
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        unsigned product = 0, location = 0;
        int com = 0;
        // All three numbers are needed; an item that gives fewer is passed over and the next one
        // is tried.
        if (std::sscanf(item.c_str(), "%u:%u:%d", &product, &location, &com) == 3) {
            qvp::Dict dev;
            dev.set(QV_DEVICE_KEY_COMPORT, qvp::Value(static_cast<int32_t>(com)));
            // The path is derived from the port number, so com 3 becomes /dev/stub3 and differs
            // for each port.
            dev.set(QV_DEVICE_KEY_BSDPATH, qvp::Value("/dev/stub" + std::to_string(com)));
            dev.set(QV_DEVICE_KEY_PRODUCTID, qvp::Value(static_cast<uint32_t>(product)));
            dev.set(QV_DEVICE_KEY_LOCATIONID, qvp::Value(static_cast<uint32_t>(location)));
            dev.set(QV_DEVICE_KEY_PRODUCTNAME, qvp::Value("stub"));
            qvp::Dict info;
            // Each notification lists only its own device, not the ones posted before it.
            info.set(QV_DEVICES_KEY, qvp::Value(qvp::Array{qvp::Value(dev)}));
            info.set(QV_MODIFIED_DEVICE_KEY, qvp::Value(dev));
            qvp::NotificationCenter::local().post(QV_DEVICE_ADDED_NOTIFICATION, nullptr, info);
        }
        // Needed before the step below: npos + 1 wraps to 0 and the loop would start over from the
        // first item.
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

}  // namespace

STUB_API void stub_usb_set(int result, signed char answer) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_result = result;
    g_answer = answer;
}
STUB_API unsigned stub_usb_last_mode() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_lastMode;
}
STUB_API int stub_usb_calls() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_calls;
}

STUB_API int InstallDriver(unsigned mode) { return modeCall(mode); }
STUB_API int RemoveDriver(unsigned mode) { return modeCall(mode); }
STUB_API signed char IsDriverInstalled(unsigned mode) { return query(mode); }
STUB_API signed char IsDriverCurrent(unsigned mode) { return query(mode); }
STUB_API signed char CanInstallDriver(unsigned mode) { return query(mode); }
// Reports no ports whatever the scripted result is, and leaves the port array untouched.
STUB_API int GetArmbandPorts(unsigned mode, int*, unsigned* count) {
    if (count) *count = 0;
    return modeCall(mode);
}
STUB_API int GetWirelessPorts(unsigned mode, int*, unsigned* count) {
    if (count) *count = 0;
    return modeCall(mode);
}
STUB_API int GetPortsAndTypes(unsigned mode, int*, int*, unsigned* count, signed char) {
    if (count) *count = 0;
    return modeCall(mode);
}
// Depends on the port number alone: neither the scripted result nor the call count is involved.
STUB_API int GetPortType(int com) { return com > 0 ? 2 : -1; }
// Fills in type and device even for a port of 0 or less, where the return value is -1.
STUB_API int GetPortTypeAndDevice(int com, int* type, int* device) {
    if (type) *type = 2;
    if (device) *device = 5;
    return com > 0 ? 0 : -1;
}
STUB_API signed char IsArmbandDriverLoaded(unsigned mode) { return query(mode); }
STUB_API signed char IsWirelessDriverLoaded(unsigned mode) { return query(mode); }
STUB_API signed char IsArmbandDriverZombied(unsigned mode) { return query(mode); }
STUB_API signed char IsWirelessDriverZombied(unsigned mode) { return query(mode); }
// Turns a scripted 0 into 1, so a test can check that the wrapper does not take 1 for an error
// here.
STUB_API int RemoveArmbandDriverZombie(unsigned mode) { return modeCall(mode) == 0 ? 1 : modeCall(mode); }
STUB_API int RemoveWirelessDriverZombie(unsigned mode) { return modeCall(mode); }
