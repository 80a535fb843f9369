#include "SdkErrors.h"

namespace qvsdk {
namespace {

const char* englishText(int code) {
    static const char* const texts[] = {
        "Completed successfully.",
        "General error",
        "Device or platform is unsupported.",
        "API library not initialized.",
        "Invalid parameter passed to method.",
        "Invalid or expired handle.",
        "Security violation.",
        "Firmware is up to date, nothing newer.",
        "Not enough memory is available to process the call.",
        "Data area passed to method is too small.",
        "Armband has data.",
        "Data value is missing.",
        "Driver not installed.",
        "Subject config is missing or incomplete.",
        "Serial number not specified.",
        "Communications error with device.",
        "Cancelled by user.",
        "An unexpected internal error occurred.",
        "Error while parsing armband data.",
        "Feature is unavailable.",
        "Armband battery level is too low.",
        "Required resource is in use.",
        "Could not load required library.",
        "Communications error with server",
        "Server could not process request",
        "Not authorized to access feature or device.",
    };
    if (code < 0 || code >= static_cast<int>(sizeof(texts) / sizeof(texts[0]))) return "Unknown error.";
    return texts[code];
}

}  // namespace

qvp::Error makeQVError(int code, const std::string& reason) {
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, englishText(code));
    if (!reason.empty()) info.set(qvp::kLocalizedFailureReasonKey, reason);
    return qvp::Error(kQVErrorDomain, code, std::move(info));
}

}  // namespace qvsdk
