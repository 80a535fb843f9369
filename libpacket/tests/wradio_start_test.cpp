// The WRadio medium's start and stop of its receive thread, on a stand-in
// radio link: a thread that starts late still opens the link, one that never
// signals within the bound fails init with nothing left open, and destroy
// wakes a thread that waits for input instead of letting it end its window.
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
std::atomic<int> gWakes{0};
std::atomic<bool> gWoken{false};

}  // namespace

namespace libpacket {
int openLink(PacketHandle* link, int, const char*) {
    ++gOpens;
    link->port = 42;
    return 0;
}
void settleLink(qvp::Nanos) {}
}  // namespace libpacket

extern "C" {
int WSendPacket(PacketHandle*, const uint8_t*, unsigned int) { return 0; }
// an idle line whose window only the wake ends (bounded)
int WReceivePacket(PacketHandle*, uint8_t*, uint16_t*, void*) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!gWoken.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return -1;
}
int WFinalizePacketComm(int) {
    ++gCloses;
    return 0;
}
}

namespace libpacket {
void wakeReceive() {
    ++gWakes;
    gWoken = true;
}
void clearReceiveWake() { gWoken = false; }
// the stand-in port never leaves
bool portGone(int) { return false; }
}  // namespace libpacket

namespace {

const packet_vector& wradio() { return libpacket::pvec_wradio; }

class ReceiveStart : public ::testing::Test {
protected:
    void SetUp() override {
        gOpens = 0;
        gCloses = 0;
        gWakes = 0;
        gWoken = false;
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

TEST_F(ReceiveStart, DestroyWakesTheReceiveWaitAndClearsTheWake) {
    ASSERT_EQ(wradio().init("\\\\.\\COM1", 921600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wradio().destroy(), 0);
    // the stand-in's wait ends only by the wake or after 10 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(gWakes.load(), 1);
    EXPECT_FALSE(gWoken.load());
    EXPECT_EQ(gCloses.load(), 1);
    // the next link's thread waits again
    ASSERT_EQ(wradio().init("\\\\.\\COM1", 921600), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gWakes.load(), 1);
    EXPECT_EQ(wradio().destroy(), 0);
    EXPECT_EQ(gWakes.load(), 2);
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
