#include "LibFunctions.h"

#include <dlfcn.h>

extern "C" void* MyLoadLibrary(void* /*instance*/, const char* path) {
    // dlopen("") would hand back the program itself
    if (!path || !*path) return nullptr;
    return dlopen(path, RTLD_LAZY | RTLD_LOCAL);
}
