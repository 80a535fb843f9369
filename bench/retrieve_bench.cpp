// A keyed retrieve of the armband's data file through SendCommands against
// the emulated armband on a umockdev tty: once with the armband's output
// paced at 921600 baud, once unpaced, beside a raw pty byte copy of the same
// bytes. The reference is the line's minimum for the file: per chunk of
// 8,800 bytes a 69-byte request and the reply frames of 66 bytes, at 11 bits
// a character, plus one size exchange. Every dump is checked against the
// file. The last line printed is
//   throttled_ratio=R unthrottled_speedup=S peak_rss_mib=M
// R the paced time over the minimum, S the minimum over the unpaced time, M
// the peak resident memory of the process. The CPU column and the
// process_cpu_s counter are the whole process's (its receive thread too).
//
// Option --bytes N (default 3,145,728). The program runs itself again under
// umockdev-wrapper when it is not.
#include "UnderTestbed.h"
#include <benchmark/benchmark.h>

#include <libcui/cui.h>
#include <libpacket/maintainer.h>

#include <CmdResponseList.h>
#include <PortName.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/DataFile.h>
#include <qvemu/UsbTestbed.h>

#include "../libcui/tests/test_descrambler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kBaud = 921600.0;
constexpr double kBitsPerChar = 11.0;
constexpr double kRequestFrame = 69.0;
constexpr double kReplyFrame = 66.0;
constexpr std::uint32_t kChunk = 8800;
constexpr std::uint32_t kSeed = 2026;
const char* const kKey = "0123456789ABCDEF0123456789ABCDEF";

std::uint32_t fileBytes = 3145728;

std::uint64_t lineCharacters() {
    const std::uint64_t chunks = fileBytes / kChunk + (fileBytes % kChunk ? 1 : 0);
    const std::uint64_t packets = (fileBytes / kChunk) * (kChunk / 44) + ((fileBytes % kChunk) + 43) / 44;
    return static_cast<std::uint64_t>(chunks * kRequestFrame + packets * kReplyFrame + kRequestFrame + kReplyFrame);
}

double minimumSeconds() { return static_cast<double>(lineCharacters()) * kBitsPerChar / kBaud; }

// The scrambler's XOR stream, one byte after the other.
class Keystream {
public:
    explicit Keystream(const std::string& key) {
        using namespace qvbuild;
        auto d = [&](std::size_t pos) { return testscramble::digit(key[pos]); };
        const auto& a = kConfoodleMask0Digits;
        const auto& b = kConfoodleMask1Digits;
        const auto& c = kConfoodleMask2Digits;
        masks_[0] = testscramble::mask(
            static_cast<std::uint8_t>((d(a[0]) + d(a[1])) * (d(a[2]) + d(a[3])) + kConfoodleMask0SeedAddend),
            kConfoodleMask0Length, kConfoodleMask0ByteMultiplier, kConfoodleMask0SeedFactor);
        masks_[1] = testscramble::mask(
            static_cast<std::uint8_t>(d(b[0]) + d(b[1]) + d(b[2]) + d(b[3]) + d(b[4]) + kConfoodleMask1SeedAddend),
            kConfoodleMask1Length, kConfoodleMask1ByteMultiplier, kConfoodleMask1SeedFactor);
        masks_[2] = testscramble::mask(
            static_cast<std::uint8_t>(d(c[0]) * d(c[1]) + d(c[2]) * d(c[3]) + d(c[4]) + kConfoodleMask2SeedAddend),
            kConfoodleMask2Length, kConfoodleMask2ByteMultiplier, kConfoodleMask2SeedFactor);
        s_ = kConfoodleSelectorStart;
        for (std::size_t pos : kConfoodleSelectorDigits) s_ += d(pos);
        factor_ = static_cast<std::int32_t>(kConfoodleSelectorFactor);
        select();
    }
    std::uint8_t next() {
        while (cur_ < 0 || k_ >= masks_[cur_].size()) {
            s_ = static_cast<std::int32_t>(static_cast<std::int64_t>(s_) * factor_);
            select();
        }
        return masks_[cur_][k_++];
    }

private:
    void select() {
        cur_ = s_ % 3;
        k_ = 0;
    }
    std::vector<std::uint8_t> masks_[3];
    std::int32_t s_ = 0;
    std::int32_t factor_ = 1;
    int cur_ = -1;
    std::size_t k_ = 0;
};

// The dump of the generated file, checked without a copy of either.
bool dumpIsExact(const char* text) {
    const char* head = "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMP";
    const std::size_t headLen = std::strlen(head);
    if (!text || std::strncmp(text, head, headLen) != 0) return false;
    if (std::strlen(text) != headLen + 2 * static_cast<std::size_t>(fileBytes) + 2) return false;
    static const char* digits = "0123456789ABCDEF";
    Keystream ks(kKey);
    const char* p = text + headLen;
    for (std::uint32_t k = 0; k < fileBytes; ++k, p += 2) {
        std::uint8_t b = qvemu::DataFileServer::generatedByte(k, kSeed) ^ ks.next();
        if (p[0] != digits[b >> 4] || p[1] != digits[b & 15]) return false;
    }
    return std::strcmp(p, "\r\n") == 0;
}

struct Rig {
    std::unique_ptr<qvemu::UsbTestbed> bed;
    std::unique_ptr<qvemu::ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;
    qvemu::UsbTestbed::Id id = 0;
    std::string port;

    bool up() {
        bed = std::make_unique<qvemu::UsbTestbed>();
        model = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::RX720);
        model->dataFile().setGeneratedFile(fileBytes, kSeed);
        id = bed->plug(16, "1");
        pace(true);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        auto list = getSerialDeviceList();
        if (!list || list->empty()) return false;
        port = qvdll::ComPortName(list->at(0).asDict().get(QV_DEVICE_KEY_COMPORT).asInt32());
        return true;
    }
    void pace(bool paced) {
        link.reset();
        link = std::make_unique<qvemu::ArmbandLink>(bed->masterFd(id), qvemu::ArmbandLink::Options{paced, 921600});
        link->setHandler(model->handler());
        link->start();
    }
    ~Rig() {
        link.reset();
        stopSerialDeviceMaintainer();
    }
};

Rig* rig = nullptr;
double pacedSecs = 0;
double unpacedSecs = 0;
double rawSecs = 0;
bool allExact = true;

// User and system time of the whole process: the receive thread's too.
double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double retrieveOnce(benchmark::State& state, bool paced) {
    const double cpuBefore = processCpuSeconds();
    CCmdResponseList list;
    const std::string line = std::string("ret X ") + kKey;
    if (list.AddCmd(line.c_str(), 0, 0, 0) < 0) state.SkipWithError("AddCmd failed");
    rig->model->dataFile().clearLog();
    const auto start = std::chrono::steady_clock::now();
    const int r = SendCommands(rig->port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r != 1 || list.GetResponseCode(0) != 0 || !dumpIsExact(list.GetResponseString(0))) {
        allExact = false;
        state.SkipWithError("the dump is not the file");
    }
    state.counters["bulk_requests"] = static_cast<double>(rig->model->dataFile().bulkRequests().size());
    // the time from one full chunk's request to the next; paced, also what
    // it takes beyond the chunk's frames at the line rate
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& q : rig->model->requests())
        if (q.record[0] == 0x82) at.push_back(q.time);
    if (fileBytes >= 3 * kChunk && at.size() >= 3) {
        const std::size_t full = fileBytes / kChunk;
        const double interval =
            std::chrono::duration<double>(at[full - 1] - at[0]).count() / static_cast<double>(full - 1);
        state.counters["chunk_interval_ms"] = interval * 1e3;
        if (paced) {
            const double frames = ((kChunk / 44) * kReplyFrame + kRequestFrame) * kBitsPerChar / kBaud;
            state.counters["chunk_overhead_ms"] = (interval - frames) * 1e3;
        }
    }
    state.counters["process_cpu_s"] = processCpuSeconds() - cpuBefore;
    rig->model->clearLog();
    return secs;
}

void BM_retrieve_paced(benchmark::State& state) {
    rig->pace(true);
    for (auto _ : state) {
        pacedSecs = retrieveOnce(state, true);
        state.SetIterationTime(pacedSecs);
    }
    state.counters["minimum_s"] = minimumSeconds();
}
BENCHMARK(BM_retrieve_paced)->UseManualTime()->MeasureProcessCPUTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_retrieve_unpaced(benchmark::State& state) {
    rig->pace(false);
    for (auto _ : state) {
        double secs = retrieveOnce(state, false);
        state.SetIterationTime(secs);
        if (unpacedSecs == 0 || secs < unpacedSecs) unpacedSecs = secs;
    }
}
BENCHMARK(BM_retrieve_unpaced)->UseManualTime()->MeasureProcessCPUTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same characters as the line carries, written into a raw pty and read
// back on its other side.
void BM_raw_pty_copy(benchmark::State& state) {
    for (auto _ : state) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            state.SkipWithError("no pty");
            break;
        }
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        const std::uint64_t total = lineCharacters();
        const auto start = std::chrono::steady_clock::now();
        std::thread writer([&] {
            std::vector<char> block(4096, 'Z');
            std::uint64_t left = total;
            while (left > 0) {
                ssize_t n = write(master, block.data(), std::min<std::uint64_t>(left, block.size()));
                if (n <= 0) break;
                left -= static_cast<std::uint64_t>(n);
            }
        });
        std::vector<char> buf(65536);
        std::uint64_t got = 0;
        while (got < total) {
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            ssize_t n = read(slave, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        writer.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(slave);
        close(master);
        state.SetIterationTime(secs);
        rawSecs = secs;
        if (got != total) state.SkipWithError("the copy fell short");
    }
}
BENCHMARK(BM_raw_pty_copy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvbench::underTestbed(argc, argv)) return 1;
    // --bytes N, taken out before the benchmark library reads the rest
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        if (a == "--bytes" && i + 1 < argc) {
            value = argv[++i];
        } else if (a.rfind("--bytes=", 0) == 0) {
            value = a.substr(8);
        } else {
            rest.push_back(argv[i]);
            continue;
        }
        char* end = nullptr;
        unsigned long v = std::strtoul(value.c_str(), &end, 10);
        if (!end || *end || v == 0 || v > 3145728) {
            std::fprintf(stderr, "--bytes takes 1 to 3145728\n");
            return 2;
        }
        fileBytes = static_cast<std::uint32_t>(v);
    }
    int restc = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    Rig r;
    if (!r.up()) {
        std::fprintf(stderr, "the emulated armband did not come up\n");
        return 1;
    }
    rig = &r;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    benchmark::Initialize(&restc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig = nullptr;

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    const double hexMiB = (2.0 * fileBytes + 40) / (1024.0 * 1024.0);
    const double ratio = pacedSecs > 0 ? pacedSecs / minimumSeconds() : 0;
    const double speedup = unpacedSecs > 0 ? minimumSeconds() / unpacedSecs : 0;
    std::printf("file %u bytes: line minimum %.3f s, paced %.3f s, unpaced %.3f s, raw pty copy %.3f s\n", fileBytes,
                minimumSeconds(), pacedSecs, unpacedSecs, rawSecs);
    const double beforeMiB = static_cast<double>(before.ru_maxrss) / 1024.0;
    std::printf(
        "goals: ratio <= 1.08, speedup >= 3, peak below %.1f MiB (three dumps); dumps %s; "
        "%.1f MiB resident before the first retrieve, %.1f MiB more at the peak (%.2f dumps)\n",
        3 * hexMiB, allExact ? "exact" : "NOT EXACT", beforeMiB, peakMiB - beforeMiB, (peakMiB - beforeMiB) / hexMiB);
    // unpaced, every chunk still ends with the receiver's 5 ms end-of-burst window
    const double chunks = static_cast<double>(fileBytes / kChunk + (fileBytes % kChunk ? 1 : 0) + 1);
    std::printf(
        "unpaced speed-up %.2f, bounded by the link's receive windows: at most %.1f (5 ms after each of "
        "%.0f reply bursts)\n",
        speedup, minimumSeconds() / (chunks * 0.005), chunks);
    std::printf("throttled_ratio=%.3f unthrottled_speedup=%.2f peak_rss_mib=%.1f\n", ratio, speedup, peakMiB);
    return allExact ? 0 : 1;
}
