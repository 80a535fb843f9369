// The receive path of libpacket fed a continuous stream of valid 66-byte
// radio frames over a pseudo-terminal by the unpaced emulated armband:
// frames per second delivered to packet_recvfrom, beside a raw pty byte copy
// in the same run. The line rate is 921600 baud at 11 bits a character:
// 1,270 frames/s. The last line gives the ratio to it.
//
// The device comes through the USB test bed, so the program runs itself
// under umockdev-wrapper when it is not already.
#include <libpacket/maintainer.h>
#include <libpacket/packet.h>

#include <qv_settings.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/UsbTestbed.h>

#include <benchmark/benchmark.h>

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
double gRawFramesPerSec = 0;
std::uint64_t gLost = 0;
std::uint64_t gDelivered = 0;

std::vector<std::uint8_t> frame(std::uint32_t seq) {
    std::vector<std::uint8_t> p(52, 0);
    std::memcpy(p.data(), &seq, 4);
    return qvemu::ArmbandLink::radioFrame(4, 0xFFFFFFFF, kOwn, p);
}

void BM_PacketReceive(benchmark::State& state) {
    qvemu::UsbTestbed bed;
    const auto id = bed.plug(5, "1");
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    auto list = getSerialDeviceList();
    if (!list || list->empty()) {
        state.SkipWithError("no device");
        return;
    }
    const int com = list->front().asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
    qvemu::ArmbandLink link(bed.masterFd(id), qvemu::ArmbandLink::Options{false, 921600});
    link.start();
    packet_attach(3);
    packet_setaddr(kOwn, 0xFFFFFFFF);
    packet_medium(0);
    const std::string port = "\\\\.\\COM" + std::to_string(com);
    if (packet_init(port.c_str(), 921600) != 0) {
        state.SkipWithError("packet_init failed");
        return;
    }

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
    packet_destroy();
    link.stop();
    stopSerialDeviceMaintainer();

    gPacketFramesPerSec = secs > 0 ? static_cast<double>(delivered) / secs : 0;
    gDelivered = delivered;
    gLost = lost;
    state.counters["frames/s"] = gPacketFramesPerSec;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["x_line_rate"] = gPacketFramesPerSec / kLineRateFrames;
}
BENCHMARK(BM_PacketReceive)->Iterations(60000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawPtyCopy(benchmark::State& state) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty");
        return;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::atomic<bool> feeding{true};
    // non-blocking, so that the feeder sees the end even while the pty is full
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::thread feeder([&] {
        std::vector<std::uint8_t> block(66 * 62, 0x5A);
        while (feeding) {
            if (write(master, block.data(), block.size()) >= 0) continue;
            if (errno != EAGAIN && errno != EINTR) break;
            pollfd p{master, POLLOUT, 0};
            (void)poll(&p, 1, 10);
        }
    });
    std::uint8_t buf[66 * 62];
    std::uint64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const ssize_t n = read(slave, buf, sizeof buf);
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    feeding = false;
    feeder.join();
    close(slave);
    close(master);
    gRawFramesPerSec = secs > 0 ? static_cast<double>(bytes) / 66.0 / secs : 0;
    state.counters["frames/s"] = gRawFramesPerSec;
    state.counters["x_line_rate"] = gRawFramesPerSec / kLineRateFrames;
}
BENCHMARK(BM_RawPtyCopy)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvemu::UsbTestbed::available()) {
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = gPacketFramesPerSec / kLineRateFrames;
    std::printf("packet_recvfrom %.0f frames/s (%llu delivered, %llu lost) = %.1fx line rate (1,270 frames/s at 921600 "
                "baud); raw pty copy %.0f frames/s = %.1fx; goal 10x: %s\n",
                gPacketFramesPerSec, static_cast<unsigned long long>(gDelivered),
                static_cast<unsigned long long>(gLost), ratio, gRawFramesPerSec, gRawFramesPerSec / kLineRateFrames,
                ratio >= 10.0 && gLost == 0 ? "met" : "NOT met");
    return 0;
}
