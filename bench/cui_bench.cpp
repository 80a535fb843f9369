// One port session of 200 get lines through SendCommands against the
// emulated armband on a umockdev tty, the line paced at 921600 baud in both
// directions (a reply leaves only once its request could have come in
// whole). The reference is that link's minimum for the same work: the open's
// 25 ms pause plus, per line, a 69-byte request frame and a 66-byte reply
// frame at 11 bits a character and the receiver's 5 ms end-of-burst window.
// The batch runs 7 times; the last line printed is the ratio of the median
// time to that minimum, with the ratios of the fastest and slowest run.
//
// The program runs itself again under umockdev-wrapper when it is not.
// QV_BENCH_UNPACED=1 turns the emulator's pacing off (for diagnosis). The
// emulated link listens while the port is open (Options::listening), so that
// its own wake-ups are not charged to the batch; QV_BENCH_LINK_SLEEPS=1 lets
// it sleep between requests (for diagnosis).
#include "UnderTestbed.h"
#include <benchmark/benchmark.h>

#include <libcui/cui.h>
#include <libpacket/maintainer.h>

#include <CmdResponseList.h>
#include <PortName.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLines = 200;
constexpr double kBaud = 921600.0;
constexpr double kBitsPerChar = 11.0;
constexpr double kOpenPause = 0.025;
constexpr double kBurstWindow = 0.005;
constexpr double kRequestFrame = 69.0;
constexpr double kReplyFrame = 66.0;
constexpr double kGoal = 1.05;
constexpr int kRuns = 7;

const char* const kGets[] = {"get version", "get serial",  "get capabilities", "get epoch",
                             "get banner",  "get subject", "get product",      "get stepstoday"};

double minimumSeconds() {
    return kOpenPause + kLines * ((kRequestFrame + kReplyFrame) * kBitsPerChar / kBaud + kBurstWindow);
}

struct Rig {
    std::unique_ptr<qvemu::UsbTestbed> bed;
    std::unique_ptr<qvemu::ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;
    std::string port;

    bool up() {
        bed = std::make_unique<qvemu::UsbTestbed>();
        model = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24);
        const auto id = bed->plug(5, "1");
        link = std::make_unique<qvemu::ArmbandLink>(
            bed->masterFd(id), qvemu::ArmbandLink::Options{getenv("QV_BENCH_UNPACED") == nullptr, 921600,
                                                           getenv("QV_BENCH_LINK_SLEEPS") == nullptr});
        link->setHandler(model->handler());
        link->start();
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        auto list = getSerialDeviceList();
        if (!list || list->empty()) return false;
        port = qvdll::ComPortName(list->at(0).asDict().get(QV_DEVICE_KEY_COMPORT).asInt32());
        return true;
    }
    ~Rig() {
        link.reset();
        stopSerialDeviceMaintainer();
    }
};

Rig* rig = nullptr;
std::vector<double> runs;

void BM_batch_of_200_gets(benchmark::State& state) {
    for (auto _ : state) {
        CCmdResponseList list;
        for (int i = 0; i < kLines; ++i)
            if (list.AddCmd(kGets[i % std::size(kGets)], i, 0, 0) < 0) state.SkipWithError("AddCmd failed");
        const auto start = std::chrono::steady_clock::now();
        const int r = SendCommands(rig->port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        if (r != kLines) {
            state.SkipWithError("the batch failed");
            break;
        }
        for (std::uint32_t i = 0; i < list.GetCount(); ++i)
            if (list.GetResponseCode(i) != 0 || !list.GetResponseString(i)) state.SkipWithError("a line failed");
        runs.push_back(secs);
    }
    state.counters["lines"] = kLines;
    state.counters["minimum_s"] = minimumSeconds();
}
BENCHMARK(BM_batch_of_200_gets)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvbench::underTestbed(argc, argv)) return 1;
    Rig r;
    if (!r.up()) {
        std::fprintf(stderr, "the emulated armband did not come up\n");
        return 1;
    }
    rig = &r;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig = nullptr;
    // the receiver detects a burst's end in 1 ms sleeps: how long one takes
    // on this machine now
    double slept = 0;
    for (int i = 0; i < 200; ++i) {
        const auto a = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        slept += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    }
    std::printf("a 1 ms sleep takes %.3f ms here\n", slept / 200 * 1e3);
    if (runs.empty()) return 1;
    std::sort(runs.begin(), runs.end());
    const double median = runs[runs.size() / 2];
    const double minimum = minimumSeconds();
    std::printf(
        "cui batch over %zu runs: median %.1f ms (fastest %.1f, slowest %.1f), link minimum %.1f ms, "
        "goal ratio <= %.2f\n",
        runs.size(), median * 1e3, runs.front() * 1e3, runs.back() * 1e3, minimum * 1e3, kGoal);
    std::printf("ratio=%.3f min=%.3f max=%.3f\n", median / minimum, runs.front() / minimum, runs.back() / minimum);
    return 0;
}
