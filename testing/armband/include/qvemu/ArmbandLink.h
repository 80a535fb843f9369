// The emulated armband's radio link: serves the master side of a
// pseudo-terminal the way the armband's (or the communicator's) radio does.
//
// It parses the host's bytes byte-exactly (69-byte data frames, the radio
// mode's "RX disable"/"RX enable" frames, the 0x55 wake byte, anything else as
// invalid), hands each host data packet to the PacketHandler (echo when none
// is set) and sends every returned payload back as a 66-byte received-packet
// radio frame from the packet's destination to its source. In radio mode the
// answers wait for the "RX enable" frame. Faults queued with queueFaults()
// apply to the next frames sent, one fault per frame, in order.
//
// It keeps no slave open: while the host has the port closed (the master
// reports POLLHUP/EIO) the link sleeps on a watch of the slave's opens until
// the host opens it again; what would have gone out meanwhile is dropped.
// Output is written non-blocking (partial writes continue later) and paced
// at the line rate (11 bits a character) unless Options::paced is false;
// paced, the host's bytes count as arriving at the line rate too, so that no
// answer leaves before its request could have come in whole. A paced piece
// leaves at its due time to the microsecond: the link sleeps until shortly
// before it and spins the rest, so that a late timer wake-up is not charged
// to the host.
//
// Thread rules: every member may be called from any thread; the handler and
// the unplug hook run on the link's own thread.
#ifndef QVEMU_ARMBANDLINK_H
#define QVEMU_ARMBANDLINK_H

#include <qvemu/HostPacket.h>

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvemu {

// One fault, applied to one frame the link sends.
struct Fault {
    enum class Kind {
        None,        // the frame as it is
        BadSum,      // wrong sum byte
        MissingEnd,  // the end byte left out (65 bytes)
        Type,        // frame type `value` (5 ACK, 6 NACK), sum made to match
        Len,         // LEN `value` (60 body bytes all the same), sum made to match
        Split,       // the first `value` bytes, then the rest `delayMs` later
        Coalesce,    // this frame and the next in one write
        Foreign,     // destination `address`
        Broadcast,   // destination 0xFFFFFFFF
        Garbage,     // `bytes` written in front of the frame
        Delay,       // the frame sent `delayMs` later
        Drop,        // the frame not sent (silence)
        Unplug,      // the frame not sent; the unplug hook runs instead
    };
    Kind kind = Kind::None;
    int value = 0;
    int delayMs = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;

    static Fault make(Kind k, int value = 0, int delayMs = 0, std::uint32_t address = 0,
                      std::vector<std::uint8_t> bytes = {}) {
        Fault f;
        f.kind = k;
        f.value = value;
        f.delayMs = delayMs;
        f.address = address;
        f.bytes = std::move(bytes);
        return f;
    }
    static Fault none() { return {}; }
    static Fault badSum() { return make(Kind::BadSum); }
    static Fault missingEnd() { return make(Kind::MissingEnd); }
    static Fault type(int t) { return make(Kind::Type, t); }
    static Fault len(int n) { return make(Kind::Len, n); }
    static Fault split(int offset, int delayMs = 20) { return make(Kind::Split, offset, delayMs); }
    static Fault coalesce() { return make(Kind::Coalesce); }
    static Fault foreign(std::uint32_t dst) { return make(Kind::Foreign, 0, 0, dst); }
    static Fault broadcast() { return make(Kind::Broadcast); }
    static Fault garbage(std::vector<std::uint8_t> b) { return make(Kind::Garbage, 0, 0, 0, std::move(b)); }
    static Fault delay(int ms) { return make(Kind::Delay, 0, ms); }
    static Fault drop() { return make(Kind::Drop); }
    static Fault unplug() { return make(Kind::Unplug); }
};

// One thing the host sent, as received.
struct HostFrame {
    enum class Kind { Data, RxDisable, RxEnable, Wake, Invalid };
    Kind kind = Kind::Invalid;
    std::vector<std::uint8_t> bytes;  // exactly the bytes received
    HostPacket packet;                // Data only
    std::chrono::steady_clock::time_point at;
    bool lineValid = false;
    termios line{};  // the line settings when it arrived
};

class ArmbandLink {
public:
    struct Options {
        bool paced = true;
        unsigned baud = 921600;
        // While the host has the port open, the link polls it for a while
        // after each open and each byte instead of sleeping, as a device's
        // receiver listens: a sleeping thread's wake-up, up to milliseconds
        // on an idle virtual machine, would be charged to the host. Costs a
        // core while the host talks; for the benchmarks.
        bool listening = false;
    };

    // Serves masterFd (duplicated; the caller keeps its own).
    explicit ArmbandLink(int masterFd);
    ArmbandLink(int masterFd, Options options);
    ~ArmbandLink();
    ArmbandLink(const ArmbandLink&) = delete;
    ArmbandLink& operator=(const ArmbandLink&) = delete;

    void start();
    void stop();  // joins the thread; pending output is dropped

    void setHandler(PacketHandler handler);
    void setUnplugHook(std::function<void()> hook);
    void queueFaults(std::vector<Fault> faults);
    // Serves another master (a device plugged again elsewhere).
    void setMasterFd(int masterFd);

    // Sends bytes as they are (after what is queued).
    void sendRaw(std::vector<std::uint8_t> bytes);
    // Sends one received-packet frame from src to dst with the payload
    // (padded to 52 bytes), through the fault queue.
    void sendPacket(std::uint32_t src, std::uint32_t dst, std::vector<std::uint8_t> payload);

    std::vector<HostFrame> frames() const;
    std::vector<HostFrame> dataFrames() const;
    void clearFrames();
    // Waits (bounded) until at least n frames were received.
    bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits (bounded) until every queued byte is written.
    bool waitIdle(std::chrono::milliseconds timeout) const;
    std::uint64_t bytesWritten() const;
    // What crossed the line so far: bytes from and to the host, the data
    // frames answered (each answer one reply burst) and the host's opens of
    // the port (counted once the port is closed again).
    struct Traffic {
        std::uint64_t fromHost = 0;
        std::uint64_t toHost = 0;
        std::uint64_t bursts = 0;
        std::uint64_t opens = 0;
    };
    Traffic traffic() const;
    // How often the link's thread has woken up.
    std::uint64_t wakeups() const;
    // The line settings as the master sees them now.
    bool lineSettings(termios& out) const;

    // A 66-byte frame from the radio (correct sum).
    static std::vector<std::uint8_t> radioFrame(std::uint8_t type, std::uint32_t src, std::uint32_t dst,
                                                const std::vector<std::uint8_t>& payload, std::uint8_t len = 60);
    // Formats bytes as upper-case hex, blank separated.
    static std::string hex(const std::vector<std::uint8_t>& bytes);

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point notBefore;
    };
    // Paced output goes out in pieces of at most one full-speed USB packet.
    static constexpr std::size_t kPacedChunk = 64;
    std::chrono::nanoseconds lineCost(std::size_t bytes) const;
    void run();
    void wake();
    void parse(const std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point woke);
    // ppoll, a paced piece's due time kept to the microsecond
    int waitEvents(pollfd* fds, nfds_t n, std::int64_t timeoutNs, bool pacing, bool listen) const;
    void finishFrame(HostFrame::Kind kind);
    void sendPacketAt(std::uint32_t src, std::uint32_t dst, std::vector<std::uint8_t> payload,
                      std::chrono::steady_clock::time_point notBefore);
    void enqueueFrameLocked(std::vector<std::uint8_t> frame, std::chrono::steady_clock::time_point at);
    void pushLocked(std::vector<std::uint8_t> bytes, std::chrono::steady_clock::time_point notBefore);

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int fd_ = -1;
    std::uint64_t master_ = 0;  // counts the masters served
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
    PacketHandler handler_;
    std::function<void()> unplugHook_;
    std::deque<Fault> faults_;
    std::deque<Chunk> out_;
    std::vector<std::vector<std::uint8_t>> held_;  // answers waiting for RX enable
    std::vector<HostFrame> frames_;
    std::uint64_t written_ = 0;
    std::uint64_t wakeups_ = 0;
    std::uint64_t read_ = 0;
    std::uint64_t bursts_ = 0;
    std::uint64_t opens_ = 0;
    std::chrono::steady_clock::time_point lineFree_{};
    bool coalesceNext_ = false;

    // parser state (link thread only)
    std::vector<std::uint8_t> cur_;
    std::size_t want_ = 0;
    bool inBracket_ = false;
    std::chrono::steady_clock::time_point inLineFree_{};   // paced: the host's last byte in
    std::chrono::steady_clock::time_point arrived_{};      // when the byte being parsed came in
    std::chrono::steady_clock::time_point lastTraffic_{};  // the last open, byte in or piece out
};

}  // namespace qvemu

#endif
