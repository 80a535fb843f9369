#include "InstanceChannel.h"

#include "AppLog.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace movelyn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kListenBacklog = 50;
constexpr int kProbeMs = 500;
constexpr auto kBusyRetry = milliseconds(10);

// The address of an absolute path that fits a local socket address.
std::optional<sockaddr_un> addressOf(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    if (name.isEmpty() || name.front() != '/' || static_cast<size_t>(name.size()) >= sizeof(addr.sun_path))
        return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return addr;
}

const sockaddr* asAddress(const sockaddr_un& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Waits until fd has one of events; false when deadline passes first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

enum class Reach { connected, nobody, busy, failed };

// Connects fd to addr. A listener whose queue is full is tried again until
// timeoutMs has passed (busy).
Reach connectTo(int fd, const sockaddr_un& addr, int timeoutMs) {
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
        if (::connect(fd, asAddress(addr), sizeof addr) == 0) return Reach::connected;
        switch (errno) {
            case EINTR: continue;
            case ENOENT:
            case ECONNREFUSED: return Reach::nobody;
            case EAGAIN: break;
            default: return Reach::failed;
        }
        auto now = Clock::now();
        if (now >= deadline) return Reach::busy;
        std::this_thread::sleep_for(std::min<Clock::duration>(kBusyRetry, deadline - now));
    }
}

// A listening socket at addr with mode 0700, or -errno. The mode is set
// before listen(): until then every connect is refused.
int listenAt(const sockaddr_un& addr, struct stat* node) {
    Descriptor fd(newSocket());
    if (fd.get() < 0) return -errno;
    if (::bind(fd.get(), asAddress(addr), sizeof addr) != 0) return -errno;
    if (::chmod(addr.sun_path, S_IRWXU) != 0 || ::lstat(addr.sun_path, node) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
        int e = errno;
        ::unlink(addr.sun_path);
        return -e;
    }
    return fd.release();
}

// One connection of another instance, read on the GUI loop as its bytes
// come, until its newline, an oversized message, its end or kPeerLimitMs.
class Peer : public QObject {
public:
    using Delivery = std::function<void(const std::string& url)>;

    Peer(int fd, QObject* parent, Delivery deliver)
        : QObject(parent), fd_(fd), deliver_(std::move(deliver)), notifier_(fd, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Peer::read);
        // a client that says nothing is dropped
        QTimer::singleShot(InstanceChannel::kPeerLimitMs, this, &Peer::end);
    }
    ~Peer() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void read() {
        constexpr auto kMax = static_cast<size_t>(InstanceChannel::kMaxMessage);
        char chunk[4096];
        while (fd_ >= 0) {
            // never more than one byte past the limit
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, kMax + 1 - buffer_.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return end();  // gone before its newline
            const size_t from = buffer_.size();
            buffer_.append(chunk, static_cast<size_t>(n));
            const size_t nl = buffer_.find('\n', from);
            if (nl != std::string::npos && nl < kMax) {
                std::string url = buffer_.substr(0, nl);
                Delivery deliver = std::move(deliver_);
                end();
                return deliver(url);
            }
            if (buffer_.size() > kMax) {
                appLog("dropped an oversized message from another instance");
                return end();
            }
        }
    }
    void end() {
        if (fd_ < 0) return;
        notifier_.setEnabled(false);
        ::close(fd_);
        fd_ = -1;
        deleteLater();
    }

    int fd_;
    Delivery deliver_;
    std::string buffer_;
    QSocketNotifier notifier_;
};

}  // namespace

QString InstanceChannel::socketPath() {
    QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || dir.front() != '/') return {};
    struct stat st {};
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return QString::fromLocal8Bit(dir) + QStringLiteral("/movelyn-instance");
}

bool InstanceChannel::forward(const QString& path, const std::string& url, int timeoutMs) {
    std::optional<sockaddr_un> addr = addressOf(path);
    if (!addr) return false;
    Descriptor socket(newSocket());
    if (socket.get() < 0 || connectTo(socket.get(), *addr, timeoutMs) != Reach::connected) return false;
    const std::string message = url + '\n';
    for (size_t sent = 0; sent < message.size();) {
        ssize_t n = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n >= 0)
            sent += static_cast<size_t>(n);
        else if (errno != EINTR &&
                 (errno != EAGAIN || !waitFor(socket.get(), POLLOUT, Clock::now() + milliseconds(timeoutMs))))
            return false;
    }
    // the running instance closes once it has read the message
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    char sink[256];
    while (waitFor(socket.get(), POLLIN, deadline)) {
        ssize_t n = ::recv(socket.get(), sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    return true;
}

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() { close(); }

bool InstanceChannel::listen(const QString& path) {
    std::optional<sockaddr_un> addr = addressOf(path);
    if (fd_ >= 0 || !addr) return false;
    struct stat node {};
    int fd = listenAt(*addr, &node);
    if (fd == -EADDRINUSE) {
        // someone answers: not ours to take
        Descriptor probe(newSocket());
        if (probe.get() < 0 || connectTo(probe.get(), *addr, kProbeMs) != Reach::nobody) return false;
        struct stat st {};
        if (::lstat(addr->sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(addr->sun_path) != 0) return false;
        fd = listenAt(*addr, &node);
    }
    if (fd < 0) return false;
    fd_ = fd;
    path_ = addr->sun_path;
    dev_ = node.st_dev;
    ino_ = node.st_ino;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &InstanceChannel::accept);
    return true;
}

void InstanceChannel::accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // a listener that cannot accept stops, rather than spin the loop
            notifier_->setEnabled(false);
            QTimer::singleShot(0, this, &InstanceChannel::close);
            return;
        }
        new Peer(fd, this, [this](const std::string& url) {
            if (url.empty())
                emit activationRequested();
            else
                emit urlReceived(url);
        });
    }
}

void InstanceChannel::close() {
    if (fd_ < 0) return;
    notifier_.reset();
    // a later instance may have taken the path over
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace movelyn
