// The library functions every device library shares: the library directory
// and library paths, loading a library, the USB type of a port, a modem-line
// switch, a last-error word and system-log messages.
//
// Each library that links the common runtime has its own copy of these, with
// its own library-directory cache and its own last-error word.
//
// Thread rules: all functions may be called from any thread. The directory
// search runs under a lock; the first successful search fills the cache,
// which never changes afterwards; a failed search is repeated on the next call.
#ifndef QVDLL_LIBFUNCTIONS_H
#define QVDLL_LIBFUNCTIONS_H

#include "DllExport.h"
#include "PortName.h"

#include <stdint.h>

#ifdef __cplusplus
#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>
extern "C" {
#else
#include <stdbool.h>
#endif

// Sizes of the search's buffers.
#define QVDLL_EXE_PATH_SIZE 2048
#define QVDLL_LIBPATH_CSTR_SIZE 512
#define QVDLL_LOADSTRING_DIR_SIZE 350

#define QVDLL_MUST_USE __attribute__((warn_unused_result))

// The library directory (always ending in "/") into buffer. On entry *length
// is the buffer's size in bytes; on success it is the directory's length.
// The first call searches (see below); later calls copy the cached directory.
//  0: done (also when the search found nothing: then buffer and *length are
//     unchanged).
// -1: the executable's path does not fit 2048 bytes.
// otherwise the result of copyLibPathToBuffer.
// Candidates, E being the executable's directory: E/lib/, E/,
// E/../Libraries/, E/../Frameworks/QuoveraSDKembedded.framework/Libraries/,
// E/../Frameworks/QuoveraSDK.framework/Libraries/, the installed private
// folder (E/../lib/<triplet>/quovera/), then getLinkedLibPath().
// The first that holds the command dispatcher, the upgrade dispatcher and the
// USB port library (LibNames.h) is taken.
QVDLL_API QVDLL_MUST_USE int getLibPath(char* buffer, int64_t* length);

// Copies the cached directory into buffer and sets *length to its length.
//  0: done. -1: no directory cached yet ("ERROR: No preset staticLibPath.").
// -2: *length - 1 is below the directory's length, or no buffer or length
//     given ("ERROR: Buffer %u too small for LibPath of len: %ld.").
// Messages go to the system log at error level.
QVDLL_API QVDLL_MUST_USE int copyLibPathToBuffer(char* buffer, int64_t* length);

// The cached directory (empty text until a search of this copy succeeded, or
// when the directory does not fit 512 bytes). Valid for the process's life.
QVDLL_API const char* getBundlePathFromGlobalDylib(void);

// Composes the full path of library id (directory and file name) into buffer
// of size bytes. On every failure the buffer (when size > 0) holds an empty
// text and the failure is logged to the system log at error level: id above
// 12, a buffer too small for the directory or for the whole path, no
// directory. The instance is not used.
QVDLL_API void LoadString(void* instance, unsigned id, char* buffer, unsigned size);

// Opens the library at path with lazy binding and local symbols; the handle,
// or null. A null or empty path is refused (null), never taken for the
// program itself. The instance is not used.
QVDLL_API QVDLL_MUST_USE void* MyLoadLibrary(void* instance, const char* path);

// The USB type of the device on portName ("\\.\COM%d"), asked of the USB port
// library at libPath (its function "GetPortType" with the COM number), or -1:
// no COM number in the name, the library does not load (logged), or it lacks
// the function (logged). Messages go to the system log at information level.
// The library is closed again before the return.
QVDLL_API QVDLL_MUST_USE int GetPortType(void* instance, const char* libPath, const char* portName);

// Function 0 raises RTS, 1 lowers it (the modem lines are read, the RTS bit
// changed and written back). False for another function (the lines are not
// touched) and when reading or writing the modem lines fails.
QVDLL_API bool EscapeCommFunction(int fd, unsigned function);

// The last-error word of this copy of the runtime (0 at load).
QVDLL_API int GetLastError(void);
// Stores code as the last-error word and returns it.
QVDLL_API int SetLastErrorCode(int code);

// printf-style message to the system log at information (6) or error (3)
// severity.
QVDLL_API void AddLogMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
QVDLL_API void AddErrMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reverses a NUL-terminated text in place; returns the number of swaps (half
// its length). A null text gives 0.
QVDLL_API int reverse(char* text);
// Writes value in decimal (a leading '-' when negative) and a NUL into
// buffer, which must hold 12 bytes; returns what reverse returns.
QVDLL_API int itoa(int value, char* buffer);

#ifdef __cplusplus
}

// The library folder of the loaded framework library (LibNames.h, also its
// versioned names), ending in "/": its private folder "quovera/" beside it
// when there is one (installed), else its own directory (staged); none when
// the framework is not loaded. The first loaded image of that name is taken.
std::optional<std::string> getLinkedLibPath();

// A library opened by MyLoadLibrary (or dlopen), closed when it goes.
struct LoadedLibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LoadedLibrary = std::unique_ptr<void, LoadedLibraryCloser>;
#endif

#endif
