// The main job's demonstration: Movelyn's window, with the emulated armband
// attached through umockdev and both services' stand-ins on 127.0.0.1,
// walked through one whole synchronisation as a member would. Runs under
// umockdev-wrapper. Options: --screenshots <dir> (a picture of each
// screen), --pause <ms> (before each press, to watch it), --paced (the
// armband's line paced at 921600 baud both ways, as a real one), --days <n>
// (a data file of n days of recorded minutes in place of 3,000 bytes). At
// the end it prints the walk's time beside the protocol minimum of what
// crossed the armband's line: the bytes at 11 bits a character, 5 ms after
// each reply burst, 25 ms at each port open.
#include "AppLog.h"
#include "ArmbandBench.h"
#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "MovelynServices.h"
#include "SavedLogin.h"
#include "Startup.h"
#include "SyncWalker.h"

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    movelyn::prepareApplication(app);
    movelyntest::SyncWalker::Options options;
    bool paced = false;
    int days = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paced") == 0)
            paced = true;
        else if (i + 1 >= argc)
            break;
        else if (std::strcmp(argv[i], "--screenshots") == 0)
            options.screenshotDir = argv[++i];
        else if (std::strcmp(argv[i], "--pause") == 0)
            options.pause = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--days") == 0)
            days = std::max(0, std::min(std::atoi(argv[++i]), 60));
    }
    if (!movelyntest::ArmbandBench::available()) {
        std::fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    movelyntest::ArmbandBench bench;
    std::vector<std::uint8_t> file;
    if (days > 0) file = movelyntest::ArmbandBench::recordedMinutes(days);
    bench.plug(qvemu::ArmbandKind::GR24, paced, file);
    const std::size_t fileBytes = bench.model()->dataFile().usedSize();
    movelyntest::MovelynServices services(MOVELYN_STAGE_BIN);
    services.scriptSync(movelyntest::Member());
    qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services.resourceDir()));
    std::printf("partner stand-in at %s, processing stand-in at %s\n", services.partner().baseURL().c_str(),
                services.processing().uri().c_str());

    movelyn::MainLoopBridge bridge;
    movelyn::SavedLogin::forget();
    movelyntest::WalkResult result;
    double walkSecs = 0;
    double minimumSecs = 0;
    {
        movelyn::MovelynAppDelegate delegate;
        delegate.setTerminateHandler([] {});
        delegate.applicationDidFinishLaunching();
        const auto before = bench.link()->traffic();
        const auto t0 = std::chrono::steady_clock::now();
        result = movelyntest::SyncWalker(delegate, options).walk();
        walkSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto after = bench.link()->traffic();
        const double chars = static_cast<double>((after.fromHost - before.fromHost) + (after.toHost - before.toHost));
        minimumSecs = chars * 11.0 / 921600.0 + static_cast<double>(after.bursts - before.bursts) * 0.005 +
                      static_cast<double>(after.opens - before.opens) * 0.025;
        if (options.pause.count() > 0) QTest::qWait(static_cast<int>(options.pause.count()) * 2);
        delegate.applicationWillTerminate();
    }
    std::printf("partner operations:");
    for (const auto& op : services.partnerOperations()) std::printf(" %s", op.c_str());
    std::printf("\nprocessing requests:");
    for (const auto& e : services.processingElements()) std::printf(" %s", e.empty() ? "Ping" : e.c_str());
    std::printf("\n%s\n",
                result.success ? "synchronisation complete" : ("synchronisation ended on: " + result.lastTop).c_str());
    if (!options.screenshotDir.empty()) std::printf("screenshots in %s\n", options.screenshotDir.c_str());
    std::printf(
        "the walk with a %zu-byte data file on a%s line took %.2f s; the protocol minimum of its armband "
        "traffic is %.2f s (%.2fx)\n",
        fileBytes, paced ? " 921600-baud" : "n unpaced", walkSecs, minimumSecs,
        minimumSecs > 0 ? walkSecs / minimumSecs : 0.0);
    return result.success ? 0 : 1;
}
