// Helpers of the linkage tests: files of the directory layouts and running
// the probe program with a bounded wait.
#ifndef QVDLL_LINKAGE_SUPPORT_H
#define QVDLL_LINKAGE_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Handed to posix_spawn, so the probe runs with the environment of the test.
extern char** environ;

namespace linkage {

namespace fs = std::filesystem;

// Makes a one-byte file. The folders come first, because opening a stream does not create them.
inline void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).put('\n');
}

// Copies file to dest (directories made as needed), keeping it executable.
inline void copyFile(const std::string& file, const std::string& dest) {
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file(file, dest, fs::copy_options::overwrite_existing);
    fs::permissions(dest, fs::perms::owner_all, fs::perm_options::add);
}

// Runs program with args; its standard output as lines. Ends the program
// after timeout.
inline std::vector<std::string> run(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::seconds timeout = std::chrono::seconds(20)) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program. Its standard output
    // survives, since dup2 clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // The pointers lead into program and args, which outlive the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end, or the read below would never see the end of the
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {"spawn failed"};
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is fixed before the loop, so a program that keeps printing cannot extend
        // it.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            out += "\n(timed out)";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Adds the raw wait status, not the exit code: on Linux exit code 1 shows as 256 and a SIGKILL
    // as 9. An unexpected end thus breaks the comparison of lines.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("(exit status " + std::to_string(status) + ")");
    return lines;
}

}  // namespace linkage

#endif
