// A stand-in for the USB port library in the dispatcher's test tree: the port
// type of each COM number is whatever the test set.
#include <map>
#include <mutex>

namespace {
std::mutex gMutex;
std::map<int, int> gTypes;
}  // namespace

extern "C" __attribute__((visibility("default"))) int GetPortType(int com) {
    std::lock_guard lock(gMutex);
    auto it = gTypes.find(com);
    return it != gTypes.end() ? it->second : -1;
}

extern "C" __attribute__((visibility("default"))) void QvTestSetPortType(int com, int type) {
    std::lock_guard lock(gMutex);
    gTypes[com] = type;
}
