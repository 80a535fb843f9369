// CommandRunner: runs command batches through a serial wrapper, one at a
// time in the process. Its command lock is held only around the library call
// and the copy of the wrapper's last error text, as a scoped guard, so an
// exception in between never leaves it held.
//
// The lock is a try-lock for the registry's batches (a second batch, from any
// thread and for any device, is refused at once with SDK error 21); only
// runBatchLocked, the firmware transfer's road, waits for it, for at most the
// time it is given.
#ifndef QVSDK_COMMANDRUNNER_H
#define QVSDK_COMMANDRUNNER_H

#include "CmdResponseList.h"
#include "DllWrapper.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* kQVResponseCodes = "QVResponseCodes";
inline constexpr const char* kCmdParam = "CmdParam";
inline constexpr const char* kCmdId = "CmdId";
inline constexpr const char* kCmdFlag = "CmdFlag";
inline constexpr const char* kCmdCapability = "CmdCapability";

class CommandRunner {
public:
    // the device node of a cable-attached device at a COM number, or ""
    using NodeForPort = std::function<std::string(int64_t port)>;
    explicit CommandRunner(NodeForPort nodeForPort = {});
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // the ASCII form of a command line: letters with marks lose them, other
    // characters outside ASCII become '?'
    static std::string asciiForm(const std::string& text);
    // adds the command array's texts and command dictionaries; other items,
    // and dictionaries without a "CmdParam" text, are skipped
    static void addCommands(CCmdResponseList& batch, const qvp::Array& commands);

    // Runs the batch at port, wireless to serial's armband when serial is
    // given. The reply array (a string or null per entry), with an error of
    // code 0 holding "QVResponseCodes", or of the general domain with a
    // negative result and the wrapper's text; nullopt when the lock is busy
    // (SDK error 21) or the serial is not a plain decimal one (SDK error 4).
    // *result is the library's result. With a stop (a device's), nothing
    // runs once it is set (SDK error 16), and stopBatch ends the batch.
    std::optional<qvp::Array> runBatch(CCmdResponseList& batch, SerialDllWrapper* wrapper, int64_t port,
                                       const std::string* serial, qvp::Error* error, int* result,
                                       const std::atomic<bool>* stop = nullptr);
    std::optional<qvp::Array> executeCommands(const qvp::Array& commands, SerialDllWrapper* wrapper, int64_t port,
                                              const std::string* serial, qvp::Error* error,
                                              const std::atomic<bool>* stop = nullptr);
    // the reply of the one line, or nullopt (error untouched when the run
    // completed without a reply)
    std::optional<std::string> executeCommand(const std::string& command, SerialDllWrapper* wrapper, int64_t port,
                                              const std::string* serial, qvp::Error* error,
                                              const std::atomic<bool>* stop = nullptr);
    // Ends the batch that runs under this stop, if one does, before its next
    // exchange with the armband (any thread; the stop is set already).
    void stopBatch(const std::atomic<bool>* stop);

    // Runs a batch through wrapper (not wireless), waiting for the lock at
    // most timeout. False when the lock was not had; else *result is the
    // library's result and *errorText the wrapper's text of a negative one.
    bool runBatchLocked(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch,
                        std::chrono::milliseconds timeout, int* result, std::string* errorText);

private:
    // the library call and the copy of the text of a negative result; the
    // caller holds the lock
    static int send(SerialDllWrapper* wrapper, const char* port, bool wireless, int32_t peer, CCmdResponseList& batch,
                    std::string* lastError);

    NodeForPort m_nodeForPort;
    std::timed_mutex commandExecuteLock;
    // the batch in the command library and its stop (after the command lock)
    std::mutex runningMutex_;
    CCmdResponseList* running_ = nullptr;
    const std::atomic<bool>* runningStop_ = nullptr;
};

// True when the device node exists but this process may not open it for
// reading and writing (EACCES, EPERM).
bool devicePermissionDenied(const std::string& path);

// A failed batch on a device node this process may not open: logs
// "Error - cannot open <path>: permission denied" and adds to the error's
// user information the failure reason "<path>: permission denied" and the
// node under "BSDPath". Code and description stay. False when access is not
// the problem.
bool noteDevicePermission(const std::string& path, qvp::Error* error);

// True when another program holds the device node: opening it is refused as
// busy (the holder asked for exclusive use), or the node is locked.
bool deviceHeldElsewhere(const std::string& path);

// A batch whose port could not be opened because another program holds the
// node: logs "Error - cannot open <path>: another program holds it" and adds
// to the error's user information the failure reason "<path>: another
// program holds it" (kDeviceHeldReason, QVDevice.h) and the node under
// "BSDPath". Code and description stay.
// False when the node is free.
bool noteDeviceHeld(const std::string& path, qvp::Error* error);

#endif
