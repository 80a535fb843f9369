// Choosing and loading the serial command library of a port or a USB type.
#ifndef QVCOMM_SERIALLIBRARY_H
#define QVCOMM_SERIALLIBRARY_H

#include <LibFunctions.h>

namespace qvcomm {

// The instance word handed to the common runtime (which ignores it).
void* instance();

// The serial command library for the port's USB type (the address chooses
// the second build for type 2), loaded; null when the type is not served or
// the library does not load (logged).
[[nodiscard]] void* LoadLibraryForPort(const char* port, int address);
// The same by USB type, without the address rule.
[[nodiscard]] void* LoadLibraryForType(unsigned int type);

// Looks up name in the loaded library; null when missing, after logging
// "<what>: GetProcAddress error <loader text>\n".
[[nodiscard]] void* lookup(void* library, const char* what, const char* name);

// The loader's last error text, never null.
const char* loaderError();

// Closes a loaded library at the end of a scope.
using LibraryHandle = LoadedLibrary;

}  // namespace qvcomm

#endif
