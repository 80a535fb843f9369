// Time and peak memory of one call of each service client against replies
// of a hostile shape, sent as they are (no gzip, the partner's without a
// length): one element with 60,000 attributes (0.7 MB) or 300,000 (3.4 MB),
// and 15 million empty elements (60 MB); and a small good reply, the cost of
// a call as such. Each call runs in a child process of its own (this program
// again, with --child), so that its peak resident memory is the call's
// alone (its VmHWM); the stand-in serving the reply runs here. Every hostile reply must
// be refused (processing: 23; partner: an error and no body parts). The last
// line printed is
//   worst_seconds=S worst_peak_mib=M refused=K/N seconds_ratio=R peak_ratio=P
// S the longest hostile call, M its largest peak, K of the N hostile calls
// refused; R and P the same against the good replies of this run (the
// longest, the largest), the reference.
#include <benchmark/benchmark.h>

#include "ArmbandDataBlock.h"
#include "MovelynService.h"
#include "PartnerStandIn.h"
#include "ProcessingStandIn.h"
#include "QVRecords.h"
#include "QVSessionManager.h"
#include "WebServices.h"

#include <qvplatform/Error.h>
#include <qvplatform/ProcessImage.h>
#include <qvtest/TempDir.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
const char* g_self = nullptr;
double worstSeconds = 0, worstPeak = 0;
double goodSeconds = 0, goodPeak = 0;
int hostile = 0, refused = 0;

std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}
std::string attributes(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"1\"";
    return out;
}

// The child's own peak resident memory in KiB (VmHWM): its ru_maxrss would
// start from its parent's, which a spawned child shares until it execs.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int callOnce(const std::string& client, const std::string& uri);

// the child: one call to uri, then its peak on standard output; 0 when the
// reply was refused, 1 when it was read
int childCall(const std::string& client, const std::string& uri) {
    const int rc = callOnce(client, uri);
    std::printf("%ld\n", peakKiB());
    return rc;
}

int callOnce(const std::string& client, const std::string& uri) {
    if (client == "partner") {
        auto binding = movelyn::BasicHttpBinding_IMovelynServiceBinding::createWithAddress(uri + "/basic");
        auto request = std::make_shared<movelyn::MovelynService_Login>();
        request->setA_Username("member");
        request->setA_Password("pw");
        auto r = binding->LoginUsingParameters(request);
        return r->error() && !r->bodyParts() ? 0 : 1;
    }
    qvtest::TempDir confDir("qvbench");
    const std::string conf = confDir.file("session.conf");
    if (!(std::ofstream(conf) << "[Server]\nURI=" << uri << "\n")) return 100;
    qvp::Error err;
    auto session = QVSessionManager::sharedQVSessionManager()->sessionWithKey(kKey, conf, 0, &err);
    if (!session) return 101;
    ArmbandDataBlock block(0);
    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    req.dwCalculations = 31;
    req.pArmbandData = block.data();
    tagQVDATARESULT* out = nullptr;
    const int rc = WS_SendDataRequest(WS_Session(session.get()), &req, &out);
    session->close();
    return rc == 23 ? 0 : 1;
}

bool runChild(const std::string& client, const std::string& uri, double& seconds, double& cpu, double& peak, int& rc) {
    std::vector<char*> args = {const_cast<char*>(g_self), const_cast<char*>("--child"),
                               const_cast<char*>(client.c_str()), const_cast<char*>(uri.c_str()), nullptr};
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const bool spawned = posix_spawn(&pid, g_self, &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    char buffer[64];
    ssize_t n;
    while (spawned && (n = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    if (!spawned) return false;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status)) return false;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // the last line (the framework may log to standard output before it)
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    peak = std::strtod(printed.c_str() + (printed.rfind('\n') == std::string::npos ? 0 : printed.rfind('\n') + 1),
                       nullptr) *
           1024.0;
    cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    rc = WEXITSTATUS(status);
    return true;
}

// One call of client in a child against uri, its figures counted; false
// (and the benchmark skipped) when the child did not run.
bool measure(benchmark::State& state, const std::string& client, const std::string& uri, bool isHostile,
             std::size_t bytes) {
    double seconds = 0, cpu = 0, peak = 0;
    int rc = -1;
    if (!runChild(client, uri, seconds, cpu, peak, rc)) {
        state.SkipWithError("the call's child did not run");
        return false;
    }
    if (isHostile) {
        ++hostile;
        if (rc == 0) ++refused;
        worstSeconds = std::max(worstSeconds, seconds);
        worstPeak = std::max(worstPeak, peak);
    } else {
        goodSeconds = std::max(goodSeconds, seconds);
        goodPeak = std::max(goodPeak, peak);
    }
    state.counters["refused"] = rc == 0;
    state.counters["reply_mib"] = static_cast<double>(bytes) / 1048576.0;
    state.counters["seconds"] = seconds;
    state.counters["child_cpu_seconds"] = cpu;
    state.counters["peak_rss_mib"] = peak / 1048576.0;
    return true;
}

// the processing client against the DataResponse whose inside is inner
void processing(benchmark::State& state, const std::string& inner, bool isHostile) {
    // the processing stand-in's envelope (the partner's has another form)
    const auto envelope = static_cast<std::string (*)(const std::string&, bool)>(&qvtest::soapEnvelope);
    const std::string body = envelope("<ns2:DataResponse>" + inner + "</ns2:DataResponse>", false);
    for (auto _ : state) {
        qvtest::ProcessingStandIn server;
        server.setResponder([&body](const qvtest::HttpRequest&) {
            qvtest::HttpReply r;
            r.body = body;
            return r;
        });
        if (!measure(state, "processing", server.uri(), isHostile, body.size())) return;
    }
}

// the partner client's Login against the LoginResponse whose inside is
// inner, sent without a length
void partner(benchmark::State& state, const std::string& inner, bool isHostile) {
    const std::string body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><LoginResponse>" + inner +
        "</LoginResponse></s:Body></s:Envelope>";
    for (auto _ : state) {
        qvtest::PartnerStandIn server;
        qvtest::PartnerBehaviour b;
        b.mode = qvtest::PartnerBehaviour::Mode::Raw;
        b.body = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
        server.setDefault(b);
        if (!measure(state, "partner", server.baseURL(), isHostile, body.size())) return;
    }
}

// made here only, never in the children
std::string requestIdWith(std::size_t n) { return "<ns2:requestId" + attributes(n) + ">7</ns2:requestId>"; }
std::string empty15M() { return repeated("<a/>", 15000000); }

void BM_processing_good(benchmark::State& s) {
    processing(s, "<ns2:responseCode>0</ns2:responseCode><ns2:requestId>7</ns2:requestId>", false);
}
void BM_processing_attributes_60000(benchmark::State& s) { processing(s, requestIdWith(60000), true); }
void BM_processing_attributes_300000(benchmark::State& s) { processing(s, requestIdWith(300000), true); }
void BM_processing_empty_elements_15M(benchmark::State& s) { processing(s, empty15M(), true); }
void BM_partner_good(benchmark::State& s) { partner(s, "<LoginResult/>", false); }
void BM_partner_attributes_60000(benchmark::State& s) { partner(s, "<LoginResult" + attributes(60000) + "/>", true); }
void BM_partner_attributes_300000(benchmark::State& s) { partner(s, "<LoginResult" + attributes(300000) + "/>", true); }
void BM_partner_empty_elements_15M(benchmark::State& s) { partner(s, empty15M(), true); }

BENCHMARK(BM_processing_good)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_processing_attributes_60000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_processing_attributes_300000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_processing_empty_elements_15M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_partner_good)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_partner_attributes_60000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_partner_attributes_300000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_partner_empty_elements_15M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return childCall(argv[2], argv[3]);
    static const std::string self = qvp::executablePath();
    g_self = self.empty() ? "/proc/self/exe" : self.c_str();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("worst_seconds=%.3f worst_peak_mib=%.1f refused=%d/%d seconds_ratio=%.2f peak_ratio=%.2f\n",
                worstSeconds, worstPeak / 1048576.0, refused, hostile,
                goodSeconds > 0 ? worstSeconds / goodSeconds : 0.0, goodPeak > 0 ? worstPeak / goodPeak : 0.0);
    return refused == hostile ? 0 : 1;
}
