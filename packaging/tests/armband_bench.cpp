// Runs a command with the emulated armband attached through the umockdev
// test bed (run under umockdev-wrapper; the command inherits the bed), and
// with --sync <share/movelyn folder> also the partner and data-processing
// stand-ins, whose addresses it writes into that folder's resources.
//   qvpkg-armband-bench [--sync <dir>] [--preload <lib>] -- <command...>
// The exit status is the command's.
#include "ArmbandBench.h"
#include "MovelynServices.h"

#include <qv_settings.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string syncDir, preload;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--sync") == 0 && i + 1 < argc)
            syncDir = argv[++i];
        else if (std::strcmp(argv[i], "--preload") == 0 && i + 1 < argc)
            preload = argv[++i];
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--sync <dir>] [--preload <lib>] -- <command...>\n", argv[0]);
        return 2;
    }
    if (!movelyntest::ArmbandBench::available()) {
        std::fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    movelyntest::ArmbandBench bench;
    bench.plug(qvemu::ArmbandKind::GR24);
    // the kernel's serial drivers, as the test bed's sysfs shows them
    if (const char* root = std::getenv("UMOCKDEV_DIR")) {
        for (const char* driver : {QV_FTDI_DRIVER_NAME, QV_MAKER_DRIVER_NAME})
            std::filesystem::create_directories(std::string(root) + "/sys/module/" + driver);
    }
    std::unique_ptr<movelyntest::MovelynServices> services;
    if (!syncDir.empty()) {
        services = std::make_unique<movelyntest::MovelynServices>(syncDir);
        services->scriptSync(movelyntest::Member());
        for (const char* f : {"qvserver.conf", "movelyn-config.plist"})
            std::filesystem::copy_file(services->resourceDir() + "/" + f, syncDir + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // LD_PRELOAD splits at spaces and colons: a library whose path holds
    // one is named by a link in a folder of its own
    std::string linkDir;
    if (!preload.empty() && preload.find_first_of(" :") != std::string::npos) {
        char dir[] = "/tmp/qvpkg-preload-XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            return 2;
        }
        linkDir = dir;
        const std::string link = linkDir + "/" + std::filesystem::path(preload).filename().string();
        std::filesystem::create_symlink(std::filesystem::absolute(preload), link);
        preload = link;
    }
    if (!preload.empty()) {
        const char* old = std::getenv("LD_PRELOAD");
        setenv("LD_PRELOAD", (old && *old ? std::string(old) + ":" + preload : preload).c_str(), 1);
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[i + 1], argv + i + 1);
        std::perror("execvp");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!linkDir.empty()) std::filesystem::remove_all(linkDir);
    if (services) {
        std::printf("partner operations:");
        for (const auto& op : services->partnerOperations()) std::printf(" %s", op.c_str());
        std::printf("\nprocessing requests:");
        for (const auto& e : services->processingElements()) std::printf(" %s", e.empty() ? "Ping" : e.c_str());
        std::printf("\n");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
