/*
 * Finds the directory that holds the library files and serves it from a cache. getLibPath runs
 * search under gSearchMutex until one search succeeds; search lists candidates in order of
 * preference and takes the first that passes holdsMarkers. The path and its length are written
 * before gFound is set, and readers test gFound before they touch them. That order lets
 * copyLibPathToBuffer and getBundlePathFromGlobalDylib work without the lock.
 */
#include "LibFunctions.h"
#include "LibNames.h"
#include "SysLog.h"

#include <qvplatform/ProcessImage.h>
#include <qv_settings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The cache of this copy of the runtime. Written once, under gSearchMutex,
// before gFound is set; never changed afterwards, so readers that saw gFound
// need no lock.
std::mutex gSearchMutex;
std::atomic<bool> gFound{false};
char gLibPath[QVDLL_EXE_PATH_SIZE];
std::size_t gLibPathLen = 0;
char gLibPathCStr[QVDLL_LIBPATH_CSTR_SIZE];

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The framework's file, also under its versioned (SONAME) names.
bool isFrameworkFile(const std::string& name) {
    // The dot is part of the comparison and something must follow it: the base name plus ".1"
    // matches, the base name plus "x" or a bare "." does not.
    const std::string base = kFrameworkLibraryName;
    return name == base || (name.size() > base.size() + 1 && name.compare(0, base.size() + 1, base + ".") == 0);
}

// dir must end in "/", because the file names are appended to it directly. Only existence is
// tested, not whether a file can be loaded.
bool holdsMarkers(const std::string& dir) {
    for (unsigned id : kLibraryMarkers) {
        const std::string full = dir + LibraryFileName(id);
        if (full.size() + 1 > QVDLL_EXE_PATH_SIZE) return false;
        if (access(full.c_str(), F_OK) != 0) return false;
    }
    return true;
}

// 0 found and cached, 1 nothing found, -1 the executable's path is too long.
int search() {
    char exe[QVDLL_EXE_PATH_SIZE];
    std::size_t needed = 0;
    const int rc = qvp::executablePath(exe, sizeof exe, &needed);
    // Only -1 ends the search. With another non-zero result the candidates beside the executable
    // are left out and the linked framework's folder is still tried.
    if (rc == -1) {
        qvdll::logSystem(qvdll::kSeverityError, "%s --- Error: Buffer too small; need size %u\n", "getLibPath",
                         static_cast<unsigned>(needed));
        return -1;
    }
    std::vector<std::string> candidates;
    if (rc == 0) {
        std::string e(exe);
        const std::size_t slash = e.rfind('/');
        // "/opt/app/bin/tool" gives "/opt/app/bin", so the first candidate is "/opt/app/bin/lib/".
        // For "/tool" the result is empty and the tails alone form "/lib/" and "/".
        e = slash == std::string::npos ? std::string(".") : e.substr(0, slash);
        for (const char* tail :
             {"/lib/", "/", "/../Libraries/", "/../Frameworks/QuoveraSDKembedded.framework/Libraries/",
              "/../Frameworks/QuoveraSDK.framework/Libraries/"})
            candidates.push_back(e + tail);
        // an installed program: the private library folder of its prefix
        candidates.push_back(e + "/" QV_PRIVATE_LIBDIR_FROM_BINDIR "/");
    }
    if (auto linked = getLinkedLibPath()) {
        candidates.push_back(*linked);
    } else {
        std::printf("%s --- getLinkedLibPath returned nil.\n", "getLibPath");
        std::fflush(stdout);
    }
    for (const auto& dir : candidates) {
        if (dir.size() + 1 > sizeof gLibPath || !holdsMarkers(dir)) continue;
        std::memcpy(gLibPath, dir.c_str(), dir.size() + 1);
        gLibPathLen = dir.size();
        // The two buffers differ in size: a directory of 600 characters is cached in gLibPath and
        // counts as found, while gLibPathCStr keeps its initial empty text.
        if (dir.size() + 1 <= sizeof gLibPathCStr)
            std::memcpy(gLibPathCStr, dir.c_str(), dir.size() + 1);
        else
            qvdll::logSystem(qvdll::kSeverityError, "%s --- Error: could not retain cStr copy of lib path",
                             "getLibPath");
        // Must stay the last write: the release store makes the path and length visible to a
        // thread whose acquire load sees true.
        gFound.store(true, std::memory_order_release);
        return 0;
    }
    std::printf("LibDLL Error: Could not locate Quovera Libraries.\n");
    std::fflush(stdout);
    return 1;
}

}  // namespace

std::optional<std::string> getLinkedLibPath() {
    for (const auto& image : qvp::loadedImagePaths()) {
        const std::size_t slash = image.rfind('/');
        const std::string last = slash == std::string::npos ? image : image.substr(slash + 1);
        if (!isFrameworkFile(last)) continue;
        std::string path = image;
        // A relative image name is resolved against the current directory. If that fails the
        // lookup ends here, without trying later images. Afterwards path is absolute, so the rfind
        // below finds a slash.
        if (path.empty() || path[0] != '/') {
            char resolved[PATH_MAX];
            if (!realpath(image.c_str(), resolved)) return std::nullopt;
            path = resolved;
        }
        // installed, the libraries lie in the private folder beside it;
        // staged, beside it
        const std::string dir = path.substr(0, path.rfind('/') + 1);
        const std::string privateDir = dir + QV_PRIVATE_LIBDIR_NAME "/";
        return isDirectory(privateDir) ? privateDir : dir;
    }
    return std::nullopt;
}

extern "C" int getLibPath(char* buffer, int64_t* length) {
    if (!gFound.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lk(gSearchMutex);
        // Tested again because another thread may have filled the cache while this one waited for
        // the lock; without it the buffers could be rewritten under lock-free readers.
        if (!gFound.load(std::memory_order_acquire)) {
            const int rc = search();
            if (rc < 0) return rc;
            if (rc > 0) return 0;  // nothing cached; the next call searches again
        }
    }
    return copyLibPathToBuffer(buffer, length);
}

extern "C" int copyLibPathToBuffer(char* buffer, int64_t* length) {
    if (!gFound.load(std::memory_order_acquire)) {
        qvdll::logSystem(qvdll::kSeverityError, "ERROR: No preset staticLibPath.");
        return -1;
    }
    const auto len = static_cast<int64_t>(gLibPathLen);
    // *length counts the terminating NUL on entry but not on return: a directory of 20 characters
    // needs 21 and reports 20. On failure *length is left as it was.
    if (!buffer || !length || *length <= len) {
        qvdll::logSystem(qvdll::kSeverityError, "ERROR: Buffer %u too small for LibPath of len: %ld.",
                         length ? static_cast<unsigned>(*length) : 0u, static_cast<long>(len + 1));
        return -2;
    }
    std::memcpy(buffer, gLibPath, gLibPathLen + 1);
    *length = len;
    return 0;
}

extern "C" const char* getBundlePathFromGlobalDylib(void) {
    return gFound.load(std::memory_order_acquire) ? gLibPathCStr : "";
}
