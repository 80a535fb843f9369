// Small functions every upgrade library exports beside its entry points.
#ifndef QVUPGRADE_LIBSUPPORT_H
#define QVUPGRADE_LIBSUPPORT_H

#include <qvupgrade/UpgradeApi.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the instance value the library passes to the common runtime: 0 when
// the runtime already knows the library directory, otherwise -1.
QVU_API void MyInitFunc(void);
// Libraries: nothing. Dispatcher: stops the device maintainer.
QVU_API void MyTermFunc(void);
// Stores a log directory of 1 to 511 characters (one trailing backslash
// removed): 0; -1 for a null, empty or longer text. Nothing reads it.
QVU_API int SetLogDir(const char* directory);
// Removes one trailing backslash in place; returns text (null stays null).
QVU_API char* TrimTrailingSlash(char* text);
// "0x%lX (%s)" for the codes 0..7 with their names, "0x%lX" otherwise, cut to
// size with a NUL in the last byte; returns buffer. Size 0 or a null buffer
// writes nothing.
QVU_API char* MapErrorCode(unsigned long code, char* buffer, unsigned long size);

#ifdef __cplusplus
}

namespace qvupgrade {
// The instance value set by MyInitFunc (or at load by the dispatcher).
void* Instance();
}  // namespace qvupgrade
#endif

#endif
