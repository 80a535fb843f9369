// Peak memory of one data-processing call against hostile gzip replies that
// are small on the wire and huge inflated: a 200 MB firmware image text, and
// 70, 6 and 120 series of 500,000 values each (the 6 series pass every limit
// but the one on values in all, so most is held before the refusal). Each call runs in a child
// process of its own (this program again, with --child), so that its peak
// resident memory is the call's alone; the stand-in serving the reply runs
// here. Every call must fail with 23, never succeed. The last line printed
// is
//   worst_peak_ratio=R worst_peak_mib=M refused=K/N
// R the largest peak over the 200 MB goal (below 1 meets it), K of the N
// calls refused with 23 (all of them must be).
#include <benchmark/benchmark.h>

#include "ArmbandDataBlock.h"
#include "ProcessingStandIn.h"
#include "QVSessionManager.h"
#include "QVRecords.h"
#include "WebServices.h"

#include <qvplatform/Error.h>
#include <qvplatform/ProcessImage.h>
#include <qvtest/TempDir.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr double kGoalBytes = 200e6;
const char* kKey = "0123456789ABCDEF0123456789ABCDEF";

double worstPeak = 0;
int calls = 0, refused = 0;

// The child: one call to uri, its result as exit status.
int childCall(const std::string& kind, const std::string& uri) {
    qvtest::TempDir confDir("qvbench");
    const std::string conf = confDir.file("session.conf");
    if (!(std::ofstream(conf) << "[Server]\nURI=" << uri << "\n")) return 100;
    qvp::Error err;
    auto session = QVSessionManager::sharedQVSessionManager()->sessionWithKey(kKey, conf, 0, &err);
    if (!session) return 101;
    int rc;
    if (kind == "firmware") {
        tagQVFIRMWAREREQUEST req;
        InitFirmwareRequest(&req);
        req.armbandConfig.uBoardSeries = 16;
        tagQVFIRMWARE* out = nullptr;
        rc = WS_SendFirmwareRequest(WS_Session(session.get()), &req, &out);
        if (out) rc = 0;
    } else {
        // a valid request record is all the stand-in needs to answer
        ArmbandDataBlock block(0);
        tagQVDATAREQUEST req;
        InitDataRequest(&req);
        req.dwCalculations = 31;
        req.pArmbandData = block.data();
        tagQVDATARESULT* out = nullptr;
        rc = WS_SendDataRequest(WS_Session(session.get()), &req, &out);
        if (out) rc = 0;
    }
    session->close();
    return rc;
}

// Runs one call in a child against a stand-in serving gz; the child's peak
// resident bytes and its result.
bool runChild(const char* self, const std::string& kind, const std::string& gz, double& peak, int& rc) {
    qvtest::ProcessingStandIn server;
    server.setResponder([&gz](const qvtest::HttpRequest&) {
        qvtest::HttpReply r;
        r.contentEncoding = "gzip";
        r.body = gz;
        return r;
    });
    std::string uri = server.uri();
    std::vector<char*> args = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(kind.c_str()),
                               const_cast<char*>(uri.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status)) return false;
    peak = static_cast<double>(use.ru_maxrss) * 1024.0;
    rc = WEXITSTATUS(status);
    return true;
}

const char* g_self = nullptr;

void bomb(benchmark::State& state, const std::string& kind, const std::string& gz) {
    for (auto _ : state) {
        double peak = 0;
        int rc = -1;
        if (!runChild(g_self, kind, gz, peak, rc)) {
            state.SkipWithError("the call's child did not run");
            return;
        }
        ++calls;
        worstPeak = std::max(worstPeak, peak);
        if (rc == 23)
            ++refused;
        else
            std::fprintf(stderr, "%s: result %d, not the refusal 23\n", kind.c_str(), rc);
        state.counters["result"] = rc;
        state.counters["gzip_kib"] = static_cast<double>(gz.size()) / 1024.0;
        state.counters["peak_rss_mib"] = peak / 1048576.0;
        state.counters["goal_ratio"] = peak / kGoalBytes;
    }
}

void BM_firmware_200MB(benchmark::State& state) { bomb(state, "firmware", qvtest::firmwareBombGzip(200000000)); }
void BM_series_70x500000(benchmark::State& state) { bomb(state, "data", qvtest::seriesBombGzip(70, 500000)); }
void BM_series_6x500000(benchmark::State& state) { bomb(state, "data", qvtest::seriesBombGzip(6, 500000)); }
void BM_series_120x500000(benchmark::State& state) { bomb(state, "data", qvtest::seriesBombGzip(120, 500000)); }

BENCHMARK(BM_firmware_200MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_70x500000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_6x500000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_120x500000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return childCall(argv[2], argv[3]);
    static const std::string self = qvp::executablePath();
    g_self = self.empty() ? "/proc/self/exe" : self.c_str();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("worst_peak_ratio=%.3f worst_peak_mib=%.1f refused=%d/%d\n", worstPeak / kGoalBytes,
                worstPeak / 1048576.0, refused, calls);
    return worstPeak > 0 && worstPeak < kGoalBytes && refused == calls ? 0 : 1;
}
