// In the sanitizer build: a call through a pointer of another function type
// than the callee's definition is reported (UBSan's -fsanitize=function),
// as a device library's entry point bound with a wrong type would be. The
// test expects the report.
#include <cstdio>

class Batch;

extern "C" int entryPoint(const char* port, unsigned int address, Batch& batch);
extern "C" int entryPoint(const char* port, unsigned int address, Batch&) {
    return port ? static_cast<int>(address) : 0;
}

int main() {
    // the types the registry once bound the batch entry point with
    using WrongType = int (*)(const char*, int, Batch*);
    void* volatile found = reinterpret_cast<void*>(&entryPoint);
    const int rc = reinterpret_cast<WrongType>(found)("COM1", 14, nullptr);
    std::printf("the mismatched call was not caught (%d)\n", rc);
    return 0;
}
