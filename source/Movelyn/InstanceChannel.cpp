#include "InstanceChannel.h"

#include "AppLog.h"

#include <qvplatform/DistributedLock.h>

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

// unanswered: the listener neither took the message nor closed unread by the
// deadline
enum class Reach { connected, delivered, nobody, busy, dropped, unanswered, failed };

// Connects fd to addr. A listener whose queue is full is tried again until
// deadline (busy).
Reach connectTo(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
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

// The message of a start, or none (*why) when the listener could not read
// it as sent: a line break in a part, or longer than it reads.
std::optional<std::string> messageOf(const std::string& url, const std::string& activation, std::string* why) {
    auto refused = [why](const char* reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (url.find('\n') != std::string::npos) return refused("the link holds a line break and cannot be handed over");
    // an activation that does not fit is left out: the link still goes
    const std::string message =
        url + '\n' + (activation.find('\n') == std::string::npos ? activation : std::string()) + '\n';
    if (message.size() > static_cast<size_t>(InstanceChannel::kMaxMessage))
        return refused("the link is too long to hand over");
    return message;
}

// One offer of message to the listener at addr. The listener has taken it
// once it closes after reading it (end of file here); a close before that is
// a reset or a broken pipe (dropped). Its close is waited for until
// deadline, no longer: a message still unread then is not taken, and the
// listener, finding its sender gone, does not use it later.
Reach deliverOnce(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline) {
    Descriptor socket(newSocket());
    if (socket.get() < 0) return Reach::failed;
    if (Reach r = connectTo(socket.get(), addr, deadline); r != Reach::connected) return r;
    for (size_t sent = 0; sent < message.size();) {
        ssize_t n = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n >= 0)
            sent += static_cast<size_t>(n);
        else if (errno == EPIPE || errno == ECONNRESET)
            return Reach::dropped;
        else if (errno != EINTR && (errno != EAGAIN || !waitFor(socket.get(), POLLOUT, deadline)))
            return Reach::failed;
    }
    char sink[256];
    for (;;) {
        if (!waitFor(socket.get(), POLLIN, deadline)) return Reach::unanswered;
        ssize_t n = ::recv(socket.get(), sink, sizeof sink, 0);
        if (n == 0) return Reach::delivered;
        if (n < 0 && errno == ECONNRESET) return Reach::dropped;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return Reach::failed;
    }
}

// Whether the other end of a connection has closed it (or shut down its
// writing).
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
// come, until its second newline, an oversized message, its end or
// kPeerLimitMs.
class Peer : public QObject {
public:
    using Delivery = std::function<void(const std::string& url, const std::string& activation)>;

    // ended runs once, when the connection is closed
    Peer(int fd, QObject* parent, Delivery deliver, std::function<void()> ended)
        : QObject(parent),
          fd_(fd),
          deliver_(std::move(deliver)),
          ended_(std::move(ended)),
          notifier_(fd, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Peer::read);
        // a client that says nothing is dropped
        QTimer::singleShot(InstanceChannel::kPeerLimitMs, this, &Peer::end);
    }
    ~Peer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void read() {
        constexpr auto kMax = static_cast<size_t>(InstanceChannel::kMaxMessage);
        char chunk[4096];
        while (fd_ >= 0) {
            // never more than one byte past the limit
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, kMax + 1 - buffer_.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return end();  // gone before its newline
            buffer_.append(chunk, static_cast<size_t>(n));
            const size_t first = buffer_.find('\n');
            const size_t second = first == std::string::npos ? first : buffer_.find('\n', first + 1);
            if (second != std::string::npos && second < kMax) {
                std::string url = buffer_.substr(0, first);
                std::string activation = buffer_.substr(first + 1, second - first - 1);
                // a sender that has stopped waiting has ended as a failed
                // hand-over: its link is not used behind its back
                const bool senderGone = hungUp(fd_);
                Delivery deliver = std::move(deliver_);
                end();
                if (senderGone) {
                    appLog("dropped a link of another start that had stopped waiting for this instance");
                    return;
                }
                return deliver(url, activation);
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
        if (ended_) std::exchange(ended_, nullptr)();
    }

private:
    int fd_;
    Delivery deliver_;
    std::function<void()> ended_;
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

bool InstanceChannel::forward(const QString& path, const std::string& url, const std::string& activation,
                              int timeoutMs) {
    std::optional<sockaddr_un> addr = addressOf(path);
    std::optional<std::string> message = messageOf(url, activation, nullptr);
    if (!addr || !message) return false;
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
        Reach r = deliverOnce(*addr, *message, deadline);
        if (r != Reach::dropped || Clock::now() >= deadline) return r == Reach::delivered;
        std::this_thread::sleep_for(kBusyRetry);
    }
}

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() { close(); }

InstanceChannel::Listen InstanceChannel::listen(const QString& path, std::string* why) {
    auto failed = [why](const std::string& reason) {
        if (why) *why = reason;
        return Listen::failed;
    };
    std::optional<sockaddr_un> addr = addressOf(path);
    if (fd_ >= 0) return failed("already listening");
    if (!addr) return failed("no absolute socket path that fits a socket address");
    if (!lock_) {
        auto lock = std::make_unique<qvp::DistributedLock>(std::string(addr->sun_path) + ".lock");
        std::string reason;
        if (!lock->tryLock(&reason)) return reason.empty() ? Listen::heldElsewhere : failed(reason);
        lock_ = std::move(lock);
    }
    struct stat node {};
    int fd = listenAt(*addr, &node);
    if (fd == -EADDRINUSE) {
        // left by an instance that ended without removing it, unless
        // someone answers there: that is not ours to take
        Descriptor probe(newSocket());
        if (probe.get() < 0 || connectTo(probe.get(), *addr, Clock::now() + milliseconds(kProbeMs)) != Reach::nobody)
            return failed("its socket is taken");
        struct stat st {};
        if (::lstat(addr->sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || ::unlink(addr->sun_path) != 0)
            return failed("something that is no socket is at " + std::string(addr->sun_path));
        fd = listenAt(*addr, &node);
    }
    if (fd < 0) return failed(std::string(addr->sun_path) + ": " + std::strerror(-fd));
    fd_ = fd;
    path_ = addr->sun_path;
    dev_ = node.st_dev;
    ino_ = node.st_ino;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &InstanceChannel::accept);
    return Listen::listening;
}

InstanceChannel::Start InstanceChannel::start(const QString& path, const std::string& url,
                                              const std::string& activation, std::string* why) {
    std::optional<sockaddr_un> addr = addressOf(path);
    std::string refusal;
    std::optional<std::string> message = messageOf(url, activation, &refusal);
    const auto deadline = Clock::now() + milliseconds(kForwardLimitMs);
    for (;;) {
        // what the running one has not taken by the deadline counts as not
        // handed over: offered again (below) until then
        if (addr && message && deliverOnce(*addr, *message, deadline) == Reach::delivered) return Start::forwarded;
        switch (listen(path, why)) {
            case Listen::listening: return Start::listening;
            case Listen::failed: return Start::alone;
            case Listen::heldElsewhere: break;
        }
        if (!message) {
            if (why) *why = refusal;
            return Start::unreachable;
        }
        // the holder is about to listen, or is ending
        if (Clock::now() >= deadline) {
            if (why)
                *why = "another instance holds " + QFile::encodeName(path).toStdString() +
                       ".lock but took no link within " + std::to_string(kForwardLimitMs / 1000) + " s";
            return Start::unreachable;
        }
        std::this_thread::sleep_for(kBusyRetry);
    }
}

void InstanceChannel::accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // no descriptor or memory to be had (EMFILE, ENFILE, ENOBUFS...):
            // the connections wait in the queue while the listener rests, so
            // the loop does not spin on it, and nothing is dropped
            if (accepting_)
                appLog(std::string("cannot take a connection of another instance for now: ") + std::strerror(errno));
            accepting_ = false;
            return rest();
        }
        accepting_ = true;
        if (peers_ >= kMaxPeers) {
            ::close(fd);  // unread: its sender sees that and tries again
            continue;
        }
        ++peers_;
        auto* peer = new Peer(
            fd, this,
            [this](const std::string& url, const std::string& activation) {
                emit activationRequested(activation);
                if (!url.empty()) emit urlReceived(url);
            },
            [this] { --peers_; });
        // a message that is there already is taken at once
        peer->read();
    }
}

void InstanceChannel::rest() {
    notifier_->setEnabled(false);
    QTimer::singleShot(kAcceptPauseMs, this, [this] {
        if (notifier_) notifier_->setEnabled(true);
    });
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
