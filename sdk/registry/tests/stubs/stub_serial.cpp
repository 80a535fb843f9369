// Test-only serial command library: answers batches from a script set by the
// test through the stub_* functions, and records every call.
#include "CmdResponseList.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// C linkage keeps the names unmangled, so they can be looked up by plain name in the loaded
// library. Default visibility exports them even if the build hides symbols.
#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

struct Reply {
    std::string text;
    bool fail = false;
};

// Guards all the script and record variables below, as tests may change them while a call runs on
// another thread.
std::mutex g_mutex;
// Keyed by the full command line; a line has to match exactly to get its scripted reply.
std::map<std::string, Reply> g_replies;
int g_forcedResult = 0;
int g_delayMs = 0;
// All bits are set by default, so a conditional line that names some capability bit is not
// skipped.
unsigned g_capabilities = 0xFFFFFFFF;
int g_calls = 0;
bool g_defaultOk = false;
std::string g_lastCall;

typedef int (*Callback)(signed char, int, const char*, const char*);

}  // namespace

STUB_API void stub_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_replies.clear();
    g_forcedResult = 0;
    g_delayMs = 0;
    g_capabilities = 0xFFFFFFFF;
    g_calls = 0;
    g_lastCall.clear();
    g_defaultOk = false;
}

STUB_API void stub_set_reply(const char* cmd, const char* reply, int fail) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_replies[cmd] = Reply{reply ? reply : "", fail != 0};
}

// unscripted lines answer "OK" instead of failing
STUB_API void stub_set_default_ok(int on) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_defaultOk = on != 0;
}

// Only a negative value overrides the script; 0 or more lets SendCommands work through the batch
// as usual.
STUB_API void stub_set_result(int rc) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_forcedResult = rc;
}

STUB_API void stub_set_delay_ms(int ms) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_delayMs = ms;
}

STUB_API void stub_set_capabilities(unsigned caps) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_capabilities = caps;
}

STUB_API int stub_call_count() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_calls;
}

// "port|own|peer|medium|line;line;..."
STUB_API int stub_last_call(char* buffer, int size) {
    std::lock_guard<std::mutex> l(g_mutex);
    // Without a usable buffer the call only reports the length, so a caller can ask for the size
    // first.
    if (!buffer || size <= 0) return static_cast<int>(g_lastCall.size());
    std::snprintf(buffer, static_cast<size_t>(size), "%s", g_lastCall.c_str());
    return static_cast<int>(g_lastCall.size());
}

STUB_API int SendCommands(const char* port, int own, int peer, int medium, Callback, CCmdResponseList* batch) {
    int delay;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        ++g_calls;
        // Recorded before the delay and before a forced failure, so failed calls are counted and
        // logged too. Port COM3 sent without a peer might read "COM3|14|-1|0|get version;".
        g_lastCall = std::string(port ? port : "") + "|" + std::to_string(own) + "|" + std::to_string(peer) + "|" +
                     std::to_string(medium) + "|";
        for (uint32_t i = 0; batch && i < batch->GetCount(); ++i) g_lastCall += std::string(batch->GetCmdString(i)) + ";";
        delay = g_delayMs;
    }
    // Sleeps without the lock, so that other threads can change the script or read the counters
    // meanwhile. The script is read after the delay, so such changes take effect in this call.
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_forcedResult < 0) return g_forcedResult;
    if (!batch) return -1;
    for (uint32_t i = 0; i < batch->GetCount(); ++i) {
        uint32_t flags = batch->GetCmdFlags(i);
        // With g_capabilities 1 and a line that needs 2, 1 & 2 is 0 and the line is skipped. A
        // skipped line does not count as a failure.
        if ((flags & CMD_FLAG_CONDITIONAL) && !(g_capabilities & batch->GetCapability(i))) {
            batch->SetResponseCode(i, CMD_RESPONSE_SKIPPED);
            continue;
        }
        // Marked as failed first; only a stored reply turns it into done.
        batch->SetResponseCode(i, CMD_RESPONSE_FAILED);
        auto it = g_replies.find(batch->GetCmdString(i));
        bool fail = it == g_replies.end() ? !g_defaultOk : it->second.fail;
        if (!fail) {
            const char* text = it == g_replies.end() ? "OK\r\n" : it->second.text.c_str();
            if (batch->SetResponseString(i, text, 0) != 0) return -4;
            batch->SetResponseCode(i, CMD_RESPONSE_DONE);
            continue;
        }
        // A stop line that fails ends the batch with its own index as result: failing at index 2
        // of 5 returns 2, not a negative code. Later lines keep the response code they came with.
        if (flags & CMD_FLAG_STOP) {
            batch->SetFailedIndex(static_cast<int32_t>(i));
            return static_cast<int>(i);
        }
        // The line stays marked as failed, but the batch goes on and can still return the full
        // count.
        if (flags & CMD_FLAG_CONTINUE) continue;
        batch->SetFailedIndex(static_cast<int32_t>(i));
        return -1;
    }
    return static_cast<int>(batch->GetCount());
}

STUB_API int SendCommand(const char* port, int own, int peer, int medium, Callback cb, const char* command,
                         char* response, unsigned size) {
    // Runs the single command as a batch of one with no flags, so success returns 1 and a failing
    // command returns -1.
    CCmdResponseList batch;
    if (batch.AddCmd(command, 0, 0, 0) < 0) return -1;
    int rc = SendCommands(port, own, peer, medium, cb, &batch);
    if (rc >= 0 && response && size) std::snprintf(response, size, "%s", batch.GetResponseString(0) ? batch.GetResponseString(0) : "");
    return rc;
}

STUB_API int DebugArmband(const char*, int, int, Callback) { return 0; }

#ifndef STUB_NO_DEBUGSTREAM
// Built without this function, the library lacks a name SerialDllWrapper requires, and binding
// fails as a whole.
STUB_API int DebugStream(unsigned, unsigned char*, unsigned, Callback) { return 0; }
#endif
