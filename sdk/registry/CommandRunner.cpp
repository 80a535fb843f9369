/*
 * Turns command texts into a batch, sends it through a serial wrapper under one command lock, and
 * turns the replies and codes into values and an error. executeCommands and executeCommand build a
 * batch and hand it to runBatch, which gives up on a busy lock; runBatchLocked waits for the lock
 * and leaves the replies in the caller's batch. While runBatch has a batch in the library, it is
 * published with its stop under a second mutex, so that stopBatch can reach it from another
 * thread. The functions at the end look for the cause of a failed open on the device node.
 */
#include "CommandRunner.h"

#include "LogDriver.h"
#include "PortName.h"
#include "QVDevice.h"
#include "SdkError.h"

#include <qvplatform/DeviceNodeLock.h>
#include <qvplatform/Log.h>
#include <qvplatform/PageRelease.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kNoLibraryText = "Error: no device library.";
constexpr const char* kStoppedText = "The commands to the armband were stopped.";

// Lower-case and upper-case letters of Latin-1 and Latin Extended-A without
// their marks, from U+00C0.
const char* transliterate(uint32_t cp) {
    // Four rows of 16, indexed by the distance from U+00C0: U+00E9 is entry 41, an "e".
    static const char* const latin1[] = {
        "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",   // C0
        "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "Th", "ss",  // D0
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",   // E0
        "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y",   // F0
    };
    if (cp >= 0xC0 && cp <= 0xFF) return latin1[cp - 0xC0];
    if (cp >= 0x100 && cp <= 0x17F) {
        static const char base[] =
            "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSs"
            "TtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
        size_t i = cp - 0x100;
        if (i < sizeof(base) - 1) {
            // One buffer per thread: the returned text lasts until the same thread's next lookup
            // in this range, so the caller must copy it at once, as asciiForm does. U+0160 gives i
            // = 96 and "S".
            static thread_local char out[2];
            out[0] = base[i];
            out[1] = '\0';
            return out;
        }
    }
    switch (cp) {
        case 0x2018:
        case 0x2019: return "'";
        case 0x201C:
        case 0x201D: return "\"";
        case 0x2013:
        case 0x2014: return "-";
        case 0x00A0: return " ";
        default: return "?";
    }
}

// A long reply (a data file's dump) is taken over with the batch's pages
// given back behind the copy, so it is never resident twice; the batch does
// not read its replies again.
qvp::Value replyValue(const char* reply) {
    constexpr size_t kLongReply = 1u << 20;
    const size_t n = std::strlen(reply);
    if (n < kLongReply) return qvp::Value(reply);
    std::string text;
    // Reserved in full, so that appending the slices does not reallocate and copy a long text
    // again.
    text.reserve(n);
    qvp::consumeInSlices(reply, n, [&text](const char* bytes, size_t len) { text.append(bytes, len); });
    return qvp::Value(std::move(text));
}

}  // namespace

CommandRunner::CommandRunner(NodeForPort nodeForPort) : m_nodeForPort(std::move(nodeForPort)) {}

// Decodes UTF-8 by hand. A malformed sequence costs one '?' for its first byte and decoding
// resumes at the next byte, so a plain character behind a broken lead byte survives.
std::string CommandRunner::asciiForm(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The number of continuation bytes the lead byte asks for; -1 marks a continuation byte
        // standing where a lead byte belongs.
        int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        uint32_t cp = n == 3 ? (c & 0x07u) : n == 2 ? (c & 0x0Fu) : (c & 0x1Fu);
        // The whole sequence must lie inside the text, which keeps the loop below from reading
        // past the end. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is U+00E9.
        bool ok = n > 0 && i + static_cast<size_t>(n) < text.size();
        for (int k = 1; ok && k <= n; ++k) {
            auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        out += transliterate(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}

// A skipped item takes no place in the batch, so the replies line up with the batch's entries and
// not with the items of the given array.
void CommandRunner::addCommands(CCmdResponseList& batch, const qvp::Array& commands) {
    for (const auto& item : commands) {
        if (item.isString()) {
            (void)batch.AddCmd(asciiForm(item.asString()).c_str(), 0, 0, 0);
        } else if (item.isDict()) {
            const qvp::Dict& d = item.asDict();
            if (!d.get(kCmdParam).isString()) continue;
            (void)batch.AddCmd(asciiForm(d.get(kCmdParam).asString()).c_str(), d.get(kCmdId).asInt32(),
                               d.get(kCmdFlag).asUInt32(), d.get(kCmdCapability).asUInt32());
        }
    }
}

int CommandRunner::send(SerialDllWrapper* wrapper, const char* port, bool wireless, int32_t peer,
                        CCmdResponseList& batch, std::string* lastError) {
    // The text is fetched here, with the command lock still held, because another batch through
    // the same wrapper could replace it.
    int rc = wrapper ? wrapper->Send(port, wireless ? 1 : 0, peer, nullptr, batch) : DllWrapper::kErrorNotBound;
    if (rc < 0 && lastError) *lastError = wrapper ? wrapper->GetErrorMessage() : kNoLibraryText;
    return rc;
}

// The early refusals return before *result is written, so callers set it beforehand and look at
// the returned optional first.
std::optional<qvp::Array> CommandRunner::runBatch(CCmdResponseList& batch, SerialDllWrapper* wrapper, int64_t port,
                                                  const std::string* serial, qvp::Error* error, int* result,
                                                  const std::atomic<bool>* stop) {
    if (stop && stop->load()) {
        if (error) *error = sdkError(QV_ERROR_USER_CANCEL, kStoppedText);
        return std::nullopt;
    }
    std::string name = qvdll::ComPortName(port);
    int32_t peer = 0;
    if (serial) {
        // the serial becomes the peer address: plain decimal serials only
        if (!QVDevice::isValidSerialNumber(*serial)) {
            CLogDriver::Instance()->Warn("Invalid serial number [%s]", qvp::loggable(*serial).c_str());
            if (error) *error = sdkError(QV_ERROR_INVALID_PARAMETER, "Invalid serial number.");
            return std::nullopt;
        }
        // Only the low 32 bits are kept, as a signed number of the same bits: 3000000000 would
        // become -1294967296. The check above has to come first, since stoull throws on a text
        // without digits.
        peer = static_cast<int32_t>(static_cast<uint32_t>(std::stoull(*serial)));
    }
    std::string lastError;
    int rc;
    {
        // Does not wait: a caller that finds another batch running gets the busy error at once.
        std::unique_lock<std::timed_mutex> lock(commandExecuteLock, std::try_to_lock);
        if (!lock) {
            CLogDriver::Instance()->Warn("%s", kBusyCommandText);
            if (error) *error = sdkError(QV_ERROR_BUSY, kBusyCommandText);
            return std::nullopt;
        }
        {
            // Publishing the batch and reading the stop again under this mutex closes a gap. The
            // stopping thread sets its flag before it calls stopBatch, so either stopBatch finds
            // the batch here or this thread sees the flag.
            std::lock_guard<std::mutex> running(runningMutex_);
            running_ = &batch;
            runningStop_ = stop;
            // a stop that came while the lock was taken
            if (stop && stop->load()) batch.RequestStop();
        }
        // runningMutex_ is free during the call, otherwise stopBatch would have to wait until the
        // batch had ended.
        rc = send(wrapper, name.c_str(), serial != nullptr, peer, batch, &lastError);
        // Withdrawn while the command lock is still held, so that this cannot wipe out the next
        // batch's entry. The batch belongs to the caller and may be gone soon after the return.
        std::lock_guard<std::mutex> running(runningMutex_);
        running_ = nullptr;
        runningStop_ = nullptr;
    }
    *result = rc;
    // A stop outranks the library's result: replies that did arrive are dropped, even when the
    // batch got through all its commands.
    if (batch.StopRequested()) {
        if (error) *error = sdkError(QV_ERROR_USER_CANCEL, kStoppedText);
        return std::nullopt;
    }
    qvp::Error failure;
    if (rc < 0) {
        failure = QVDevice::errorWithCode(rc, lastError);
        // Only a cable connection has a node to examine. Missing permission is tested first;
        // another holder is considered only when the port could not be opened.
        if (!serial && wrapper && m_nodeForPort) {
            const std::string node = m_nodeForPort(port);
            if (!noteDevicePermission(node, &failure) && rc == SerialDllWrapper::kErrorPortNotOpened)
                (void)noteDeviceHeld(node, &failure);
        }
    }

    // Both arrays get one element per batch entry, with a null value for a missing reply, so that
    // the same index fits both.
    qvp::Array replies, codes;
    for (uint32_t i = 0; i < batch.GetCount(); ++i) {
        const char* r = batch.GetResponseString(i);
        replies.emplace_back(r ? replyValue(r) : qvp::Value());
        codes.emplace_back(qvp::Value(static_cast<int32_t>(batch.GetResponseCode(i))));
    }
    if (error) {
        if (rc < 0) {
            *error = std::move(failure);
        } else {
            // Filled in after a successful run too, so an error object alone does not mean
            // failure; its code 0 tells the two apart.
            qvp::Dict info;
            info.set(kQVResponseCodes, qvp::Value(std::move(codes)));
            *error = qvp::Error(qvp::kGeneralErrorDomain, 0, std::move(info));
        }
    }
    return replies;
}

std::optional<qvp::Array> CommandRunner::executeCommands(const qvp::Array& commands, SerialDllWrapper* wrapper,
                                                         int64_t port, const std::string* serial, qvp::Error* error,
                                                         const std::atomic<bool>* stop) {
    CCmdResponseList batch;
    addCommands(batch, commands);
    int rc = 0;
    // The library's result is not handed on: after a negative one the caller still gets the reply
    // array and learns of the failure from the error.
    return runBatch(batch, wrapper, port, serial, error, &rc, stop);
}

std::optional<std::string> CommandRunner::executeCommand(const std::string& command, SerialDllWrapper* wrapper,
                                                         int64_t port, const std::string* serial, qvp::Error* error,
                                                         const std::atomic<bool>* stop) {
    CCmdResponseList batch;
    (void)batch.AddCmd(asciiForm(command).c_str(), 0, 0, 0);
    int rc = 0;
    // Kept apart from the caller's error, because runBatch also fills one in after success; it is
    // copied out only on failure.
    qvp::Error local;
    auto replies = runBatch(batch, wrapper, port, serial, &local, &rc, stop);
    if (!replies || rc < 0) {
        if (error) *error = local;
        return std::nullopt;
    }
    const char* r = batch.GetCount() ? batch.GetResponseString(0) : nullptr;
    if (!r) return std::nullopt;
    return std::string(r);
}

void CommandRunner::stopBatch(const std::atomic<bool>* stop) {
    std::lock_guard<std::mutex> running(runningMutex_);
    // Compares the address of the stop, not its value, so one device's stop leaves another
    // device's batch running. The null test keeps a call without a stop from matching a batch that
    // was started without one.
    if (running_ && stop && runningStop_ == stop) running_->RequestStop();
}

// The batch is not published in running_, so stopBatch does not reach it. Without the lock,
// neither *result nor *errorText is touched.
bool CommandRunner::runBatchLocked(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch,
                                   std::chrono::milliseconds timeout, int* result, std::string* errorText) {
    std::unique_lock<std::timed_mutex> lock(commandExecuteLock, timeout);
    if (!lock) return false;
    int rc = send(wrapper, port, false, 0, batch, errorText);
    lock.unlock();
    if (result) *result = rc;
    return true;
}

bool devicePermissionDenied(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) return false;
    // AT_EACCESS tests with the effective user and group, the ones open() goes by; plain access()
    // would use the real ones. The next line needs errno as this call left it.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM;
}

bool noteDevicePermission(const std::string& path, qvp::Error* error) {
    if (!devicePermissionDenied(path)) return false;
    CLogDriver::Instance()->Error("Error - cannot open %s: permission denied", qvp::loggable(path).c_str());
    if (error) {
        error->userInfo().set(qvp::kLocalizedFailureReasonKey, path + ": permission denied");
        error->userInfo().set(kQVBSDPath, path);
    }
    return true;
}

bool deviceHeldElsewhere(const std::string& path) {
    if (path.empty()) return false;
    // opened the way the packet link opens it, and given up at once
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    // An flock lock belongs to the open file, so one taken elsewhere in this very process also
    // blocks this descriptor; heldHere rules that case out. A lock gained by the test itself goes
    // away with the close.
    const bool locked =
        ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && !qvp::DeviceNodeLock::heldHere(fd);
    ::close(fd);
    return locked;
}

bool noteDeviceHeld(const std::string& path, qvp::Error* error) {
    if (!deviceHeldElsewhere(path)) return false;
    CLogDriver::Instance()->Error("Error - cannot open %s: %s", qvp::loggable(path).c_str(), kDeviceHeldReason);
    if (error) {
        error->userInfo().set(qvp::kLocalizedFailureReasonKey, path + ": " + kDeviceHeldReason);
        // Lets callers tell a held node from a forbidden one without reading the reason text.
        error->userInfo().set(kQVArmbandHeldElsewhere, true);
        error->userInfo().set(kQVBSDPath, path);
    }
    return true;
}
