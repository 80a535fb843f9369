// The radio link's receive step on a plain pseudo-terminal, with the
// process clock replaced so that its poll windows show as time.
#include <libpacket/radio.h>
#include <libpacket/serial.h>

#include "frames.h"

#include <qvplatform/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <pty.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The body holds the source in bytes 0 to 3 and the destination in bytes 4 to 7, both big-endian,
// then 52 payload bytes that count up from seed. The first payload byte therefore tells a test
// which frame it got.
std::vector<std::uint8_t> frameTo(std::uint32_t dst, std::uint8_t seed) {
    std::uint8_t body[60] = {};
    libpacket::putBE32(body, 0x0A0B0C0D);
    libpacket::putBE32(body + 4, dst);
    for (int i = 0; i < 52; ++i) body[8 + i] = static_cast<std::uint8_t>(seed + i);
    const auto f = libpacket::radioFrame(4, 60, 0, body);
    return {f.begin(), f.end()};
}

class Receive : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        char name[64];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // The slave is opened again by name through the library, so the port under test has the
        // library's own line settings. The master stays open as the radio's end.
        close(slave);
        link.port = OpenSerialPort(name, 0, 0);
        ASSERT_GE(link.port, 0);
        link.own_addr = 14;
        link.mode = PACKET_MODE_CABLE;
        drain();
    }
    void TearDown() override {
        drain();
        CloseSerialPort(link.port);
        close(master);
    }
    // Leaves the process-wide receiver empty for the next test.
    void drain() {
        // On a manual clock the receives run through their poll windows without real waiting, so
        // draining costs almost no time.
        qvp::ManualClock fast;
        qvp::ScopedClock use(fast);
        std::uint8_t out[52];
        std::uint16_t r;
        for (int i = 0; i < 20; ++i) (void)WReceivePacket(&link, out, &r, nullptr);
    }
    void fromRadio(const std::vector<std::uint8_t>& b) {
        ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        // This is a real sleep that lets the bytes cross the pseudo-terminal. A manual clock
        // installed by the test does not move with it.
        std::this_thread::sleep_for(5ms);
    }

    int master = -1;
    PacketHandle link{-1, 0, 0, 0, 0, 0, 0, PACKET_MODE_CABLE};
};

TEST_F(Receive, ABufferedFrameGoesOutWithoutAPollWindow) {
    auto two = frameTo(14, 1);
    const auto second = frameTo(14, 2);
    two.insert(two.end(), second.begin(), second.end());
    // Both frames go out in one write, so the first receive can read them together and the second
    // has to come from the buffer.
    fromRadio(two);

    qvp::ManualClock clock;
    qvp::ScopedClock use(clock);
    std::uint8_t out[52];
    // A start value of 7 proves that the receive writes the 0 checked below.
    std::uint16_t reserved = 7;
    // 52 is the 60-byte body less the 8 address bytes.
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), 52);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(link.last_src, 0x0A0B0C0Du);
    const auto before = clock.now();
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), 52);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(clock.now() - before, qvp::Nanos(0)) << "the second frame was buffered already";

    // an idle line costs the whole cable window of 30 polls
    const auto idle = clock.now();
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), -1);
    EXPECT_EQ(clock.now() - idle, 30ms);
    // a burst ends 5 ms after its last byte
    fromRadio({0x00});
    const auto burst = clock.now();
    // The 5 ms come from the receive alone, since the real sleep in fromRadio does not show on the
    // manual clock.
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), -1);
    EXPECT_EQ(clock.now() - burst, 5ms);
    link.mode = PACKET_MODE_RADIO;
    const auto idleRadio = clock.now();
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), -1);
    // Radio mode waits twice as long on an idle line as the 30 ms of cable mode.
    EXPECT_EQ(clock.now() - idleRadio, 60ms);
}

TEST_F(Receive, ForeignIsZeroBadLengthIsMinusOne) {
    std::uint8_t out[52] = {};
    std::uint16_t reserved;
    fromRadio(frameTo(15, 1));
    // Address 15 is not the link's own 14. The result 0 means a whole frame for someone else,
    // while -1 means no usable frame.
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), 0);
    EXPECT_EQ(out[0], 0) << "nothing copied";
    link.promiscuous = 1;
    fromRadio(frameTo(15, 3));
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), 52);
    EXPECT_EQ(link.last_dst, 15u);
    link.promiscuous = 0;
    std::uint8_t body[60] = {};
    const auto len20 = libpacket::radioFrame(4, 20, 0, body);
    fromRadio({len20.begin(), len20.end()});
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), -1);
}

TEST_F(Receive, AFrameSplitAcrossCallsAndAPortReopen) {
    // The destination 0xFFFFFFFF is accepted although the link's own address is 14.
    const auto f = frameTo(0xFFFFFFFF, 9);
    std::uint8_t out[52];
    std::uint16_t reserved;
    fromRadio({f.begin(), f.begin() + 30});
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), -1);
    // the assembler keeps its state over a close and an open
    CloseSerialPort(link.port);
    int slave = -1;
    char name[64];
    close(master);
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    link.port = OpenSerialPort(name, 0, 0);
    // The new pseudo-terminal has seen nothing of the first 30 bytes, so a complete frame here
    // proves that they were kept in the process and not in the port.
    fromRadio({f.begin() + 30, f.end()});
    EXPECT_EQ(WReceivePacket(&link, out, &reserved, nullptr), 52);
    EXPECT_EQ(out[0], 9);
}

TEST(Send, RefusesWhatCannotBeFramed) {
    PacketHandle link{-1, 0, 1, 2, 0, 0, 0, PACKET_MODE_CABLE};
    std::uint8_t p[300] = {};
    EXPECT_EQ(WSendPacket(&link, p, 248), -1);
    EXPECT_EQ(WSendPacket(nullptr, p, 10), -1);
    EXPECT_EQ(WSendPacket(&link, nullptr, 10), -1);
    // A null link is refused even though the output buffer is valid.
    EXPECT_EQ(WReceivePacket(nullptr, p, nullptr, nullptr), -1);
}

}  // namespace
