// The emulated armband as a program: opens a pseudo-terminal, prints the
// slave's path, serves the master and prints every frame the host sends.
//
//   qvemu-armband [--unpaced] [--baud N]
//
// Without a model of the armband it echoes each host packet. Ends on SIGINT
// or SIGTERM.
#include <qvemu/ArmbandLink.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const char* kindName(qvemu::HostFrame::Kind k) {
    switch (k) {
        case qvemu::HostFrame::Kind::Data: return "data";
        case qvemu::HostFrame::Kind::RxDisable: return "rx-disable";
        case qvemu::HostFrame::Kind::RxEnable: return "rx-enable";
        case qvemu::HostFrame::Kind::Wake: return "wake";
        case qvemu::HostFrame::Kind::Invalid: break;
    }
    return "invalid";
}

}  // namespace

int main(int argc, char** argv) {
    qvemu::ArmbandLink::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unpaced") == 0) {
            options.paced = false;
        } else if (std::strcmp(argv[i], "--baud") == 0 && i + 1 < argc) {
            options.baud = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--unpaced] [--baud N]\n", argv[0]);
            return 2;
        }
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    std::printf("slave %s\n", ptsname(master));
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    qvemu::ArmbandLink link(master, options);
    link.start();
    std::size_t shown = 0;
    while (!gStop) {
        (void)link.waitForFrames(shown + 1, std::chrono::milliseconds(100));
        const auto frames = link.frames();
        for (; shown < frames.size(); ++shown) {
            const auto& f = frames[shown];
            std::printf("%s [%zu]: %s\n", kindName(f.kind), f.bytes.size(), qvemu::ArmbandLink::hex(f.bytes).c_str());
        }
        std::fflush(stdout);
    }
    link.stop();
    close(master);
    return 0;
}
