// The packet interface over the radio frame link, end to end: libpacket on
// the tty of a USB device under umockdev, the emulated armband on its master.
#include "DeviceFixture.h"

#include <libpacket/packet.h>
#include <libpacket/radio.h>
#include <libpacket/serial.h>
#include <libpacket/timing.h>

#include <qv_settings.h>
#include <qvplatform/Clock.h>
#include <qvplatform/ModemLines.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace packettest;
using qvemu::Fault;
using qvemu::HostFrame;

namespace {

// The echo comes back addressed to kOwn, whereas requests go out to kPeer, the all-ones address
// that receivers accept as broadcast. That is why an ordinary exchange leaves the broadcast
// counter at zero.
constexpr std::uint32_t kOwn = 14;
constexpr std::uint32_t kPeer = 0xFFFFFFFF;

using Bytes = std::vector<std::uint8_t>;

// Seeds are chosen so that packets within one test differ. record(0xA0) runs from 160 to 211 and
// so carries the start byte 0xAB as ordinary data.
Bytes record(std::uint8_t seed) {
    Bytes p(52);
    std::iota(p.begin(), p.end(), seed);
    return p;
}

// The host frame as the wire must carry it, written out by hand.
Bytes expectedHostFrame(std::uint32_t src, std::uint32_t dst, const Bytes& payload) {
    Bytes f = {0xAB, 3, static_cast<std::uint8_t>(payload.size() + 8), 0};
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(src >> s));
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(dst >> s));
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(sum));
    for (int i = 0; i < 4; ++i) f.push_back(0xBA);
    return f;
}

// With all other summed bytes zero, the checksum at index 64 is the type itself.
Bytes bracket(std::uint8_t type) {
    Bytes f(69, 0);
    f[0] = 0xAB;
    f[1] = type;
    f[64] = type;
    for (int i = 65; i < 69; ++i) f[i] = 0xBA;
    return f;
}

// Installed for one send: the frames the armband had when the library began
// its first pause as long as the one after "RX disable" (once it has read
// the two frames written before that pause: the wake byte and "RX disable").
class FirstPause : public qvp::Clock {
public:
    // real_ must be bound before setClock() puts this object in place. Taken afterwards it would
    // refer to this object, and the forwarding calls would recurse without end.
    explicit FirstPause(const qvemu::ArmbandLink& emu) : emu_(emu), real_(qvp::clock()), prev_(qvp::setClock(this)) {}
    ~FirstPause() override { qvp::setClock(prev_); }
    // The clock is installed by address, and a copy's destructor would put the previous clock back
    // a second time.
    FirstPause(const FirstPause&) = delete;
    FirstPause& operator=(const FirstPause&) = delete;
    qvp::Nanos now() const override { return real_.now(); }
    bool waitReadable(int fd, qvp::Nanos timeout) override { return real_.waitReadable(fd, timeout); }
    // Shorter pauses pass straight through, and after the first long one so do all later ones, so
    // a single pause is recorded.
    void sleepFor(qvp::Nanos d) override {
        if (d >= libpacket::timing::kRxDisablePause && !slept_) {
            (void)emu_.waitForFrames(2, std::chrono::milliseconds(2000));
            // A write to the tty can return before the armband has read it, hence the wait for two
            // frames ahead of this snapshot. The caller is held here meanwhile, so it cannot go on
            // to write the data frame. If the wait times out, the snapshot is short and the test's
            // check on its size fails.
            framesBefore_ = emu_.frames();
            slept_ = d;
        }
        // The real pause still takes place, so the timing on the line is not shortened by being
        // observed.
        real_.sleepFor(d);
    }
    std::optional<qvp::Nanos> slept() const { return slept_; }
    const std::vector<HostFrame>& framesBefore() const { return framesBefore_; }

private:
    const qvemu::ArmbandLink& emu_;
    // The order of these two members matters: members are initialised in the order they are
    // declared, and real_ has to be set while the earlier clock is still the current one.
    qvp::Clock& real_;
    qvp::Clock* prev_;
    std::optional<qvp::Nanos> slept_;
    std::vector<HostFrame> framesBefore_;
};

class LinkTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // GTEST_SKIP leaves just the function it stands in, so the base SetUp returns here even
        // when there is no test bed, and going on would use a null bed.
        if (IsSkipped()) return;
        // The device is plugged before the maintainer starts, so it is already in the list when
        // the start call returns.
        id = bed->plug(5, "1");
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        auto list = getSerialDeviceList();
        ASSERT_TRUE(list && list->size() == 1);
        com = expectNextCom(list->front().asDict().get(QV_DEVICE_KEY_COMPORT).asInt32());
        emu = &link(id);
        prevLines = qvp::setModemLinesDriver(&lines);
        lines.error = ENOTTY;  // a pty has no modem lines
    }
    // The link is closed while the maintainer and the test bed still exist; the base class takes
    // those down afterwards. The modem line driver has to be put back because it points at a
    // member of this fixture, which is about to be destroyed.
    void TearDown() override {
        if (!IsSkipped()) {
            (void)packet_destroy();
            packet_promiscuous(0);
            qvp::setModemLinesDriver(prevLines);
        }
        DeviceTest::TearDown();
    }
    // Opens the link as the command interpreter does.
    int open(int medium) {
        // These checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value. Medium 0 is the cable and 1 the radio. The settings are made before packet_init
        // opens the port, and the port name is built from the current com, so the same call works
        // after a replug has changed the number.
        EXPECT_EQ(packet_attach(3), 0);
        EXPECT_EQ(packet_setaddr(kOwn, kPeer), 0);
        EXPECT_EQ(packet_medium(medium), 0);
        return packet_init(portName(com).c_str(), 921600);
    }
    // The next packet, or empty after the receive wait.
    Bytes receive() {
        Bytes b(52, 0);
        // A timeout and a failed call both come back as an empty vector, so a test that cares
        // about the difference has to call packet_recvfrom itself.
        if (packet_recvfrom(b.data(), 52, nullptr, nullptr) != 0) return {};
        return b;
    }

    qvemu::UsbTestbed::Id id = 0;
    // Tests that replug the device must update this before the next open(), unless the number is
    // kept.
    int com = 0;
    // Points into the links owned by the base class and is valid until TearDown clears them.
    qvemu::ArmbandLink* emu = nullptr;
    qvp::ScriptedModemLines lines;
    qvp::ModemLines* prevLines = nullptr;
};

// The wire bytes are compared with a frame built without the library's own builder, so an error
// there cannot hide by appearing on both sides.
TEST_F(LinkTest, CableModeFrameIsByteExactAndTheLineIsRaw) {
    ASSERT_EQ(open(0), 0);
    const Bytes req = record(1);
    EXPECT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    ASSERT_TRUE(emu->waitForFrames(1, 2000ms));
    const auto frames = emu->frames();
    ASSERT_EQ(frames.size(), 1u) << "cable mode: no wake byte, no brackets";
    EXPECT_EQ(frames[0].kind, HostFrame::Kind::Data);
    EXPECT_EQ(frames[0].bytes, expectedHostFrame(kOwn, kPeer, req));
    EXPECT_EQ(frames[0].bytes.size(), 69u);
    EXPECT_EQ(receive(), req) << "the echo comes back";

    // the line as the emulator sees it while the library holds the port:
    // raw (the test bed made it cooked), 921600 baud, no handshake
    ASSERT_TRUE(frames[0].lineValid);
    const termios& t = frames[0].line;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B921600));
    // The mask includes CSTOPB, so two stop bits are required along with eight data bits.
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | CREAD | CLOCAL), static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);

    uint32_t stats[6];
    ASSERT_EQ(packet_getstats(stats), 0);
    EXPECT_EQ(stats[0], 1u);  // received
    EXPECT_EQ(stats[3], 0u);  // broadcasts: the echo goes to our own address
    EXPECT_EQ(stats[4], 1u);  // sent
}

// The scripted modem lines answer ENOTTY here, so CTS cannot be read and the library has to send
// the wake byte. The four frames expected are wake, RX disable, data and RX enable.
TEST_F(LinkTest, RadioModeWakesBracketsAndPauses) {
    ASSERT_EQ(open(1), 0);
    const Bytes req = record(7);
    std::optional<qvp::Nanos> pause;
    std::vector<HostFrame> beforePause;
    {
        // The block limits the recording clock to this one send. Its results are copied out before
        // it is destroyed and the real clock comes back.
        FirstPause clock(*emu);
        EXPECT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
        pause = clock.slept();
        beforePause = clock.framesBefore();
    }
    ASSERT_TRUE(emu->waitForFrames(4, 2000ms));
    const auto f = emu->frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].kind, HostFrame::Kind::Wake) << "CTS unknown: one U at 57600";
    EXPECT_EQ(f[0].bytes, Bytes{0x55});
    EXPECT_EQ(f[1].bytes, bracket(5));
    EXPECT_EQ(f[2].bytes, expectedHostFrame(kOwn, kPeer, req));
    EXPECT_TRUE(f[2].packet.radioMode);
    EXPECT_EQ(f[3].bytes, bracket(4));
    // the pause after RX disable, before the data frame goes out (the
    // armband's read times would show it only while it reads without lag)
    ASSERT_TRUE(pause.has_value()) << "no pause after RX disable";
    EXPECT_EQ(*pause, libpacket::timing::kRxDisablePause);
    ASSERT_EQ(beforePause.size(), 2u) << "the pause comes after RX disable, before the data frame";
    EXPECT_EQ(beforePause[1].bytes, bracket(5));
    // The wake byte went out at 57600, so this also shows that the speed was restored before the
    // data frame.
    EXPECT_EQ(cfgetospeed(&f[2].line), static_cast<speed_t>(B921600));
    EXPECT_NE(f[2].line.c_cflag & CRTSCTS, 0u) << "RTS/CTS in radio mode";
    EXPECT_EQ(f[2].line.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(receive(), req);
}

// CTS can now be read and is set, so the wake byte falls away and three frames remain. The script
// is changed before open() so that it already holds when the port is opened.
TEST_F(LinkTest, RadioModeWithCtsAssertedSendsNoWakeByte) {
    lines.error = 0;
    lines.bits = SERIAL_LINE_CTS;
    ASSERT_EQ(open(1), 0);
    const Bytes req = record(9);
    EXPECT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    ASSERT_TRUE(emu->waitForFrames(3, 2000ms));
    const auto f = emu->frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].bytes, bracket(5));
    EXPECT_EQ(f[1].kind, HostFrame::Kind::Data);
    EXPECT_EQ(f[2].bytes, bracket(4));
}

// The limit is the one byte for LEN: 247 + 8 is 255. The refused sends come first, so if either
// had written something, the single frame expected at the end would not be alone. The buffer is
// larger than the lengths tried, so none of the calls could read past it.
TEST_F(LinkTest, SendRefusesLengthsThatCannotBeFramed) {
    ASSERT_EQ(open(0), 0);
    Bytes big(300, 1);
    EXPECT_EQ(packet_sendto(big.data(), 248, 0, 0), -1);
    EXPECT_EQ(packet_sendto(big.data(), -1, 0, 0), -1);
    EXPECT_EQ(packet_sendto(big.data(), 247, 0, 0), 0);
    ASSERT_TRUE(emu->waitForFrames(1, 2000ms));
    const auto f = emu->frames();
    ASSERT_EQ(f.size(), 1u) << "nothing written for the refused ones";
    EXPECT_EQ(f[0].bytes.size(), 247u + 17u);
    EXPECT_EQ(f[0].kind, HostFrame::Kind::Data);
}

// Cutting a 52-byte packet to 10 bytes still counts as success. The request holds 3 to 54, so an
// eleventh byte copied by mistake would replace the 0xEE filler at index 10.
TEST_F(LinkTest, ReceiveCopiesAtMostTheCallersLength) {
    ASSERT_EQ(open(0), 0);
    const Bytes req = record(3);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    std::uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(packet_recvfrom(buf, 10, nullptr, nullptr), 0);
    EXPECT_TRUE(std::equal(req.begin(), req.begin() + 10, buf));
    EXPECT_EQ(buf[10], 0xEE);
    EXPECT_EQ(packet_recvfrom(buf, -1, nullptr, nullptr), -1);
}

// One request; the armband answers with the given payloads, each through
// the given fault; the host must receive exactly `expect`, in order. A
// marker request afterwards proves nothing else was queued.
struct ReceiveCase {
    const char* name;
    std::vector<Bytes> answers;
    // Faults are taken in order by the answers; an answer with no fault left for it is sent
    // unchanged.
    std::vector<Fault> faults;
    std::vector<Bytes> expect;
    bool promiscuous = false;
    // Expected value of the broadcast counter, which counts packets accepted on the all-ones
    // address.
    std::uint32_t broadcasts = 0;
};

// A holds 16 to 67 and B holds 96 to 147, so they share no value and cannot be taken for one
// another.
const Bytes A = record(0x10);
const Bytes B = record(0x60);

// LinkTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class ReceiveTable : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTable, DeliversOnlyGoodPackets) {
    const auto& c = GetParam();
    ASSERT_EQ(open(0), 0);
    if (c.promiscuous) {
        ASSERT_EQ(packet_promiscuous(1), 0);
    }
    // The handler refers to this local variable, so the armband must not be sent further requests
    // once the test body has ended.
    bool first = true;
    // The first request gets the answers of the case and later ones are echoed, which is what
    // brings the marker back.
    emu->setHandler([&](const qvemu::HostPacket& p) -> std::vector<Bytes> {
        if (!first) return {p.payload};
        first = false;
        return c.answers;
    });
    // Queued before the request, so that they meet its answers. A case must not list more faults
    // than its answers use up, or the marker would be damaged.
    emu->queueFaults(c.faults);
    const Bytes req = record(0xA0);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    // Where nothing is expected the loop does not run, and the marker must then be the very first
    // packet received.
    for (std::size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(receive(), c.expect[i]) << "packet " << i;
    const Bytes marker = record(0xC0);
    ASSERT_EQ(packet_sendto(marker.data(), 52, 0, 0), 0);
    EXPECT_EQ(receive(), marker) << "no stray packet before the marker";
    uint32_t stats[6];
    packet_getstats(stats);
    EXPECT_EQ(stats[3], c.broadcasts);
}

// In missingEndThenGood the extra 0x00 takes the place of the lost end byte; without it B's start
// byte would be swallowed and B lost as well. The leading garbage holds two false starts: 0xAB
// 0x02 fails at the type, and 0xAB 0x04 0x3D gets one byte further and fails at the length, 61.
// The splits fall after the start byte, inside the body and just before the end bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveTable,
    ::testing::Values(
        ReceiveCase{"badSumThenGood", {A, B}, {Fault::badSum()}, {B}},
        ReceiveCase{"missingEndThenGood", {A, B}, {Fault::missingEnd(), Fault::garbage({0x00})}, {B}},
        ReceiveCase{"ackThenGood", {A, B}, {Fault::type(5)}, {B}},
        ReceiveCase{"nackThenGood", {A, B}, {Fault::type(6)}, {B}},
        ReceiveCase{"len20ThenGood", {A, B}, {Fault::len(20)}, {B}},
        ReceiveCase{"splitAfterStart", {A}, {Fault::split(1)}, {A}},
        ReceiveCase{"splitInBody", {A}, {Fault::split(33)}, {A}},
        ReceiveCase{"splitBeforeEnd", {A}, {Fault::split(65)}, {A}},
        ReceiveCase{"twoInOneWrite", {A, B}, {Fault::coalesce()}, {A, B}},
        ReceiveCase{"foreignDropped", {A, B}, {Fault::foreign(15)}, {B}},
        ReceiveCase{"foreignWhilePromiscuous", {A, B}, {Fault::foreign(15)}, {A, B}, true},
        ReceiveCase{"broadcastAccepted", {A}, {Fault::broadcast()}, {A}, false, 1},
        ReceiveCase{"leadingGarbage", {A}, {Fault::garbage({0x01, 0xAB, 0x02, 0xBA, 0x55, 0xAB, 0x04, 0x3D})}, {A}},
        // the start byte taken as a type byte is consumed, not looked at again
        ReceiveCase{"garbageEndingInAStartByteCostsTheFrame", {A}, {Fault::garbage({0x01, 0xAB})}, {}},
        ReceiveCase{"delayed", {A}, {Fault::delay(300)}, {A}}, ReceiveCase{"dropped", {A, B}, {Fault::drop()}, {B}}),
    [](const auto& info) { return std::string(info.param.name); });

// The armband reads the request but answers nothing, so the receive wait has to run out by itself.
TEST_F(LinkTest, SilenceTimesOutWithNothingCounted) {
    ASSERT_EQ(open(0), 0);
    emu->setHandler([](const qvemu::HostPacket&) { return std::vector<Bytes>{}; });
    const Bytes req = record(1);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    // Taken after the send, so the measured time is the receive wait alone. The lower bound
    // catches a call that gives up early, and the upper one leaves room for a slow machine.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(receive().empty());
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 700ms);
    EXPECT_LT(waited, 2000ms);
    uint32_t stats[6];
    packet_getstats(stats);
    EXPECT_EQ(stats[0], 0u);
}

// A different record in each round means a packet left over from the round before would not match.
TEST_F(LinkTest, DestroyAndInitAgainOnEveryCall) {
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(open(0), 0) << "call " << call;
        const Bytes req = record(static_cast<std::uint8_t>(call));
        ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
        EXPECT_EQ(receive(), req);
        EXPECT_EQ(packet_destroy(), 0);
    }
}

// Three answers arrive for one request and a single one is read, so two are waiting when the link
// is closed.
TEST_F(LinkTest, PacketsLeftInTheQueueGoWithDestroy) {
    ASSERT_EQ(open(0), 0);
    bool first = true;
    emu->setHandler([&](const qvemu::HostPacket& p) -> std::vector<Bytes> {
        if (!first) return {p.payload};
        first = false;
        return {record(1), record(2), record(3)};
    });
    const Bytes req = record(0x40);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    EXPECT_EQ(receive(), record(1));
    // Without these waits the two packets might still be on their way through the tty, and the
    // test would no longer show that the queue itself is emptied.
    ASSERT_TRUE(emu->waitIdle(2000ms));
    std::this_thread::sleep_for(50ms);  // the receive thread has queued the other two
    EXPECT_EQ(packet_destroy(), 0);
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    // The echo starts at 0x40, so either of the leftover packets, starting at 2 and 3, would be
    // told apart from it.
    EXPECT_EQ(receive(), req) << "nothing from the last call";
}

// Attach value 1 selects a medium without radio frames: the payload goes out between two four-byte
// markers, 18 bytes in all, and no addresses are set. The bytes are joined before comparing
// because the armband may record them in more than one piece.
TEST_F(LinkTest, BlockMediumWritesItsMarkersAndReceivesNothing) {
    ASSERT_EQ(packet_attach(1), 0);
    ASSERT_EQ(packet_init(portName(com).c_str(), 921600), 0);
    const Bytes payload(10, 'x');
    EXPECT_EQ(packet_sendto(payload.data(), 10, 0, 0), 0);
    ASSERT_TRUE(emu->waitForFrames(1, 2000ms));
    std::this_thread::sleep_for(20ms);
    Bytes seen;
    for (const auto& f : emu->frames()) seen.insert(seen.end(), f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "pkt0xxxxxxxxxxpkt1");
    std::uint8_t buf[64];
    EXPECT_EQ(packet_recvfrom(buf, 64, nullptr, nullptr), -1);
    EXPECT_EQ(packet_destroy(), 0);
}

TEST_F(LinkTest, ExclusiveOpenKeepsOthersOut) {
    ASSERT_EQ(open(0), 0);
    // root ignores TIOCEXCL: the second opener drops to nobody (an ordinary
    // user's own second opener is kept out as well); it opens the pty itself with a plain system call: the device
    // simulator's interposed open() cannot reach its sockets as nobody
    const std::string slave = bed->slavePath(id);
    ASSERT_FALSE(slave.empty());
    // The tty must be open to everyone, otherwise the child would be stopped by its permissions
    // and not by the exclusive flag.
    ASSERT_TRUE(bed->shareWithEveryone(id));
    auto childOpens = [&] {
        // The child reports through its exit code: 0 for opened, 1 for busy, 3 when it could not
        // drop its rights, and 100 plus errno otherwise, so a permission error (13) shows as 113
        // and is not mistaken for busy. It leaves with _exit so that it does not run the exit
        // handlers inherited from the test process.
        const pid_t pid = fork();
        if (pid == 0) {
            // The group is changed first, since after setuid the process no longer has the right
            // to change it.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            const int fd = static_cast<int>(
                syscall(SYS_openat, AT_FDCWD, slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            _exit(fd >= 0 ? 0 : (errno == EBUSY ? 1 : 100 + errno));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childOpens(), 1) << "busy while the library holds it";
    EXPECT_EQ(packet_destroy(), 0);
    EXPECT_EQ(childOpens(), 0) << "the close cleared the exclusive flag";
}

// The recorder starts after SetUp, so the removal is entry 0 and the return entry 1.
TEST_F(LinkTest, UnplugMidCallThenReplug) {
    Events ev;
    ASSERT_EQ(open(0), 0);
    // The unplug happens while the host waits for its answer: the queued fault calls the hook when
    // the armband is about to reply.
    emu->setUnplugHook([&] { bed->unplug(id); });
    emu->queueFaults({Fault::unplug()});
    const Bytes req = record(5);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    EXPECT_TRUE(receive().empty());
    ASSERT_TRUE(ev.waitFor(1));
    EXPECT_EQ(ev.at(0).name, QV_DEVICE_REMOVED_NOTIFICATION);
    // Closing succeeds even though the device has already gone.
    EXPECT_EQ(packet_destroy(), 0);
    EXPECT_EQ(open(0), -1) << "the COM number is gone";

    bed->replug(id);
    ASSERT_TRUE(ev.waitFor(2));
    com = expectNextCom(comOf(ev.at(1)));
    // The replugged device has a new tty, so the armband has to be moved to its master before a
    // request can be answered.
    emu->setMasterFd(bed->masterFd(id));
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    EXPECT_EQ(receive(), req);
}

// The mode must be set before the unplug, because that is when the entry is either kept or
// dropped. The number is compared with com and not passed to expectNextCom, since no new one is
// given out; open() therefore uses the old port name and reaches the new tty.
TEST_F(LinkTest, ReconnectionOpensTheSameComOnTheNewTty) {
    Events ev;
    setWaitForReconnection(true);
    bed->unplug(id);
    ASSERT_TRUE(ev.waitFor(1));
    bed->replug(id);
    ASSERT_TRUE(ev.waitFor(2));
    EXPECT_EQ(comOf(ev.at(1)), com);
    emu->setMasterFd(bed->masterFd(id));
    ASSERT_EQ(open(0), 0);
    const Bytes req = record(8);
    ASSERT_EQ(packet_sendto(req.data(), 52, 0, 0), 0);
    EXPECT_EQ(receive(), req);
}

}  // namespace
