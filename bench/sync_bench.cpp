// A whole synchronisation through the framework's flat interface against
// the emulated GR24 armband on a umockdev tty, the line paced at 921600 baud
// in both directions, with the local stand-in of the processing service for
// the clear's report: open, the armband and subject configuration reads, the
// subject, display and reminder writes (each after its read), the data read,
// the clear, the clock and the close.
//
// The reference of every step is its protocol minimum: the bytes that crossed
// the line at 11 bits a character, plus 5 ms after each reply burst (the
// receiver's end-of-burst window), plus the 25 ms pause of each port open.
// The sync runs once with a small data file (3,000 bytes, each step shown)
// and once with a full one (--bytes N, default 3,145,728), whose peak resident
// memory above the level before it is shown in hex dumps (two characters a
// byte of the file). The last line printed is
//   ratio=R small_ratio=S worst_step=W peak_dumps=P
// R the full sync over its minimum, S the small one's, W its worst step's.
//
// The emulated link listens while the port is open (Options::listening), so
// that its own wake-ups are not charged to the sync; QV_BENCH_LINK_SLEEPS=1
// lets it sleep between the host's requests (for diagnosis).
//
// The program runs itself again under umockdev-wrapper when it is not.
#include "UnderTestbed.h"
#include "QVFlatAPI.h"
#include "ProcessingStandIn.h"

#include <libpacket/maintainer.h>
#include <qv_settings.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/DataFile.h>
#include <qvemu/UsbTestbed.h>
#include <qvtest/TempDir.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr double kBaud = 921600.0;
constexpr double kBitsPerChar = 11.0;
constexpr double kBurstWindow = 0.005;
constexpr double kOpenPause = 0.025;
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::uint32_t kSerial = 4200913;  // a lock file of its own
constexpr std::uint32_t kSmallFile = 3000;

std::string el(const std::string& name, const std::string& text) {
    return "<ns2:" + name + ">" + text + "</ns2:" + name + ">";
}

qvtest::HttpReply respond(const qvtest::HttpRequest& request) {
    const std::string head = el("responseCode", "0") + el("responseTime", "1765900000");
    qvtest::HttpReply reply;
    if (request.element.empty())
        reply.body = qvtest::soapEnvelope(el("PingResponse", head));
    else if (request.element == "ClearRequest")
        reply.body = qvtest::soapEnvelope(el("ClearResponse", head + el("requestId", "0")));
    else {
        reply.status = 500;
        reply.body = qvtest::soapFault("soap:Server", "not served here");
    }
    return reply;
}

double minimumOf(const qvemu::ArmbandLink::Traffic& a, const qvemu::ArmbandLink::Traffic& b) {
    const double chars = static_cast<double>((b.fromHost - a.fromHost) + (b.toHost - a.toHost));
    return chars * kBitsPerChar / kBaud + static_cast<double>(b.bursts - a.bursts) * kBurstWindow +
           static_cast<double>(b.opens - a.opens) * kOpenPause;
}

struct Step {
    std::string name;
    double secs = 0;
    double minimum = 0;
    double ratio() const { return minimum > 0 ? secs / minimum : 0; }
};

struct Run {
    std::vector<Step> steps;
    bool ok = true;
    double secs() const {
        double s = 0;
        for (const auto& st : steps) s += st.secs;
        return s;
    }
    double minimum() const {
        double s = 0;
        for (const auto& st : steps) s += st.minimum;
        return s;
    }
    double worst() const {
        double w = 0;
        for (const auto& st : steps) w = std::max(w, st.ratio());
        return w;
    }
};

// Peak resident memory since the last reset, and the level now, in bytes.
std::uint64_t statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Sync {
public:
    Sync(qvemu::ArmbandLink& link, void* instance) : link_(link), instance_(instance) {}

    Run run() {
        Run r;
        void* device = nullptr;
        auto step = [&](const char* name, const std::function<bool()>& body) {
            if (!r.ok) return;
            settle();
            const auto before = link_.traffic();
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = body();
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            settle();
            if (!ok) {
                std::fprintf(stderr, "step \"%s\" failed\n", name);
                r.ok = false;
            }
            r.steps.push_back({name, secs, minimumOf(before, link_.traffic())});
        };
        step("open", [&] {
            tagQVDEVICEINFO d[4];
            for (int i = 0; i < 300; ++i) {
                std::uint32_t n = 4;
                if (QV_EnumerateDevices(instance_, 30, 3, d, &n) == QV_SUCCESS && n == 1)
                    return QV_OpenDevice(instance_, d[0].deviceID, nullptr, &device) == QV_SUCCESS;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        });
        tagQVARMBANDCONFIG armband{};
        armband.lStructSize = QV_SIZE_ARMBANDCONFIG;
        step("armband configuration read", [&] { return QV_ReadArmbandConfig(device, &armband) == QV_SUCCESS; });
        tagQVSUBJECTCONFIG subject{};
        subject.lStructSize = QV_SIZE_SUBJECTCONFIG;
        step("subject read", [&] { return QV_ReadSubjectConfig(device, &subject) == QV_SUCCESS; });
        step("subject write", [&] { return QV_WriteSubjectConfig(device, &subject) == QV_SUCCESS; });
        tagQVDISPLAYCONFIG display{};
        display.lStructSize = QV_SIZE_DISPLAYCONFIG;
        step("display read", [&] { return QV_ReadDisplayConfig(device, &display) == QV_SUCCESS; });
        step("display write", [&] { return QV_WriteDisplayConfig(device, &display) == QV_SUCCESS; });
        tagQVREMINDERS reminders{};
        reminders.lStructSize = QV_SIZE_REMINDERS;
        step("reminders read", [&] { return QV_ReadReminders(device, &reminders) == QV_SUCCESS; });
        step("reminders write", [&] { return QV_WriteReminders(device, &reminders) == QV_SUCCESS; });
        step("data read", [&] {
            tagQVARMBANDDATA* data = nullptr;
            const bool ok = QV_ReadArmbandData(device, 0, nullptr, &data) == QV_SUCCESS && data;
            if (data) QV_FreeQVArmbandData(data);
            return ok;
        });
        step("clear", [&] { return QV_ClearArmbandData(device, 0) == QV_SUCCESS; });
        step("clock", [&] {
            return QV_WriteArmbandTime(device, static_cast<std::uint32_t>(std::time(nullptr)), 1) == QV_SUCCESS;
        });
        step("close", [&] { return QV_CloseDevice(device) == QV_SUCCESS; });
        return r;
    }

private:
    // Lets the link count the last port close.
    void settle() { std::this_thread::sleep_for(30ms); }

    qvemu::ArmbandLink& link_;
    void* instance_;
};

void print(const char* what, const Run& r, bool eachStep) {
    if (eachStep)
        for (const auto& s : r.steps)
            std::printf("  %-28s %8.1f ms, minimum %8.1f ms: %.3f\n", s.name.c_str(), s.secs * 1e3, s.minimum * 1e3,
                        s.ratio());
    std::printf("%s: %.3f s against a protocol minimum of %.3f s: %.3f (worst step %.3f)%s\n", what, r.secs(),
                r.minimum(), r.minimum() > 0 ? r.secs() / r.minimum() : 0, r.worst(), r.ok ? "" : ", FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    if (!qvbench::underTestbed(argc, argv)) return 1;
    std::uint32_t fullBytes = 3145728;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        if (a == "--bytes" && i + 1 < argc)
            value = argv[++i];
        else if (a.rfind("--bytes=", 0) == 0)
            value = a.substr(8);
        else
            continue;  // the benchmark library's options of the main job
        char* end = nullptr;
        const unsigned long v = std::strtoul(value.c_str(), &end, 10);
        if (!end || *end || v == 0 || v > 3145728) {
            std::fprintf(stderr, "--bytes takes 1 to 3145728\n");
            return 2;
        }
        fullBytes = static_cast<std::uint32_t>(v);
    }
    std::signal(SIGPIPE, SIG_IGN);

    qvemu::UsbTestbed bed;
    // the maintainer thread meets the preload's first dlsym once, before a
    // library initialiser holds the loader lock
    bed.plug(9, "9", true, 0x1234);
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    stopSerialDeviceMaintainer();
    const auto id = bed.plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "8");
    qvemu::ArmbandModel model(qvemu::ArmbandKind::GR24, kSerial);
    model.tables().setCalibration(0, {120, 340, 0x7F, 0});
    qvemu::ArmbandLink link(bed.masterFd(id),
                            qvemu::ArmbandLink::Options{true, 921600, getenv("QV_BENCH_LINK_SLEEPS") == nullptr});
    link.setHandler(model.handler());
    link.start();

    qvtest::ProcessingStandIn server;
    server.setResponder(respond);
    qvtest::TempDir dir("qvbenchsync");
    const std::string conf = dir.file("qvserver.conf");
    std::ofstream(conf) << "[Server]\nURI=" << server.uri() << "\n[Network]\n";
    void* instance = nullptr;
    if (QV_Initialize(kKey, conf.c_str(), 0, &instance) != QV_SUCCESS) {
        std::fprintf(stderr, "QV_Initialize failed\n");
        return 1;
    }

    model.dataFile().setFile(qvemu::DataFileBuilder::pattern(kSmallFile, 7));
    const Run small = Sync(link, instance).run();

    model.dataFile().setGeneratedFile(fullBytes, 2026);
    resetPeak();
    const std::uint64_t baseKiB = statusKiB("VmRSS:");
    const Run full = Sync(link, instance).run();
    const std::uint64_t peakKiB = statusKiB("VmHWM:");
    const double dumpKiB = 2.0 * fullBytes / 1024.0;
    const double peakDumps = peakKiB > baseKiB ? static_cast<double>(peakKiB - baseKiB) / dumpKiB : 0;

    QV_Release(instance);
    link.stop();

    std::printf("sync with a %u-byte data file, each step against its protocol minimum:\n", kSmallFile);
    print("whole sync (small file)", small, true);
    std::printf("sync with a %u-byte data file:\n", fullBytes);
    print("whole sync (full file)", full, true);
    std::printf(
        "peak resident memory of the full sync: %.1f MiB above the %.1f MiB before it = %.2f hex dumps of "
        "%.1f MiB\n",
        static_cast<double>(peakKiB > baseKiB ? peakKiB - baseKiB : 0) / 1024.0, static_cast<double>(baseKiB) / 1024.0,
        peakDumps, dumpKiB / 1024.0);
    // every exchange waits on a few thread wake-ups: how late one comes here
    double slept = 0;
    for (int i = 0; i < 200; ++i) {
        const auto a = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1ms);
        slept += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    }
    std::printf("a 1 ms sleep takes %.3f ms here\n", slept / 200 * 1e3);
    std::printf("goals: ratio <= 1.02 (full), <= 1.05 (small) with no step above 1.10, peak <= 1.5 dumps\n");
    std::printf("ratio=%.3f small_ratio=%.3f worst_step=%.3f peak_dumps=%.2f\n",
                full.minimum() > 0 ? full.secs() / full.minimum() : 0,
                small.minimum() > 0 ? small.secs() / small.minimum() : 0, small.worst(), peakDumps);
    return small.ok && full.ok ? 0 : 1;
}
