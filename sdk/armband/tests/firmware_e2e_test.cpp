// The firmware write entry through a whole transfer end to end: the real
// device libraries against an emulated RX720 with its firmware and its token
// bootloader on a umockdev test bed, the image scrambled with the session key.
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "QVArmband.h"
#include "QVSessionManager.h"

#include <libpacket/maintainer.h>
#include <qvboot/BootDevice.h>
#include <qvboot/QuickTime.h>
#include <qvboot/FirmwareArmband.h>
#include <qvboot/ImageBuilder.h>
#include <qv_settings.h>

#include <qvplatform/Clock.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qvemu::ArmbandKind;

// Used both to open the session and to scramble the image; the two must agree for the emulated
// device to end up with the plain body.
constexpr const char* kKey = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";

using qvboot::QuickClock;
QuickClock gClock(10);

using Inert = qvboot::InertLogic;

// Both vectors grow under one lock, so the same index in each belongs to the same report.
struct Progress : QVProgressDelegate {
    std::mutex m;
    std::vector<double> seen;
    std::vector<std::thread::id> threads;
    void progressPercent(double percent, uint64_t) override {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(percent);
        threads.push_back(std::this_thread::get_id());
    }
};

}  // namespace

TEST(FirmwareWriteEndToEnd, ACallerOnASecondThreadGetsEveryReportWhileTheMainThreadServesNoLoop) {
    // Comes first, so that outside the test bed nothing below starts looking for devices.
    ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
    qvp::ScopedClock quick(gClock);
    // the lock directory stays set for the whole process: removed at exit
    static qvtest::TempDir tmp("qvarmfwe2e");
    const std::string dir = tmp.path();
    QVDevice::setLockDirectory(dir + "/quovera/");
    // the maintainer thread meets the preload's dlsym once before any
    // library initialiser holds the loader lock
    Inert inertLogic;
    qvboot::BootDevice inert(inertLogic, qvboot::BootDeviceOptions{0x1234, 9, 20});
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    stopSerialDeviceMaintainer();

    // Declared before the port that is given it by reference, so it is destroyed after the port.
    qvboot::FirmwareArmband logic(ArmbandKind::RX720, 4200720);
    // The emulated device reads the platform's clock, so it and the libraries measure time alike.
    logic.model().setClockSource([] { return qvp::monotonicNow(); });
    logic.model().runClock(true);
    qvboot::BootDevice port(logic,
                            qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(ArmbandKind::RX720), 1});

    const std::string conf = dir + "/qvserver.conf";
    std::ofstream(conf) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
    qvp::Error err;
    auto session = QVSessionManager::sharedQVSessionManager()->sessionWithKey(kKey, conf, 0, &err);
    ASSERT_TRUE(session) << err.localizedDescription();
    DeviceList& list = *DeviceList::sharedDeviceList();
    list.setCurrentSession(session);
    std::shared_ptr<QVArmband> band;
    // The device turns up asynchronously, so this polls for up to 500 x 10 ms, about 5 s of
    // sleeping. Matching on the node path avoids taking another device, and a failed cast just
    // leaves band null for the next round.
    for (int i = 0; i < 500 && !band; ++i) {
        for (auto& d : list.allDevices())
            if (d->valueForKey("BSDPath").asString() == port.devNode()) band = std::dynamic_pointer_cast<QVArmband>(d);
        if (!band) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(band);
    ASSERT_TRUE(list.openDeviceByDeviceID(band->deviceID(), &err)) << err.localizedDescription();
    ASSERT_TRUE(band->productCode(&err)) << err.localizedDescription();

    const qvboot::Bytes body = qvboot::tokenBody(20, 7);
    logic.setImageVersion(9, 3, 1);
    const qvboot::Bytes container = qvboot::scramble(qvboot::makeImage("9.03.01", body), kKey);
    // Layout is the header followed directly by the scrambled container; uLength counts the
    // container alone.
    qvp::Bytes image(QV_SIZE_FIRMWAREIMAGE + container.size());
    auto* header = reinterpret_cast<tagQVFIRMWAREIMAGE*>(image.data());
    InitFirmwareImage(header);
    header->uBoardSeries = 17;
    header->uLength = static_cast<uint32_t>(container.size());
    std::memcpy(image.data() + QV_SIZE_FIRMWAREIMAGE, container.data(), container.size());
    // Hashed last, once the header fields and the payload are final.
    HashFirmwareImage(header);
    qvp::Dict fw;
    // 9, 3, 1 must match the version given to the emulator and the "9.03.01" inside the image.
    fw.set(kQVFWMajor, uint32_t{9});
    fw.set(kQVFWMinor, uint32_t{3});
    fw.set(kQVFWRevision, uint32_t{1});
    fw.set(kQVFWBatteryMinimum, uint32_t{10});
    fw.set(kQVFWImage, qvp::Value(image));

    // the main thread only waits, serving no run loop
    Progress progress;
    // The async policy forces a real second thread. A deferred call would not start until get(),
    // and the wait below would not report ready.
    auto call = std::async(std::launch::async, [&] {
        // Filled beforehand with a marker code, so any write to the error on success shows up.
        qvp::Error e(qvp::kGeneralErrorDomain, 4242);
        const bool ok = band->writeFirmware(&fw, 0, &progress, 2, &e);
        return std::make_tuple(ok, e, std::this_thread::get_id());
    });
    // On a timeout the failure is recorded, but the future's destructor still waits for the call
    // to end.
    ASSERT_EQ(call.wait_for(120s), std::future_status::ready) << "the write did not end";
    auto [ok, e, caller] = call.get();
    EXPECT_TRUE(ok) << e.localizedDescription();
    EXPECT_EQ(e.code(), 4242);  // a success leaves the caller's error as it was
    EXPECT_EQ(logic.model().flashes(), 1);
    // Compared with the unscrambled body, so this also shows that the image was decoded correctly.
    EXPECT_EQ(logic.token()->record().programmed, body);

    std::lock_guard<std::mutex> l(progress.m);
    // Fatal, because the slices below need at least three reports at the front and five at the
    // end.
    ASSERT_GE(progress.seen.size(), 10u);
    EXPECT_EQ(std::vector<double>(progress.seen.begin(), progress.seen.begin() + 3), (std::vector<double>{0, 3, 6}));
    EXPECT_EQ(std::vector<double>(progress.seen.end() - 5, progress.seen.end()),
              (std::vector<double>{80, 90, 94, 98, 100}));
    // the library's own reports between 6 and 80 arrived too
    size_t library = 0;
    for (double p : progress.seen)
        if (p > 6 && p < 80) ++library;
    EXPECT_GT(library, 0u);
    // Repeats are allowed but steps back are not: 6, 6 passes and 6, 3 fails.
    for (size_t i = 1; i < progress.seen.size(); ++i) EXPECT_GE(progress.seen[i], progress.seen[i - 1]);
    // Reports arrive on the thread that called writeFirmware, which is why no loop on the main
    // thread is needed.
    for (auto t : progress.threads) EXPECT_EQ(t, caller);

    band->close();
    session->close();
}
