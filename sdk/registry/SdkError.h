// The registry's SDK error objects: the SDK error of a code with its own
// description in place of the table text.
#ifndef QVSDK_SDKERROR_H
#define QVSDK_SDKERROR_H

#include "QVError.h"
#include "QVErrors.h"

#include <qvplatform/Error.h>

#include <string>

// The refusal of a command batch while another one runs (error 21).
inline constexpr const char* kBusyCommandText = "Another command  is in execution. Try again later.";

inline qvp::Error sdkError(QVERROR code, const std::string& description) {
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, description);
    auto e = QVError::errorWithQVErrorCode(code, &info);
    return e ? *e : qvp::Error(QVErrorDomain, code, info);
}

#endif
