/*
 * Builds an SDK error from a code and an optional reason, falling back to an empty error when none
 * is made.
 */
#include "SdkErrors.h"

namespace qvsdk {

qvp::Error makeQVError(int code, const std::string& reason) {
    qvp::Dict info;
    if (!reason.empty()) info.set(qvp::kLocalizedFailureReasonKey, reason);
    auto err = QVError::errorWithQVErrorCode(static_cast<uint32_t>(code), &info);
    return err ? *err : qvp::Error();
}

}  // namespace qvsdk
