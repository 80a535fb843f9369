// Test-only serial command library for the armband operations: answers each
// line from a script (unscripted lines succeed with "200 Command okay."),
// runs conditional lines against a capability word, asked once per run as
// the real library does, and logs every line of every run.
#include "CmdResponseList.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

// When fail is set, text is not used: the line ends as failed and gets no response string.
struct Reply {
    std::string text;
    bool fail = false;
};

// Guards all the state below. That state outlives a run, so a test that doesn't start with
// stubarm_reset sees the replies, capabilities and log of the test before it.
std::mutex g_mutex;
std::map<std::string, Reply> g_replies;
unsigned g_capabilities = 0;
// Takes effect only when negative; 0 or a positive value leaves runs to the script.
int g_forcedResult = 0;
std::string g_log;

typedef int (*Callback)(signed char, int, const char*, const char*);

}  // namespace

STUB_API void stubarm_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_replies.clear();
    g_capabilities = 0;
    g_forcedResult = 0;
    g_log.clear();
}

STUB_API void stubarm_set_reply(const char* cmd, const char* reply, int fail) {
    std::lock_guard<std::mutex> l(g_mutex);
    // The key must equal the whole command line. Setting a command again replaces its earlier
    // reply.
    g_replies[cmd] = Reply{reply ? reply : "", fail != 0};
}

STUB_API void stubarm_set_capabilities(unsigned caps) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_capabilities = caps;
}

STUB_API void stubarm_set_result(int rc) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_forcedResult = rc;
}

// every line received, one a line; "(caps)" marks the library's own query;
// each run ends with "--"
STUB_API int stubarm_log(char* buffer, int size) {
    // The return value is the full length without the terminator, even when the text was cut to
    // fit, so a call with a null buffer gives the size to allocate, less one.
    std::lock_guard<std::mutex> l(g_mutex);
    if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", g_log.c_str());
    return static_cast<int>(g_log.size());
}

STUB_API int SendCommands(const char*, int, int, int, Callback, CCmdResponseList* batch) {
    std::lock_guard<std::mutex> l(g_mutex);
    // A forced failure leaves the batch untouched and logs just the end mark.
    if (g_forcedResult < 0) {
        g_log += "--\n";
        return g_forcedResult;
    }
    if (!batch) return -1;
    bool asked = false;
    // A run that reaches the end returns the number of lines, skipped ones included.
    int rc = static_cast<int>(batch->GetCount());
    for (uint32_t i = 0; i < batch->GetCount(); ++i) {
        const std::string line = batch->GetCmdString(i);
        const uint32_t flags = batch->GetCmdFlags(i);
        if (flags & CMD_FLAG_CONDITIONAL) {
            if (!asked) g_log += "(caps)\n";
            asked = true;
            // One shared bit is enough to run the line.
            if (!(g_capabilities & batch->GetCapability(i))) {
                batch->SetResponseCode(i, CMD_RESPONSE_SKIPPED);
                continue;
            }
        }
        g_log += line + "\n";
        // Set before the outcome is known, so that every early way out leaves this line marked as
        // failed.
        batch->SetResponseCode(i, CMD_RESPONSE_FAILED);
        auto it = g_replies.find(line);
        if (it == g_replies.end() || !it->second.fail) {
            const char* text = it == g_replies.end() ? "200 Command okay.\r\n" : it->second.text.c_str();
            if (batch->SetResponseString(i, text, 0) != 0) return -4;
            batch->SetResponseCode(i, CMD_RESPONSE_DONE);
            continue;
        }
        // Stopping here returns the index of the failed line: a failure at index 2 of 5 lines
        // gives 2, where a full run gives 5. This flag wins if CONTINUE is set too.
        if (flags & CMD_FLAG_STOP) {
            batch->SetFailedIndex(static_cast<int32_t>(i));
            rc = static_cast<int>(i);
            break;
        }
        if (flags & CMD_FLAG_CONTINUE) continue;
        batch->SetFailedIndex(static_cast<int32_t>(i));
        rc = -1;
        break;
    }
    g_log += "--\n";
    return rc;
}

STUB_API int SendCommand(const char* port, int own, int peer, int medium, Callback cb, const char* command,
                         char* response, unsigned size) {
    // g_mutex is not taken here, because SendCommands takes it and it is not recursive.
    CCmdResponseList batch;
    if (batch.AddCmd(command, 0, 0, 0) < 0) return -1;
    int rc = SendCommands(port, own, peer, medium, cb, &batch);
    if (rc >= 0 && response && size)
        std::snprintf(response, size, "%s", batch.GetResponseString(0) ? batch.GetResponseString(0) : "");
    return rc;
}

STUB_API int DebugArmband(const char*, int, int, Callback) { return 0; }
STUB_API int DebugStream(unsigned, unsigned char*, unsigned, Callback) { return 0; }
