#include <libpacket/maintainer.h>
#include <libpacket/radio.h>
#include <libpacket/serial.h>

#include "internal.h"

#include <qvplatform/Clock.h>
#include <qvplatform/DeviceNodeLock.h>
#include <qvplatform/ModemLines.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/PortSession.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace libpacket {

void say(bool toStderr, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(toStderr ? stderr : stdout, format, ap);
    va_end(ap);
    std::fflush(toStderr ? stderr : stdout);
}

int ttyIoctl(int fd, unsigned long request, void* arg) {
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

speed_t speedConstant(int speed) {
    struct S {
        int bps;
        speed_t c;
    };
    static constexpr S table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& s : table)
        if (s.bps == speed) return s.c;
    return B0;
}

namespace {

// Raw line: no input, output or local processing, 8 bits. Speed and
// flow-control flags stay. VMIN 1 / VTIME 0 with the non-blocking open: a
// read returns at once, and with nothing waiting it fails with EAGAIN (with
// VMIN 0 Linux would return 0, which callers take for end of file).
void makeRaw(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | IMAXBEL | IUCLC | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG |
                                        IEXTEN | NOFLSH | TOSTOP);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void sayOpen(const char* fmt, const char* path) {
    const int e = errno;
    say(false, fmt, "OpenSerialPort", path, std::strerror(e), e);
}

// Control flags of the two line settings.
constexpr tcflag_t kNoHandshake = CS8 | CSTOPB | CREAD | CLOCAL;
constexpr tcflag_t kAutoHandshake = kNoHandshake | CRTSCTS;
constexpr tcflag_t kSpeedBits = CBAUD | CBAUDEX;

// the pause after a break
constexpr auto kBreakPause = 50ms;

bool setupPort(int fd, tcflag_t cflag, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    t.c_cflag = cflag;
    // the speed lives inside the control flags: set it again after them
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Unix98 pseudo-terminal slaves use majors 136 to 143.
bool isPtySlave(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// Ports a command library's call opened by COM number (inside its port
// session), with the device path they reach. When the maintainer sees that
// device leave, every later read and write on the port fails at once with
// EIO, as on a real line after its unplug: a pty never hangs up, and the call
// would wait out every exchange it has left. The upgrade libraries, whose
// armband leaves the bus on purpose, keep their own time-outs.
struct ListedPort {
    int fd;
    std::string path;
    bool gone;
};
std::mutex gPortsMutex;
std::vector<ListedPort>& listedPorts() {
    static auto* ports = new std::vector<ListedPort>;
    return *ports;
}
std::atomic<int> gGonePorts{0};

void portsOfPathGone(const std::string& path) {
    std::lock_guard<std::mutex> l(gPortsMutex);
    for (ListedPort& p : listedPorts())
        if (p.path == path && !p.gone) {
            p.gone = true;
            gGonePorts.fetch_add(1);
        }
}

void watchRemovals() {
    static qvp::ObserverToken token(
        qvp::NotificationCenter::local(),
        qvp::NotificationCenter::local().addObserver(
            QV_DEVICE_REMOVED_NOTIFICATION, nullptr, [](const qvp::Notification& n) {
                portsOfPathGone(n.userInfo.get("modifiedDevice").asDict().get("BSDPath").asString());
            }));
}

// with gPortsMutex held
void forgetPort(int fd) {
    auto& ports = listedPorts();
    for (auto it = ports.begin(); it != ports.end(); ++it)
        if (it->fd == fd) {
            if (it->gone) gGonePorts.fetch_sub(1);
            ports.erase(it);
            return;
        }
}

void listPort(int fd, const char* path) {
    std::lock_guard<std::mutex> l(gPortsMutex);
    forgetPort(fd);  // a descriptor number closed without CloseSerialPort
    listedPorts().push_back(ListedPort{fd, path, false});
}

void unlistPort(int fd) {
    std::lock_guard<std::mutex> l(gPortsMutex);
    forgetPort(fd);
}

}  // namespace

// true (errno EIO) when fd's device has left
bool portGone(int fd) {
    if (gGonePorts.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> l(gPortsMutex);
    for (const ListedPort& p : listedPorts())
        if (p.fd == fd && p.gone) {
            errno = EIO;
            return true;
        }
    return false;
}

namespace {

int closePort(int fd, int queue) {
    unlistPort(fd);
    ttyIoctl(fd, TIOCNXCL, nullptr);  // a pty's master stays open: drop the lock first
    flock(fd, LOCK_UN);               // also for a forked copy of the descriptor
    // A pty has no transmitter: what was written already sits in the master's
    // input, where flushing output would destroy it. A real line's drained
    // bytes are on the wire by now, so only input is discarded there.
    if (queue == TCIOFLUSH && isPtySlave(fd)) queue = TCIFLUSH;
    if (tcflush(fd, queue) != 0) {
        const int e = errno;
        say(false, "%s --- Error waiting for drain - %s(%d).\n", "CloseSerialPort", std::strerror(e), e);
    }
    return close(fd);
}

}  // namespace

}  // namespace libpacket

using namespace libpacket;

extern "C" {

int OpenSerialPort(const char* path, int configure, int exclusive) {
    if (!path) {
        errno = EINVAL;
        sayOpen("%s --- Error opening serial port %s - %s(%d).\n", "(null)");
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM)  // the same words for both: the user may not use the device
            say(false, "%s --- Error opening serial port %s - %s(%d).\n", "OpenSerialPort", path, "permission denied",
                e);
        else
            sayOpen("%s --- Error opening serial port %s - %s(%d).\n", path);
        return -1;
    }
    if (exclusive && ttyIoctl(fd, TIOCEXCL, nullptr) != 0) {
        sayOpen("%s --- Error setting TIOCEXCL on %s - %s(%d).\n", path);
        close(fd);
        return -1;
    }
    // root passes TIOCEXCL: a lock on the device node keeps every other
    // program out, whoever runs it; the lock may be this process's own, held
    // for as long as the device is open (qvp::DeviceNodeLock)
    if (exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && !qvp::DeviceNodeLock::heldHere(fd)) {
        sayOpen("%s --- Error locking %s, another program holds it - %s(%d).\n", path);
        ttyIoctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        sayOpen("%s --- Error getting tty attributes %s - %s(%d).\n", path);
        if (exclusive) ttyIoctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return -1;
    }
    // raw on every open: a fresh tty is cooked and would rewrite frame bytes
    makeRaw(t);
    if (configure) {
        cfsetispeed(&t, B230400);
        cfsetospeed(&t, B230400);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        sayOpen("%s --- Error setting tty attributes %s - %s(%d).\n", path);
        if (exclusive) ttyIoctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return -1;
    }
    if (configure) {
        int bits = 0;
        if (qvp::getModemLines(fd, &bits) != 0) sayOpen("%s --- Error getting handshake lines %s - %s(%d).\n", path);
    }
    return fd;
}

int OpenSerialComPort(unsigned int comNumber, int configure, int exclusive) {
    if (comNumber == 0) return -1;
    watchRemovals();
    // listed while the device list is locked, so a removal cannot slip between
    return openListedDevice(comNumber, [&](const char* path) {
        const int fd = OpenSerialPort(path, configure, exclusive);
        if (fd >= 0 && qvp::threadRunsPortSession()) listPort(fd, path);
        return fd;
    });
}

int setBaud(int fd, int speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        const int e = errno;
        say(false, "STDserial: %s --- err on tcgetattr for fd: %d - %s(%d)\r", "setBaud", fd, std::strerror(e), e);
        return -1;
    }
    const speed_t s = speedConstant(speed);
    if (s == B0 || cfsetispeed(&t, s) != 0 || cfsetospeed(&t, s) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        const int e = s == B0 ? EINVAL : errno;
        say(false, "STDserial: %s --- err on tcsetattr for fd: %d - %s(%d)\r", "setBaud", fd, std::strerror(e), e);
        return -1;
    }
    return fd;
}

int setSerialConfig(int fd, int speed, unsigned int dataBits, unsigned int parity, unsigned int stopBits,
                    unsigned int flow) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return -1;
    const speed_t s = speedConstant(speed);
    if (s == B0) return -1;
    // the raw values are ORed in as given, but never into the speed bits
    t.c_cflag |= static_cast<tcflag_t>((dataBits | parity | stopBits | flow) & ~kSpeedBits) | CREAD;
    if (cfsetispeed(&t, s) != 0 || cfsetospeed(&t, s) != 0) return -1;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

bool SetupPortNoHandshaking(int fd, int speed) {
    const speed_t s = speedConstant(speed);
    return s != B0 && setupPort(fd, kNoHandshake, s);
}

bool SetupPortAutoHandshaking(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    return setupPort(fd, kAutoHandshake, cfgetospeed(&t));
}

bool ModemControl(int fd, bool dtr, bool rts) {
    int bits = 0;
    if (qvp::getModemLines(fd, &bits) != 0) return false;
    bits = dtr ? bits | SERIAL_LINE_DTR : bits & ~SERIAL_LINE_DTR;
    bits = rts ? bits | SERIAL_LINE_RTS : bits & ~SERIAL_LINE_RTS;
    return qvp::setModemLines(fd, bits) == 0;
}

int ReadBuffer(int fd, void* buffer, int length) {
    if (!buffer || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (portGone(fd)) return -1;
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(length)));
}

int ReadBufferWithTimout(int fd, void* buffer, int length, int timeoutMs, int* flag) {
    // in 64 bits: a large limit must not wrap into a negative one
    std::int64_t total = static_cast<std::int64_t>(timeoutMs) * 1000;
    if (!flag || total <= 0) return 0;
    if (total > INT32_MAX) total = INT32_MAX;
    const std::int64_t step = total / 4 + 1;
    int result = -1;
    for (;;) {
        result = ReadBuffer(fd, buffer, length);
        if (result != -1) return result;
        if (errno != EAGAIN && errno != ETIMEDOUT) return -1;
        total -= step;
        qvp::sleepFor(std::chrono::microseconds(step));
        if (total <= 0) return -1;
    }
}

int ReadBufferUntil(int fd, void* buffer, int maxLength, const char* terminator, int* found) {
    if (found) *found = -1;
    if (!buffer || maxLength < 0) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    const std::size_t t = terminator ? std::strlen(terminator) : 0;
    int stored = 0;
    while (stored < maxLength) {
        unsigned char c = 0;
        if (portGone(fd)) return -1;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0) return -1;
        if (n == 0 || c == 0) return stored;
        out[stored++] = c;
        if (t && static_cast<std::size_t>(stored) >= t &&
            std::memcmp(out + stored - static_cast<int>(t), terminator, t) == 0) {
            if (found) *found = stored - static_cast<int>(t);
            return stored;
        }
    }
    return stored;
}

int WriteBuffer(int fd, const void* buffer, int length) {
    if (!buffer || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (portGone(fd)) return -1;
    return static_cast<int>(write(fd, buffer, static_cast<size_t>(length)));
}

int CloseSerialPort(int fd) {
    if (fd == -1) {
        say(false, "%s --- Empty fileDescriptor\r", "CloseSerialPort");
        return -1;
    }
    return closePort(fd, TCIOFLUSH);
}

int DrainAndCloseSerialPort(int fd) {
    if (fd == -1) return CloseSerialPort(fd);
    const int r = tcdrain(fd);
    if (r != 0) {
        const int e = errno;
        say(false, "%s --- tcDrain return: %d  errno:%s(%d)\r", "DrainAndCloseSerialPort", r, std::strerror(e), e);
    }
    // on a pty the drain returns at once: flushing output would lose it
    return closePort(fd, TCIFLUSH);
}

char* StrToHex(const char* text) {
    static thread_local char buf[1024];
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text);
    if (n * 3 + 1 > sizeof buf) return nullptr;
    std::size_t at = 0;
    buf[0] = '\0';
    for (std::size_t i = 0; i < n; ++i)
        at += static_cast<std::size_t>(
            std::snprintf(buf + at, sizeof buf - at, "%x ", static_cast<unsigned char>(text[i])));
    if (at > 0) buf[at - 1] = '\0';
    return buf;
}

char* LogString(const char* text) {
    static thread_local char buf[2048];
    buf[0] = '\0';
    if (!text) return buf;
    std::size_t at = 0;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        char piece[8];
        if (c == '\t' || c == '\n' || c == '\r' || c == 27)
            std::snprintf(piece, sizeof piece, "\\%c", c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : 'e');
        else if (c >= 0x20 && c < 0x7F)
            std::snprintf(piece, sizeof piece, "%c", c);
        else
            std::snprintf(piece, sizeof piece, "\\%03o", c);
        const std::size_t len = std::strlen(piece);
        if (at + len + 1 > sizeof buf) break;  // cut at a whole character
        std::memcpy(buf + at, piece, len);
        at += len;
    }
    buf[at] = '\0';
    return buf;
}

void sentBreak(int fd) {
    tcsendbreak(fd, 0);
    qvp::sleepFor(kBreakPause);
}

int SerialLastError(void) {
    errno = 0;
    return 0;
}

int MyPerror(const char*) { return 0; }

int flushComport(PacketHandle* link) {
    if (!link) return -1;
    const int r = tcflush(link->port, TCIFLUSH);
    if (r != 0 && link->trace >= 1) say(true, "flush error\n");
    return r;
}

}  // extern "C"

namespace {

// The modem probe: the first reply byte is polled for kFirstBytePause apart;
// after it one byte is read every kReplyPause until the reply ends in "OK" or
// kReplyIdlePolls polls in a row bring nothing.
constexpr auto kFirstBytePause = 10ms;
constexpr auto kReplyPause = 50ms;
constexpr int kReplyIdlePolls = 50;

bool probe(int fd, const char* command, const char* first, int firstPolls, const char* need, void (*log)(const char*)) {
    if (log) log(first);
    if (write(fd, command, std::strlen(command)) < 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char reply[1024];
    std::size_t n = 0;
    bool got = false;
    for (int i = 0; i < firstPolls && !got; ++i) {
        if (log) log("wait for and read response");
        char c;
        if (read(fd, &c, 1) == 1) {
            reply[n++] = c;
            got = true;
        } else {
            qvp::sleepFor(kFirstBytePause);
        }
    }
    if (!got) return false;
    int idle = 0;
    while (idle < kReplyIdlePolls) {
        qvp::sleepFor(kReplyPause);
        char c;
        if (n + 1 < sizeof reply && read(fd, &c, 1) == 1) {
            reply[n++] = c;
            idle = 0;
        } else {
            ++idle;
        }
        reply[n] = '\0';
        if (log) log(reply);
        if (n >= 4 && std::memcmp(reply + n - 4, "OK\r\n", 4) == 0) return !need || std::strstr(reply, need);
    }
    return false;
}

}  // namespace

extern "C" bool isModem(int fd, void (*log)(const char* text)) {
    return probe(fd, "AT\r\n", "checking if it is a modem", 50, nullptr, log);
}

extern "C" bool isFaxModem(int fd, void (*log)(const char* text)) {
    return probe(fd, "AT+gcap\r\n", "checking if it has fax capabilities", 500, "+FCLASS", log);
}
