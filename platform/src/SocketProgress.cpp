/*
 * Reports how far a TCP connection has got: bytes acknowledged and received as tcp_info gives
 * them, and what SIOCOUTQ still counts in the send queue, with nullopt if either query fails.
 */
#include <qvplatform/SocketProgress.h>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace qvp {

std::optional<SocketProgress> readSocketProgress(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A kernel with a shorter tcp_info lowers length, so this refuses a result that ends before
    // tcpi_bytes_received instead of passing zeros on as counts.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    SocketProgress p;
    p.acked = info.tcpi_bytes_acked;
    p.received = info.tcpi_bytes_received;
    p.queued = static_cast<uint32_t>(queued);
    return p;
}

}  // namespace qvp
