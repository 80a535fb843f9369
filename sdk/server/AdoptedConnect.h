// A socket connected here, taken over by the SOAP runtime's own connect.
// The runtime makes its socket and connects it itself, then sets up the
// proxy tunnel and TLS on it: connecting to the first of several addresses
// that answers, and giving the connection up from another thread, need a
// connect of our own. The runtime's connect call is linked to
// adoptingConnect (the link's --wrap=connect): while an adoption is armed
// on the calling thread and the runtime connects to its address, the
// runtime's socket becomes the one connected here (its options and flags
// kept) and the call succeeds at once. Every other connect is the system's.
#ifndef QVSDK_ADOPTEDCONNECT_H
#define QVSDK_ADOPTEDCONNECT_H

#include <sys/socket.h>

#include <functional>

namespace qvsdk {

class ConnectAdoption {
public:
    // socket: connected to address; owned from here. Armed on this thread
    // until destroyed, which closes the socket when it was not taken.
    // taken, when set, is called with the runtime's descriptor once it is
    // the connection.
    ConnectAdoption(int socket, const sockaddr* address, socklen_t length, std::function<void(int)> taken = {});
    ~ConnectAdoption();
    ConnectAdoption(const ConnectAdoption&) = delete;
    ConnectAdoption& operator=(const ConnectAdoption&) = delete;

    bool taken() const { return socket_ < 0; }

    // the runtime's connect: fd takes the armed socket when address is its
    bool adopt(int fd, const sockaddr* address, socklen_t length);

private:
    int socket_;
    sockaddr_storage address_{};
    socklen_t length_;
    std::function<void(int)> taken_;
    ConnectAdoption* outer_;
};

}  // namespace qvsdk

#endif
