// The main job's demonstration: Movelyn's window, with the emulated armband
// attached through umockdev and both services' stand-ins on 127.0.0.1,
// walked through one whole synchronisation as a member would. Runs under
// umockdev-wrapper. Options: --screenshots <dir> (a picture of each
// screen), --pause <ms> (before each press, to watch it).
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

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    movelyn::prepareApplication(app);
    movelyntest::SyncWalker::Options options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshots") == 0) options.screenshotDir = argv[++i];
        else if (std::strcmp(argv[i], "--pause") == 0) options.pause = std::chrono::milliseconds(std::atoi(argv[++i]));
    }
    if (!movelyntest::ArmbandBench::available()) {
        std::fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    movelyntest::ArmbandBench bench;
    bench.plug(qvemu::ArmbandKind::GR24);
    movelyntest::MovelynServices services(MOVELYN_STAGE_BIN);
    services.scriptSync(movelyntest::Member());
    qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services.resourceDir()));
    std::printf("partner stand-in at %s, processing stand-in at %s\n", services.partner().baseURL().c_str(),
                services.processing().uri().c_str());

    movelyn::MainLoopBridge bridge;
    movelyn::SavedLogin::forget();
    movelyntest::WalkResult result;
    {
        movelyn::MovelynAppDelegate delegate;
        delegate.setTerminateHandler([] {});
        delegate.applicationDidFinishLaunching();
        result = movelyntest::SyncWalker(delegate, options).walk();
        if (options.pause.count() > 0) QTest::qWait(static_cast<int>(options.pause.count()) * 2);
        delegate.applicationWillTerminate();
    }
    std::printf("partner operations:");
    for (const auto& op : services.partnerOperations()) std::printf(" %s", op.c_str());
    std::printf("\nprocessing requests:");
    for (const auto& e : services.processingElements()) std::printf(" %s", e.empty() ? "Ping" : e.c_str());
    std::printf("\n%s\n", result.success ? "synchronisation complete" : ("synchronisation ended on: " + result.lastTop).c_str());
    if (!options.screenshotDir.empty()) std::printf("screenshots in %s\n", options.screenshotDir.c_str());
    return result.success ? 0 : 1;
}
