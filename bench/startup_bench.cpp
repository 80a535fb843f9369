// Start-up of movelyn to its first window, beside a minimal Qt Widgets
// program that shows one window (the reference) and the same window with a
// menu bar and a line of text (what text alone costs), measured in the same
// run.
//
// The bench starts an X server of its own (Xvfb, no window manager) and
// watches its root window: a start lasts from the spawn of the program to
// the server's MapNotify of the program's first top-level window. The
// programs are started in rounds, one start of each per round (movelyn, the
// text window, the bare window, the order reversed every other round so that
// no program always follows another), each in a fresh private home and
// runtime directory, with no session bus and a partner endpoint nobody
// listens on (movelyn then opens its login sheet without a call). After each
// start the program is ended with SIGTERM.
//
// The figure is the median over the rounds of each round's ratio movelyn /
// text window: neighbouring starts share the machine's state of the moment,
// so a slow phase of the machine moves both. Rounds go on until the median's
// 95% interval (from the order statistics of the rounds' ratios) is within
// +-0.015, at least 30 and at most 400 rounds or 150 s; that is enough for
// the figure to repeat within +-0.02 on a quiet machine, and a loaded one
// says so by the width it reaches. Prints each program's quartiles, the
// rounds' ratios' quartiles and the median's interval; the last line is the
// median ratio with its interquartile range (goal <= 1.10). Arguments of the
// benchmark runner (--benchmark_*) are accepted and ignored; "--runs N"
// takes exactly N rounds and "--movelyn PATH" measures another build of the
// program.
#include <qvtest/TempDir.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMinRounds = 30;
constexpr int kMaxRounds = 400;
constexpr auto kMaxTime = std::chrono::seconds(150);
// the half width of the median ratio's 95% interval at which the rounds end
constexpr double kPrecision = 0.015;
constexpr auto kWindowLimit = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_startup: %s\n", why.c_str());
    std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool reap(pid_t pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        ::usleep(2000);
    }
    return false;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::milliseconds(5000))) {
        ::kill(pid, SIGKILL);
        (void)reap(pid, std::chrono::milliseconds(5000));
    }
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// An X server of the bench's own, on the display it picks itself.
class XServer {
public:
    explicit XServer(const fs::path& dir) {
        int fds[2];
        if (::pipe(fds) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // no reset between the starts: a reset drops a client that is still connecting
        const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                              "1280x1024x24", "-nolisten",  "tcp", "-noreset", nullptr};
        int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) fail(std::string("cannot start Xvfb: ") + std::strerror(rc));
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) fail("Xvfb reported no display (see " + (dir / "xvfb.log").string() + ")");
        display_ = ":" + number;
        conn_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) fail("cannot connect to " + display_);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
    }
    ~XServer() {
        xcb_disconnect(conn_);
        stop(pid_);
    }
    const std::string& display() const { return display_; }

    // Drops the events that have come so far.
    void drain() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
    }
    // Waits for the next top-level window to be mapped; its time.
    std::optional<Clock::time_point> waitForMap(Clock::time_point limit) {
        while (true) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                              reinterpret_cast<xcb_map_notify_event_t*>(e)->event == root_ &&
                              !reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect;
                std::free(e);
                if (mapped) return Clock::now();
            }
            if (xcb_connection_has_error(conn_)) fail("lost the X server");
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

private:
    pid_t pid_ = 0;
    std::string display_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> starts;  // ms
};

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// The resources movelyn reads: its images and both service settings, with a
// partner endpoint that refuses at once.
fs::path makeResources(const fs::path& base) {
    fs::path res = base / "res";
    fs::create_directories(res);
    for (const auto& entry : fs::directory_iterator(BENCH_STAGE_BIN))
        if (entry.path().extension() == ".png") fs::copy_file(entry.path(), res / entry.path().filename());
    write(res / "qvserver.conf", "[Server]\nURI=http://127.0.0.1:9/services/APIService\n");
    write(res / "movelyn-config.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>quendra-webservice-url</key>"
          "<string>http://127.0.0.1:9/svc</string></dict></plist>\n");
    return res;
}

double startOnce(XServer& x, const Program& p, const fs::path& base, const fs::path& resources, int n) {
    fs::path home = base / ("run-" + std::to_string(n));
    for (const char* d : {".config", ".local/share", ".cache", "runtime"}) fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "DISPLAY=" + x.display(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (base / "no-bus").string(),
        "MOVELYN_RESOURCE_DIR=" + resources.string(),
        "LANG=C.UTF-8",
    };
    x.drain();
    Clock::time_point t0 = Clock::now();
    pid_t pid = spawn(p.argv, env);
    std::optional<Clock::time_point> mapped = x.waitForMap(t0 + kWindowLimit);
    stop(pid);
    if (!mapped) fail(p.name + " showed no window within 20 s");
    std::error_code ec;
    fs::remove_all(home, ec);
    return ms(*mapped - t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The value at fraction q of the sorted values (linear between neighbours).
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    size_t i = static_cast<size_t>(at);
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (at - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

// The 95% interval of the median from the order statistics: without any
// assumption on the shape of the values' spread.
std::pair<double, double> medianInterval(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double n = static_cast<double>(v.size());
    size_t j = static_cast<size_t>(std::max(1.0, std::floor(n / 2.0 - 0.98 * std::sqrt(n))));
    return {v[j - 1], v[v.size() - j]};
}

}  // namespace

int main(int argc, char** argv) {
    int fixedRounds = 0;
    std::string movelyn = BENCH_MOVELYN;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) fixedRounds = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--movelyn") == 0 && i + 1 < argc) movelyn = argv[++i];
    }
    qvtest::TempDir tmp("bench-startup");
    fs::path base = tmp.path();
    int status = 0;
    {
        XServer x(base);
        fs::path resources = makeResources(base);
        // the text window shows what drawing any text (fontconfig, a font) adds
        // to the minimal window on this machine; movelyn's goal is set by it
        std::vector<Program> programs = {{"movelyn", {movelyn}, {}},
                                         {"text", {BENCH_REFERENCE_WINDOW, "--text"}, {}},
                                         {"reference", {BENCH_REFERENCE_WINDOW}, {}}};
        Program& program = programs[0];
        Program& text = programs[1];
        Program& bare = programs[2];
        int n = 0;
        // one start of each first, not counted: the files they read are cached
        for (Program& p : programs) (void)startOnce(x, p, base, resources, n++);
        std::vector<double> ratios;
        double halfWidth = 0;
        Clock::time_point begin = Clock::now();
        for (int r = 0;; ++r) {
            if (fixedRounds > 0 ? r == fixedRounds
                                : r >= kMinRounds &&
                                      (halfWidth <= kPrecision || r == kMaxRounds || Clock::now() - begin >= kMaxTime))
                break;
            for (size_t i = 0; i < programs.size(); ++i) {
                Program& p = programs[r % 2 == 0 ? i : programs.size() - 1 - i];
                p.starts.push_back(startOnce(x, p, base, resources, n++));
            }
            ratios.push_back(program.starts.back() / text.starts.back());
            auto [low, high] = medianInterval(ratios);
            halfWidth = (high - low) / 2.0;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::printf(
            "starts to the first window, %zu rounds of one start each (order reversed every other round), "
            "%.0f s, on %s (Xvfb):\n",
            ratios.size(), seconds, x.display().c_str());
        for (const Program& p : programs)
            std::printf("  %-10s median %7.1f ms  quartiles %7.1f %7.1f  min %7.1f  max %7.1f\n", p.name.c_str(),
                        median(p.starts), quantile(p.starts, 0.25), quantile(p.starts, 0.75),
                        *std::min_element(p.starts.begin(), p.starts.end()),
                        *std::max_element(p.starts.begin(), p.starts.end()));
        std::vector<double> textOverBare;
        for (size_t i = 0; i < text.starts.size(); ++i) textOverBare.push_back(text.starts[i] / bare.starts[i]);
        std::printf(
            "  (the minimal window with a menu bar and a line of text: %.3f x the minimal window, "
            "median per round)\n",
            median(textOverBare));
        double ratio = median(ratios);
        double q1 = quantile(ratios, 0.25), q3 = quantile(ratios, 0.75);
        auto [low, high] = medianInterval(ratios);
        std::printf(
            "  movelyn / text window per round: quartiles %.3f %.3f; the median's 95%% interval %.3f %.3f "
            "(+-%.3f)\n",
            q1, q3, low, high, (high - low) / 2.0);
        if (fixedRounds == 0 && (high - low) / 2.0 > kPrecision)
            std::printf("  (wider than +-%.3f after %zu rounds: the machine was busy, the figure may not repeat)\n",
                        kPrecision, ratios.size());
        std::printf(
            "movelyn first window / minimal window with a menu bar and text (median of %zu rounds, "
            "interquartile range %.3f): %.3f (goal <= 1.10)\n",
            ratios.size(), q3 - q1, ratio);
    }
    return status;
}
