/*
 * Plays the armband's end of a serial line on a pseudo-terminal master. One thread, run(), reads
 * the host's bytes, parse() cuts them into frames, and finishFrame() records each frame and queues
 * the replies to data frames. The same thread writes the queue out_ back to the host, paced at the
 * line rate if so set. Other threads reach the queue, the faults and the recorded frames under
 * mutex_ and wake the thread through an eventfd. Replies made between an rx-disable and an
 * rx-enable frame wait in held_ until the latter arrives.
 */
#include <qvemu/ArmbandLink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace qvemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSom = 0xAB;
constexpr std::uint8_t kEom = 0xBA;
// An rx-enable or rx-disable frame has 69 bytes: the start byte, the type, 62 zeros, the sum at
// index 64 and four end bytes.
constexpr std::size_t kBracket = 69;

void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Byte 64 holds the sum of bytes 1 to 63 modulo 256. It has to be redone after a change to the
// header, or the frame would be wrong in its sum as well. Frames too short to have that byte are
// left alone.
void resum(std::vector<std::uint8_t>& f) {
    if (f.size() < 65) return;
    unsigned s = 0;
    for (std::size_t i = 1; i < 64; ++i) s += f[i];
    f[64] = static_cast<std::uint8_t>(s);
}

// The bytes between type and sum are zero, so the sum is the type itself.
std::vector<std::uint8_t> bracket(std::uint8_t type) {
    std::vector<std::uint8_t> f(kBracket, 0);
    f[0] = kSom;
    f[1] = type;
    f[64] = type;
    std::fill(f.begin() + 65, f.end(), kEom);
    return f;
}

// The link whose thread is the calling one: what it queues itself needs no
// wake-up, since it looks at its queue before it sleeps again.
thread_local const ArmbandLink* tServing = nullptr;

// Paced, a timed wait sleeps until this long before its end and spins the
// rest: a timer wake-up comes some 50 us late on a virtual machine, and a
// reply's last byte would carry that lateness into the host's measurement.
constexpr std::int64_t kSpinNs = 150000;

// Listening, how long the link polls after an open or its last traffic: an
// exchange's next request comes within one receive window, the first one
// after the open's pause.
constexpr auto kListen = std::chrono::milliseconds(30);

// The link gets a descriptor of its own, which it can close without closing the caller's.
// O_NONBLOCK belongs to the open file both share, so the caller's descriptor becomes non-blocking
// too.
int dupNonBlocking(int fd) {
    int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d >= 0) fcntl(d, F_SETFL, fcntl(d, F_GETFL) | O_NONBLOCK);
    return d;
}

}  // namespace

ArmbandLink::ArmbandLink(int masterFd) : ArmbandLink(masterFd, Options{}) {}

ArmbandLink::ArmbandLink(int masterFd, Options options) : options_(options) {
    fd_ = dupNonBlocking(masterFd);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The thread uses both descriptors, so it has to end before they are closed.
ArmbandLink::~ArmbandLink() {
    stop();
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

// A call while the thread exists changes nothing. After a stop() the link can be started again.
void ArmbandLink::start() {
    std::lock_guard<std::mutex> g(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// Must not be called on the link's own thread, which cannot join itself. Recorded frames and
// counters stay readable afterwards, while unsent output and held replies are dropped.
void ArmbandLink::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    // The join happens without the mutex, because run() needs it to see stopping_ and return.
    wake();
    thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    out_.clear();
    held_.clear();
}

// The eventfd stays readable until run() drains it, so a wake-up sent just before the thread goes
// to sleep is not lost.
void ArmbandLink::wake() {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
        // the counter is already nonzero
    }
}

// finishFrame() copies the handler for each frame, so a new one takes effect from the next frame
// finished.
void ArmbandLink::setHandler(PacketHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    handler_ = std::move(handler);
}

void ArmbandLink::setUnplugHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mutex_);
    unplugHook_ = std::move(hook);
}

// Each outgoing packet uses up one fault, in order; an entry of kind None lets one packet through
// unchanged. With None, None, Drop the third packet is lost.
void ArmbandLink::queueFaults(std::vector<Fault> faults) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& f : faults) faults_.push_back(std::move(f));
}

void ArmbandLink::setMasterFd(int masterFd) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = dupNonBlocking(masterFd);
        // The new number tells run() to move its watch to the new slave and to forget a hang-up
        // seen on the old one.
        ++master_;
        out_.clear();
        held_.clear();
    }
    wake();
}

// These bytes go out as given, with no framing, and they use up no fault.
void ArmbandLink::sendRaw(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        pushLocked(std::move(bytes), Clock::now());
    }
    wake();
}

void ArmbandLink::sendPacket(std::uint32_t src, std::uint32_t dst, std::vector<std::uint8_t> payload) {
    sendPacketAt(src, dst, std::move(payload), Clock::now());
}

// An Unplug at the head of the faults swallows the packet and calls the hook instead. The hook
// runs after the mutex is released, so it may call methods that lock it, such as setMasterFd().
void ArmbandLink::sendPacketAt(std::uint32_t src, std::uint32_t dst, std::vector<std::uint8_t> payload,
                               Clock::time_point notBefore) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!faults_.empty() && faults_.front().kind == Fault::Kind::Unplug) {
            faults_.pop_front();
            hook = unplugHook_;
        } else {
            enqueueFrameLocked(radioFrame(4, src, dst, payload), std::max(notBefore, Clock::now()));
        }
    }
    if (hook) hook();
    if (tServing != this) wake();
}

// Returns a copy, so the caller can walk it while the thread adds more frames.
std::vector<HostFrame> ArmbandLink::frames() const {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
}

std::vector<HostFrame> ArmbandLink::dataFrames() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<HostFrame> r;
    for (const auto& f : frames_)
        if (f.kind == HostFrame::Kind::Data) r.push_back(f);
    return r;
}

void ArmbandLink::clearFrames() {
    std::lock_guard<std::mutex> g(mutex_);
    frames_.clear();
}

// Counts frames of all kinds, invalid ones too, since the last clearFrames(). Returns false if
// fewer than n are there when the time is up.
bool ArmbandLink::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return frames_.size() >= n; });
}

// Idle means that out_ is empty. Replies in held_ do not count, while a frame waiting to be
// coalesced does.
bool ArmbandLink::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return out_.empty(); });
}

ArmbandLink::Traffic ArmbandLink::traffic() const {
    std::lock_guard<std::mutex> g(mutex_);
    return {read_, written_, bursts_, opens_};
}

std::uint64_t ArmbandLink::wakeups() const {
    std::lock_guard<std::mutex> g(mutex_);
    return wakeups_;
}

std::uint64_t ArmbandLink::bytesWritten() const {
    std::lock_guard<std::mutex> g(mutex_);
    return written_;
}

// On Linux a master reports the slave's settings, so this shows what the host has set on its port.
bool ArmbandLink::lineSettings(termios& out) const {
    std::lock_guard<std::mutex> g(mutex_);
    return fd_ >= 0 && tcgetattr(fd_, &out) == 0;
}

// Builds 66 bytes: a 12-byte header with big-endian addresses at 4 and 8, 52 payload bytes, the
// sum at 64 and one end byte. A longer payload is cut and a shorter one is padded with zeros.
std::vector<std::uint8_t> ArmbandLink::radioFrame(std::uint8_t type, std::uint32_t src, std::uint32_t dst,
                                                  const std::vector<std::uint8_t>& payload, std::uint8_t len) {
    std::vector<std::uint8_t> f(66, 0);
    f[0] = kSom;
    f[1] = type;
    f[2] = len;
    f[3] = 0;
    putBE32(f.data() + 4, src);
    putBE32(f.data() + 8, dst);
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 52), f.begin() + 12);
    resum(f);
    f[65] = kEom;
    return f;
}

std::string ArmbandLink::hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// Call with the mutex held. Pieces leave in queue order, so one is never due before the piece
// ahead of it: behind a piece due at 100 ms, one asked for at 20 ms is also due at 100 ms.
void ArmbandLink::pushLocked(std::vector<std::uint8_t> bytes, Clock::time_point notBefore) {
    if (!out_.empty()) notBefore = std::max(notBefore, out_.back().notBefore);
    // an idle line owes nothing: only a running burst makes up for late wake-ups
    if (out_.empty()) lineFree_ = std::max(lineFree_, std::max(notBefore, Clock::now()));
    out_.push_back({std::move(bytes), notBefore});
}

// Call with the mutex held. Takes the next fault, if there is one, and applies it to this frame
// alone, except that Coalesce also affects the frame after it.
void ArmbandLink::enqueueFrameLocked(std::vector<std::uint8_t> f, Clock::time_point at) {
    Fault fault;
    if (!faults_.empty()) {
        fault = std::move(faults_.front());
        faults_.pop_front();
    }
    switch (fault.kind) {
        case Fault::Kind::None: break;
        // Flipping all bits gives a sum that is sure to be wrong.
        case Fault::Kind::BadSum: f[64] ^= 0xFF; break;
        case Fault::Kind::MissingEnd: f.pop_back(); break;
        case Fault::Kind::Type:
            f[1] = static_cast<std::uint8_t>(fault.value);
            // The sum is made right again, so the type is the only thing wrong with the frame.
            resum(f);
            break;
        case Fault::Kind::Len:
            f[2] = static_cast<std::uint8_t>(fault.value);
            resum(f);
            break;
        case Fault::Kind::Foreign:
            putBE32(f.data() + 8, fault.address);
            resum(f);
            break;
        case Fault::Kind::Broadcast:
            putBE32(f.data() + 8, 0xFFFFFFFFu);
            resum(f);
            break;
        case Fault::Kind::Garbage: f.insert(f.begin(), fault.bytes.begin(), fault.bytes.end()); break;
        case Fault::Kind::Delay: at += std::chrono::milliseconds(fault.delayMs); break;
        case Fault::Kind::Drop:
        case Fault::Kind::Unplug: return;
        case Fault::Kind::Split: {
            // The cut is kept between 0 and the frame's size. With a value of 10, a 66-byte frame
            // goes out as 10 bytes and then 56.
            const std::size_t cut = std::min<std::size_t>(static_cast<std::size_t>(std::max(fault.value, 0)), f.size());
            pushLocked(std::vector<std::uint8_t>(f.begin(), f.begin() + static_cast<long>(cut)), at);
            f.erase(f.begin(), f.begin() + static_cast<long>(cut));
            // The delay counts from the first part's queued time, which pushLocked() may have
            // moved back behind earlier output.
            at = out_.back().notBefore + std::chrono::milliseconds(fault.delayMs);
            break;
        }
        case Fault::Kind::Coalesce:
            pushLocked(std::move(f), at);
            // While this is set, run() holds back the last piece in the queue until the next frame
            // is joined to it.
            coalesceNext_ = true;
            return;
    }
    if (coalesceNext_ && !out_.empty()) {
        // the frame before and this one leave in one write
        auto& back = out_.back().bytes;
        // The joined frame takes over the due time of the one before it; its own time is not used.
        back.insert(back.end(), f.begin(), f.end());
        coalesceNext_ = false;
        return;
    }
    pushLocked(std::move(f), at);
}

// Runs on the link's thread without the mutex, and takes the bytes out of cur_, which leaves the
// parser ready for a new frame.
void ArmbandLink::finishFrame(HostFrame::Kind kind) {
    HostFrame hf;
    hf.kind = kind;
    hf.bytes = std::move(cur_);
    cur_.clear();
    hf.at = Clock::now();
    // The settings are taken frame by frame, so a test can see which ones were in force when this
    // frame came in.
    hf.lineValid = tcgetattr(fd_, &hf.line) == 0;
    if (kind == HostFrame::Kind::Data) {
        const auto& b = hf.bytes;
        hf.packet.src = getBE32(b.data() + 4);
        hf.packet.dst = getBE32(b.data() + 8);
        // Leaves out the 12 header bytes and, at the end, the sum and four end bytes: a 77-byte
        // frame carries 60 bytes of payload.
        hf.packet.payload.assign(b.begin() + 12, b.end() - 5);
        hf.packet.radioMode = inBracket_;
    }
    // Copied here because hf is moved into frames_ before the handler needs the packet.
    const HostPacket packet = hf.packet;
    PacketHandler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back(std::move(hf));
        // The handler is called later from this copy, outside the mutex, so it may use the link's
        // own methods.
        handler = handler_;
    }
    changed_.notify_all();

    if (kind == HostFrame::Kind::RxDisable) {
        inBracket_ = true;
    } else if (kind == HostFrame::Kind::RxEnable) {
        inBracket_ = false;
        std::vector<std::vector<std::uint8_t>> held;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The list is emptied under the mutex but sent without it, since sendPacketAt() takes
            // the mutex itself.
            held.swap(held_);
        }
        for (auto& h : held) {
            const std::uint32_t src = getBE32(h.data() + 4);
            const std::uint32_t dst = getBE32(h.data() + 8);
            // Each held frame is built anew on its way out, so faults are used up at the release
            // and not when the reply was held.
            sendPacketAt(src, dst, std::vector<std::uint8_t>(h.begin() + 12, h.begin() + 64), arrived_);
        }
    } else if (kind == HostFrame::Kind::Data) {
        std::vector<std::vector<std::uint8_t>> replies;
        if (handler)
            replies = handler(packet);
        else
            replies.push_back(packet.payload);  // echo
        if (!replies.empty()) {
            std::lock_guard<std::mutex> g(mutex_);
            // Counts one burst for a request that has replies, however many there are.
            ++bursts_;
        }
        for (auto& r : replies) {
            r.resize(52, 0);
            if (inBracket_) {
                std::lock_guard<std::mutex> g(mutex_);
                held_.push_back(radioFrame(4, packet.dst, packet.src, r));
            } else {
                // Source and destination are swapped, and the reply is due no earlier than the
                // request's last byte has arrived.
                sendPacketAt(packet.dst, packet.src, r, arrived_);
            }
        }
    }
}

// The frame in progress stays in cur_ and want_ between calls, so a frame may be spread over
// several reads.
void ArmbandLink::parse(const std::uint8_t* p, std::size_t n, Clock::time_point now) {
    // paced, the host's bytes arrive at the line rate too: a frame counts as
    // received when its last byte would have come in, counted from the
    // wake-up that brought them
    const auto base = options_.paced ? std::max(inLineFree_, now) : now;
    // A byte is taken as 11 bit times: at 115200 baud that is about 95.5 us. A baud of 0 is
    // treated as 1 to avoid dividing by zero.
    const auto perByte = std::chrono::nanoseconds(11 * 1000000000LL / std::max(options_.baud, 1u));
    if (options_.paced) inLineFree_ = base + perByte * static_cast<std::int64_t>(n);
    std::vector<std::uint8_t> junk;
    // Reports a run of stray bytes as one invalid frame. It borrows cur_, which is empty whenever
    // there is junk, because junk is flushed before a frame starts.
    auto flushJunk = [&] {
        if (junk.empty()) return;
        std::swap(cur_, junk);
        finishFrame(HostFrame::Kind::Invalid);
        junk.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        arrived_ = options_.paced ? base + perByte * static_cast<std::int64_t>(i + 1) : now;
        if (cur_.empty()) {
            // This value is a wake only between frames; inside one it is an ordinary byte.
            if (b == 0x55) {
                flushJunk();
                cur_.push_back(b);
                finishFrame(HostFrame::Kind::Wake);
            } else if (b == kSom) {
                flushJunk();
                cur_.push_back(b);
                // Zero means that the length is not known yet, which keeps the completeness check
                // below from firing.
                want_ = 0;
            } else {
                junk.push_back(b);
            }
            continue;
        }
        cur_.push_back(b);
        // Types 4 and 5 have a fixed size, and type 3 gives its length in the next byte. Another
        // type ends the frame at once, and what follows is searched for a new start.
        if (cur_.size() == 2) {
            if (b == 4 || b == 5) {
                want_ = kBracket;
            } else if (b != 3) {
                finishFrame(HostFrame::Kind::Invalid);
            }
            continue;
        }
        // The length byte counts the two addresses and the payload, so less than 8 is impossible.
        // The other 9 bytes are start, type, length, the zero byte, the sum and four end bytes: a
        // length of 68 makes a 77-byte frame.
        if (cur_.size() == 3 && cur_[1] == 3) {
            if (b < 8) {
                finishFrame(HostFrame::Kind::Invalid);
                continue;
            }
            want_ = std::size_t{b} + 9;
            continue;
        }
        if (want_ && cur_.size() == want_) {
            if (cur_[1] == 3) {
                const std::size_t len = cur_[2] - 8u;
                unsigned sum = 0;
                // The sum covers everything from the type to the last payload byte, modulo 256,
                // and stands right after the payload.
                for (std::size_t k = 1; k < 12 + len; ++k) sum += cur_[k];
                bool ok = cur_[3] == 0 && cur_[12 + len] == static_cast<std::uint8_t>(sum);
                for (std::size_t k = 13 + len; k < 17 + len; ++k) ok = ok && cur_[k] == kEom;
                finishFrame(ok ? HostFrame::Kind::Data : HostFrame::Kind::Invalid);
            } else {
                const bool enable = cur_[1] == 4;
                // The frame is compared whole with the expected one, so a single differing byte
                // makes it invalid.
                finishFrame(cur_ == bracket(cur_[1]) ? (enable ? HostFrame::Kind::RxEnable : HostFrame::Kind::RxDisable)
                                                     : HostFrame::Kind::Invalid);
            }
        }
    }
    // Stray bytes are reported with the read that brought them and do not wait for the next frame.
    flushJunk();
}

std::chrono::nanoseconds ArmbandLink::lineCost(std::size_t bytes) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 11 * 1000000000LL / std::max(options_.baud, 1u));
}

// Returns what ppoll() returns, with 0 for a time-out; a negative timeoutNs waits without limit.
// Listening comes first and uses up part of the time-out, then a paced wait sleeps and spins while
// other waits just sleep.
int ArmbandLink::waitEvents(pollfd* fds, nfds_t n, std::int64_t timeoutNs, bool pacing, bool listen) const {
    const auto toTimespec = [](std::int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    };
    const timespec zero{0, 0};
    if (listen) {
        const auto start = Clock::now();
        const auto until = timeoutNs < 0
                               ? lastTraffic_ + kListen
                               : std::min(lastTraffic_ + kListen, start + std::chrono::nanoseconds(timeoutNs));
        auto now = start;
        while (now < until) {
            const int r = ppoll(fds, n, &zero, nullptr);
            if (r != 0) return r;
            sched_yield();  // whatever else this core has to run goes first
            now = Clock::now();
        }
        if (timeoutNs >= 0) {
            // The time spent listening is taken off, so that the whole wait still ends when the
            // caller asked.
            timeoutNs -= std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
            if (timeoutNs <= 0) return 0;
        }
    }
    if (timeoutNs < 0) return ppoll(fds, n, nullptr, nullptr);
    if (!pacing) {
        const timespec ts = toTimespec(timeoutNs);
        return ppoll(fds, n, &ts, nullptr);
    }
    const auto end = Clock::now() + std::chrono::nanoseconds(timeoutNs);
    // A 1 ms wait sleeps for 850 us and spins for the last 150 us; one of 150 us or less only
    // spins.
    if (timeoutNs > kSpinNs) {
        const timespec ts = toTimespec(timeoutNs - kSpinNs);
        const int r = ppoll(fds, n, &ts, nullptr);
        if (r != 0) return r;
    }
    for (;;) {
        // The spin keeps polling, so input or a wake-up still ends the wait early.
        const int r = ppoll(fds, n, &zero, nullptr);
        if (r != 0 || Clock::now() >= end) return r;
    }
}

// Each pass works out under the mutex what is due and when, waits without it, reads and parses
// input, then writes or drops due output. An Unplug hook or a handler may change the queue or the
// master on the way, so the next pass looks at both afresh.
void ArmbandLink::run() {
    tServing = this;
    // the line's timing is the link's whole job: its waits end on time, not
    // up to the default 50 us late
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::uint8_t buf[4096];
    bool hup = false;
    // While the host has the port closed the master reports a hang-up at
    // every poll: the link then sleeps on a watch of the slave's opens instead.
    std::uint64_t served = ~std::uint64_t{0};  // the master the watch belongs to
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watchId = -1;
    // Closes the watch on each way out of the loop.
    struct Cleanup {
        int fd;
        ~Cleanup() {
            if (fd >= 0) close(fd);
        }
    } cleanup{watch};
    // true when the watch reported an open of the slave
    auto opened = [&] {
        bool any = false;
        alignas(inotify_event) char events[4096];
        ssize_t got;
        while (watch >= 0 && (got = read(watch, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                // Events still queued from an earlier watch carry another id and are skipped.
                if (e->wd == watchId && (e->mask & IN_OPEN)) {
                    any = true;
                    std::lock_guard<std::mutex> g(mutex_);
                    ++opens_;
                }
                // Records differ in size: a name of e->len bytes may follow the fixed part.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return any;
    };
    for (;;) {
        int fd;
        std::uint64_t master;
        bool wantOut = false;
        std::int64_t timeoutNs = -1;
        bool pacing = false;  // the time-out is a paced piece's due time
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_) return;
            fd = fd_;
            master = master_;
            const auto now = Clock::now();
            if (!out_.empty()) {
                auto ready = out_.front().notBefore;
                // A paced piece is due when its last byte would have left the line, not its first,
                // so the cost of one chunk is added.
                if (options_.paced && !hup)
                    ready = std::max(ready, lineFree_) + lineCost(std::min(out_.front().bytes.size(), kPacedChunk));
                // No time-out is set here: queueing the partner frame ends the wait.
                if (coalesceNext_ && out_.size() == 1) {
                    // waiting for the frame it goes out with
                } else if (ready <= now) {
                    wantOut = true;
                } else {
                    timeoutNs = std::chrono::duration_cast<std::chrono::nanoseconds>(ready - now).count();
                    pacing = options_.paced && !hup;
                }
            }
        }
        // served starts as a number unlike a fresh master's, so the first pass sets up the watch
        // as well.
        if (master != served) {
            if (watchId >= 0) inotify_rm_watch(watch, watchId);
            watchId = -1;
            char name[128];
            if (watch >= 0 && fd >= 0 && ptsname_r(fd, name, sizeof name) == 0)
                watchId = inotify_add_watch(watch, name, IN_OPEN);
            (void)opened();
            served = master;
            hup = false;
        }
        // The port is closed and the watch will report its next open, so the master need not be
        // polled or read.
        const bool quiet = hup && watchId >= 0;
        if (quiet && wantOut) timeoutNs = 0;         // due output is dropped at once
        constexpr std::int64_t kHupPause = 2000000;  // closed, and no watch
        // Without a watch only a read can show that the port is open again, so one is tried at
        // least every 2 ms.
        if (hup && !quiet) timeoutNs = timeoutNs < 0 ? kHupPause : std::min(timeoutNs, kHupPause);
        if (hup) pacing = false;
        // the watch is read as its opens come, so that they are counted at once
        pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                         {watchId >= 0 ? watch : -1, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}};
        // During a hang-up the master is left out of the poll, as it would end each wait at once.
        // A descriptor of -1 in the list is ignored by poll.
        const int r = waitEvents(fds, fd < 0 || hup ? 2 : 3, timeoutNs, pacing, options_.listening && fd >= 0 && !hup);
        const auto woke = Clock::now();
        // After an interrupted wait the revents are still zero, so the pass goes on as after a
        // time-out.
        if (r < 0 && errno != EINTR) return;
        {
            std::lock_guard<std::mutex> g(mutex_);
            ++wakeups_;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            // The first read resets the counter and the next one fails with EAGAIN, which ends the
            // loop.
            while (read(wakeFd_, &v, sizeof v) > 0) {
            }
        }
        if ((fds[1].revents & POLLIN) && opened()) {
            lastTraffic_ = woke;
            if (quiet) hup = false;  // the host opened the port
        }
        // the host may have the slave closed: then reads give EIO until it reopens
        const bool reading = fd >= 0 && !(hup && watchId >= 0);
        // The read is tried even if the poll reported nothing. With the port open and no data it
        // gives EAGAIN, which also clears a hang-up.
        const ssize_t n = reading ? read(fd, buf, sizeof buf) : 0;
        if (!reading) {
            // asleep on the watch
        } else if (n > 0) {
            hup = false;
            lastTraffic_ = woke;
            {
                std::lock_guard<std::mutex> g(mutex_);
                read_ += static_cast<std::uint64_t>(n);
            }
            // The mutex is free here, since parse() ends in handlers and sends that take it.
            parse(buf, static_cast<std::size_t>(n), woke);
        } else if (n < 0 && errno == EIO) {
            hup = true;
            if (watchId >= 0) {
                // opens before now are past; one between the hang-up and
                // here shows as a master that no longer hangs up
                (void)opened();
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) hup = false;
            }
        } else if (n < 0 && errno == EAGAIN) {
            hup = false;
        }
        if (hup || fd < 0) {
            // nobody to write to: what the host would have read is lost
            std::lock_guard<std::mutex> g(mutex_);
            // Only output already due is lost. A piece due later stays queued and reaches the host
            // if the port is open again by then.
            while (!out_.empty() && !(coalesceNext_ && out_.size() == 1) && out_.front().notBefore <= Clock::now()) {
                out_.pop_front();
                changed_.notify_all();
            }
            continue;
        }
        // write what is due
        std::lock_guard<std::mutex> g(mutex_);
        while (!out_.empty()) {
            const auto now = Clock::now();
            auto& c = out_.front();
            // Stops at the first piece that may not go yet; those behind it are due no earlier.
            if (c.notBefore > now || (coalesceNext_ && out_.size() == 1)) break;
            std::size_t take = c.bytes.size();
            Clock::time_point due = now;
            if (options_.paced) {
                // a piece goes out once its last byte would have come off the line
                take = std::min(take, kPacedChunk);
                due = std::max(lineFree_, c.notBefore) + lineCost(take);
                if (due > now) break;
            }
            const ssize_t w = write(fd, c.bytes.data(), take);
            // If the terminal takes nothing, the piece stays at the head, and the next pass asks
            // for POLLOUT to learn when there is room.
            if (w <= 0) {
                if (w < 0 && errno == EIO) {
                    // EIO means that the port was closed in the meantime, so the whole rest of
                    // this piece is dropped.
                    out_.pop_front();
                    changed_.notify_all();
                }
                break;
            }
            written_ += static_cast<std::uint64_t>(w);
            lastTraffic_ = now;
            if (options_.paced) {
                // a late wake-up is made up for: the line keeps its rate
                const auto end = due - lineCost(take) + lineCost(static_cast<std::size_t>(w));
                // Written 5 ms late, the line still counts as free from the planned end, so the
                // next piece catches up. From 20 ms on, the plan is given up and starts again from
                // now.
                lineFree_ = now - end < std::chrono::milliseconds(20) ? end : now;
            }
            // What a chunk or a short write leaves over stays at the head and keeps its place
            // before later pieces.
            c.bytes.erase(c.bytes.begin(), c.bytes.begin() + w);
            if (c.bytes.empty()) {
                out_.pop_front();
                changed_.notify_all();
            }
        }
    }
}

}  // namespace qvemu
