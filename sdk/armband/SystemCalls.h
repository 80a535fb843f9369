// The flat interface's logging and version functions (QV_SetLogging,
// QV_ClearLogging, QV_TestLogging, QV_GetVersion), here beneath it so that
// QVSystem runs the same ones: each opens the log scope of its flat function
// ("Entering: QV_SetLogging", ...) and gives the flat function's result. The
// flat functions add only their exception frame. Any thread.
#ifndef QVSDK_SYSTEMCALLS_H
#define QVSDK_SYSTEMCALLS_H

#include "QVErrors.h"

#include <cstdint>

namespace qvsdk {

// outputType 1 standard output, 2 a file at filePath (4 without one), 4 the
// system log; any other 4
[[nodiscard]] QVERROR setLogging(uint32_t outputType, uint32_t level, const char* filePath);
QVERROR clearLogging();
// one test line at each level
QVERROR testLogging();
// the framework's version (the project's); null places are skipped
QVERROR getVersion(int32_t* major, int32_t* minor, int32_t* revision);

}  // namespace qvsdk

#endif
