#include "CommDispatcher.h"

#include "SerialLibrary.h"

namespace {

constexpr int kFailed = -3;

// Loads the chosen library, calls its function name with args, closes it.
template <typename Fn, typename... Args>
int forward(void* loaded, const char* name, Args... args) {
    qvcomm::LibraryHandle lib(loaded);
    if (!lib) return kFailed;
    auto fn = reinterpret_cast<Fn>(qvcomm::lookup(lib.get(), name, name));
    if (!fn) return kFailed;
    return fn(args...);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SendCommand(const char* port, unsigned int ownAddress,
                                                       unsigned int peerAddress, unsigned int medium,
                                                       CUICallback callback, char* line, char* output,
                                                       unsigned int outputSize) {
    using Fn = int (*)(const char*, unsigned int, unsigned int, unsigned int, CUICallback, char*, char*, unsigned int);
    return forward<Fn>(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)), "SendCommand", port, ownAddress,
                       peerAddress, medium, callback, line, output, outputSize);
}

__attribute__((visibility("default"))) int SendCommands(const char* port, unsigned int ownAddress,
                                                        unsigned int peerAddress, unsigned int medium,
                                                        CUICallback callback, CCmdResponseList& commands) {
    using Fn = int (*)(const char*, unsigned int, unsigned int, unsigned int, CUICallback, CCmdResponseList&);
    qvcomm::LibraryHandle lib(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)));
    if (!lib) return kFailed;
    auto fn = reinterpret_cast<Fn>(qvcomm::lookup(lib.get(), "SendCommands", "SendCommands"));
    if (!fn) return kFailed;
    return fn(port, ownAddress, peerAddress, medium, callback, commands);
}

__attribute__((visibility("default"))) int DebugArmband(const char* port, unsigned int ownAddress,
                                                        unsigned int peerAddress, CUICallback callback) {
    using Fn = int (*)(const char*, unsigned int, unsigned int, CUICallback);
    return forward<Fn>(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)), "DebugArmband", port,
                       ownAddress, peerAddress, callback);
}

__attribute__((visibility("default"))) int DebugStream(unsigned int portType, unsigned char* buffer, unsigned int size,
                                                       CUICallback callback) {
    using Fn = int (*)(unsigned int, unsigned char*, unsigned int, CUICallback);
    return forward<Fn>(qvcomm::LoadLibraryForType(portType), "DebugStream", portType, buffer, size, callback);
}

}  // extern "C"
