/* The display text of an error code as a C++ string: GetQVErrorName, the
   C++ form of QV_GetErrorName (QVFlatAPI.h). C++17 or later. */
#ifndef QUOVERA_QVERRORNAME_H
#define QUOVERA_QVERRORNAME_H

#ifndef __cplusplus
#error "quovera/QVErrorName.h is C++: a C program calls QV_GetErrorName of quovera/QVFlatAPI.h"
#endif

#include <cstdint>
#include <optional>
#include <string>

/* Why GetQVErrorName gave no text: the error's domain ("GeneralErrorDomain"),
   its code (4, QV_ERROR_INVALID_PARAMETER) and its description. */
struct QVErrorInfo {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
};

/* "(4) - QV_ERROR_INVALID_PARAMETER" for the client code 4,
   "(S16) - QV_SERVER_NO_NEWER_FIRMWARE" for the server code 16 (isServerCode
   not 0); nothing for a code above the highest (25, or 16 for the server),
   with *error (when not null) set. */
std::optional<std::string> GetQVErrorName(std::uint32_t code, std::uint8_t isServerCode, QVErrorInfo* error);

#endif
