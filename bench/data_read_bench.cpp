// The peak resident memory of data reads of a full data file through the
// plain interface (QV_ReadArmbandData) against the emulated armband on a
// umockdev tty, unpaced: each read, the record the caller receives and its
// release. Each read's peak (the kernel's high-water mark, reset before it)
// is measured above the resident size before the first read, and reported in
// units of the dump: the hex text of the file plus the dump's header. The file is computed
// by the emulator, so it adds nothing of its own. The last line printed is
//   peak_over_dump=R
//
// Options --bytes N (default 3,145,728), --reads K (default 3; the peak of
// each read is printed, the last line gives the largest). The program runs
// itself again under umockdev-wrapper when it is not.
#include "UnderTestbed.h"

#include <QVFlatAPI.h>

#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qvtest/TempDir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kSeed = 2026;

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qvbench::underTestbed(argc, argv)) return 2;
    std::uint32_t bytes = 3145728;
    int reads = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--bytes") == 0)
            bytes = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--reads") == 0)
            reads = std::max(1, std::atoi(argv[++i]));
    }

    qvemu::UsbTestbed bed;
    const auto id = bed.plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "1");
    qvemu::ArmbandModel model(qvemu::ArmbandKind::GR24, 4200991);
    model.tables().setCalibration(0, {120, 340, 0x7F, 0});
    model.dataFile().setGeneratedFile(bytes, kSeed);
    qvemu::ArmbandLink link(bed.masterFd(id), qvemu::ArmbandLink::Options{false, 921600});
    link.setHandler(model.handler());
    link.start();

    qvtest::TempDir confDir("qvbenchconf");
    const std::string conf = confDir.file("session.conf");
    std::ofstream(conf) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";

    void* instance = nullptr;
    if (QV_Initialize("0123456789ABCDEF", conf.c_str(), 7, &instance) != QV_SUCCESS) {
        std::fprintf(stderr, "QV_Initialize failed\n");
        return 1;
    }
    tagQVDEVICEINFO devices[4];
    std::uint32_t n = 0;
    for (int i = 0; i < 300; ++i) {
        n = 4;
        if (QV_EnumerateDevices(instance, 30, 3, devices, &n) == QV_SUCCESS && n == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void* device = nullptr;
    if (n != 1 || QV_OpenDevice(instance, devices[0].deviceID, nullptr, &device) != QV_SUCCESS) {
        std::fprintf(stderr, "no armband\n");
        return 1;
    }

    const double dumpBytes = 64.0 + 24.0 + 2.0 * bytes + 1.0;
    double worst = 0;
    const long base = statusKiB("VmRSS:");
    for (int r = 0; r < reads; ++r) {
        if (!resetPeak()) {
            std::fprintf(stderr, "cannot reset the peak\n");
            return 1;
        }
        tagQVARMBANDDATA* data = nullptr;
        const QVERROR rc = QV_ReadArmbandData(device, 0, nullptr, &data);
        if (rc != QV_SUCCESS || !data) {
            std::fprintf(stderr, "QV_ReadArmbandData: %d\n", static_cast<int>(rc));
            return 1;
        }
        const std::uint32_t sensor = QVArmbandDataDump(data)->uSensorBytes;
        (void)QV_FreeQVArmbandData(data);
        const long peak = statusKiB("VmHWM:");
        const double ratio = (peak - base) * 1024.0 / dumpBytes;
        worst = std::max(worst, ratio);
        std::printf(
            "read %d: file %u bytes, sensor part %u bytes, baseline %ld KiB, peak %ld KiB, above %.1f MiB = "
            "%.2f dumps\n",
            r + 1, bytes, sensor, base, peak, (peak - base) / 1024.0, ratio);
    }
    (void)QV_CloseDevice(device);
    (void)QV_Release(instance);
    link.stop();
    std::printf("peak_over_dump=%.2f\n", worst);
    return 0;
}
