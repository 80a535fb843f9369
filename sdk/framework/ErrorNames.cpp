/*
 * Turns a client or service code into its display text, with the code in brackets before the name
 * and an S marking service codes. The code is the index into one of two name tables, so errorName
 * checks the range before it reads a table. A code out of range is logged and described in the
 * caller's error object. GetQVErrorName is the exported entry: it runs errorName with an error of
 * its own and copies that into the integrators' plain struct on failure.
 */
#include "ErrorNames.h"

#include "SdkLog.h"

// the integrators' declaration, exported
#pragma GCC visibility push(default)
#include <quovera/QVErrorName.h>
#pragma GCC visibility pop

#include <qvplatform/LocalizedStrings.h>

#include <array>
#include <cstdio>

namespace {

// A name's position is its code, so order matters: QV_ERROR_INVALID_PARAMETER is at index 4. A new
// name goes at the end, together with a larger array size and a higher limit in errorName.
constexpr std::array<const char*, 26> kClientNames = {"QV_SUCCESS",
                                                      "QV_ERROR",
                                                      "QV_ERROR_UNSUPPORTED",
                                                      "QV_ERROR_UNINITIALIZED",
                                                      "QV_ERROR_INVALID_PARAMETER",
                                                      "QV_ERROR_INVALID_HANDLE",
                                                      "QV_ERROR_ACCESS_DENIED",
                                                      "QV_ERROR_ALREADY_LATEST",
                                                      "QV_ERROR_INSUFFICIENT_MEMORY",
                                                      "QV_ERROR_INSUFFICIENT_BUFFER",
                                                      "QV_ERROR_ARMBAND_NOT_EMPTY",
                                                      "QV_ERROR_MISSING",
                                                      "QV_ERROR_MISSING_DRIVER",
                                                      "QV_ERROR_MISSING_SUBJECT",
                                                      "QV_ERROR_MISSING_SERIALNUMBER",
                                                      "QV_ERROR_DEVICE_COMM",
                                                      "QV_ERROR_USER_CANCEL",
                                                      "QV_ERROR_INTERNAL",
                                                      "QV_ERROR_PARSING",
                                                      "QV_ERROR_NOT_IMPLEMENTED",
                                                      "QV_ERROR_BATTERY_TOO_LOW",
                                                      "QV_ERROR_BUSY",
                                                      "QV_ERROR_LIBRARY",
                                                      "QV_ERROR_SERVER_COMM",
                                                      "QV_ERROR_SERVER_PROCESSING",
                                                      "QV_ERROR_NOT_AUTHORIZED"};

// Indexed by code like the table above. The RESERVED entries fill 2 to 5, which keeps
// QV_SERVER_INVALID_DATA_REQUEST at 6.
constexpr std::array<const char*, 17> kServerNames = {"QV_SERVER_SUCCESS",
                                                      "QV_SERVER_ERROR",
                                                      "QV_SERVER_RESERVED_2",
                                                      "QV_SERVER_RESERVED_3",
                                                      "QV_SERVER_RESERVED_4",
                                                      "QV_SERVER_RESERVED_5",
                                                      "QV_SERVER_INVALID_DATA_REQUEST",
                                                      "QV_SERVER_INVALID_SUBJECT_CONFIG",
                                                      "QV_SERVER_INVALID_CALCULATION",
                                                      "QV_SERVER_INVALID_ARMBAND_DATA",
                                                      "QV_SERVER_EMPTY_ARMBAND",
                                                      "QV_SERVER_INVALID_FIRMWARE_REQUEST",
                                                      "QV_SERVER_UNDEFINED_FIRMWARE",
                                                      "QV_SERVER_VERSION_MISMATCH",
                                                      "QV_SERVER_UNAVAILABLE",
                                                      "QV_SERVER_INVALID_ARMBAND_CONFIG",
                                                      "QV_SERVER_NO_NEWER_FIRMWARE"};

}  // namespace

std::optional<std::string> qvsdk::errorName(uint32_t code, uint8_t isServerCode, qvp::Error* error) {
    // The last index of the chosen table. Code 20 is therefore a valid client code but out of
    // range as a service code.
    const uint32_t highest = isServerCode != 0 ? 16 : 25;
    // The code is unsigned, so -1 from a caller arrives as 4294967295 and is refused here; the
    // casts below print it as -1 again.
    if (code > highest) {
        qvsdk::logError("%s --- Error Code: %d out of range (0..%d)", "GetQVErrorName", static_cast<int>(code),
                        static_cast<int>(highest));
        if (error != nullptr) {
            // The longest text, with an 11-character number such as -2147483648, takes 44
            // characters, so it is not cut.
            char text[96];
            std::snprintf(text, sizeof text, "Error Code: %d out of range (0..%d)", static_cast<int>(code),
                          static_cast<int>(highest));
            qvp::Dict info;
            info.set(qvp::kLocalizedDescriptionKey, qvp::Value(std::string(text)));
            *error = qvp::Error(qvp::kGeneralErrorDomain, 4, info);
        }
        return std::nullopt;
    }
    const char* name = isServerCode != 0 ? kServerNames[code] : kClientNames[code];
    // the application's strings table may translate the name
    const std::string shown = qvp::localizedString(name, name);
    // Without a translation, client code 5 becomes "(5) - QV_ERROR_INVALID_HANDLE" and service
    // code 10 becomes "(S10) - QV_SERVER_EMPTY_ARMBAND".
    return std::string("(") + (isServerCode != 0 ? "S" : "") + std::to_string(code) + ") - " + shown;
}

std::optional<std::string> GetQVErrorName(std::uint32_t code, std::uint8_t isServerCode, QVErrorInfo* error) {
    // Collects the details even if the caller passes no error struct. The caller's struct is
    // written on failure only, so its content says nothing after a success.
    qvp::Error failure;
    std::optional<std::string> text = qvsdk::errorName(code, isServerCode, &failure);
    if (!text && error != nullptr)
        *error = QVErrorInfo{failure.domain(), failure.code(), failure.localizedDescription()};
    return text;
}
