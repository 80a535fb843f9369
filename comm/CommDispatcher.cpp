/*
 * Each exported function has a serial library chosen and loaded by port name or USB type, finds
 * the function of its own name in it, calls that with the caller's arguments and hands back the
 * result. Three of them share the forward template, while SendCommands spells out the same steps.
 * The handle lives on the stack, so the library stays loaded for just the one call.
 */
#include "CommDispatcher.h"

#include "SerialLibrary.h"

namespace {

// Stands for both a missing library and a missing function; the log tells them apart.
constexpr int kFailed = -3;

// Loads the chosen library, calls its function name with args, closes it.
template <typename Fn, typename... Args>
int forward(void* loaded, const char* name, Args... args) {
    // Takes ownership before any check, so the early returns close the library too, and fn has
    // finished by then.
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
    // The cast makes 0xFFFFFFFF into -1, which stays below the 100000000 limit, while the library
    // still receives the unsigned value.
    return forward<CuiSendCommandFn>(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)), "SendCommand",
                                     port, ownAddress, peerAddress, medium, callback, line, output, outputSize);
}

__attribute__((visibility("default"))) int SendCommands(const char* port, unsigned int ownAddress,
                                                        unsigned int peerAddress, unsigned int medium,
                                                        CUICallback callback, CCmdResponseList& commands) {
    // forward takes its arguments by value and would pass on a copy of commands; the caller reads
    // the responses from its own list.
    qvcomm::LibraryHandle lib(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)));
    if (!lib) return kFailed;
    auto fn = reinterpret_cast<CuiSendCommandsFn>(qvcomm::lookup(lib.get(), "SendCommands", "SendCommands"));
    if (!fn) return kFailed;
    return fn(port, ownAddress, peerAddress, medium, callback, commands);
}

__attribute__((visibility("default"))) int DebugArmband(const char* port, unsigned int ownAddress,
                                                        unsigned int peerAddress, CUICallback callback) {
    return forward<CuiDebugArmbandFn>(qvcomm::LoadLibraryForPort(port, static_cast<int>(peerAddress)), "DebugArmband",
                                      port, ownAddress, peerAddress, callback);
}

__attribute__((visibility("default"))) int DebugStream(unsigned int portType, unsigned char* buffer, unsigned int size,
                                                       CUICallback callback) {
    return forward<CuiDebugStreamFn>(qvcomm::LoadLibraryForType(portType), "DebugStream", portType, buffer, size,
                                     callback);
}

}  // extern "C"
