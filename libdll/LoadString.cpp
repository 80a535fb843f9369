/*
 * Joins the library directory from getLibPath and the file name from the table into one path. The
 * directory goes to a local array first, and the caller's buffer is filled only after the id and
 * both size checks have passed.
 */
#include "LibFunctions.h"
#include "LibNames.h"
#include "SysLog.h"

#include <cstring>

extern "C" void LoadString(void* /*instance*/, unsigned id, char* buffer, unsigned size) {
    // With size 0, clear does nothing and the first size check returns, so a null buffer is never
    // written.
    if (!buffer) size = 0;
    // every way out leaves an empty text behind
    auto clear = [&] {
        if (size) std::memset(buffer, 0, size);
    };
    char dir[QVDLL_LOADSTRING_DIR_SIZE] = {};
    // Capacity on the way in, directory length on the way out; it stays 350 when the search finds
    // nothing.
    int64_t len = sizeof dir;
    if (getLibPath(dir, &len) < 0 || len <= 0) {
        clear();
        return;
    }
    clear();
    if (id >= kLibraryCount) {
        qvdll::logSystem(qvdll::kSeverityError, "%s --- Error: lib res ID: %d out of range [0..%d]", "LoadString",
                         static_cast<int>(id), static_cast<int>(kLibraryCount - 1));
        return;
    }
    if (static_cast<int64_t>(size) < len) {
        qvdll::logSystem(qvdll::kSeverityError,
                         "%s --- Error: bufferSize: %d too small for lib search path [%ld] chars", "LoadString",
                         static_cast<int>(size), static_cast<long>(len));
        return;
    }
    const char* name = LibraryFileName(id);
    const auto nameLen = static_cast<int64_t>(std::strlen(name));
    // The 1 is for the NUL: "/opt/x/lib/" (11) and "libqvorvio.so" (13) need a size of 25.
    if (static_cast<int64_t>(size) < len + nameLen + 1) {
        clear();
        qvdll::logSystem(qvdll::kSeverityError, "%s --- Error: bufferSize: %d too small for lib path [%ld] chars",
                         "LoadString", static_cast<int>(size), static_cast<long>(len + nameLen));
        return;
    }
    // when no directory was found, dir is all zeros: the text stays empty
    std::memcpy(buffer, dir, static_cast<std::size_t>(len));
    std::memcpy(buffer + len, name, static_cast<std::size_t>(nameLen));
    buffer[len + nameLen] = '\0';
}
