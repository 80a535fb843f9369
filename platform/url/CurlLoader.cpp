// libcurl and its TLS, directory and Kerberos stacks load on the first URL
// call instead of with the program: these definitions stand in for the
// library's functions that this library calls, open it then and forward to
// it. Without the library every call fails the way libcurl reports failure.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <qvplatform/LazyLibrary.h>

#include <cstdarg>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The pointer types are taken from libcurl's own header, so each forwarded call is checked against
// the real prototype.
struct Curl {
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_free) free;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_setopt) multiSetopt;
    decltype(&::curl_multi_socket_action) multiSocketAction;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    // True only when every pointer above was bound; no pointer may be called before this has been
    // tested.
    bool loaded = false;
};

Curl open() {
    Curl c{};
    // The pointers are used long after this object is gone, so they rely on the library staying
    // mapped.
    qvp::LazyLibrary lib(kLibrary);
    // The chain stops at the first function that is not found and leaves the later pointers null.
    // A library that lacks one function thus counts as not loaded at all.
    c.loaded = lib.bind("curl_global_init", c.globalInit) && lib.bind("curl_easy_init", c.easyInit) &&
               lib.bind("curl_easy_cleanup", c.easyCleanup) && lib.bind("curl_easy_setopt", c.easySetopt) &&
               lib.bind("curl_easy_getinfo", c.easyGetinfo) && lib.bind("curl_easy_strerror", c.easyStrerror) &&
               lib.bind("curl_free", c.free) && lib.bind("curl_multi_init", c.multiInit) &&
               lib.bind("curl_multi_cleanup", c.multiCleanup) && lib.bind("curl_multi_add_handle", c.multiAddHandle) &&
               lib.bind("curl_multi_remove_handle", c.multiRemoveHandle) &&
               lib.bind("curl_multi_setopt", c.multiSetopt) &&
               lib.bind("curl_multi_socket_action", c.multiSocketAction) &&
               lib.bind("curl_multi_info_read", c.multiInfoRead) && lib.bind("curl_slist_append", c.slistAppend) &&
               lib.bind("curl_slist_free_all", c.slistFreeAll);
    return c;
}

const Curl& curl() {
    // A local static is initialised once, even when several threads make the first call together.
    // A failed attempt is kept as well, so the library is not looked for again in this process.
    static const Curl c = open();
    return c;
}

// An option's value as libcurl itself takes it: by the type its number says.
template <typename Handle, typename Option, typename Result>
Result forwardOption(Result (*set)(Handle*, Option, ...), Handle* h, Option option, va_list args) {
    // Option numbers are grouped by value type in steps of 10000, so the tests must run in
    // ascending order. CURLOPT_VERBOSE (41) takes a long, CURLOPT_URL (10002) a pointer,
    // CURLMOPT_SOCKETFUNCTION (20001) a function and CURLOPT_POSTFIELDSIZE_LARGE (30120) a
    // curl_off_t.
    const long o = static_cast<long>(option);
    if (o < CURLOPTTYPE_OBJECTPOINT) return set(h, option, va_arg(args, long));
    if (o < CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(args, void*));
    if (o < CURLOPTTYPE_OFF_T) return set(h, option, va_arg(args, void (*)()));
    // Needs its own branch because long has only 32 bits on some platforms, while curl_off_t has
    // 64.
    if (o < CURLOPTTYPE_BLOB) return set(h, option, va_arg(args, curl_off_t));
    return set(h, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().loaded ? curl().globalInit(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().loaded ? curl().easyInit() : nullptr; }

void curl_easy_cleanup(CURL* h) {
    if (curl().loaded) curl().easyCleanup(h);
}

// libcurl's own prototypes take the option, an int-sized enum, before the
// variable arguments
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
// The value must be passed in exactly the type the option takes, 1L and not 1, because variable
// arguments are not converted.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    // The result is held in a variable because va_end has to run in the function that called
    // va_start.
    const CURLcode r = forwardOption(curl().easySetopt, h, option, args);
    va_end(args);
    return r;
}

// every value that libcurl gives back goes through a pointer
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    // The caller's variable stays unwritten here, so it needs a starting value before the call.
    if (!curl().loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    // The pointer can travel as void*, since info tells libcurl which type to write through it.
    return curl().easyGetinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode rc) {
    // Without the library every code gets this text, which names the actual cause of the failure.
    return curl().loaded ? curl().easyStrerror(rc) : "libcurl could not be loaded";
}

void curl_free(void* p) {
    // Without the library nothing can have been allocated by it, so there is nothing to release.
    if (curl().loaded) curl().free(p);
}

CURLM* curl_multi_init() { return curl().loaded ? curl().multiInit() : nullptr; }

// The code fits the state: without the library curl_multi_init gave null, so no valid handle
// exists.
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().loaded ? curl().multiCleanup(m) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    return curl().loaded ? curl().multiAddHandle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    return curl().loaded ? curl().multiRemoveHandle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
    if (!curl().loaded) return CURLM_BAD_HANDLE;
    va_list args;
    va_start(args, option);
    const CURLMcode r = forwardOption(curl().multiSetopt, m, option, args);
    va_end(args);
    return r;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int mask, int* running) {
    if (curl().loaded) return curl().multiSocketAction(m, s, mask, running);
    // Zeroed so that a caller who reads the count without checking the code sees no running
    // transfers.
    if (running) *running = 0;
    return CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    if (curl().loaded) return curl().multiInfoRead(m, left);
    if (left) *left = 0;
    // Null ends a caller's loop over finished transfers at once.
    return nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().loaded ? curl().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().loaded) curl().slistFreeAll(list);
}

}  // extern "C"
