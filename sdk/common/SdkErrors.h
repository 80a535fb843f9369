// SDK error codes and error objects as the sdk folders use them.
#ifndef QVSDK_SDKERRORS_H
#define QVSDK_SDKERRORS_H

#include "QVError.h"
#include "QVErrors.h"

#include <qvplatform/Error.h>

#include <string>

namespace qvsdk {

using ::QVErrorDomain;
inline constexpr const char* kQVErrorDomain = QVErrorDomain;

// errorWithQVErrorCode with reason (when not empty) under the failure-reason
// key; code 0 gives an empty error.
qvp::Error makeQVError(int code, const std::string& reason);

}  // namespace qvsdk

#endif
