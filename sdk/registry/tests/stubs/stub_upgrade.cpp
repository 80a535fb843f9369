// Test-only upgrade library: results, progress and delays set by the test;
// records every call's arguments.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {
// Not recursive, so nothing that calls an exported function here may hold it.
std::mutex g_mutex;
int g_result = 0;
int g_delayMs = 0;
int g_calls = 0;
std::string g_lastCall;
// Run by doRestart, so a test can act at the moment of the restart.
void (*g_onRestart)() = nullptr;
}  // namespace

STUB_API void stub_upgrade_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_result = 0;
    g_delayMs = 0;
    g_calls = 0;
    g_lastCall.clear();
    g_onRestart = nullptr;
}
// One result serves all the calls of this library until it is set again or reset.
STUB_API void stub_upgrade_set_result(int rc) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_result = rc;
}
STUB_API void stub_upgrade_set_on_restart(void (*fn)()) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_onRestart = fn;
}
STUB_API int stub_upgrade_calls() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_calls;
}
STUB_API int stub_upgrade_last_call(char* buffer, int size) {
    std::lock_guard<std::mutex> l(g_mutex);
    // Cuts the text to the buffer but returns the full length, so a result of size or more means
    // it was cut.
    std::snprintf(buffer, static_cast<size_t>(size), "%s", g_lastCall.c_str());
    return static_cast<int>(g_lastCall.size());
}

namespace {
// The common path of the library calls: counts the call, replaces the last call text and hands
// back the scripted result. Only the newest call is kept.
int record(const std::string& call) {
    std::lock_guard<std::mutex> l(g_mutex);
    ++g_calls;
    g_lastCall = call;
    return g_result;
}
}  // namespace

// Logs the image as raw text between its length and the port, so a test can see that the bytes
// arrived: key KEY with image IMG gives "doUpgrade|KEY|3|IMG|" and then the port.
STUB_API int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
                       void (*progress)(int)) {
    int rc =
        record(std::string("doUpgrade|") + (key ? key : "(null)") + "|" + std::to_string(length) + "|" +
               (image ? std::string(reinterpret_cast<char*>(image), length) : "(null)") + "|" + (port ? port : ""));
    // Progress runs to 100 even when the scripted result is a failure.
    if (progress) {
        progress(0);
        progress(50);
        progress(100);
    }
    return rc;
}

#ifndef STUB_NO_EX
// Logs the mode and the length but not the image bytes, and reports progress once.
STUB_API int doUpgradeEx(unsigned mode, const char* key, unsigned char* image, unsigned long length, const char* port,
                         void (*progress)(int)) {
    (void)image;
    int rc = record("doUpgradeEx|" + std::to_string(mode) + "|" + (key ? key : "(null)") + "|" +
                    std::to_string(length) + "|" + (port ? port : ""));
    if (progress) progress(100);
    return rc;
}
STUB_API int doRestartEx(unsigned mode, const char* port) {
    return record("doRestartEx|" + std::to_string(mode) + "|" + (port ? port : ""));
}
#endif

STUB_API int doRestart(const char* port) {
    int rc = record(std::string("doRestart|") + (port ? port : ""));
    void (*fn)();
    {
        std::lock_guard<std::mutex> l(g_mutex);
        // The pointer is copied under the lock and called after it is released. The callback may
        // then use the stub functions, which would otherwise block on the same mutex.
        fn = g_onRestart;
    }
    if (fn) fn();
    return rc;
}

STUB_API int getDefaultVersion(const char*, char* text, unsigned long* capacity) {
    int rc = record("getDefaultVersion");
    // The text is written only on success; on failure the caller's buffer and capacity stay as
    // they were. The 7 stored in capacity is the length of "9.03.01" without the terminator.
    if (rc == 0) {
        std::snprintf(text, *capacity, "%s", "9.03.01");
        *capacity = 7;
    }
    return rc;
}

// Returns a different version from getDefaultVersion, so a test can tell which of the two was
// called. The image itself is not read, only its length is logged.
STUB_API int getImageVersion(unsigned char*, unsigned long length, char* text, unsigned long* capacity) {
    int rc = record("getImageVersion|" + std::to_string(length));
    if (rc == 0) {
        std::snprintf(text, *capacity, "%s", "9.04.02");
        *capacity = 7;
    }
    return rc;
}
