// The receive path of libpacket over a pseudo-terminal, two ways:
// - streaming: the unpaced emulated armband sends valid 66-byte radio frames
//   back to back; frames per second delivered to packet_recvfrom beside the
//   line rate (921600 baud at 11 bits a character: 1,270 frames/s);
// - exchanges, as the command libraries use the link: a request, a burst of
//   reply frames, the receiver's 5 ms end-of-burst window, against the
//   emulator paced at the line rate in both directions, beside the link's
//   minimum for one exchange (the request's 69 and the replies' 66 bytes at
//   the line rate, plus the 5 ms window).
// It also times the close of a port session (packet_destroy). Both
// references are computed, so they do not move from run to run. The
// last line gives the exchanges' ratio to their minimum (the worse burst).
//
// The device comes through the USB test bed, so the program runs itself
// under umockdev-wrapper when it is not already.
#include "UnderTestbed.h"
#include <libpacket/maintainer.h>
#include <libpacket/packet.h>

#include <PortName.h>
#include <qv_settings.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/UsbTestbed.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kLineRateFrames = 921600.0 / 11.0 / 66.0;  // 1,269.8 frames/s
constexpr std::uint32_t kOwn = 14;

double gPacketFramesPerSec = 0;
double gWorstExchange = 0;
std::uint64_t gLost = 0;
std::uint64_t gDelivered = 0;

std::vector<std::uint8_t> frame(std::uint32_t seq) {
    std::vector<std::uint8_t> p(52, 0);
    std::memcpy(p.data(), &seq, 4);
    return qvemu::ArmbandLink::radioFrame(4, 0xFFFFFFFF, kOwn, p);
}

// The device on the test bed with the emulated link on it, and the packet
// interface opened on its port; torn down in reverse.
struct OpenLink {
    qvemu::UsbTestbed bed;
    std::unique_ptr<qvemu::ArmbandLink> link;
    std::string port;
    bool open = false;

    OpenLink(benchmark::State& state, bool paced, qvemu::PacketHandler handler) {
        const auto id = bed.plug(5, "1");
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        auto list = getSerialDeviceList();
        if (!list || list->empty()) {
            state.SkipWithError("no device");
            return;
        }
        const int com = list->front().asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        link = std::make_unique<qvemu::ArmbandLink>(bed.masterFd(id), qvemu::ArmbandLink::Options{paced, 921600});
        if (handler) link->setHandler(std::move(handler));
        link->start();
        packet_attach(3);
        packet_setaddr(kOwn, 0xFFFFFFFF);
        packet_medium(0);
        port = qvdll::ComPortName(com);
        open = packet_init(port.c_str(), 921600) == 0;
        if (!open) state.SkipWithError("packet_init failed");
    }
    ~OpenLink() {
        if (open) packet_destroy();
        if (link) link->stop();
        stopSerialDeviceMaintainer();
    }
};

// The link's minimum for one exchange of a request and a burst of n replies.
double exchangeMinimum(int n) { return (69.0 + 66.0 * n) * 11.0 / 921600.0 + 0.005; }

void BM_PacketExchange(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    OpenLink rig(state, true, [burst](const qvemu::HostPacket& p) {
        return std::vector<std::vector<std::uint8_t>>(burst, p.payload);
    });
    if (!rig.open) return;
    std::uint8_t request[52] = {0x81};
    std::uint8_t buf[52];
    double total = 0;
    std::int64_t exchanges = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (packet_sendto(request, 52, 0, 0) < 0) {
            state.SkipWithError("send failed");
            break;
        }
        bool ok = true;
        for (int i = 0; i < burst && ok; ++i) ok = packet_recvfrom(buf, 52, nullptr, nullptr) == 0;
        if (!ok) {
            state.SkipWithError("receive timed out");
            break;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        total += secs;
        ++exchanges;
    }
    if (exchanges == 0) return;
    const double ratio = total / static_cast<double>(exchanges) / exchangeMinimum(burst);
    gWorstExchange = std::max(gWorstExchange, ratio);
    state.counters["minimum_ms"] = exchangeMinimum(burst) * 1e3;
    state.counters["x_minimum"] = ratio;
}
BENCHMARK(BM_PacketExchange)->Arg(1)->Arg(8)->Arg(200)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

// The close of a port session: how long packet_destroy takes to end the
// receive thread and close the port (the open's 25 ms pause not counted).
double gCloseMs = 0;
void BM_PortClose(benchmark::State& state) {
    OpenLink rig(state, true, nullptr);
    if (!rig.open) return;
    const std::string port = rig.port;
    double total = 0;
    std::int64_t closes = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7));  // anywhere in the idle window
        const auto t0 = std::chrono::steady_clock::now();
        packet_destroy();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        total += secs;
        ++closes;
        if (packet_init(port.c_str(), 921600) != 0) {
            rig.open = false;
            state.SkipWithError("packet_init failed");
            break;
        }
    }
    gCloseMs = closes ? total / static_cast<double>(closes) * 1e3 : 0;
    state.counters["close_ms"] = gCloseMs;
}
BENCHMARK(BM_PortClose)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PacketReceive(benchmark::State& state) {
    OpenLink rig(state, false, nullptr);
    if (!rig.open) return;
    qvemu::ArmbandLink& link = *rig.link;

    // the feeder keeps the emulator's output queue topped up
    std::atomic<bool> feeding{true};
    std::atomic<std::uint32_t> sent{0};
    std::thread feeder([&] {
        while (feeding) {
            std::vector<std::uint8_t> block;
            block.reserve(256 * 66);
            for (int i = 0; i < 256; ++i) {
                const auto f = frame(sent++);
                block.insert(block.end(), f.begin(), f.end());
            }
            link.sendRaw(std::move(block));
            while (feeding && !link.waitIdle(std::chrono::milliseconds(50))) {
            }
        }
    });

    std::uint8_t buf[52];
    std::uint32_t expect = 0;
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (packet_recvfrom(buf, 52, nullptr, nullptr) != 0) {
            state.SkipWithError("receive timed out");
            break;
        }
        std::uint32_t seq;
        std::memcpy(&seq, buf, 4);
        if (seq != expect) lost += seq > expect ? seq - expect : 1;
        expect = seq + 1;
        ++delivered;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    feeding = false;
    feeder.join();

    gPacketFramesPerSec = secs > 0 ? static_cast<double>(delivered) / secs : 0;
    gDelivered = delivered;
    gLost = lost;
    state.counters["frames/s"] = gPacketFramesPerSec;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["x_line_rate"] = gPacketFramesPerSec / kLineRateFrames;
}
BENCHMARK(BM_PacketReceive)->Iterations(60000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvbench::underTestbed(argc, argv)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = gPacketFramesPerSec / kLineRateFrames;
    std::printf(
        "streaming: packet_recvfrom %.0f frames/s (%llu delivered, %llu lost) = %.1fx line rate (1,270 "
        "frames/s at 921600 baud); goal 10x: %s\n",
        gPacketFramesPerSec, static_cast<unsigned long long>(gDelivered), static_cast<unsigned long long>(gLost), ratio,
        ratio >= 10.0 && gLost == 0 ? "met" : "NOT met");
    std::printf("a port close takes %.3f ms\n", gCloseMs);
    std::printf("exchanges (request, reply burst, window) against the paced link: worst %.3f x its minimum\n",
                gWorstExchange);
    std::printf("ratio=%.3f\n", gWorstExchange);
    return 0;
}
