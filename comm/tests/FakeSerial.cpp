// Test-only stand-in of a serial command library (build QV_FAKE_BUILD: 24, 25
// or 26). It records every call with its arguments and answers with values
// that name the build. With QV_FAKE_ONLY_BATCH it exports SendCommands only.
#include "CommDispatcher.h"
#include "FakeRecorder.h"
#include "SerialPortTarget.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef QV_FAKE_BUILD
#error "QV_FAKE_BUILD names the build"
#endif

// Keeps the names unmangled and exported, so that dlsym finds them by the plain names the
// dispatcher and the bridge ask for.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kBuild = QV_FAKE_BUILD;

// Puts the build number before the text, so build 24 records close as "24 close obj=1". The
// attribute has the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) void record(const char* format, ...) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%d ", kBuild);
    va_list args;
    va_start(args, format);
    // A two-digit build makes n 3, which leaves 1021 bytes; a longer text is cut and still
    // terminated.
    std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    qvfake_record(line);
}

const char* text(const char* s) { return s ? s : "(null)"; }

}  // namespace

// Stands before the QV_FAKE_ONLY_BATCH guard. A batch-only build loads normally but lacks the
// other symbols, so the dispatcher's SendCommand gives -3 with it.
FAKE_EXPORT int SendCommands(const char* port, unsigned int own, unsigned int peer, unsigned int medium,
                             CUICallback callback, CCmdResponseList& commands) {
    // Records the list's address, which lets a test tell the caller's own object from a copy.
    record("SendCommands %s %u %u %u cb=%d list=%p", text(port), own, peer, medium, callback ? 1 : 0,
           static_cast<void*>(&commands));
    // The hundreds name the build and the last digit the function: build 25 gives 2502 here and
    // 2503 from DebugArmband.
    return kBuild * 100 + 2;
}

#ifndef QV_FAKE_ONLY_BATCH

FAKE_EXPORT int SendCommand(const char* port, unsigned int own, unsigned int peer, unsigned int medium,
                            CUICallback callback, char* line, char* output, unsigned int outputSize) {
    record("SendCommand %s %u %u %u cb=%d line=%s size=%u", text(port), own, peer, medium, callback ? 1 : 0, text(line),
           outputSize);
    // "reply 24" takes 9 bytes with its terminator, the least that outputSize > 8 lets through; a
    // smaller buffer is left untouched.
    if (output && outputSize > 8) std::snprintf(output, outputSize, "reply %d", kBuild);
    return -(kBuild * 100 + 1);  // a negative result passes unchanged too
}

FAKE_EXPORT int DebugArmband(const char* port, unsigned int own, unsigned int peer, CUICallback callback) {
    record("DebugArmband %s %u %u cb=%d", text(port), own, peer, callback ? 1 : 0);
    return kBuild * 100 + 3;
}

FAKE_EXPORT int DebugStream(unsigned int type, unsigned char* buffer, unsigned int size, CUICallback callback) {
    record("DebugStream %u buf=%p %u cb=%d", type, static_cast<void*>(buffer), size, callback ? 1 : 0);
    return kBuild * 100 + 4;
}

// The natives of com.quovera.device.serial.SerialPort.

#define FAKE_NATIVE(R, op, ...)                                                                \
    FAKE_EXPORT R Java_com_quovera_device_serial_SerialPort_##op([[maybe_unused]] JNIEnv* env, \
                                                                 [[maybe_unused]] jobject obj, ##__VA_ARGS__)

// Reads the string back, so the record shows the port name that the bridge stored and passed on.
FAKE_NATIVE(jboolean, open, jstring port) {
    const char* chars = port ? env->GetStringUTFChars(port, nullptr) : nullptr;
    record("open obj=%d %s", obj ? 1 : 0, text(chars));
    if (chars) env->ReleaseStringUTFChars(port, chars);
    return JNI_TRUE;
}

FAKE_NATIVE(jboolean, close) {
    record("close obj=%d", obj ? 1 : 0);
    return JNI_TRUE;
}

FAKE_NATIVE(jint, getBaudRate) {
    record("getBaudRate");
    return kBuild;
}

// The bridge's isTimeout ends up here, so such a call is recorded as getLastError.
FAKE_NATIVE(jboolean, getLastError) {
    record("getLastError");
    return JNI_TRUE;
}

FAKE_NATIVE(jbyteArray, readBytes, jint count) {
    record("readBytes %d", count);
    // fill holds 64 bytes, and a larger count would copy from beyond it. The call is already
    // recorded, so refused counts show up too.
    if (count < 0 || count > 64) return nullptr;
    jbyteArray a = env->NewByteArray(count);
    if (!a) return nullptr;
    jbyte fill[64];
    // Makes each returned byte name the build, 24 for example.
    std::memset(fill, kBuild, sizeof fill);
    env->SetByteArrayRegion(a, 0, count, fill);
    return a;
}

FAKE_NATIVE(jbyteArray, listen) {
    record("listen");
    jbyteArray a = env->NewByteArray(1);
    if (!a) return nullptr;
    const jbyte b = static_cast<jbyte>(kBuild);
    env->SetByteArrayRegion(a, 0, 1, &b);
    return a;
}

FAKE_NATIVE(jboolean, writeBytes, jbyteArray bytes, jint count) {
    // Records -1 for a null array, which keeps it apart from an empty one with length 0.
    record("writeBytes %d of %d", count, bytes ? env->GetArrayLength(bytes) : -1);
    return JNI_TRUE;
}

FAKE_NATIVE(jboolean, writeBytesWithProgress, jbyteArray bytes, jint count) {
    record("writeBytesWithProgress %d of %d", count, bytes ? env->GetArrayLength(bytes) : -1);
    return JNI_TRUE;
}

FAKE_NATIVE(jint, getBytesRead) {
    record("getBytesRead");
    // Ten times the build, 240 for build 24, so it cannot be mistaken for the 24 from getBaudRate.
    return kBuild * 10;
}

FAKE_NATIVE(jint, setBaudRate, jint speed) {
    record("setBaudRate %d", speed);
    // Joins argument and build in one value: 9600 on build 26 gives 9626.
    return speed + kBuild;
}

FAKE_NATIVE(jboolean, setAddr, jint own, jint peer) {
    record("setAddr %d %d", own, peer);
    return JNI_TRUE;
}

FAKE_NATIVE(jboolean, setEncoding, jint encoding) {
    record("setEncoding %d", encoding);
    return JNI_TRUE;
}

FAKE_NATIVE(jboolean, setMedium, jint medium) {
    record("setMedium %d", medium);
    return JNI_TRUE;
}

FAKE_NATIVE(jboolean, setPromiscuous, jboolean flag) {
    record("setPromiscuous %d", flag);
    // Echoes the flag, so both values can be seen to come back through the bridge.
    return flag;
}

// each native has the type the bridge calls it with
#define FAKE_CHECK(op, R, ...) \
    static_assert(std::is_same_v<decltype(&Java_com_quovera_device_serial_SerialPort_##op), qvcomm::target::op##Fn>);
#include <type_traits>
// Walks the same table that gives the bridge its types, so a target with no fake, or with a
// different signature, stops the build. It must follow the natives, whose addresses it takes.
QVCOMM_SERIALPORT_TARGETS(FAKE_CHECK)

#endif  // QV_FAKE_ONLY_BATCH
