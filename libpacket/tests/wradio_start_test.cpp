// The WRadio medium's start of its receive thread, on a stand-in radio link:
// a thread that starts late still opens the link, one that never signals
// within the bound fails init with nothing left open.
#include "internal.h"
#include "media.h"

#include <libpacket/radio.h>

#include <qvplatform/Clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// the radio link and the packet interface's globals, as the medium uses them
extern "C" {
struct packet_softc packet_softc = {};
int32_t s_verbose = 0;
void dumpbytes(const void*, int) {}
}

namespace {

std::atomic<int> gOpens{0};
std::atomic<int> gCloses{0};

}  // namespace

extern "C" {
int WInitPacketComm(PacketHandle* link, int, const char*) {
    ++gOpens;
    link->port = 42;
    return 0;
}
int WSendPacket(PacketHandle*, const uint8_t*, unsigned int) { return 0; }
int WReceivePacket(PacketHandle*, uint8_t*, uint16_t*, void*) { return 0; }
int WFinalizePacketComm(int) {
    ++gCloses;
    return 0;
}
}

// the stand-in port never leaves
bool libpacket::portGone(int) { return false; }

namespace {

const packet_vector& wradio() { return libpacket::pvec_wradio; }

class ReceiveStart : public ::testing::Test {
protected:
    void SetUp() override {
        gOpens = 0;
        gCloses = 0;
    }
    void TearDown() override { libpacket::setReceiveStartHook(nullptr); }
};

// Well past the 100 ms the receive thread once had to start in.
void startLate(const std::atomic<bool>&) { std::this_thread::sleep_for(300ms); }

TEST_F(ReceiveStart, AThreadThatStartsLateStillOpensTheLink) {
    libpacket::setReceiveStartHook(&startLate);
    ASSERT_EQ(wradio().init("\\\\.\\COM1", 921600), 0);
    EXPECT_EQ(gOpens.load(), 1);
    EXPECT_EQ(gCloses.load(), 0);
    EXPECT_EQ(wradio().destroy(), 0);
    EXPECT_EQ(gCloses.load(), 1);
}

qvp::ManualClock* gClock = nullptr;

// Lets the process clock run past the wait's bound, then holds the thread
// until init gives up on it (bounded: init gives up within its real bound).
void neverSignal(const std::atomic<bool>& running) {
    gClock->advance(6s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (running.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

TEST_F(ReceiveStart, AThreadThatNeverSignalsFailsInitAndLeavesNothingOpen) {
    qvp::ManualClock clock;
    gClock = &clock;
    qvp::ScopedClock scoped(clock);
    libpacket::setReceiveStartHook(&neverSignal);
    testing::internal::CaptureStdout();
    const int r = wradio().init("\\\\.\\COM1", 921600);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("CreateThread(ThreadFunc) failed, 0x0\n"), std::string::npos) << out;
    EXPECT_EQ(gCloses.load(), 1);
    // the medium opens again once the thread starts normally
    libpacket::setReceiveStartHook(nullptr);
    EXPECT_EQ(wradio().init("\\\\.\\COM1", 921600), 0);
    EXPECT_EQ(wradio().destroy(), 0);
    EXPECT_EQ(gCloses.load(), 2);
}

}  // namespace
