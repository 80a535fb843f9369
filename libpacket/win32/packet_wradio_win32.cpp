// The WRadio medium: the radio frame link with a receive thread that queues
// every packet for packet_recvfrom.
//
// This folder is Linux code under the names the media are known by: the
// medium table calls them "Loopback/Win32", "Block/Win32" and "WRadio/Win32",
// and their destroy traces print these source paths, so the folder and file
// names stay.
#include "../internal.h"
#include "../media.h"

#include <libpacket/radio.h>
#include <libpacket/serial.h>
#include <libpacket/timing.h>

#include <qvplatform/Clock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Element {
    std::uint32_t src;
    std::uint32_t dst;
    std::array<std::uint8_t, PACKET_RX_PAYLOAD> payload;
};

PacketHandle gLink = {-1, 0, 0, 0, 0, 0, 0, PACKET_MODE_CABLE};

// never destroyed: the receive thread may still run at static destruction
std::mutex& gQueueLock = *new std::mutex;
std::condition_variable& gQueueCond = *new std::condition_variable;
std::deque<Element>& gQueue = *new std::deque<Element>;
std::thread& gThread = *new std::thread;
std::atomic<bool> gRunning{false};  // the thread runs; cleared to stop it
std::atomic<bool> gStarted{false};  // the thread has begun
std::mutex gStartLock;
std::condition_variable gStartCond;
std::atomic<libpacket::ReceiveStartHook> gStartHook{nullptr};

// The thread is made while the line settles after the open.
void threadFunc() {
    if (auto hook = gStartHook.load()) hook(gRunning);
    // init gave up on this thread before it ran
    if (!gRunning.load()) return;
    {
        std::lock_guard<std::mutex> g(gStartLock);
        gStarted = true;
    }
    gStartCond.notify_all();
    // the end of a reply burst is a timed wait: it must not end late
    qvp::preciseTimedWaits();
    std::uint8_t buf[PACKET_RX_PAYLOAD];
    std::uint16_t reserved = 0;
    int iteration = 0;
    while (gRunning.load()) {
        const int len = WReceivePacket(&gLink, buf, &reserved, nullptr);
        if (len >= 1 && len <= PACKET_RX_PAYLOAD) {
            if (s_verbose) {
                std::printf("%d: ThreadFunc(): %d\n", iteration, len);
                dumpbytes(buf, len);
            }
            Element e{gLink.last_src, gLink.last_dst, {}};
            std::memcpy(e.payload.data(), buf, PACKET_RX_PAYLOAD);
            try {
                std::lock_guard<std::mutex> g(gQueueLock);
                gQueue.push_back(e);
            } catch (const std::bad_alloc&) {
                std::printf("replyfunc(): malloc(%d) failed\r\n", static_cast<int>(sizeof(Element)));
                continue;
            }
            gQueueCond.notify_one();
        } else if (len > PACKET_RX_PAYLOAD) {
            std::fprintf(stderr, "ThreadFunc(): Corrupt packet, len: %d, ignored\r\n", len);
        } else if (gRunning.load()) {
            // a waiting receive looks at its time-out and the port again
            gQueueCond.notify_all();
            qvp::sleepFor(libpacket::timing::kReceiveThreadPause);
        }
        ++iteration;
    }
}

void stopThread() {
    gRunning = false;
    if (gThread.joinable()) {
        // the thread leaves its receive wait at once instead of ending its window
        libpacket::wakeReceive();
        gThread.join();
        libpacket::clearReceiveWake();
    }
    gStarted = false;
}

void clearQueue() {
    std::lock_guard<std::mutex> g(gQueueLock);
    gQueue.clear();
}

int wrInit(const char* portName, int speed) {
    stopThread();  // a link left open by a failed init or a missing destroy
    if (gLink.port >= 0) {
        WFinalizePacketComm(gLink.port);
        gLink.port = -1;
    }
    clearQueue();
    gLink.promiscuous = 0;
    s_verbose = 0;
    gLink.trace = 0;
    gLink.own_addr = packet_softc.own_addr;
    gLink.peer_addr = packet_softc.peer_addr;

    int tries = 0;
    while (libpacket::openLink(&gLink, speed, portName) != 0) {
        if (++tries == 5) return -1;
        std::this_thread::yield();
    }
    // the line settles from here: the thread is made meanwhile
    const qvp::Nanos settleFrom = qvp::monotonicNow();
    const auto deadline = settleFrom + libpacket::timing::kReceiveThreadStartWait;
    const auto realDeadline = std::chrono::steady_clock::now() + libpacket::timing::kReceiveThreadStartWait;
    gRunning = true;
    gStarted = false;
    try {
        gThread = std::thread(threadFunc);
    } catch (const std::system_error& e) {
        std::printf("CreateThread(ThreadFunc) failed, 0x%x\n", static_cast<unsigned>(e.code().value()));
        gRunning = false;
        WFinalizePacketComm(gLink.port);
        gLink.port = -1;
        return -1;
    }
    libpacket::settleLink(settleFrom);
    bool started = false;
    {
        if (s_verbose) std::printf("%s waiting for ThreadFunc thread starting.\n", "packet_init");
        std::unique_lock<std::mutex> g(gStartLock);
        while (!(started = gStarted.load())) {
            if (qvp::monotonicNow() >= deadline || std::chrono::steady_clock::now() >= realDeadline) break;
            gStartCond.wait_for(g, libpacket::timing::kReceiveThreadStartCheck);
        }
        if (started && s_verbose) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qvp::monotonicNow());
            std::printf("%s maintainer ThreadFunc is running. timeout %d\n", "packet_init",
                        static_cast<int>(left.count()));
        }
    }
    if (!started) {
        std::printf("CreateThread(ThreadFunc) failed, 0x%x\n", 0u);
        // nothing stays open: the port was taken for exclusive use
        stopThread();
        WFinalizePacketComm(gLink.port);
        gLink.port = -1;
        clearQueue();
        return -1;
    }
    return 0;
}

int wrPromiscuous(int on) {
    gLink.promiscuous = on ? 1 : 0;
    return 0;
}

int wrMedium(int selector) {
    if (selector == 0)
        gLink.mode = PACKET_MODE_CABLE;
    else if (selector == 1)
        gLink.mode = PACKET_MODE_RADIO;
    else
        return -1;
    return 0;
}

int wrSendto(const void* payload, int length, uint32_t own, uint32_t peer) {
    if (own) gLink.own_addr = own;
    if (peer) gLink.peer_addr = peer;
    if (s_verbose) {
        std::printf("packet_send(radio):\n");
        dumpbytes(payload, length);
    }
    if (length < 0) return 0;
    (void)WSendPacket(&gLink, static_cast<const std::uint8_t*>(payload), static_cast<unsigned>(length));
    return 0;
}

int wrRecvfrom(void* buffer, int length, uint32_t* src, uint32_t* dst) {
    // the receive wait on the process clock, and never more in real time
    const auto deadline = qvp::monotonicNow() + libpacket::timing::kReceiveWait;
    const auto realDeadline = std::chrono::steady_clock::now() + libpacket::timing::kReceiveWait;
    std::unique_lock<std::mutex> g(gQueueLock);
    while (gQueue.empty()) {
        if (libpacket::portGone(gLink.port)) return -1;  // unplugged: no reply is coming
        const auto left = deadline - qvp::monotonicNow();
        const auto realLeft = realDeadline - std::chrono::steady_clock::now();
        if (left <= qvp::Nanos(0) || realLeft <= std::chrono::nanoseconds(0)) return -1;
        // woken by a packet, or by the receive thread at the end of each
        // window without one, so that the wait sleeps through a reply's
        // line time instead of waking every few milliseconds
        gQueueCond.wait_for(g, std::min<std::chrono::nanoseconds>(left, realLeft));
    }
    const Element e = gQueue.front();
    gQueue.pop_front();
    g.unlock();
    if (src) *src = e.src;
    if (dst) *dst = e.dst;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), PACKET_RX_PAYLOAD);
    std::memcpy(buffer, e.payload.data(), n);
    return 0;
}

int wrSetaddr(uint32_t own, uint32_t peer) {
    if (own) gLink.own_addr = own;
    if (peer) gLink.peer_addr = peer;
    return 0;
}

int wrGetaddr(uint32_t* own, uint32_t* peer) {
    if (own) *own = gLink.own_addr;
    if (peer) *peer = gLink.peer_addr;
    return 0;
}

int wrDestroy() {
    if (s_verbose && gThread.joinable())
        std::printf("libpacket/win32/packet_wradio_win32 %s --- waiting for thread\r", "packet_destroy");
    stopThread();
    if (gLink.port >= 0) WFinalizePacketComm(gLink.port);
    gLink.port = -1;
    clearQueue();
    return 0;
}

}  // namespace

namespace libpacket {

ReceiveStartHook setReceiveStartHook(ReceiveStartHook hook) { return gStartHook.exchange(hook); }

const packet_vector pvec_wradio = {
    "WRadio/Win32", wrInit, wrPromiscuous, wrMedium, wrSendto, wrRecvfrom, wrSetaddr, wrGetaddr, wrDestroy,
};

}  // namespace libpacket
