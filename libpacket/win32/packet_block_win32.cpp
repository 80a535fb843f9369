// The Block medium: a raw writer ("pkt0", payload, "pkt1") with a reader
// thread that discards what comes in.
#include "../media.h"

#include <libpacket/maintainer.h>
#include <libpacket/serial.h>

#include <qvplatform/Clock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Size of one queue entry, and so the most that a single blockRecvfrom copies.
constexpr std::size_t kElement = 64;
// the reader's pause after each read it discards
constexpr auto kReaderPause = 10ms;
// recvfrom looks at its queue kReceiveChecks times, kReceiveCheckPause apart
constexpr int kReceiveChecks = 50;
// 50 checks at 10 ms apart make about 500 ms before a receive gives up.
constexpr auto kReceiveCheckPause = 10ms;

// -1 means that no port is open.
int gFd = -1;
std::atomic<bool> gRunning{false};
// Destroying a std::thread that is still joinable ends the program, so this one lives on the heap
// and has no destructor run at exit.
std::thread& gReader = *new std::thread;  // never destroyed while it may run
std::mutex gQueueLock;
std::deque<std::array<std::uint8_t, kElement>> gQueue;  // nothing fills it

// The descriptor is passed by value, so a later change of gFd does not reach a running reader.
void readerFunc(int fd) {
    std::uint8_t buf[1024];
    while (gRunning.load()) {
        if (ReadBuffer(fd, buf, sizeof buf) <= 0) {
            std::printf("ReadFile() failed, ThreadFunc exiting\n");
            break;
        }
        qvp::sleepFor(kReaderPause);
    }
}

void stopReader() {
    gRunning = false;
    // A reader that left its loop by itself is still joinable. It has to be joined before
    // blockInit assigns a new thread, because assigning over a joinable one ends the program.
    if (gReader.joinable()) gReader.join();
}

int blockInit(const char* portName, int speed) {
    {
        std::lock_guard<std::mutex> g(gQueueLock);
        gQueue.clear();
    }
    s_verbose = 0;
    stopReader();
    gFd = OpenSerialComPort(GetPortNumberFromComPortStr(portName), 0, 1);
    if (gFd < 0) return -1;
    (void)setSerialConfig(gFd, speed, 8, 0, 0, 0);
    // The flag must be set before the thread exists, or the reader could find it false and leave
    // at once.
    gRunning = true;
    try {
        gReader = std::thread(readerFunc, gFd);
    } catch (...) {
        std::printf("CreateThread(ThreadFunc) failed, 0x%x\n", 0u);
        gRunning = false;
        CloseSerialPort(gFd);  // an exclusive port must not stay open
        gFd = -1;
        return -1;
    }
    return 0;
}

// The two address arguments are ignored, since the line carries just the marks and the payload: 3
// payload bytes go out as 4 + 3 + 4 = 11.
int blockSendto(const void* payload, int length, uint32_t, uint32_t) {
    if (s_verbose) {
        std::printf("packet_send\r");
        dumpbytes(payload, length);
    }
    if (WriteBuffer(gFd, "pkt0", 4) <= 0) {
        std::printf("WriteFile(pkt0) failed");
        return -1;
    }
    if (WriteBuffer(gFd, payload, length) <= 0) {
        std::printf("WriteFile() failed");
        return -1;
    }
    if (WriteBuffer(gFd, "pkt1", 4) <= 0) {
        std::printf("WriteFile(pkt1) failed");
        return -1;
    }
    return 0;
}

int blockRecvfrom(void* buffer, int length, uint32_t*, uint32_t*) {
    for (int i = 0; i < kReceiveChecks; ++i) {
        {
            // The lock covers one look at the queue and is released before the sleep, so a waiting
            // receive does not block blockInit or blockDestroy.
            std::lock_guard<std::mutex> g(gQueueLock);
            if (!gQueue.empty()) {
                // The copy is cut to the entry size and a negative length copies nothing: 100
                // gives 64, 20 gives 20, -1 gives 0.
                const std::size_t n =
                    length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), kElement);
                std::memcpy(buffer, gQueue.front().data(), n);
                gQueue.pop_front();
                // Success is 0, not the number of bytes copied.
                return 0;
            }
        }
        qvp::sleepFor(kReceiveCheckPause);
    }
    return -1;
}

int blockSetaddr(uint32_t, uint32_t) { return 0; }
// Reports success but leaves the caller's two variables as they were.
int blockGetaddr(uint32_t*, uint32_t*) { return 0; }

int blockDestroy() {
    if (s_verbose) std::printf("libpacket/win32/packet_block_win32 %s --- waiting for thread\r", "packet_destroy");
    // The reader is joined before the port is closed, so it cannot read from a descriptor number
    // that has been closed or given to another file.
    stopReader();
    {
        std::lock_guard<std::mutex> g(gQueueLock);
        gQueue.clear();
    }
    const int fd = gFd;
    // With gFd back at -1, a second destroy closes nothing and still returns 0.
    gFd = -1;
    if (fd >= 0) CloseSerialPort(fd);
    return 0;
}

}  // namespace

namespace libpacket {

// The two null entries are the promiscuous and medium operations, which Block does not have.
const packet_vector pvec_block = {
    "Block/Win32", blockInit, nullptr, nullptr, blockSendto, blockRecvfrom, blockSetaddr, blockGetaddr, blockDestroy,
};

}  // namespace libpacket
