// The natives of com.quovera.device.serial.SerialPort in a serial library,
// to which the Java bridge forwards: name, result and arguments of each.
#ifndef QVCOMM_SERIALPORTTARGET_H
#define QVCOMM_SERIALPORTTARGET_H

#include <jni.h>

// X(operation, result, argument types after JNIEnv* and jobject)
#define QVCOMM_SERIALPORT_TARGETS(X)                      \
    X(open, jboolean, jstring)                            \
    X(close, jboolean)                                    \
    X(getBaudRate, jint)                                  \
    X(getLastError, jboolean)                             \
    X(readBytes, jbyteArray, jint)                        \
    X(listen, jbyteArray)                                 \
    X(writeBytes, jboolean, jbyteArray, jint)             \
    X(writeBytesWithProgress, jboolean, jbyteArray, jint) \
    X(getBytesRead, jint)                                 \
    X(setBaudRate, jint, jint)                            \
    X(setAddr, jboolean, jint, jint)                      \
    X(setEncoding, jboolean, jint)                        \
    X(setMedium, jboolean, jint)                          \
    X(setPromiscuous, jboolean, jboolean)

namespace qvcomm::target {

#define QVCOMM_TARGET_TYPE(op, R, ...)                     \
    using op##Fn = R (*)(JNIEnv*, jobject, ##__VA_ARGS__); \
    inline constexpr const char op##Symbol[] = "Java_com_quovera_device_serial_SerialPort_" #op;
QVCOMM_SERIALPORT_TARGETS(QVCOMM_TARGET_TYPE)
#undef QVCOMM_TARGET_TYPE

}  // namespace qvcomm::target

#endif
