// The benchmarks whose armband comes through the USB test bed run themselves
// again under umockdev-wrapper when they are not already.
#ifndef QV_BENCH_UNDERTESTBED_H
#define QV_BENCH_UNDERTESTBED_H

#include <qvemu/UsbTestbed.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qvbench {

// True under the wrapper; otherwise runs the program again under it and
// gives false only when that could not be done.
inline bool underTestbed(int argc, char** argv) {
    if (qvemu::UsbTestbed::available() || getenv("QV_BENCH_NO_WRAPPER")) return true;
    setenv("QV_BENCH_NO_WRAPPER", "1", 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("umockdev-wrapper", args.data());
    std::perror("umockdev-wrapper");
    return false;
}

}  // namespace qvbench

#endif
