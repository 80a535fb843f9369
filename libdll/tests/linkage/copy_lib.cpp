// A library with its own copy of the common runtime, for the linkage tests.
#include "LibFunctions.h"

// C linkage keeps the names plain for lookup by dlsym, and default visibility exports them even
// from a library built with hidden symbols.
#define COPY_API extern "C" __attribute__((visibility("default")))

// This and the following functions only forward, so the answer comes from whichever copy of the
// runtime this library is bound to.
COPY_API int copy_getLibPath(char* buffer, int64_t* length) { return getLibPath(buffer, length); }
COPY_API const char* copy_bundlePath() { return getBundlePathFromGlobalDylib(); }
COPY_API void copy_loadString(unsigned id, char* buffer, unsigned size) { LoadString(nullptr, id, buffer, size); }
COPY_API int copy_setLastError(int code) { return SetLastErrorCode(code); }
COPY_API int copy_getLastError() { return GetLastError(); }
// Two libraries that return the same address share one function; different addresses mean separate
// copies.
COPY_API void* copy_lastErrorFunction() { return reinterpret_cast<void*>(&GetLastError); }
// Passed as an argument, so percent signs in the text are not taken as a format.
COPY_API void copy_addLogMsg(const char* text) { AddLogMsg("%s", text); }

// A command batch made, filled, read and destroyed by whichever copy is asked.
#include "CmdResponseList.h"

// The caller owns the list and releases it with copy_deleteList, possibly that of another library.
COPY_API void* copy_newList() { return new CCmdResponseList(); }
COPY_API void copy_deleteList(void* list) { delete static_cast<CCmdResponseList*>(list); }
COPY_API int copy_addCmd(void* list, const char* cmd, int32_t id, uint32_t flags, uint32_t capability) {
    return static_cast<CCmdResponseList*>(list)->AddCmd(cmd, id, flags, capability);
}
COPY_API uint32_t copy_count(void* list) { return static_cast<CCmdResponseList*>(list)->GetCount(); }
COPY_API const char* copy_cmd(void* list, uint32_t i) { return static_cast<CCmdResponseList*>(list)->GetCmdString(i); }
// Sets the code first and ignores that result; only the outcome of storing the text is returned.
COPY_API int copy_setResponse(void* list, uint32_t i, const char* text, int32_t code) {
    auto* l = static_cast<CCmdResponseList*>(list);
    l->SetResponseCode(i, code);
    return l->SetResponseString(i, text, 0);
}
COPY_API const char* copy_response(void* list, uint32_t i) {
    return static_cast<CCmdResponseList*>(list)->GetResponseString(i);
}
COPY_API int32_t copy_responseCode(void* list, uint32_t i) {
    return static_cast<CCmdResponseList*>(list)->GetResponseCode(i);
}
