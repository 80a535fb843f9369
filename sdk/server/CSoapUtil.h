// Names of the SOAP runtime's status codes and the log lines of a failed call.
#ifndef QVSDK_CSOAPUTIL_H
#define QVSDK_CSOAPUTIL_H

struct soap;

class CSoapUtil {
public:
    // The runtime's constant name for a status code; "" for any other code
    // (an HTTP status, for one).
    static const char* GetErrorString(int code);

    // Two lines at error level: the message with the code (and its name),
    // then the context's fault, with CR and LF of the peer's texts escaped.
    static void LogError(struct soap* soap, int code, const char* message);
};

#endif
