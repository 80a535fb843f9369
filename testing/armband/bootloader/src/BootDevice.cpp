#include <qvboot/BootDevice.h>

#include <umockdev.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qvboot {

namespace {

std::atomic<int> gNextTty{0};

// onIdle's period (BootLogic: at least every 10 ms)
constexpr Millis kIdleTick(10);

// Every BootDevice of the process, for catchUpArmbands; never destroyed, as
// threads may still pause while the program exits.
std::mutex& devicesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<BootDevice*>& devices() {
    static auto* v = new std::vector<BootDevice*>;
    return *v;
}

thread_local bool tServing = false;  // a serving thread: it never waits for itself

unsigned speedOf(speed_t s) {
    switch (s) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        default: return 0;
    }
}

// The line settings of a freshly made tty: canonical input with echo and
// signals, CR to NL on input, NL to CR NL on output, XON/XOFF, 9600 baud.
void setCookedDefaults(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return;
    }
    t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    (void)tcsetattr(fd, TCSANOW, &t);
}

// The kernel's ioctl, past the test bed's own handling of device nodes.
int ttyIoctl(int fd, unsigned long request, void* arg) {
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

// True when a descriptor other than own, in any process this one may look
// into, is open on the character device node.
bool openElsewhere(const struct stat& node, int own) {
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) {
        return true;
    }
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (dirent* p = ::readdir(procs)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') {
                continue;
            }
            struct stat st {};
            if (self == p->d_name && std::atoi(f->d_name) == own) {
                continue;
            }
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == node.st_rdev) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found) {
            break;
        }
    }
    ::closedir(procs);
    return found;
}

}  // namespace

UMockdevTestbed* sharedTestbed() {
    static UMockdevTestbed* bed = umockdev_testbed_new();
    return bed;
}

bool inMockEnvironment() {
    (void)sharedTestbed();  // the test bed sets up the mock environment
    return umockdev_in_mock_environment();
}

void catchUpArmbands() {
    if (tServing) {
        return;
    }
    const SteadyTime end = std::chrono::steady_clock::now() + kLongestCatchUp;
    std::lock_guard lock(devicesMutex());
    for (BootDevice* device : devices()) {
        device->catchUp(end);
    }
}

BootDevice::BootDevice(BootLogic& logic, const BootDeviceOptions& options)
    : logic_(logic), options_(options), bed_(sharedTestbed()) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (wakeFd_ < 0 || watchFd_ < 0 || !addAll()) {
        if (wakeFd_ >= 0) ::close(wakeFd_);
        if (watchFd_ >= 0) ::close(watchFd_);
        throw std::runtime_error("cannot add the emulated armband to the test bed");
    }
    thread_ = std::thread([this] { serve(); });
    std::lock_guard lock(devicesMutex());
    devices().push_back(this);
}

bool BootDevice::addAll() {
    char name[16], portText[16], vid[8], pid[8];
    std::snprintf(name, sizeof name, "1-%d", options_.port);
    std::snprintf(portText, sizeof portText, "%d", options_.port);
    std::snprintf(vid, sizeof vid, "%04x", options_.vendor);
    std::snprintf(pid, sizeof pid, "%04x", options_.product);
    // always the same sysfs path for this port: the same location id; no
    // DEVTYPE yet, so umockdev's own "add" announces nothing
    gchar* usb = umockdev_testbed_add_device(bed_, "usb", name, nullptr, "idVendor", vid, "idProduct", pid, "busnum",
                                             "1", "devpath", portText, "product", "Armband", nullptr, nullptr);
    if (usb == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        usbPath_ = usb;
    }
    g_free(usb);
    if (!addTty()) {
        return false;
    }
    announce();
    attached_ = true;
    return true;
}

// The tty is ready: the USB device becomes a "usb_device" and both are added.
void BootDevice::announce() {
    umockdev_testbed_set_property(bed_, usbPath_.c_str(), "DEVTYPE", "usb_device");
    umockdev_testbed_uevent(bed_, usbPath_.c_str(), "add");
    umockdev_testbed_uevent(bed_, ttyPath_.c_str(), "add");
}

BootDevice::~BootDevice() {
    {
        std::lock_guard lock(devicesMutex());
        auto& all = devices();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    stop_ = true;
    const std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    thread_.join();
    if (attached_) {
        removeAll();
    }
    ::close(wakeFd_);
    ::close(watchFd_);
}

bool BootDevice::addTty() {
    int n = gNextTty++;
    char ttyName[24];
    std::snprintf(ttyName, sizeof ttyName, "ttyUSB%d", n);
    std::string devpath = usbPath_.substr(std::strlen("/sys")) + "/" + ttyName;
    // a tty node without contents is backed by a pseudo-terminal
    std::string description = "P: " + devpath + "\nN: " + ttyName + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + ttyName +
                              "\nA: dev=188:" + std::to_string(n) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, description.c_str(), &error)) {
        if (error != nullptr) {
            std::fprintf(stderr, "cannot add the tty: %s\n", error->message);
            g_error_free(error);
        }
        return false;
    }
    ttyPath_ = "/sys" + devpath;
    std::string node = std::string("/dev/") + ttyName;
    masterFd_ = umockdev_testbed_get_dev_fd(bed_, node.c_str());
    if (options_.ttySetupStall.count() > 0) {
        // the kernel's part: the armband owes the host nothing meanwhile
        const bool serving = tServing;
        if (serving) {
            setServing(false);
        }
        std::this_thread::sleep_for(options_.ttySetupStall);
        if (serving) {
            setServing(true);
        }
    }
    if (masterFd_ >= 0) {
        setCookedDefaults(masterFd_);
        holdTty();
        watchTty();
    }
    std::lock_guard lock(mutex_);
    devNode_ = node;
    return true;
}

// A real tty is freed at its last close, and its exclusive use (TIOCEXCL)
// with it; a pty lives on while its master is open, with the flag of a
// holder that was killed, which refuses every later open but root's. The
// device keeps the tty open itself and drops the flag once no one else has
// it open (releaseTty).
void BootDevice::holdTty() {
    char slave[64];
    slaveFd_ = ::ptsname_r(masterFd_, slave, sizeof slave) == 0
                   ? ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                   : -1;
    if (slaveFd_ < 0) {
        std::fprintf(stderr, "cannot hold the tty: %s\n", std::strerror(errno));
    }
}

void BootDevice::releaseTty() {
    int exclusive = 0;
    struct stat node {};
    if (slaveFd_ < 0 || ttyIoctl(slaveFd_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0 ||
        ::fstat(slaveFd_, &node) != 0 || openElsewhere(node, slaveFd_)) {
        return;
    }
    (void)ttyIoctl(slaveFd_, TIOCNXCL, nullptr);
}

// Opens of the new tty wake the serving thread out of a hang-up; its closes
// may have been the last.
void BootDevice::watchTty() {
    if (watch_ >= 0) {
        (void)::inotify_rm_watch(watchFd_, watch_);  // gone with its tty already, mostly
    }
    char slave[64];
    watch_ = ::ptsname_r(masterFd_, slave, sizeof slave) == 0
                 ? ::inotify_add_watch(watchFd_, slave, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)
                 : -1;
    if (watch_ < 0) {
        std::fprintf(stderr, "cannot watch the tty: %s\n", std::strerror(errno));
    }
}

void BootDevice::removeAll() {
    umockdev_testbed_uevent(bed_, ttyPath_.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, ttyPath_.c_str());
    umockdev_testbed_uevent(bed_, usbPath_.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, usbPath_.c_str());
    if (slaveFd_ >= 0) {
        ::close(slaveFd_);
        slaveFd_ = -1;
    }
    masterFd_ = -1;
    attached_ = false;
    std::lock_guard lock(mutex_);
    devNode_.clear();
}

std::string BootDevice::devNode() const {
    std::lock_guard lock(mutex_);
    return devNode_;
}

void BootDevice::write(const std::vector<std::uint8_t>& bytes, Millis delay) {
    if (delay.count() > 0) {
        schedule(delay, [this, bytes] { write(bytes, Millis(0)); });
        return;
    }
    if (masterFd_ < 0 || bytes.empty()) {
        return;
    }
    // one write, as the armband sends it
    (void)::write(masterFd_, bytes.data(), bytes.size());
}

void BootDevice::leaveBus(std::optional<Millis> rejoinAfter) {
    if (!attached_) {
        return;
    }
    removeAll();
    if (rejoinAfter) {
        schedule(*rejoinAfter, [this] {
            if (addAll()) {
                ++rejoins_;
                logic_.onRejoin(*this);
            }
        });
    }
}

std::string BootDevice::usbPath() const {
    std::lock_guard lock(mutex_);
    return usbPath_;
}

void BootDevice::schedule(Millis delay, std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
    }
    const std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
}

unsigned BootDevice::hostSpeed() {
    termios t{};
    if (masterFd_ < 0 || tcgetattr(masterFd_, &t) != 0) {
        return 0;
    }
    return speedOf(cfgetospeed(&t));
}

bool BootDevice::waitFor(const std::function<bool()>& pred, Millis timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

// With servingMutex_ held and the serving thread between two rounds: true
// while a timer is due, the host's bytes wait in the master, or an open or
// close of the tty waits to be seen. The poll also waits for the kernel to
// move into the master what the host wrote.
bool BootDevice::behind(SteadyTime now) {
    {
        std::lock_guard lock(mutex_);
        if (!timers_.empty() && timers_.begin()->first <= now) {
            return true;
        }
    }
    pollfd watch{watchFd_, POLLIN, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0) {
        return true;
    }
    if (masterFd_ < 0) {
        return false;
    }
    pollfd fd{masterFd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

void BootDevice::setServing(bool on) {
    {
        std::lock_guard lock(servingMutex_);
        serving_ = on;
    }
    if (!on) {
        served_.notify_all();
    }
}

void BootDevice::catchUp(SteadyTime end) {
    std::unique_lock lock(servingMutex_);
    while (serving_ || behind(std::chrono::steady_clock::now())) {
        if (served_.wait_until(lock, end) == std::cv_status::timeout) {
            return;
        }
    }
}

void BootDevice::runDue(SteadyTime now) {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first > now) {
                return;
            }
            action = std::move(it->second);
            timers_.erase(it);
        }
        action();
    }
}

// Until the next timer is due, at most one idle tick.
int BootDevice::pollTimeoutMs() {
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kIdleTick);
    {
        std::lock_guard lock(mutex_);
        if (!timers_.empty()) {
            auto due = std::chrono::duration_cast<std::chrono::microseconds>(timers_.begin()->first -
                                                                             std::chrono::steady_clock::now());
            wait = std::clamp(due, std::chrono::microseconds(0), wait);
        }
    }
    return static_cast<int>((wait.count() + 999) / 1000);
}

void BootDevice::serve() {
    // A real armband answers on a processor of its own: where the user may,
    // the serving thread runs before the host's ordinary work, so a loaded
    // host does not make its acknowledgements late. It sleeps in poll, and
    // the kernel keeps real-time threads from taking a whole processor.
    const sched_param realTime{sched_get_priority_min(SCHED_FIFO)};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime);
    tServing = true;
    std::uint8_t buffer[4096];
    int servedFd = -1;
    bool hostClosed = false;  // the master reports only a hang-up: wait for an open
    while (!stop_) {
        const int master = masterFd_;
        if (master != servedFd) {
            servedFd = master;
            hostClosed = false;
        }
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}, {master, POLLIN, 0}};
        const nfds_t count = master >= 0 && !hostClosed ? 3 : 2;
        const int ready = ::poll(fds, count, pollTimeoutMs());
        setServing(true);
        if (ready > 0) {
            std::uint64_t n = 0;
            if ((fds[0].revents & POLLIN) != 0) {
                (void)::read(wakeFd_, &n, sizeof n);
            }
            if (count == 3 && fds[2].revents != 0) {
                if ((fds[2].revents & POLLIN) != 0 && options_.intakeStall.count() > 0) {
                    std::this_thread::sleep_for(options_.intakeStall);
                }
                ssize_t got = (fds[2].revents & POLLIN) != 0 ? ::read(master, buffer, sizeof buffer) : -1;
                if (got > 0) {
                    logic_.onBytes(*this, buffer, static_cast<std::size_t>(got), std::chrono::steady_clock::now());
                } else if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || (got < 0 && errno == EIO)) {
                    hostClosed = true;
                }
            }
            // after the hang-up: an open read here may have come after the poll
            alignas(inotify_event) char events[1024];
            bool closed = false;
            for (ssize_t got = 0; (got = ::read(watchFd_, events, sizeof events)) > 0;) {
                hostClosed = false;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    closed = closed || (event->wd == watch_ && (event->mask & IN_CLOSE) != 0);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (closed) {
                releaseTty();
            }
        } else if (ready == 0 && watch_ < 0) {
            hostClosed = false;  // no watch: the master is looked at every tick
        }
        auto now = std::chrono::steady_clock::now();
        runDue(now);
        logic_.onIdle(*this, now);
        setServing(false);
    }
}

}  // namespace qvboot
