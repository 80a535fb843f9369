// A system library opened at the first call of one of its functions instead
// of with the program: the stand-in definitions of its functions open it
// through this and forward to what they find in it.
//
// Errors: a library that does not open, or a function it lacks, leave the
// function pointer null and the loader's text in failure(); the stand-ins
// then fail the way the library itself reports failure. The library stays open to the process's end: objects made
// through it may live as long.
//
// Thread rules: any thread; callers open once (a function-local static) and
// only read the pointers afterwards.
#ifndef QVPLATFORM_LAZYLIBRARY_H
#define QVPLATFORM_LAZYLIBRARY_H

#include <string>

#include <dlfcn.h>

namespace qvp {

class LazyLibrary {
public:
    // the library by its versioned file name ("libcurl.so.4"), local symbols
    explicit LazyLibrary(const char* fileName) : handle_(dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) noteFailure();
    }

    bool opened() const { return handle_ != nullptr; }

    // The function called name in the library (or a library it needs) into f;
    // false, and f null, when there is none.
    template <typename F>
    bool bind(const char* name, F& f) {
        f = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
        if (!f && handle_) noteFailure();
        return f != nullptr;
    }

    // The loader's text for the first open or lookup that failed; empty while
    // none has.
    const std::string& failure() const { return failure_; }

private:
    void noteFailure() {
        if (!failure_.empty()) return;
        const char* text = dlerror();
        failure_ = text ? text : "unknown loader error";
    }

    void* handle_;
    std::string failure_;
};

}  // namespace qvp

#endif
