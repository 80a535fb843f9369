/*
 * Turns an SDK code into an error object with a readable description. A fixed table indexed by the
 * code gives the text, which is passed through the string translation for codes above 1, and codes
 * beyond the table are printed into a general format instead. The caller's extra information is
 * merged last.
 */
#include "QVError.h"

#include <qvplatform/LocalizedStrings.h>

#include <string>

namespace {

// The index is the code itself, so the order of the texts must follow the codes; entry 0 is null
// because success has no text.
constexpr const char* kTexts[QV_ERROR_LAST + 1] = {
    nullptr,
    "General error",
    "Device or platform is unsupported",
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
    "not authorized to access feature or device",
};

constexpr const char* kUnexpectedFormat = "Unexpeceted error %d";

// Fills the first "%d" of a (possibly translated) format with value; "%%"
// gives "%", and no other conversion is read, so a translation can never
// make the formatter read arguments that are not there.
std::string fillCode(const std::string& format, int32_t value) {
    std::string out;
    bool filled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Only the first "%d" takes the value: with 7, "%d of %d, 5%%" becomes "7 of %d, 5%".
            if (format[i + 1] == 'd' && !filled) {
                out += std::to_string(value);
                filled = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

}  // namespace

const char* QVErrorText(uint32_t code) { return code <= QV_ERROR_LAST ? kTexts[code] : nullptr; }

std::optional<qvp::Error> QVError::errorWithQVErrorCode(uint32_t code, const qvp::Dict* additionalInfo) {
    if (code == QV_SUCCESS) return std::nullopt;
    std::string description;
    // Code 1 keeps its English text and is not looked up in the translations.
    if (code == QV_ERROR)
        description = kTexts[QV_ERROR];
    else if (code <= QV_ERROR_LAST)
        description = qvp::localizedString(kTexts[code]);
    else
        description = fillCode(qvp::localizedString(kUnexpectedFormat), static_cast<int32_t>(code));
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, qvp::Value(description));
    if (additionalInfo) info.merge(*additionalInfo);
    // The code is stored unsigned although the text shows it signed: 0xFFFFFFFF is stored as
    // 4294967295 and described as -1.
    return qvp::Error(QVErrorDomain, static_cast<int64_t>(code), std::move(info));
}
