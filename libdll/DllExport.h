// Visibility of the common runtime's C entry points. The runtime is compiled
// with hidden visibility; the entry points below keep default visibility so
// that a library linking the runtime can list them in its export script.
// What a library really exports is decided by that script alone.
#ifndef QVDLL_DLLEXPORT_H
#define QVDLL_DLLEXPORT_H

#define QVDLL_API __attribute__((visibility("default")))

#endif
