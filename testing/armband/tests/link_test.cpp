// The emulated armband's link on a plain pseudo-terminal.
#include <qvemu/ArmbandLink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using qvemu::ArmbandLink;
using qvemu::Fault;
using qvemu::HostFrame;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Byte 0 starts the frame, then come type, length, a zero, both addresses high byte first, the
// payload, the sum and four end bytes. A 52-byte payload puts the sum at 4 + 8 + 52 = 64 and the
// end bytes at 65 to 68, 69 bytes in all; tests index into frames by these positions.
Bytes hostFrame(std::uint32_t src, std::uint32_t dst, const Bytes& p) {
    // The length byte counts the two addresses as well as the payload, so 52 gives 60.
    Bytes f = {0xAB, 3, static_cast<std::uint8_t>(p.size() + 8), 0};
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(src >> s));
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(dst >> s));
    f.insert(f.end(), p.begin(), p.end());
    unsigned sum = 0;
    // The sum starts at index 1, leaving out 0xAB, and keeps its low eight bits.
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(sum));
    f.insert(f.end(), 4, 0xBA);
    return f;
}

// Same 69-byte size as a data frame with a 52-byte payload. With every other summed byte zero, the
// sum at index 64 is the type itself.
Bytes bracket(std::uint8_t type) {
    Bytes f(69, 0);
    f[0] = 0xAB;
    f[1] = type;
    f[64] = type;
    for (int i = 65; i < 69; ++i) f[i] = 0xBA;
    return f;
}

// The host side: the slave, opened and closed as the library does.
class Host {
public:
    explicit Host(std::string path) : path_(std::move(path)) { open(); }
    ~Host() { close(); }
    void open() {
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode matters here: the slave's default line settings would echo input and translate
        // or swallow control bytes, which these binary frames contain.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Tests call close() themselves and the destructor calls it again, so the descriptor is
        // marked as gone.
        fd_ = -1;
    }
    // The descriptor is non-blocking, so a full terminal buffer shows up as a short write and
    // fails the test.
    void send(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads n bytes, waiting at most timeout.
    Bytes read(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Short polls let the loop look at its deadline again; on time-out the caller gets the
            // bytes so far, and its comparison fails.
            if (poll(&p, 1, 20) <= 0) continue;
            std::uint8_t b[512];
            // Asking for no more than is still missing leaves later bytes in the terminal for the
            // next read.
            const ssize_t r = ::read(fd_, b, std::min(sizeof b, n - out.size()));
            if (r > 0) out.insert(out.end(), b, b + r);
        }
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Each test gets its own terminal pair. The link and host are locals of the test body, so they are
// destroyed before TearDown closes the master.
class LinkOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a static buffer, so the name is copied; the slave can be opened only
        // after unlockpt.
        slave = ptsname(master);
    }
    void TearDown() override { close(master); }
    int master = -1;
    std::string slave;
};

TEST_F(LinkOnPty, ParsesHostFramesByteExactlyAndEchoes) {
    ArmbandLink link(master, {false, 921600});
    link.start();
    Host host(slave);
    Bytes p(52);
    // Seven is odd, so the 52 values stay distinct after wrapping at 256, and a shifted or lost
    // byte cannot go unnoticed.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes data = hostFrame(14, 0xFFFFFFFF, p);
    Bytes all = {0x55};
    all.insert(all.end(), {0x01, 0x02});  // junk
    for (const auto& b : {bracket(5), data, bracket(4)}) all.insert(all.end(), b.begin(), b.end());
    host.send(all);
    // Five frames: the lone 0x55, the two junk bytes as one, then the three real frames.
    ASSERT_TRUE(link.waitForFrames(5, 2000ms));
    const auto f = link.frames();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].kind, HostFrame::Kind::Wake);
    EXPECT_EQ(f[1].kind, HostFrame::Kind::Invalid);
    EXPECT_EQ(f[1].bytes, (Bytes{0x01, 0x02}));
    EXPECT_EQ(f[2].kind, HostFrame::Kind::RxDisable);
    EXPECT_EQ(f[3].kind, HostFrame::Kind::Data);
    EXPECT_EQ(f[3].bytes, data);
    EXPECT_EQ(f[3].packet.src, 14u);
    EXPECT_EQ(f[3].packet.dst, 0xFFFFFFFFu);
    EXPECT_EQ(f[3].packet.payload, p);
    EXPECT_TRUE(f[3].packet.radioMode);
    EXPECT_EQ(f[4].kind, HostFrame::Kind::RxEnable);
    // the echo leaves after RX enable, from the packet's destination to its source
    EXPECT_EQ(host.read(66), ArmbandLink::radioFrame(4, 0xFFFFFFFF, 14, p));
}

TEST_F(LinkOnPty, BadHostFramesAreInvalid) {
    ArmbandLink link(master, {false, 921600});
    link.start();
    Host host(slave);
    Bytes bad = hostFrame(1, 2, Bytes(52, 3));
    // Each frame is spoilt in one place only: this one in the sum at index 64, the next in its
    // last end byte at index 68.
    bad[64] ^= 1;  // sum
    host.send(bad);
    Bytes noEnd = hostFrame(1, 2, Bytes(52, 3));
    noEnd[68] = 0;
    host.send(noEnd);
    ASSERT_TRUE(link.waitForFrames(2, 2000ms));
    for (const auto& f : link.frames()) EXPECT_EQ(f.kind, HostFrame::Kind::Invalid);
    EXPECT_TRUE(link.dataFrames().empty());
}

TEST_F(LinkOnPty, SurvivesTheHostClosingAndReopening) {
    ArmbandLink link(master, {false, 921600});
    link.start();
    for (int call = 0; call < 3; ++call) {
        Host host(slave);
        // The payload differs for each call, so an echo left over from the previous opening would
        // not match.
        const Bytes p(52, static_cast<std::uint8_t>(call));
        host.send(hostFrame(14, 5, p));
        EXPECT_EQ(host.read(66), ArmbandLink::radioFrame(4, 5, 14, p)) << "call " << call;
        host.close();
        std::this_thread::sleep_for(10ms);  // closed: the master sees a hang-up
    }
    EXPECT_EQ(link.dataFrames().size(), 3u);
}

TEST_F(LinkOnPty, HandlerAndFaults) {
    ArmbandLink link(master, {false, 921600});
    link.setHandler([](const qvemu::HostPacket& p) {
        Bytes a = p.payload;
        a[0] = 0x11;
        // Three replies to one request give each of the three queued faults a frame to act on, in
        // order: bad sum, changed type, garbage in front.
        return std::vector<Bytes>{a, a, a};
    });
    link.queueFaults({Fault::badSum(), Fault::type(6), Fault::garbage({0xEE})});
    link.start();
    Host host(slave);
    host.send(hostFrame(14, 5, Bytes(52, 0)));
    // Three 66-byte frames and one garbage byte make 199 bytes; the frames start at 0, 66 and 133,
    // with the garbage at 132.
    const Bytes got = host.read(66 * 3 + 1);
    ASSERT_EQ(got.size(), 66u * 3 + 1);
    Bytes reply(52, 0);
    reply[0] = 0x11;
    Bytes good = ArmbandLink::radioFrame(4, 5, 14, reply);
    Bytes badSum = good;
    badSum[64] ^= 0xFF;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 66), badSum);
    EXPECT_EQ(got[66 + 1], 6) << "NACK type";
    EXPECT_EQ(got[132], 0xEE) << "garbage in front";
    EXPECT_EQ(Bytes(got.begin() + 133, got.end()), good);
}

TEST_F(LinkOnPty, PacedOutputKeepsTheLineRate) {
    ArmbandLink link(master, {true, 115200});  // 10,473 bytes/s
    link.start();
    Host host(slave);
    const auto t0 = std::chrono::steady_clock::now();
    link.sendRaw(Bytes(1047, 0x42));
    EXPECT_EQ(host.read(1047, 3000ms).size(), 1047u);
    const auto took = std::chrono::steady_clock::now() - t0;
    // 1047 bytes at 10,473 bytes/s take 100 ms; the lower bound leaves some slack, and the upper
    // one allows for a busy machine.
    EXPECT_GE(took, 80ms) << "about 100 ms at 115200 baud";
    EXPECT_LT(took, 1000ms);
}

TEST_F(LinkOnPty, PacedRequestsArriveAtTheLineRateToo) {
    ArmbandLink link(master, {true, 9600});  // 69 bytes in 79 ms, 66 out in 76 ms
    link.start();
    Host host(slave);
    const Bytes p(52, 7);
    const auto t0 = std::chrono::steady_clock::now();
    host.send(hostFrame(14, 5, p));
    EXPECT_EQ(host.read(66, 3000ms), ArmbandLink::radioFrame(4, 5, 14, p));
    // Request and reply together take about 155 ms. Pacing the reply alone would finish in about
    // 76 ms and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << "the request's own time on the line is owed";
}

// Counted, not timed: a closed port once woke the link every 2 ms.
TEST_F(LinkOnPty, SleepsWhileTheHostHasThePortClosed) {
    ArmbandLink link(master, {true, 921600});
    link.start();
    const auto quietFor = [&](std::chrono::milliseconds d) {
        const auto before = link.wakeups();
        std::this_thread::sleep_for(d);
        return link.wakeups() - before;
    };
    // A wake-up every 2 ms would count about 150 in this window.
    EXPECT_LE(quietFor(300ms), 5u) << "never opened";
    for (int call = 0; call < 2; ++call) {
        Host host(slave);
        const Bytes p(52, static_cast<std::uint8_t>(call));
        host.send(hostFrame(14, 5, p));
        EXPECT_EQ(host.read(66), ArmbandLink::radioFrame(4, 5, 14, p)) << "call " << call;
        host.close();
        // Gives the link time to notice the hang-up, so that its handling is not counted as idle
        // wake-ups.
        std::this_thread::sleep_for(20ms);
        EXPECT_LE(quietFor(300ms), 5u) << "closed after call " << call;
    }
    // what would go out while it is closed is dropped, and the next open is served
    link.sendRaw(Bytes(10, 0x42));
    // The raw bytes must be done with before the port opens again, or they could arrive ahead of
    // the echo read below.
    EXPECT_TRUE(link.waitIdle(1000ms));
    Host host(slave);
    const Bytes p(52, 9);
    host.send(hostFrame(14, 5, p));
    EXPECT_EQ(host.read(66), ArmbandLink::radioFrame(4, 5, 14, p));
}

}  // namespace
