// The natives of com.quovera.device.serial.SerialPort3 and of its second name
// com.quovera.serialComm.device.serial.SerialPort. They forward to the natives
// of com.quovera.device.serial.SerialPort in the serial command library of the
// port named by initPortName, loaded at the first call after it and held until
// the next initPortName. The stored name and the held library are process-wide
// and unlocked: the host calls the natives of one port from one thread at a
// time. Without a library or target the result is false, 0 or null; no native
// raises a Java exception.
#include "SerialLibrary.h"
#include "SerialPortTarget.h"

#include <LibFunctions.h>

#include <com_quovera_device_serial_SerialPort3.h>
#include <com_quovera_serialComm_device_serial_SerialPort.h>

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

namespace {

// Counts the terminating NUL, so the longest name accepted is 511 bytes.
constexpr std::size_t kPortNameSize = 512;

// An empty string means that no port is named; GetLibHandle then loads nothing.
char szComPort[kPortNameSize];
// Stays null after a failed load, so the next native call tries again. Only initPortName closes
// it.
void* hSerialDLL = nullptr;

// The held serial library, loaded for the stored port name when none is held.
void* GetLibHandle() {
    // The address -1 lies below 100000000, so a port of USB type 2 gets the first build here,
    // whatever peer is later passed to setAddr.
    if (!hSerialDLL && szComPort[0]) hSerialDLL = qvcomm::LoadLibraryForPort(szComPort, -1);
    return hSerialDLL;
}

// The target, or null after logging why.
void* target(const char* op, const char* notLoadedOp, const char* symbol) {
    // May load the library, so the first native after initPortName bears the cost of the type
    // question and the load.
    void* lib = GetLibHandle();
    if (!lib) {
        AddLogMsg("%s: library not loaded\n", notLoadedOp);
        return nullptr;
    }
    // A failed lookup leaves the library held, so its other functions remain usable.
    return qvcomm::lookup(lib, op, symbol);
}

// Calls the target with the native's own arguments; none when it is missing.
template <typename Fn, typename R, typename... Args>
R forward(const char* op, const char* notLoadedOp, const char* symbol, R none, JNIEnv* env, jobject obj, Args... args) {
    // the target takes exactly the native's own arguments
    static_assert(std::is_same_v<Fn, R (*)(JNIEnv*, jobject, Args...)>);
    // dlsym gives an untyped pointer. The assertion above ties Fn to the arguments really passed,
    // so a native whose parameters drift from the target table does not compile.
    auto fn = reinterpret_cast<Fn>(target(op, notLoadedOp, symbol));
    return fn ? fn(env, obj, args...) : none;
}

// Derives everything from the one token op: close gives closeFn, closeSymbol and the log name
// "close". It needs variables called env and obj where it is used. The result type R is deduced
// from none, hence jboolean{JNI_FALSE} at the uses: a bare JNI_FALSE is an int constant, would
// make R an int and fail the assertion in forward.
#define QVCOMM_FORWARD(op, none, ...) \
    forward<qvcomm::target::op##Fn>(#op, #op, qvcomm::target::op##Symbol, none, env, obj, ##__VA_ARGS__)

}  // namespace

extern "C" {

// Drops the held library, then replaces the stored name. Nothing is loaded here, so JNI_TRUE says
// only that the name was stored, not that the port exists or is served. A failure after the
// library is closed leaves the name empty, and the other natives then return their fallback values
// until a name is accepted.
JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_initPortName(JNIEnv* env, jobject,
                                                                                   jstring portName) {
    // Done even when the same port is named again, so its USB type is asked afresh at the next
    // call.
    if (hSerialDLL) {
        if (dlclose(hSerialDLL) != 0) return JNI_FALSE;  // keep everything as it was
        hSerialDLL = nullptr;
    }
    // Comes before the checks below, so a rejected name cannot leave the former port in force.
    std::memset(szComPort, 0, sizeof szComPort);
    if (!portName) {
        AddLogMsg("initPortName: could not get port name\n");
        return JNI_FALSE;
    }
    const jsize units = env->GetStringLength(portName);
    const jsize bytes = env->GetStringUTFLength(portName);
    // Units are UTF-16 and bytes are modified UTF-8, so both are tested: 300 characters of two
    // bytes each pass the first limit, but make 600 bytes and fail the second, as 601 is more than
    // 512. Testing the lengths first avoids fetching a name that cannot fit.
    if (units < 0 || bytes < 0 || units >= static_cast<jsize>(kPortNameSize) ||
        static_cast<std::size_t>(bytes) + 1 > kPortNameSize) {
        AddLogMsg("initPortName: name too long\n");
        return JNI_FALSE;
    }
    const char* chars = env->GetStringUTFChars(portName, nullptr);
    if (!chars) {
        // Left pending, the error would be thrown in Java once the native returns, instead of the
        // plain false.
        env->ExceptionClear();  // the pending OutOfMemoryError
        AddLogMsg("initPortName: could not get port name\n");
        return JNI_FALSE;
    }
    // Modified UTF-8 writes U+0000 as two non-zero bytes, so a NUL inside the Java string does not
    // end the count early.
    const std::size_t n = strnlen(chars, kPortNameSize);
    if (n >= kPortNameSize) {
        env->ReleaseStringUTFChars(portName, chars);
        AddLogMsg("initPortName: name too long\n");
        return JNI_FALSE;
    }
    // n is at most 511 here, which leaves room for the terminator.
    std::memcpy(szComPort, chars, n);
    szComPort[n] = '\0';
    env->ReleaseStringUTFChars(portName, chars);
    return JNI_TRUE;
}

// Differs from the other natives in that the target wants an argument Java did not give: the port
// name, made into a new Java string from the stored one. That is why it does not use
// QVCOMM_FORWARD.
JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_open(JNIEnv* env, jobject obj) {
    AddLogMsg("Java_com_quovera_device_serial_SerialPort3_open");
    auto fn = reinterpret_cast<qvcomm::target::openFn>(target("open", "open", qvcomm::target::openSymbol));
    // Resolved before the string is made, so this exit has nothing to release.
    if (!fn) return JNI_FALSE;
    jstring port = env->NewStringUTF(szComPort);
    if (!port) {
        env->ExceptionClear();
        AddLogMsg("open: could not make the port name\n");
        return JNI_FALSE;
    }
    const jboolean result = fn(env, obj, port);
    // The target was only lent the reference for the call; the result is already saved.
    env->DeleteLocalRef(port);
    return result;
}

// Forwards to the target's close and keeps hSerialDLL, so a later open needs no reload.
JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_close(JNIEnv* env, jobject obj) {
    return QVCOMM_FORWARD(close, jboolean{JNI_FALSE});
}

JNIEXPORT jint JNICALL Java_com_quovera_device_serial_SerialPort3_getBaudRate(JNIEnv* env, jobject obj) {
    return QVCOMM_FORWARD(getBaudRate, jint{0});
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_isTimeout(JNIEnv* env, jobject obj) {
    // The target table has no isTimeout; getLastError answers in its place. The macro would derive
    // the symbol from the native's own name, so forward is called directly.
    return forward<qvcomm::target::getLastErrorFn>("isTimeout", "isTimeout", qvcomm::target::getLastErrorSymbol,
                                                   jboolean{JNI_FALSE}, env, obj);
}

JNIEXPORT jbyteArray JNICALL Java_com_quovera_device_serial_SerialPort3_readBytes(JNIEnv* env, jobject obj,
                                                                                  jint count) {
    // The array is a local reference made under the same env, so it can be returned to Java as it
    // is.
    return QVCOMM_FORWARD(readBytes, jbyteArray{nullptr}, count);
}

JNIEXPORT jbyteArray JNICALL Java_com_quovera_device_serial_SerialPort3_listen(JNIEnv* env, jobject obj) {
    return QVCOMM_FORWARD(listen, jbyteArray{nullptr});
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_writeBytes(JNIEnv* env, jobject obj,
                                                                                 jbyteArray bytes, jint count) {
    return QVCOMM_FORWARD(writeBytes, jboolean{JNI_FALSE}, bytes, count);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_writeBytesWithProgress(JNIEnv* env, jobject obj,
                                                                                             jbyteArray bytes,
                                                                                             jint count) {
    // its "not loaded" message carries the name of writeBytes
    return forward<qvcomm::target::writeBytesWithProgressFn>("writeBytesWithProgress", "writeBytes",
                                                             qvcomm::target::writeBytesWithProgressSymbol,
                                                             jboolean{JNI_FALSE}, env, obj, bytes, count);
}

JNIEXPORT jint JNICALL Java_com_quovera_device_serial_SerialPort3_getBytesRead(JNIEnv* env, jobject obj) {
    return QVCOMM_FORWARD(getBytesRead, jint{0});
}

JNIEXPORT jint JNICALL Java_com_quovera_device_serial_SerialPort3_setBaudRate(JNIEnv* env, jobject obj, jint speed) {
    return QVCOMM_FORWARD(setBaudRate, jint{0}, speed);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_setAddr(JNIEnv* env, jobject obj, jint own,
                                                                              jint peer) {
    return QVCOMM_FORWARD(setAddr, jboolean{JNI_FALSE}, own, peer);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_setEncoding(JNIEnv* env, jobject obj,
                                                                                  jint encoding) {
    return QVCOMM_FORWARD(setEncoding, jboolean{JNI_FALSE}, encoding);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_setMedium(JNIEnv* env, jobject obj, jint medium) {
    return QVCOMM_FORWARD(setMedium, jboolean{JNI_FALSE}, medium);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_device_serial_SerialPort3_setPromiscuous(JNIEnv* env, jobject obj,
                                                                                     jboolean promiscuous) {
    return QVCOMM_FORWARD(setPromiscuous, jboolean{JNI_FALSE}, promiscuous);
}

// The second name: each calls the native of the first with the same arguments.

JNIEXPORT jboolean JNICALL Java_com_quovera_serialComm_device_serial_SerialPort_initPortName(JNIEnv* env, jobject obj,
                                                                                             jstring portName) {
    // Both classes share the one stored name and held library: naming a port through either
    // replaces the port of the other.
    return Java_com_quovera_device_serial_SerialPort3_initPortName(env, obj, portName);
}

JNIEXPORT jboolean JNICALL Java_com_quovera_serialComm_device_serial_SerialPort_open(JNIEnv* env, jobject obj) {
    // Written out rather than made by QVCOMM_ALIAS for the sake of this line; a call through the
    // second name logs both names, this one first.
    AddLogMsg("Java_com_quovera_serialComm_device_serial_SerialPort_open");
    return Java_com_quovera_device_serial_SerialPort3_open(env, obj);
}

// params and args come in their own parentheses, so that their commas do not split them into
// further macro arguments. They are pasted unchanged as the parameter list and the call's argument
// list.
#define QVCOMM_ALIAS(R, op, params, args)                                                  \
    JNIEXPORT R JNICALL Java_com_quovera_serialComm_device_serial_SerialPort_##op params { \
        return Java_com_quovera_device_serial_SerialPort3_##op args;                       \
    }

// A native added for the first class needs a line here too, or the second class has no such
// function.
QVCOMM_ALIAS(jboolean, close, (JNIEnv * env, jobject obj), (env, obj))
QVCOMM_ALIAS(jint, getBaudRate, (JNIEnv * env, jobject obj), (env, obj))
QVCOMM_ALIAS(jboolean, isTimeout, (JNIEnv * env, jobject obj), (env, obj))
QVCOMM_ALIAS(jbyteArray, readBytes, (JNIEnv * env, jobject obj, jint count), (env, obj, count))
QVCOMM_ALIAS(jbyteArray, listen, (JNIEnv * env, jobject obj), (env, obj))
QVCOMM_ALIAS(jboolean, writeBytes, (JNIEnv * env, jobject obj, jbyteArray bytes, jint count), (env, obj, bytes, count))
QVCOMM_ALIAS(jboolean, writeBytesWithProgress, (JNIEnv * env, jobject obj, jbyteArray bytes, jint count),
             (env, obj, bytes, count))
QVCOMM_ALIAS(jint, getBytesRead, (JNIEnv * env, jobject obj), (env, obj))
QVCOMM_ALIAS(jint, setBaudRate, (JNIEnv * env, jobject obj, jint speed), (env, obj, speed))
QVCOMM_ALIAS(jboolean, setAddr, (JNIEnv * env, jobject obj, jint own, jint peer), (env, obj, own, peer))
QVCOMM_ALIAS(jboolean, setEncoding, (JNIEnv * env, jobject obj, jint encoding), (env, obj, encoding))
QVCOMM_ALIAS(jboolean, setMedium, (JNIEnv * env, jobject obj, jint medium), (env, obj, medium))
QVCOMM_ALIAS(jboolean, setPromiscuous, (JNIEnv * env, jobject obj, jboolean promiscuous), (env, obj, promiscuous))

#undef QVCOMM_ALIAS

}  // extern "C"
