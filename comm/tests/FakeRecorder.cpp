/*
 * Gathers call lines into one string under a mutex and hands the text out as a C string.
 */
#include "FakeRecorder.h"

#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::string g_calls;
std::string g_copy;
}  // namespace

extern "C" void qvfake_record(const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls += line ? line : "(null)";
    g_calls += "\n";
}

extern "C" const char* qvfake_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Later records and resets leave this copy alone; the next qvfake_calls replaces it.
    g_copy = g_calls;
    return g_copy.c_str();
}

extern "C" void qvfake_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
