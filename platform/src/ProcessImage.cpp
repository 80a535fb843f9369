/*
 * Finds the file paths of the running program and of the shared objects loaded into it. The
 * program's path comes from its link in /proc, the others from the dynamic linker. The linker
 * lists the program itself without a name, so that path is filled in from the link.
 */
#include <qvplatform/ProcessImage.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace qvp {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

// The whole link text, however long; empty when unreadable.
std::string readWholeLink(const char* link) {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink(link, buf.data(), buf.size());
        if (n < 0) return {};
        // readlink reports neither truncation nor the full length, so only a result shorter than
        // the buffer is known to be whole. A filled buffer is doubled, from 4096 up to 1 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

// Returns 0 with a terminated path, -1 when the buffer is missing or too small, and -2 when the
// link is unreadable. Only -1 sets a nonzero needed size, terminator included: "/usr/bin/tool" has
// 13 characters and needs 14.
int executablePath(char* buf, std::size_t size, std::size_t* needed) {
    if (needed) *needed = 0;
    if (!buf || size == 0) {
        const std::string whole = readWholeLink(kSelfExe);
        if (whole.empty()) return -2;
        if (needed) *needed = whole.size() + 1;
        return -1;
    }
    const ssize_t n = readlink(kSelfExe, buf, size);
    if (n < 0) {
        buf[0] = '\0';
        return -2;
    }
    if (static_cast<std::size_t>(n) >= size) {
        // readlink cuts silently: a full buffer may hold a cut path
        buf[0] = '\0';
        const std::string whole = readWholeLink(kSelfExe);
        if (whole.empty()) return -2;
        if (needed) *needed = whole.size() + 1;
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

std::string executablePath() { return readWholeLink(kSelfExe); }

std::string executableDirectory() {
    const std::string exe = executablePath();
    const auto slash = exe.rfind('/');
    // An unreadable link gives an empty path, which has no slash and so ends up as ".".
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::string objectPathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
    // the program's own map has no name
    if (map && (!map->l_name || map->l_name[0] == '\0')) return executablePath();
    return info.dli_fname ? std::string(info.dli_fname) : std::string();
}

std::vector<std::string> loadedImagePaths() {
    std::vector<std::string> paths;
    // The callback is a plain C function pointer and cannot capture, so its state travels through
    // the data pointer.
    struct Walk {
        std::vector<std::string>* paths;
        bool first = true;
    } walk{&paths};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* w = static_cast<Walk*>(data);
            const bool first = w->first;
            w->first = false;
            if (first) {
                // the program comes first, with an empty name
                std::string exe = executablePath();
                if (!exe.empty()) w->paths->push_back(std::move(exe));
                return 0;
            }
            if (info->dlpi_name && info->dlpi_name[0] != '\0') w->paths->push_back(info->dlpi_name);
            return 0;
        },
        &walk);
    return paths;
}

}  // namespace qvp
