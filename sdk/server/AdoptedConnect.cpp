/*
 * Lets a connect call finish at once on a socket that was connected beforehand. Constructing a
 * ConnectAdoption puts it at the head of a thread-local chain, and __wrap_connect offers its call
 * to that head. adopt compares the address, copies the socket settings and swaps the descriptor;
 * when it refuses, the call goes on to the real connect. The destructor puts the previous head
 * back, so adoptions must end on the thread that made them, in reverse order of construction.
 */
#include "AdoptedConnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvsdk {

namespace {

// Head of this thread's chain, linked through outer_. Connects are offered to the head alone, so
// an outer adoption is passed over while an inner one lives, even after the inner one was taken.
thread_local ConnectAdoption* t_armed = nullptr;

// the same family, address and port
bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
    if (!a || !b || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET && aLength >= sizeof(sockaddr_in) && bLength >= sizeof(sockaddr_in)) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6 && aLength >= sizeof(sockaddr_in6) && bLength >= sizeof(sockaddr_in6)) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        // The scope id tells apart the same link-local address on two interfaces.
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// What the runtime set on its socket before connecting, onto ours.
void copyOptions(int from, int to) {
    const auto copyInt = [from, to](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(from, level, name, &value, &length) == 0) (void)::setsockopt(to, level, name, &value, length);
    };
    copyInt(SOL_SOCKET, SO_KEEPALIVE);
    copyInt(IPPROTO_TCP, TCP_NODELAY);
    // the system reports twice the size asked for, and doubles what it is given
    for (int name : {SO_SNDBUF, SO_RCVBUF}) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(from, SOL_SOCKET, name, &value, &length) == 0 && value > 1) {
            // A reported 131072 is set as 65536, which the kernel doubles back to 131072.
            value /= 2;
            (void)::setsockopt(to, SOL_SOCKET, name, &value, sizeof value);
        }
    }
    linger l{};
    socklen_t length = sizeof l;
    if (::getsockopt(from, SOL_SOCKET, SO_LINGER, &l, &length) == 0)
        (void)::setsockopt(to, SOL_SOCKET, SO_LINGER, &l, length);
    // Status flags such as O_NONBLOCK belong to the open socket and not to the descriptor number,
    // so they have to be copied before dup3 replaces the runtime's socket.
    const int flags = ::fcntl(from, F_GETFL);
    if (flags >= 0) (void)::fcntl(to, F_SETFL, flags);
}

}  // namespace

ConnectAdoption::ConnectAdoption(int socket, const sockaddr* address, socklen_t length, std::function<void(int)> taken)
    : socket_(socket), length_(length), taken_(std::move(taken)), outer_(t_armed) {
    if (length_ > sizeof address_) length_ = sizeof address_;
    std::memcpy(&address_, address, length_);
    t_armed = this;
}

ConnectAdoption::~ConnectAdoption() {
    t_armed = outer_;
    if (socket_ >= 0) ::close(socket_);
}

bool ConnectAdoption::adopt(int fd, const sockaddr* address, socklen_t length) {
    // After a take socket_ is -1, so a second connect to the same address is refused here and
    // becomes a real one.
    if (socket_ < 0 || !sameAddress(address, length, reinterpret_cast<const sockaddr*>(&address_), length_))
        return false;
    copyOptions(fd, socket_);
    // dup3 does not carry close-on-exec over, so the flag is read from fd first and asked for
    // again.
    const int fdFlags = ::fcntl(fd, F_GETFD);
    int rc;
    // dup3 closes the runtime's own socket and puts ours under the same number in one step, so the
    // number the runtime holds stays valid.
    while ((rc = ::dup3(socket_, fd, fdFlags >= 0 && (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) return false;
    ::close(socket_);
    // Marks the socket as taken before the callback runs, and keeps the destructor from closing a
    // number that may by then belong to something else.
    socket_ = -1;
    if (taken_) taken_(fd);
    return true;
}

}  // namespace qvsdk

// the runtime's connect (linked with --wrap=connect)
extern "C" int __real_connect(int fd, const sockaddr* address, socklen_t length);

extern "C" int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
    if (qvsdk::ConnectAdoption* armed = qvsdk::t_armed; armed && armed->adopt(fd, address, length)) return 0;
    return __real_connect(fd, address, length);
}
