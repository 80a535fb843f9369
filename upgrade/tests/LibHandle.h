// A library opened by path for one test, closed again at the end.
#ifndef QVUPGRADE_TESTS_LIBHANDLE_H
#define QVUPGRADE_TESTS_LIBHANDLE_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace qvtest {

class LibHandle {
public:
    explicit LibHandle(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            const char* e = dlerror();
            throw std::runtime_error("cannot load " + path + ": " + (e != nullptr ? e : "?"));
        }
    }
    ~LibHandle() { dlclose(handle_); }
    LibHandle(const LibHandle&) = delete;
    LibHandle& operator=(const LibHandle&) = delete;

    void* symbol(const char* name) const { return dlsym(handle_, name); }

    template <class F>
    F fn(const char* name) const {
        void* p = symbol(name);
        if (p == nullptr) {
            throw std::runtime_error(std::string("missing symbol ") + name);
        }
        return reinterpret_cast<F>(p);
    }

    template <class T>
    const T* data(const char* name) const {
        return static_cast<const T*>(symbol(name));
    }

private:
    void* handle_;
};

// The shipped build of an upgrade library (no built-in image) and the test
// build (a synthetic one), by kind 24, 25 or 26.
inline std::string shippedLibrary(int kind) {
    return std::string(QVU_SHIPPED_DIR) + "/libqvupgradeorvio" + std::to_string(kind) + ".so";
}
inline std::string testLibrary(int kind) {
    return std::string(QVU_TESTLIB_DIR) + "/libqvupgradeorvio" + std::to_string(kind) + ".so";
}

}  // namespace qvtest

#endif
