// The data read and the data clear.
#include "QVArmband.h"

using qvp::Dict;
using qvp::Error;

std::optional<Dict> QVArmband::readArmbandDataWithDelegate(QVProgressDelegate* delegate, uint64_t callbackID,
                                                           Error* error) {
    setProgressDelegate(delegate, callbackID);
    std::optional<Dict> data = readArmbandData(error);
    setProgressDelegate(nullptr, 0);
    return data;
}

std::optional<Dict> QVArmband::readArmbandData(Error* error) {
    fail(error, 2, "Data read not available.");
    return std::nullopt;
}

bool QVArmband::clearArmbandData(uint32_t, Error* error) { return fail(error, 2, "Data clear not available."); }
