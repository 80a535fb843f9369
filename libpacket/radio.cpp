#include <libpacket/maintainer.h>
#include <libpacket/packet.h>
#include <libpacket/radio.h>
#include <libpacket/serial.h>
#include <libpacket/timing.h>

#include "frames.h"
#include "internal.h"

#include <qvplatform/Clock.h>
#include <qvplatform/ModemLines.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace libpacket;
namespace timing = libpacket::timing;

namespace {

constexpr std::size_t kInputSize = 384;

// Receiver state, kept between calls and across close and open.
struct Receiver {
    std::uint8_t input[kInputSize];
    std::size_t fill = 0;
    FrameAssembler assembler;
};
Receiver gRx;

// The receive wait sleeps on the open port and a wake counter together, so
// that a closing link need not sit out the idle window.
int gWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
int gWaitSet = -1;  // epoll of gWaitPort and gWake
int gWaitPort = -1;

void dropWaitSet() {
    if (gWaitSet >= 0) close(gWaitSet);
    gWaitSet = -1;
    gWaitPort = -1;
}

void makeWaitSet(int port) {
    dropWaitSet();
    if (gWake < 0) return;
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return;
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = port;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = gWake;
    if (epoll_ctl(set, EPOLL_CTL_ADD, port, &in) != 0 || epoll_ctl(set, EPOLL_CTL_ADD, gWake, &wake) != 0) {
        close(set);
        return;
    }
    gWaitSet = set;
    gWaitPort = port;
}

// The wait set for this port: the one made for it while the port is still
// the file it was made for (a closed port leaves it by itself), otherwise a
// new one; the port alone when none can be made.
int waitSetFor(int port) {
    if (gWake < 0 || port < 0) return port;
    if (gWaitSet >= 0 && gWaitPort == port) {
        epoll_event in{};
        in.events = EPOLLIN;
        in.data.fd = port;
        if (epoll_ctl(gWaitSet, EPOLL_CTL_MOD, port, &in) == 0) return gWaitSet;
    }
    makeWaitSet(port);
    return gWaitSet >= 0 ? gWaitSet : port;
}

bool woken() {
    pollfd p{gWake, POLLIN, 0};
    return gWake >= 0 && poll(&p, 1, 0) > 0;
}

const char* stateName(FrameAssembler::State s, std::uint8_t type) {
    switch (s) {
        case FrameAssembler::State::Type: return "SOM";
        case FrameAssembler::State::Length:
            return type == kTypeRadioRx ? "RADIO_RX" : type == kTypeAck ? "ACK" : "NACK";
        case FrameAssembler::State::Address: return "LEN";
        case FrameAssembler::State::Body: return "ADDR";
        case FrameAssembler::State::End: return "SUM";
        default: return nullptr;
    }
}

// Runs the buffered input through the assembler until a RADIO_RX frame
// completes (true, the rest kept at the buffer's start) or the input is used
// up (false, the buffer emptied).
bool assemble(PacketHandle* link, std::uint16_t* reserved) {
    for (std::size_t i = 0; i < gRx.fill; ++i) {
        const std::uint8_t b = gRx.input[i];
        const auto before = gRx.assembler.state();
        const auto r = gRx.assembler.feed(b);
        if (link->trace > 0) {
            std::printf(" R%02X ", b);
            if (before != gRx.assembler.state() || r == FrameAssembler::Result::Complete) {
                const char* name = r == FrameAssembler::Result::Complete
                                       ? "EOM"
                                       : stateName(gRx.assembler.state(), gRx.assembler.frameType());
                if (name) std::printf("%s", name);
            }
        }
        if (r != FrameAssembler::Result::Complete) continue;
        if (reserved) *reserved = 0;
        if (gRx.assembler.frameType() != kTypeRadioRx) continue;  // ACK and NACK are dropped
        const std::size_t rest = gRx.fill - (i + 1);
        std::memmove(gRx.input, gRx.input + i + 1, rest);
        gRx.fill = rest;
        return true;
    }
    gRx.fill = 0;
    return false;
}

int deliver(PacketHandle* link, std::uint8_t* out) {
    const std::uint8_t* frame = gRx.assembler.frame();
    const std::size_t size = gRx.assembler.frameSize();
    if (link->trace > 1) print_pkt("Encoded packet", frame, static_cast<int>(size));
    std::uint8_t payload[kRxPayload];
    const Depacketized d = depacketize(frame, size, link->own_addr, link->promiscuous != 0, payload);
    if (d.kind == Depacketized::Kind::BadLength) {
        std::fprintf(stderr, "depacketize: bad length (total) %d, %d %d\n", static_cast<int>(size), 8, d.len - 8);
        return -1;
    }
    if (d.kind == Depacketized::Kind::Foreign) return 0;
    link->last_src = d.src;
    link->last_dst = d.dst;
    std::memcpy(out, payload, kRxPayload);
    if (link->trace > 1) print_pkt("Depacketized", out, static_cast<int>(kRxPayload));
    return static_cast<int>(kRxPayload);
}

}  // namespace

namespace libpacket {

void wakeReceive() {
    const std::uint64_t one = 1;
    if (gWake >= 0 && write(gWake, &one, sizeof one) < 0) {
        // already set
    }
}

void clearReceiveWake() {
    std::uint64_t v = 0;
    if (gWake >= 0 && read(gWake, &v, sizeof v) < 0) {
        // was not set
    }
}

}  // namespace libpacket

extern "C" {

int WInitPacketComm(PacketHandle* link, int speed, const char* portName) {
    const int r = openLink(link, speed, portName);
    if (r == 0) settleLink(qvp::monotonicNow());
    return r;
}

}  // extern "C"

namespace libpacket {

int openLink(PacketHandle* link, int speed, const char* portName) {
    if (!link) return -4;
    link->port = OpenSerialComPort(GetPortNumberFromComPortStr(portName), 0, 1);
    if (link->port < 0) {
        link->port = -1;
        return -4;
    }
    tcflush(link->port, TCIFLUSH);
    link->trace = 0;
    if (link->mode == PACKET_MODE_RADIO) {
        int bits = 0;
        if (qvp::getModemLines(link->port, &bits) != 0 || !(bits & SERIAL_LINE_CTS)) {
            SetupPortNoHandshaking(link->port, 57600);
            const std::uint8_t wake = 0x55;
            if (WriteBuffer(link->port, &wake, 1) == 1) {
                // the wake byte goes out at 57600 before the speed changes
                tcdrain(link->port);
            }
        }
    }
    SetupPortNoHandshaking(link->port, speed);
    if (link->mode == PACKET_MODE_RADIO) SetupPortAutoHandshaking(link->port);
    return 0;
}

void settleLink(qvp::Nanos from) {
    const qvp::Nanos left = from + qvp::Nanos(timing::kSettle) - qvp::monotonicNow();
    if (left > qvp::Nanos(0)) qvp::sleepForPrecisely(left);
}

}  // namespace libpacket

extern "C" {

int transmit(PacketHandle* link, const uint8_t* bytes, int length) {
    if (!link || !bytes || length < 0) return -1;
    int done = 0;
    int result = 0;
    // a non-blocking port may take part of a frame: the rest follows, so the
    // radio never sees a truncated frame
    while (done < length) {
        const int n = WriteBuffer(link->port, bytes + done, length - done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{link->port, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(timing::kWriteRoomWait.count())) > 0 &&
                !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                continue;
        }
        result = -1;
        break;
    }
    if (result == 0) result = done;
    if (result < 0 && link->trace >= 1) std::fprintf(stderr, "WriteBuffer error\n");
    tcdrain(link->port);
    return result;
}

void print_pkt(const char* label, const uint8_t* bytes, int length) {
    std::fprintf(stderr, "\n%s [%d]: ", label ? label : "", length);
    for (int i = 0; bytes && i < length; ++i) std::fprintf(stderr, "%02X ", bytes[i]);
    std::fprintf(stderr, "\n");
}

int WSendPacket(PacketHandle* link, const uint8_t* payload, unsigned int length) {
    if (!link || (!payload && length) || length > kMaxPayload) return -1;
    std::uint8_t frame[kMaxPayload + kHostFrameOverhead];
    const std::size_t size = buildHostFrame(link->own_addr, link->peer_addr, payload, length, frame);
    const bool radio = link->mode == PACKET_MODE_RADIO;
    if (link->trace > 1) {
        std::printf("Packet size %d\n", static_cast<int>(length));
        print_pkt("Raw packet", payload, static_cast<int>(length));
    }
    if (radio) {
        const auto off = bracketFrame(false);
        if (s_verbose) std::printf("RX disable\n");
        if (link->trace > 1) print_pkt("RX disable", off.data(), static_cast<int>(off.size()));
        (void)transmit(link, off.data(), static_cast<int>(off.size()));
        qvp::sleepFor(timing::kRxDisablePause);
    }
    if (s_verbose) std::printf("\"short preamble\"\n");
    if (link->trace > 1) print_pkt("Transmit packet", frame, static_cast<int>(size));
    const int result = transmit(link, frame, static_cast<int>(size));
    if (radio) {
        const auto on = bracketFrame(true);
        if (link->trace > 1) print_pkt("RX enable", on.data(), static_cast<int>(on.size()));
        (void)transmit(link, on.data(), static_cast<int>(on.size()));
        if (s_verbose) std::printf("RX enable\n");
        qvp::sleepFor(timing::kRxEnablePause);
    }
    return result;
}

int WReceivePacket(PacketHandle* link, uint8_t* out, uint16_t* reserved, void*) {
    if (!link || !out) return -1;
    // a frame already buffered goes out now, without a poll window first
    if (gRx.fill > 0 && assemble(link, reserved)) return deliver(link, out);

    const int fd = link->port;
    const int waitFd = waitSetFor(fd);
    // an idle line costs the whole window; a burst ends kBurstEnd after its
    // last byte; a full buffer's worth ends the wait at once. Bytes are taken
    // as they arrive, so the end is measured from the arrival itself, and the
    // wait sleeps in the kernel rather than polling the count (only the last
    // moments before a burst's end are spun).
    const qvp::Nanos idle =
        qvp::Nanos(link->mode == PACKET_MODE_RADIO ? timing::kIdleWindowRadio : timing::kIdleWindowCable);
    qvp::Nanos deadline = qvp::monotonicNow() + idle;
    bool burst = false;  // bytes came: the deadline ends a reply burst
    while (gRx.fill < kInputSize) {
        const qvp::Nanos left = deadline - qvp::monotonicNow();
        if (left <= qvp::Nanos(0)) break;
        // a burst's end is on the exchange's critical path and is kept to
        // the microsecond; an idle window just sleeps
        if (!(burst ? qvp::waitReadablePrecisely(waitFd, left) : qvp::waitReadable(waitFd, left))) break;
        const qvp::Nanos woke = qvp::monotonicNow();
        // the port does not block: with nothing to read the wait ended for
        // the wake, or for nothing
        const int n = ReadBuffer(fd, gRx.input + gRx.fill, static_cast<int>(kInputSize - gRx.fill));
        if (n > 0) {
            gRx.fill += static_cast<std::size_t>(n);
            // measured from the wake-up that brought them, not after the read
            deadline = woke + qvp::Nanos(timing::kBurstEnd);
            burst = true;
            continue;
        }
        if (n < 0 && errno == EAGAIN && woken()) break;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;  // end of file, or the line is gone
    }
    if (gRx.fill == 0) return -1;
    if (!assemble(link, reserved)) return -1;
    return deliver(link, out);
}

int WFinalizePacketComm(int fd) {
    if (fd >= 0 && fd == gWaitPort) dropWaitSet();
    return CloseSerialPort(fd);
}

}  // extern "C"
