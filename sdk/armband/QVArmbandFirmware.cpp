// The firmware write entry and the small armband queries.
#include "QVArmband.h"

using qvp::Dict;
using qvp::Error;

bool QVArmband::writeFirmware(const Dict* firmware, uint32_t flags, QVProgressDelegate* delegate,
                              uint64_t callbackID, Error* error) {
    setProgressDelegate(delegate, callbackID);
    const bool ok = writeFirmware(firmware, flags, error);
    setProgressDelegate(nullptr, 0);
    return ok;
}

bool QVArmband::writeFirmware(const Dict*, uint32_t, Error* error) {
    return fail(error, 2, "Firmware write not available.");
}

bool QVArmband::writeFirmwareFromStruct(const tagQVFIRMWARE*, uint32_t, Error* error) {
    return fail(error, 2, "Firmware write not available.");
}

std::optional<Dict> QVArmband::capabilities(Error* error) {
    fail(error, 2, "Capabilities not available.");
    return std::nullopt;
}

std::optional<Dict> QVArmband::productCode(Error* error) {
    fail(error, 2, "Product code not available.");
    return std::nullopt;
}
