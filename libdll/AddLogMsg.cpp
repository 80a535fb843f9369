/*
 * Two variadic functions with C linkage pass their arguments as a va_list to one logger, differing
 * only in severity.
 */
#include "LibFunctions.h"
#include "SysLog.h"

extern "C" void AddLogMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    qvdll::vlogSystem(qvdll::kSeverityInfo, format, args);
    va_end(args);
}

extern "C" void AddErrMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    qvdll::vlogSystem(qvdll::kSeverityError, format, args);
    va_end(args);
}
