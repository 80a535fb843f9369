// Runs library-directory calls given on its command line and prints what
// they did, one line each, followed by the system-log messages they wrote.
//   path <size>          getLibPath into a buffer of size bytes
//   load <id> <size>     LoadString
//   copy <size>          copyLibPathToBuffer
//   bundle               getBundlePathFromGlobalDylib
//   linked               getLinkedLibPath
//   touch <file>, rm <file>, dlopen <file>
//   race <n>             n threads ask getLibPath at the same time; prints
//                        the distinct results
//   copies <libA> <libB> <marker>   the two-copies sequence of the linkage
//                                   tests (marker is removed in between)
#include "LibFunctions.h"

#include <qvplatform/Log.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

// Turns a newline into the two characters \n, so that one log record stays one line of output.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Callers fill the buffer with 'X' beforehand, so an X in first place counts as nothing written; a
// text that begins with X would look the same. strnlen stops at the end of the buffer if no
// terminator was written.
std::string shown(const std::vector<char>& buf) {
    if (buf.empty()) return "(no buffer)";
    if (buf[0] == 'X') return "(unchanged)";
    return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

struct Copy {
    void* handle;
    int (*getLibPath)(char*, int64_t*);
    const char* (*bundlePath)();
    void (*loadString)(unsigned, char*, unsigned);
};

bool openCopy(const char* path, Copy& c) {
    c.handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!c.handle) return false;
    c.getLibPath = reinterpret_cast<int (*)(char*, int64_t*)>(dlsym(c.handle, "copy_getLibPath"));
    c.bundlePath = reinterpret_cast<const char* (*)()>(dlsym(c.handle, "copy_bundlePath"));
    c.loadString = reinterpret_cast<void (*)(unsigned, char*, unsigned)>(dlsym(c.handle, "copy_loadString"));
    return c.getLibPath && c.bundlePath && c.loadString;
}

void copyPath(const char* name, const Copy& c) {
    std::vector<char> buf(1024, 'X');
    int64_t len = 1024;
    const int rc = c.getLibPath(buf.data(), &len);
    std::printf("%s path rc=%d text=%s\n", name, rc, shown(buf).c_str());
}

void copyLoad(const char* name, const Copy& c) {
    std::vector<char> buf(1024, 'X');
    c.loadString(12, buf.data(), 1024);
    std::printf("%s load=%s\n", name, shown(buf).c_str());
}

// The order of the steps matters: a searches, the marker is removed, and only then does b search.
// Asking b for its path any earlier would let it search while the marker still exists.
int copies(const char* libA, const char* libB, const char* marker) {
    Copy a{}, b{};
    if (!openCopy(libA, a) || !openCopy(libB, b)) {
        std::printf("cannot open the copies: %s\n", dlerror());
        return 1;
    }
    std::printf("a bundle=%s\n", a.bundlePath());
    std::printf("b bundle=%s\n", b.bundlePath());
    copyPath("a", a);
    std::printf("a bundle=%s\n", a.bundlePath());
    std::printf("b bundle=%s\n", b.bundlePath());
    std::printf("own bundle=%s\n", getBundlePathFromGlobalDylib());
    std::printf("%s\n", unlink(marker) == 0 ? "removed" : "not removed");
    copyPath("b", b);
    std::printf("b bundle=%s\n", b.bundlePath());
    // Asking a again without the marker shows whether it kept the path from its first search.
    copyPath("a", a);
    copyLoad("a", a);
    copyLoad("b", b);
    dlclose(b.handle);
    dlclose(a.handle);
    return 0;
}

}  // namespace

// Commands run from left to right in one process, so state left by one, such as a cached
// directory, is seen by the next. The result is 1 when the copies cannot be opened and 2 at an
// unknown command; the words after it are not run.
int main(int argc, char** argv) {
    qvp::LogCapture sys;
    // Line buffering sends each finished line out at once, even into a pipe, where stdout would
    // otherwise be held back in blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        // Takes the next word and moves i past it. With "path 64 bundle", path at 1 takes the 64
        // at 2, and the loop goes on with bundle at 3.
        auto arg = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (cmd == "path" || cmd == "copy") {
            const long size = std::atol(arg());
            std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 0), 'X');
            // For a size of zero or less the buffer pointer is null, but len still carries the
            // number as given.
            int64_t len = size;
            const int rc = cmd == "path" ? getLibPath(buf.empty() ? nullptr : buf.data(), &len)
                                         : copyLibPathToBuffer(buf.empty() ? nullptr : buf.data(), &len);
            std::printf("%s rc=%d len=%lld text=%s\n", cmd.c_str(), rc, static_cast<long long>(len),
                        shown(buf).c_str());
        } else if (cmd == "load") {
            const unsigned id = static_cast<unsigned>(std::strtoul(arg(), nullptr, 10));
            const unsigned size = static_cast<unsigned>(std::strtoul(arg(), nullptr, 10));
            std::vector<char> buf(size, 'X');
            LoadString(nullptr, id, buf.empty() ? nullptr : buf.data(), size);
            std::printf("load text=%s\n", shown(buf).c_str());
        } else if (cmd == "bundle") {
            std::printf("bundle text=%s\n", getBundlePathFromGlobalDylib());
        } else if (cmd == "linked") {
            auto p = getLinkedLibPath();
            std::printf("linked text=%s\n", p ? p->c_str() : "(none)");
        } else if (cmd == "touch") {
            FILE* f = std::fopen(arg(), "w");
            if (f) std::fclose(f);
            std::printf("touch %s\n", f ? "ok" : "failed");
        } else if (cmd == "rm") {
            std::printf("rm %s\n", unlink(arg()) == 0 ? "ok" : "failed");
        } else if (cmd == "dlopen") {
            // The handle is not kept, so the library stays loaded for the commands that follow.
            std::printf("dlopen %s\n", dlopen(arg(), RTLD_LAZY | RTLD_LOCAL) ? "ok" : "failed");
        } else if (cmd == "race") {
            const int n = std::atoi(arg());
            // Sized before the threads start and written by each at its own index, so no lock is
            // needed.
            std::vector<std::string> results(static_cast<std::size_t>(n > 0 ? n : 0));
            std::vector<std::thread> threads;
            for (int t = 0; t < n; ++t)
                threads.emplace_back([&results, t] {
                    char buf[1024];
                    int64_t len = sizeof buf;
                    const int rc = getLibPath(buf, &len);
                    // buf is not initialised, so its text is used only when the call returned 0.
                    results[static_cast<std::size_t>(t)] = "rc=" + std::to_string(rc) + " text=" + (rc == 0 ? buf : "");
                });
            for (auto& t : threads) t.join();
            // The set merges equal results: eight threads that agree print one line, and each
            // further line is a differing answer.
            for (const auto& r : std::set<std::string>(results.begin(), results.end()))
                std::printf("race %s\n", r.c_str());
        } else if (cmd == "copies") {
            // Separate statements fix the order of the words; arg() calls inside one argument list
            // could run in any order.
            const char* libA = arg();
            const char* libB = arg();
            const char* marker = arg();
            if (copies(libA, libB, marker) != 0) return 1;
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
            return 2;
        }
        // Printed and cleared after each command, so a log line belongs to the command printed
        // just above it.
        for (const auto& r : sys.records()) std::printf("log %d %s\n", r.severity, escaped(r.text).c_str());
        sys.clear();
    }
    return 0;
}
