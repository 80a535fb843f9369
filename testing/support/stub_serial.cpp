// Test-only serial command library: answers each line of a batch from a
// script set by the test, runs conditional lines against a capability word,
// and records every call. Two sets of controls drive it:
//  - stub_*: unscripted lines fail (or answer "OK" after
//    stub_set_default_ok), every capability is there; a call can be delayed
//    (on the process's clock), and the last call is kept as
//    "port|own|peer|medium|line;line;...";
//  - stubarm_* (the armband operations' tests): unscripted lines succeed
//    with "200 Command okay.", no capability is there until set, and a log
//    keeps every line received, "(caps)" where a run first asked for the
//    capability word, as the real library does, and "--" after each run.
// Built with STUB_OPERATIONS_DEFAULTS, it starts as stubarm_reset leaves it.
#include "CmdResponseList.h"

#include <libcui/cui.h>
#include <qvplatform/Clock.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

struct Reply {
    std::string text;
    bool fail = false;
};

struct Script {
    std::map<std::string, Reply> replies;
    std::optional<std::string> defaultReply;  // unscripted lines; none: they fail
    unsigned capabilities = 0xFFFFFFFF;
    int forcedResult = 0;
    int delayMs = 0;
    int calls = 0;
    std::string lastCall;
    std::string log;
};

Script plainScript() { return Script{}; }

Script operationsScript() {
    Script s;
    s.defaultReply = "200 Command okay.\r\n";
    s.capabilities = 0;
    return s;
}

std::mutex g_mutex;
#ifdef STUB_OPERATIONS_DEFAULTS
Script g_script = operationsScript();
#else
Script g_script = plainScript();
#endif

int copyOut(const std::string& text, char* buffer, int size) {
    if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    return static_cast<int>(text.size());
}

void setReply(const char* cmd, const char* reply, int fail) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script.replies[cmd] = Reply{reply ? reply : "", fail != 0};
}

void setCapabilities(unsigned caps) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script.capabilities = caps;
}

void setResult(int rc) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script.forcedResult = rc;
}

}  // namespace

STUB_API void stub_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script = plainScript();
}

STUB_API void stub_set_reply(const char* cmd, const char* reply, int fail) { setReply(cmd, reply, fail); }

// unscripted lines answer "OK" instead of failing
STUB_API void stub_set_default_ok(int on) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script.defaultReply = on ? std::optional<std::string>("OK\r\n") : std::nullopt;
}

STUB_API void stub_set_result(int rc) { setResult(rc); }

STUB_API void stub_set_delay_ms(int ms) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script.delayMs = ms;
}

STUB_API void stub_set_capabilities(unsigned caps) { setCapabilities(caps); }

STUB_API int stub_call_count() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_script.calls;
}

STUB_API int stub_last_call(char* buffer, int size) {
    std::lock_guard<std::mutex> l(g_mutex);
    return copyOut(g_script.lastCall, buffer, size);
}

STUB_API void stubarm_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_script = operationsScript();
}

STUB_API void stubarm_set_reply(const char* cmd, const char* reply, int fail) { setReply(cmd, reply, fail); }
STUB_API void stubarm_set_capabilities(unsigned caps) { setCapabilities(caps); }
STUB_API void stubarm_set_result(int rc) { setResult(rc); }

STUB_API int stubarm_log(char* buffer, int size) {
    std::lock_guard<std::mutex> l(g_mutex);
    return copyOut(g_script.log, buffer, size);
}

// the entry points as the real library declares them (libcui/cui.h)
STUB_API int SendCommands(const char* port, unsigned own, unsigned peer, unsigned medium, CUICallback,
                          CCmdResponseList& list) {
    CCmdResponseList* batch = &list;
    int delay;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        ++g_script.calls;
        // the addresses as the registry's signed values
        g_script.lastCall = std::string(port ? port : "") + "|" + std::to_string(static_cast<int>(own)) + "|" +
                            std::to_string(static_cast<int>(peer)) + "|" + std::to_string(static_cast<int>(medium)) +
                            "|";
        for (uint32_t i = 0; batch && i < batch->GetCount(); ++i)
            g_script.lastCall += std::string(batch->GetCmdString(i)) + ";";
        delay = g_script.delayMs;
    }
    if (delay) qvp::sleepFor(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> l(g_mutex);
    Script& s = g_script;
    if (s.forcedResult < 0) {
        s.log += "--\n";
        return s.forcedResult;
    }
    if (!batch) return -1;
    bool asked = false;
    int rc = static_cast<int>(batch->GetCount());
    for (uint32_t i = 0; i < batch->GetCount(); ++i) {
        const std::string line = batch->GetCmdString(i);
        const uint32_t flags = batch->GetCmdFlags(i);
        if (flags & CMD_FLAG_CONDITIONAL) {
            if (!asked) s.log += "(caps)\n";
            asked = true;
            if (!(s.capabilities & batch->GetCapability(i))) {
                batch->SetResponseCode(i, CMD_RESPONSE_SKIPPED);
                continue;
            }
        }
        s.log += line + "\n";
        batch->SetResponseCode(i, CMD_RESPONSE_FAILED);
        auto it = s.replies.find(line);
        const bool fail = it == s.replies.end() ? !s.defaultReply : it->second.fail;
        if (!fail) {
            const std::string& text = it == s.replies.end() ? *s.defaultReply : it->second.text;
            if (batch->SetResponseString(i, text.c_str(), 0) != 0) return -4;
            batch->SetResponseCode(i, CMD_RESPONSE_DONE);
            continue;
        }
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
    s.log += "--\n";
    return rc;
}

STUB_API int SendCommand(const char* port, unsigned own, unsigned peer, unsigned medium, CUICallback cb, char* command,
                         char* response, unsigned size) {
    CCmdResponseList batch;
    if (batch.AddCmd(command, 0, 0, 0) < 0) return -1;
    int rc = SendCommands(port, own, peer, medium, cb, batch);
    if (rc >= 0 && response && size)
        std::snprintf(response, size, "%s", batch.GetResponseString(0) ? batch.GetResponseString(0) : "");
    return rc;
}

STUB_API int DebugArmband(const char*, unsigned, unsigned, CUICallback) { return 0; }

#ifndef STUB_NO_DEBUGSTREAM
STUB_API int DebugStream(unsigned, unsigned char*, unsigned, CUICallback) { return 0; }
#endif
