// Display texts of the client error codes and the service response codes.
#ifndef QVSDK_ERRORNAMES_H
#define QVSDK_ERRORNAMES_H

#include <qvplatform/Error.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qvsdk {

// "(4) - QV_ERROR_INVALID_PARAMETER", "(S16) - QV_SERVER_NO_NEWER_FIRMWARE";
// nothing for a code out of range, with *error (when given) set to code 4.
// Exported as GetQVErrorName (<quovera/QVErrorName.h>).
std::optional<std::string> errorName(uint32_t code, uint8_t isServerCode, qvp::Error* error);

}  // namespace qvsdk

#endif
