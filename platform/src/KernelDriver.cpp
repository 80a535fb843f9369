/*
 * Decides whether a kernel driver is available below a given root from three sources, asked in
 * turn: the module's directory in sysfs, a driver directory of that name on some bus, and the
 * module lists of one kernel release. The first source that knows the name ends the search. Names
 * are compared with dashes turned into underscores on both sides, so cdc-acm and cdc_acm are the
 * same driver.
 */
#include <qvplatform/KernelDriver.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <dirent.h>

#include <fstream>
#include <memory>

namespace qvp {

namespace {

std::string normalised(std::string name) {
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

std::string join(const std::string& root, const std::string& rel) {
    // An empty root stands for the real one: "sys/bus" becomes "/sys/bus". Roots "/r" and "/r/"
    // both give "/r/sys/bus".
    if (root.empty()) return "/" + rel;
    return root.back() == '/' ? root + rel : root + "/" + rel;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A sysfs driver directory of that name on any bus.
bool boundDriverDirectory(const std::string& root, const std::string& name) {
    const std::string bus = join(root, "sys/bus");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(bus.c_str()), ::closedir);
    if (!dir) return false;
    const std::string wanted = normalised(name);
    while (dirent* e = ::readdir(dir.get())) {
        std::string b = e->d_name;
        if (b == "." || b == "..") continue;
        const std::string drivers = bus + "/" + b + "/drivers";
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(drivers.c_str()), ::closedir);
        if (!d) continue;
        while (dirent* f = ::readdir(d.get())) {
            if (normalised(f->d_name) == wanted && isDirectory(drivers + "/" + f->d_name)) return true;
        }
    }
    return false;
}

// A module list line: "kernel/drivers/usb/class/cdc-acm.ko[.xz][: deps]".
bool listedIn(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    if (!in) return false;
    const std::string wanted = normalised(name);
    std::string line;
    while (std::getline(in, line)) {
        std::string path = line.substr(0, line.find(':'));
        std::size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // The first ".ko" ends the name, so "cdc-acm.ko.xz" yields "cdc-acm".
        std::size_t ko = base.find(".ko");
        if (ko == std::string::npos) continue;
        if (normalised(base.substr(0, ko)) == wanted) return true;
    }
    return false;
}

}  // namespace

std::string kernelRelease() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

bool kernelDriverPresent(const std::string& root, const std::string& name) {
    return kernelDriverPresent(root, name, kernelRelease());
}

bool kernelDriverPresent(const std::string& root, const std::string& name, const std::string& release) {
    // The name becomes one path component below, so a slash or a dot name would point at some
    // other directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    if (isDirectory(join(root, "sys/module/" + normalised(name)))) return true;
    if (boundDriverDirectory(root, name)) return true;
    // Only the module lists need the release; when uname failed and it is empty, the sysfs checks
    // above have still had their say.
    if (release.empty() || release.find('/') != std::string::npos) return false;
    const std::string modules = join(root, "lib/modules/" + release + "/");
    return listedIn(modules + "modules.dep", name) || listedIn(modules + "modules.builtin", name);
}

}  // namespace qvp
