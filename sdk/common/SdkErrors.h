// SDK error codes and error objects as the sdk folders use them.
#ifndef QVSDK_SDKERRORS_H
#define QVSDK_SDKERRORS_H

#include <qvplatform/Error.h>

#include <string>

namespace qvsdk {

enum : int {
    QV_SUCCESS = 0,
    QV_ERROR_GENERAL = 1,
    QV_ERROR_INVALID_PARAMETER = 4,
    QV_ERROR_INVALID_HANDLE = 5,
    QV_ERROR_ALREADY_LATEST = 7,
    QV_ERROR_INSUFFICIENT_MEMORY = 8,
    QV_ERROR_MISSING_SUBJECT = 13,
    QV_ERROR_INTERNAL = 17,
    QV_ERROR_SERVER_COMM = 23,
    QV_ERROR_SERVER_PROCESSING = 24,
};

// The service's own result code for "no newer firmware".
inline constexpr int QV_SERVER_NO_NEWER_FIRMWARE = 16;

inline constexpr const char* kQVErrorDomain = "QVErrorDomain";

// An error in QVErrorDomain with the code's English text as description and
// reason (when not empty) under the failure-reason key.
qvp::Error makeQVError(int code, const std::string& reason);

}  // namespace qvsdk

#endif
