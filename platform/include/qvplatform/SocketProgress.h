// What has moved on a TCP connection, as the kernel counts it: the bytes the
// peer acknowledged, the bytes received from it and the bytes handed over
// that the peer has not acknowledged yet (the send queue). Kept apart from
// the SOAP runtime's headers, whose TCP header the kernel's would clash with.
#ifndef QVPLATFORM_SOCKET_PROGRESS_H
#define QVPLATFORM_SOCKET_PROGRESS_H

#include <qvplatform/Export.h>

#include <cstdint>
#include <optional>

namespace qvp {

struct SocketProgress {
    uint64_t acked = 0;
    uint64_t received = 0;
    uint32_t queued = 0;
    uint64_t moved() const { return acked + received; }
};

// None when fd is no TCP socket or the kernel does not say.
[[nodiscard]] QVP_API std::optional<SocketProgress> readSocketProgress(int fd);

}  // namespace qvp

#endif
