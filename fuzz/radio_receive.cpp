// The radio-frame receiver and its assembler: the bytes arrive through a
// pipe, in cable or radio mode, under the manual clock so that the receive
// windows pass at once.
#include "FuzzInput.h"

#include <frames.h>
#include <libpacket/radio.h>

#include <qvplatform/Clock.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace {

int pending(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Every receive step until the pipe is drained and nothing is buffered.
void receiveAll(PacketHandle& link, int fd, std::size_t size) {
    std::uint8_t out[64];
    int idle = 0;
    for (std::size_t step = 0; step < size + 16 && idle < 2; ++step) {
        std::uint16_t reserved = 0xFFFF;
        const int r = WReceivePacket(&link, out, &reserved, nullptr);
        if (r != 52 && r != 0 && r != -1) fz::fail("receive step gave an unknown result");
        if (r == 52 && reserved != 0) fz::fail("a delivered packet left the reserved word set");
        idle = (r == -1 && pending(fd) == 0) ? idle + 1 : 0;
    }
}

void feed(PacketHandle& link, const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    link.port = fds[0];
    receiveAll(link, fds[0], size);
    close(fds[0]);
    link.port = -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static qvp::ManualClock clock;
    qvp::setClock(&clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return -1;
    fz::Input in(data, size);
    const std::uint8_t how = in.byte();
    PacketHandle link{-1, 0, 0, 0, 0, 0, 0, PACKET_MODE_CABLE};
    link.mode = (how & 1) ? PACKET_MODE_RADIO : PACKET_MODE_CABLE;
    link.promiscuous = (how & 2) ? 1 : 0;
    link.own_addr = (how & 4) ? 0xFFFFFFFFu : 14;
    link.trace = (how & 8) ? 2 : 0;
    feed(link, in.data(), in.left());

    // the assembler alone, byte by byte, on the same bytes
    libpacket::FrameAssembler assembler;
    std::uint8_t payload[libpacket::kRxPayload];
    for (std::size_t i = 0; i < in.left(); ++i) {
        if (assembler.feed(in.data()[i]) != libpacket::FrameAssembler::Result::Complete) continue;
        if (assembler.frameSize() > 256) fz::fail("frame larger than the assembler's buffer");
        if (assembler.frameType() != libpacket::kTypeRadioRx) continue;
        (void)libpacket::depacketize(assembler.frame(), assembler.frameSize(), link.own_addr, link.promiscuous != 0,
                                     payload);
    }

    // the receiver is process-wide: zeros end any frame begun, then drain
    static const std::uint8_t zeros[600] = {};
    feed(link, zeros, sizeof zeros);
    return 0;
}
