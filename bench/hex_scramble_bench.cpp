// The scrambler and the hex codec (both directions) on a 6 MiB buffer, with a
// memcpy of the same buffer as the reference. Every figure counts the 6 MiB
// of binary data per pass. The last line printed is the ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Confoodler.h"
#include "HexUtil.h"

namespace {

// 6,291,456 bytes. This and the hex text's 12,582,913 both fit the unsigned int that the scrambler
// and the codec take as a length.
constexpr size_t kBytes = 6u << 20;
constexpr double kGoal = 500e6;  // bytes per second
const char* const kKey = "0123456789ABCDEF0123456789ABCDEF";

// The fixed seed gives every benchmark and every run the same bytes, so the figures can be
// compared.
std::vector<unsigned char> RandomBytes() {
    std::vector<unsigned char> b(kBytes);
    std::mt19937 gen(1);
    for (auto& x : b) x = static_cast<unsigned char>(gen());
    return b;
}

void BM_memcpy(benchmark::State& state) {
    std::vector<unsigned char> src = RandomBytes(), dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        // Without this and the clobber below, the compiler could drop a copy whose result is never
        // read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_scramble(benchmark::State& state) {
    std::vector<unsigned char> data = RandomBytes();
    CConfoodler c(kKey);
    for (auto _ : state) {
        // Works in place, so each pass scrambles the output of the one before. A failure marks the
        // run as an error, and its rate is then left out of the summary.
        if (c.Confoodle(data.data(), static_cast<unsigned int>(kBytes)) != 0) state.SkipWithError("scramble failed");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_hex_encode(benchmark::State& state) {
    std::vector<unsigned char> data = RandomBytes();
    // Two digits for each byte, plus the closing NUL.
    std::string text(2 * kBytes + 1, '\0');
    for (auto _ : state) {
        // Passed by pointer, so it is set to the full room again before each pass.
        auto size = static_cast<unsigned int>(text.size());
        if (CHexUtil::BinaryToHexString(data.data(), static_cast<unsigned int>(kBytes), text.data(), &size) != 0)
            state.SkipWithError("hex encode failed");
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_hex_decode(benchmark::State& state) {
    std::vector<unsigned char> data = RandomBytes();
    std::string text(2 * kBytes + 1, '\0');
    auto size = static_cast<unsigned int>(text.size());
    // The text is made once, outside the timed loop. Decoding writes the same bytes back into data
    // and leaves the text as it was.
    if (CHexUtil::BinaryToHexString(data.data(), static_cast<unsigned int>(kBytes), text.data(), &size) != 0) {
        state.SkipWithError("hex encode failed");
        return;
    }
    for (auto _ : state) {
        auto room = static_cast<unsigned int>(kBytes);
        if (CHexUtil::HexStringToBinary(text.c_str(), data.data(), &room) != 0)
            state.SkipWithError("hex decode failed");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scramble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hex_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hex_decode)->Unit(benchmark::kMillisecond);

// keeps the bytes per second of each benchmark while printing as usual
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Failed runs and aggregates such as a mean over repetitions are passed over; only
            // measured runs count.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            // The plain function name is the key that main looks up. With repetitions, the last
            // run's rate stays.
            if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the options it knows, so whatever remains is a mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A benchmark that was filtered out or failed gives 0, which prints as n/a in the ratios and
    // misses the goal.
    auto rate = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    const double reference = rate("BM_memcpy");
    const double scramble = rate("BM_scramble"), encode = rate("BM_hex_encode"), decode = rate("BM_hex_decode");
    auto ratio = [&](double r) {
        char buf[32];
        if (reference > 0 && r > 0)
            std::snprintf(buf, sizeof buf, "%.2f", r / reference);
        else
            std::snprintf(buf, sizeof buf, "n/a");
        return std::string(buf);
    };
    // The goal is an absolute rate for all three, not a share of memcpy's. It affects only the
    // printed text; the exit code is 0 either way.
    bool met = scramble >= kGoal && encode >= kGoal && decode >= kGoal;
    char line[256];
    std::snprintf(line, sizeof line, "MB/s: memcpy %.0f, scramble %.0f, hex-encode %.0f, hex-decode %.0f",
                  reference / 1e6, scramble / 1e6, encode / 1e6, decode / 1e6);
    std::cout << line << '\n';
    std::snprintf(line, sizeof line,
                  "ratio to memcpy: scramble %s, hex-encode %s, hex-decode %s (goal >= 500 MB/s each: %s)",
                  ratio(scramble).c_str(), ratio(encode).c_str(), ratio(decode).c_str(), met ? "met" : "not met");
    // Flushed first, so that the ratio line stays last when both streams go to the same place.
    std::cerr.flush();
    std::cout << line << std::endl;
    return 0;
}
