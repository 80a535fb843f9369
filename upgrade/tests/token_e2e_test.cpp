// libqvupgradeorvio26 end to end: the test build (with its built-in image)
// against the emulated token bootloader on a umockdev test bed, with the
// device maintainer of libpacket numbering the armband.
#include "E2eSupport.h"
#include "LibHandle.h"

#include <qvupgrade/UpgradeApi.h>

#include <qvboot/BootDevice.h>
#include <qvboot/ImageBuilder.h>
#include <qvboot/QuickTime.h>
#include <qvboot/TestImages.h>
#include <qvboot/TokenBootloader.h>

#include <qv_settings.h>

#include <qvplatform/Log.h>

#include <libpacket/serial.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvboot::Ack;
using qvboot::Bytes;
using qvboot::TokenFaults;
using qvtest::Progress;

const char kKey[] = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";
constexpr unsigned kProduct = 16;          // RX720
constexpr std::size_t kGroupBytes = 1024;  // 16 blocks: one "OK"

class TokenUpgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qvboot::inMockEnvironment()) {
            startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        }
    }
    static void TearDownTestSuite() { stopSerialDeviceMaintainer(); }

    void SetUp() override {
        ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
        lib_ = std::make_unique<qvtest::LibHandle>(qvtest::testLibrary(26));
        doUpgrade_ = lib_->fn<QvDoUpgradeFn>("doUpgrade");
        doRestart_ = lib_->fn<QvDoRestartFn>("doRestart");
        (void)Progress::take();
        // real time, the host's pauses ending once the armband has caught up
        qvp::setClock(&realTime_);
    }

    void TearDown() override {
        joinWatcher();
        qvp::setClock(nullptr);
        device_.reset();
        EXPECT_FALSE(waitForReconnection()) << "reconnection mode is off after every call";
    }

    // An armband on its own USB port, listed by the maintainer.
    void attach(const TokenFaults& faults, qvboot::Millis intakeStall = {}) {
        boot_ = std::make_unique<qvboot::TokenBootloader>(faults);
        qvboot::BootDeviceOptions options{QV_USB_VENDOR_ID, kProduct, nextPort_++};
        options.intakeStall = intakeStall;
        device_ = std::make_unique<qvboot::BootDevice>(*boot_, options);
        ASSERT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) != 0; }));
        com_ = qvtest::comForNode(device_->devNode());
        location_ = qvtest::locationOf(com_);
        port_ = qvtest::portName(com_);
    }

    int upgrade(const Bytes* image, const char* key = nullptr) {
        Bytes copy = image != nullptr ? *image : Bytes{};
        return doUpgrade_(key, image != nullptr ? copy.data() : nullptr, copy.size(), port_.c_str(), &Progress::record);
    }

    // The armband is listed again under its old COM number, on a new tty.
    void expectBackUnderSameCom(const std::string& oldNode) {
        ASSERT_TRUE(qvtest::eventually([&] { return device_->attached(); }));
        ASSERT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) == com_; }));
        EXPECT_NE(device_->devNode(), oldNode);
        EXPECT_EQ(comportForLocationID(location_), com_);
    }

    // Makes the library's remaining pauses instant once pred holds.
    void fastWhen(std::function<bool()> pred) {
        watcher_ = std::thread([this, pred] {
            if (qvtest::eventually([&] { return done_.load() || pred(); }, 60s)) {
                clock_.fast();
            }
        });
    }
    void joinWatcher() {
        done_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

    // A transfer that breaks off: the host goes away after bytes of the body
    // while the armband stays in its bootloader, receiving.
    void breakOff(const Bytes& body, std::size_t bytes) {
        using SwitchFn = int (*)(const char*);
        using InitFn = int (*)(int, const char*);
        using SendFn = bool (*)(int, const char*);
        using AckFn = bool (*)(int, int, int);
        ASSERT_EQ(lib_->fn<SwitchFn>("switchToBootMode")(port_.c_str()), 0);
        int fd = lib_->fn<InitFn>("initComm")(921600, port_.c_str());
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(lib_->fn<SendFn>("SendStr")(fd, "START"));
        ASSERT_TRUE(lib_->fn<AckFn>("WaitForAck")(fd, 5, 20));
        for (std::size_t at = 0; at < bytes; at += 64) {
            int n = static_cast<int>(std::min<std::size_t>(64, bytes - at));
            ASSERT_EQ(WriteBuffer(fd, body.data() + at, n), n);
            if (n == 64 && (at / 64 + 1) % 16 == 0) {
                ASSERT_TRUE(lib_->fn<AckFn>("WaitForAck")(fd, 5, 20));
            }
        }
        ASSERT_TRUE(qvtest::eventually([&] { return boot_->record().body.size() == bytes / 64 * 64; }));
        CloseSerialPort(fd);
        ASSERT_EQ(boot_->mode(), qvboot::TokenMode::Bootloader);
    }

    std::unique_ptr<qvtest::LibHandle> lib_;
    QvDoUpgradeFn doUpgrade_ = nullptr;
    QvDoRestartFn doRestart_ = nullptr;
    std::unique_ptr<qvboot::TokenBootloader> boot_;
    std::unique_ptr<qvboot::BootDevice> device_;
    int com_ = 0;
    std::uint32_t location_ = 0;
    std::string port_;
    qvboot::QuickClock realTime_{1};
    qvtest::SwitchableClock clock_;
    std::thread watcher_;
    std::atomic<bool> done_{false};
    static inline int nextPort_ = 1;
};

std::vector<int> expectedProgress(unsigned blocks) {
    std::vector<int> v;
    int last = -1;
    for (unsigned k = 0; k < blocks; ++k) {
        int p = static_cast<int>(70 * k / blocks);
        if (p != last) {
            v.push_back(p);
            last = p;
        }
    }
    v.push_back(70);
    v.push_back(100);
    return v;
}

TEST_F(TokenUpgrade, BuiltInImageIsWrittenAndTheArmbandComesBackUnderItsComNumber) {
    attach({});
    std::string node = device_->devNode();
    qvp::LogCapture log;
    // the built-in image never gets the key
    EXPECT_EQ(doUpgrade_(kKey, nullptr, 0, port_.c_str(), &Progress::record), 0);
    EXPECT_TRUE(log.contains("performUpgrade: upgrade completed successfully.\n"));

    Bytes image = qvboot::builtInTestImage(26);
    auto rec = boot_->record();
    EXPECT_EQ(rec.programmed, Bytes(image.begin() + 16, image.end()));
    EXPECT_EQ(rec.programmings, 1);
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"START", "END"}));
    EXPECT_EQ(rec.leaves, 2);
    EXPECT_EQ(rec.rejoins, 2);
    EXPECT_EQ(rec.strayBytes, 0);
    // protect frame, then reboot frame, taken bare, in two writes split after
    // the reboot frame's start byte
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_TRUE(rec.protectSeen);
    EXPECT_EQ(rec.frames[1].payload[0], 0x84);
    EXPECT_EQ(rec.frames[0].speed, 921600u);
    // the reads show the two writes unless the serving thread was held up
    // past the 100 ms between them
    ASSERT_FALSE(rec.frameChunks.empty());
    if (rec.frameChunks.size() >= 2) {
        EXPECT_EQ(rec.frameChunks[0], 70u);
        EXPECT_EQ(rec.frameChunks[1], 70u);
    } else {
        EXPECT_EQ(rec.frameChunks[0], 140u);
    }
    EXPECT_EQ(Progress::take(), expectedProgress(20));
    expectBackUnderSameCom(node);
}

TEST_F(TokenUpgrade, ScrambledImageOddAcksAndRepeatedTransfers) {
    TokenFaults faults;
    faults.startAck = Ack::Split;  // "O" and "K" in two reads of one wait
    faults.groupAckFault = 0;
    faults.groupAck = Ack::Mixed;
    faults.endAck = Ack::Lowercase;
    attach(faults);
    std::string node = device_->devNode();
    Bytes body = qvboot::tokenBody(17, 7);
    Bytes image = qvboot::scramble(qvboot::makeImage("26.8.0", body), kKey);
    EXPECT_EQ(upgrade(&image, kKey), 0);
    EXPECT_EQ(boot_->record().programmed, body);
    EXPECT_EQ(Progress::take(), expectedProgress(17));
    expectBackUnderSameCom(node);

    // a second transfer in the same process starts at the body again
    Bytes small = qvboot::makeImage("26.8.1", qvboot::tokenBody(3, 9));
    EXPECT_EQ(upgrade(&small), 0);
    EXPECT_EQ(boot_->record().programmed, Bytes(small.begin() + 16, small.end()));
    EXPECT_EQ(Progress::take(), (std::vector<int>{0, 23, 46, 70, 100}));
}

// A loaded machine serves the emulated armband's thread late, where a real
// armband answers on a processor of its own: every window of the transfer
// is still kept.
TEST_F(TokenUpgrade, ArmbandServedLateByTheHostStillAnswersWithinEveryWindow) {
    attach({}, 150ms);
    std::string node = device_->devNode();
    Bytes body = qvboot::tokenBody(33, 4);
    Bytes image = qvboot::makeImage("26.8.3", body);
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&image), 0) << qvtest::allText(log);
    auto rec = boot_->record();
    EXPECT_EQ(rec.programmed, body);
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"START", "END"}));
    EXPECT_EQ(Progress::take(), expectedProgress(33));
    expectBackUnderSameCom(node);
}

TEST_F(TokenUpgrade, RestartStartsTheFirmwareAndKeepsTheComNumber) {
    attach({});
    std::string node = device_->devNode();
    EXPECT_EQ(doRestart_(port_.c_str()), 0);
    auto rec = boot_->record();
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"JMPAU"}));
    EXPECT_EQ(rec.leaves, 2);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    expectBackUnderSameCom(node);
}

TEST_F(TokenUpgrade, InvalidImagesAreRefusedBeforeAnyFrame) {
    attach({});
    qvp::LogCapture log;
    Bytes notMultiple = qvboot::makeImage("1", Bytes(100, 0x55));
    EXPECT_EQ(upgrade(&notMultiple), -1);
    Bytes plain = qvboot::makeImage("1", qvboot::tokenBody(1));
    Bytes wrongKey = qvboot::scramble(plain, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(upgrade(&wrongKey, kKey), -1);
    Bytes noHeader = plain;
    noHeader[0] = 'X';
    EXPECT_EQ(upgrade(&noHeader), -1);
    Bytes truncated(plain.begin(), plain.begin() + 10);
    EXPECT_EQ(upgrade(&truncated), -1);
    EXPECT_TRUE(log.contains("doUpgrade: body not a whole number of blocks, record 0 at offset 16.\n"));
    EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
    // nothing to write: the header alone, plain or scrambled
    log.clear();
    Bytes headerOnly = qvboot::makeImage("26.8.2", {});
    EXPECT_EQ(upgrade(&headerOnly), -1);
    Bytes scrambledHeader = qvboot::scramble(headerOnly, kKey);
    EXPECT_EQ(upgrade(&scrambledHeader, kKey), -1);
    EXPECT_TRUE(log.contains("doUpgrade: nothing to write, record 0 at offset 16.\n"));
    EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
    EXPECT_EQ(boot_->record().received, 0u);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    log.clear();
    EXPECT_EQ(doUpgrade_(nullptr, plain.data(), plain.size(), nullptr, nullptr), -1);
    EXPECT_EQ(doRestart_(nullptr), -1);
    EXPECT_TRUE(log.records().empty()) << "a null port fails before anything is logged";
    EXPECT_EQ(doRestart_(("COM" + std::string(60, '9')).c_str()), -1);
    auto rec = boot_->record();
    EXPECT_TRUE(rec.frames.empty());
    EXPECT_EQ(rec.leaves, 0);
    EXPECT_TRUE(Progress::take().empty());
}

TEST_F(TokenUpgrade, ArmbandThatDoesNotLeaveIsTakenAsInItsBootloader) {
    TokenFaults faults;
    faults.noLeaveOnReboot = true;
    attach(faults);
    qvp::LogCapture log;
    Bytes image = qvboot::makeImage("2", qvboot::tokenBody(2));
    EXPECT_EQ(upgrade(&image), 0);
    EXPECT_TRUE(log.contains("waitForReconnectionDevicesCount timed out, assuming already in bootloader mode\n"));
    EXPECT_EQ(boot_->record().programmed, Bytes(image.begin() + 16, image.end()));
}

TEST_F(TokenUpgrade, SlowRejoinIsWaitedFor) {
    TokenFaults faults;
    faults.rejoinAfterReboot = 3500ms;  // a few reopen tries fail first
    attach(faults);
    std::string node = device_->devNode();
    Bytes image = qvboot::makeImage("3", qvboot::tokenBody(1));
    EXPECT_EQ(upgrade(&image), 0);
    EXPECT_EQ(boot_->record().programmings, 1);
    expectBackUnderSameCom(node);
}

TEST_F(TokenUpgrade, ArmbandThatNeverRejoinsFailsTheBootModeEntry) {
    TokenFaults faults;
    faults.rejoinAfterReboot.reset();
    attach(faults);
    qvp::ScopedClock scoped(clock_);
    fastWhen([&] { return boot_->record().leaves == 1; });
    Bytes image = qvboot::makeImage("4", qvboot::tokenBody(1));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(upgrade(&image), -2);
    std::string out = ::testing::internal::GetCapturedStdout();
    joinWatcher();
    EXPECT_NE(out.find("switchToBootMode --> Fail: -2\r"), std::string::npos);
    // 100 ms, 2 s, 12 reopens 750 ms apart
    EXPECT_GE(clock_.slept(), 2100ms + 12 * 750ms);
    EXPECT_TRUE(Progress::take().empty());
}

// When the armband has done all it will do in a fault case.
enum class Settled { Never, AtEnd, AtProgress100, AtSecondLeave };

struct TransferFault {
    const char* name;
    TokenFaults faults;
    Settled settled;
    const char* logged;  // the transfer's own failure
};

void PrintTo(const TransferFault& f, std::ostream* os) { *os << f.name; }

class TokenTransferFault : public TokenUpgrade, public ::testing::WithParamInterface<TransferFault> {};

TEST_P(TokenTransferFault, TransferFailsWithMinusFour) {
    attach(GetParam().faults);
    qvp::ScopedClock scoped(clock_);
    // once the armband has done all it will do, the rest of the waits pass at once
    fastWhen([&] {
        switch (GetParam().settled) {
            case Settled::AtEnd: return boot_->record().programmings == 1;
            case Settled::AtProgress100: return Progress::seen(100);
            case Settled::AtSecondLeave: return boot_->record().leaves == 2;
            case Settled::Never: break;
        }
        return false;
    });
    qvp::LogCapture log;
    Bytes image = qvboot::makeImage("5", qvboot::tokenBody(20));
    EXPECT_EQ(upgrade(&image), -4);
    joinWatcher();
    EXPECT_TRUE(log.contains(GetParam().logged)) << GetParam().logged;
}

TokenFaults startAck(Ack how) {
    TokenFaults f;
    f.startAck = how;
    return f;
}
TokenFaults groupAckMissing() {
    TokenFaults f;
    f.groupAckFault = 0;
    f.groupAck = Ack::Missing;
    return f;
}
TokenFaults endAckMissing() {
    TokenFaults f;
    f.endAck = Ack::Missing;
    return f;
}
TokenFaults noLeaveAfterEnd() {
    TokenFaults f;
    f.noLeaveOnRestart = true;
    return f;
}
TokenFaults noRejoinAfterEnd() {
    TokenFaults f;
    f.rejoinAfterRestart.reset();
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TokenTransferFault,
    ::testing::Values(TransferFault{"StartAckMissing", startAck(Ack::Missing), Settled::Never, "rc=-12"},
                      TransferFault{"StartAckLate", startAck(Ack::Late), Settled::Never,
                                    "sendImage: timeout waiting for start token ack.\n"},
                      TransferFault{"GroupAckMissing", groupAckMissing(), Settled::Never,
                                    "sendImage: timeout waiting for image ack.\n"},
                      TransferFault{"EndAckMissing", endAckMissing(), Settled::AtEnd,
                                    "sendImage: timeout waiting for end token ack.\n"},
                      TransferFault{"NoLeaveAfterEnd", noLeaveAfterEnd(), Settled::AtProgress100, "rc=-17"},
                      TransferFault{"NoRejoinAfterEnd", noRejoinAfterEnd(), Settled::AtSecondLeave,
                                    "sendImage: timeout waiting for armband restart.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenUpgrade, RestartOfAnArmbandThatDoesNotLeaveFails) {
    TokenFaults faults;
    faults.noLeaveOnRestart = true;
    attach(faults);
    qvp::ScopedClock scoped(clock_);
    fastWhen([&] {
        auto rec = boot_->record();
        return !rec.tokens.empty() && boot_->mode() == qvboot::TokenMode::Firmware;
    });
    EXPECT_EQ(doRestart_(port_.c_str()), -4);
    joinWatcher();
}

TEST_F(TokenUpgrade, RestartOfAnArmbandThatDoesNotComeBackFails) {
    TokenFaults faults;
    faults.rejoinAfterRestart.reset();
    attach(faults);
    qvp::ScopedClock scoped(clock_);
    fastWhen([&] { return boot_->record().leaves == 2; });
    EXPECT_EQ(doRestart_(port_.c_str()), -5);
    joinWatcher();
}

// Where a transfer breaks off.
struct Break {
    const char* name;
    std::size_t bytes;
};

void PrintTo(const Break& b, std::ostream* os) { *os << b.name; }

class TokenBrokenTransfer : public TokenUpgrade, public ::testing::WithParamInterface<Break> {};

TEST_P(TokenBrokenTransfer, NextUpgradeEndsItAndWritesTheNewImage) {
    attach({});
    std::string node = device_->devNode();
    Bytes old = qvboot::tokenBody(20, 3);
    breakOff(old, GetParam().bytes);

    Bytes body = qvboot::tokenBody(18, 5);
    Bytes image = qvboot::makeImage("26.9.0", body);
    // the recovery's seconds of quiet pass at a fifth
    qvboot::QuickClock quick;
    qvp::ScopedClock scoped(quick);
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&image), 0);
    EXPECT_TRUE(log.contains("waitForReconnectionDevicesCount timed out, assuming already in bootloader mode\n"));
    EXPECT_TRUE(log.contains("sendFirmware: bootloader was receiving, ending the broken transfer.\n"));
    auto rec = boot_->record();
    EXPECT_EQ(rec.endsInBlock, 0);
    ASSERT_FALSE(rec.endedAt.empty());
    EXPECT_EQ(rec.endedAt[0] % kGroupBytes, 0u) << "the broken transfer ends at the end of a block group";
    EXPECT_EQ(rec.programmed, body);
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"START", "END", "START", "END"}));
    EXPECT_EQ(rec.programmings, 2);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    EXPECT_EQ(Progress::take(), expectedProgress(18)) << "the ending of the broken transfer reports nothing";
    expectBackUnderSameCom(node);
}

INSTANTIATE_TEST_SUITE_P(Breaks, TokenBrokenTransfer,
                         ::testing::Values(Break{"JustAfterTheStartAck", 0}, Break{"MidBlock", 5 * 64 + 17},
                                           Break{"BetweenBlockGroups", 16 * 64}, Break{"BeforeEnd", 20 * 64},
                                           Break{"LastBlockOfAGroupShort", 16 * 64 - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The OKs of a transfer left open, held back or lost as a slow armband or a
// loaded host makes them: the recovery ends the transfer at the end of its
// block group, never inside a block, or says that it could not. With 477
// bytes open (337 of the body, 140 of the boot frames), the recovery's group
// OKs are two for its first filler, seven of its search and the boundary's
// (number 9).
struct HeldAcks {
    const char* name;
    std::chrono::milliseconds hold;
    int lost;  // the group OK that never goes out, or -1
};

void PrintTo(const HeldAcks& h, std::ostream* os) { *os << h.name; }

class TokenRecoveryOfLateAcks : public TokenUpgrade, public ::testing::WithParamInterface<HeldAcks> {};

TEST_P(TokenRecoveryOfLateAcks, TheOpenTransferEndsAtTheEndOfItsGroup) {
    attach({});
    std::string node = device_->devNode();
    breakOff(qvboot::tokenBody(20, 3), 5 * 64 + 17);
    TokenFaults held;
    held.openAckHold = GetParam().hold;
    held.openAckLost = GetParam().lost;
    boot_->setFaults(held);
    // the seconds of quiet pass at a fifth, still longer than every hold
    qvboot::QuickClock quick;
    qvp::ScopedClock scoped(quick);

    Bytes body = qvboot::tokenBody(18, 5);
    Bytes image = qvboot::makeImage("26.9.3", body);
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&image), 0) << qvtest::allText(log);
    EXPECT_TRUE(log.contains("sendFirmware: bootloader was receiving, ending the broken transfer.\n"));
    auto rec = boot_->record();
    EXPECT_EQ(rec.endsInBlock, 0);
    ASSERT_FALSE(rec.endedAt.empty());
    EXPECT_EQ(rec.endedAt[0] % kGroupBytes, 0u) << "the open transfer ends at the end of a block group";
    EXPECT_EQ(rec.programmed, body);
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"START", "END", "START", "END"}));
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    EXPECT_EQ(Progress::take(), expectedProgress(18));
    expectBackUnderSameCom(node);
}

INSTANTIATE_TEST_SUITE_P(Holds, TokenRecoveryOfLateAcks,
                         ::testing::Values(HeldAcks{"AtOnce", 0ms, -1}, HeldAcks{"Held150ms", 150ms, -1},
                                           HeldAcks{"Held500ms", 500ms, -1}, HeldAcks{"Held2s", 2000ms, -1},
                                           HeldAcks{"FirstLost", 0ms, 0}, HeldAcks{"SearchAnswerLost", 150ms, 2},
                                           HeldAcks{"BoundaryAckLost", 0ms, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// An armband that stops answering once it has shown that it is receiving:
// the recovery gives up with its own failure and sends no "END"; the next
// upgrade, with the armband answering again, ends the transfer.
TEST_F(TokenUpgrade, RecoveryThatFindsNoGroupEndFailsWithoutEnd) {
    attach({});
    std::string node = device_->devNode();
    breakOff(qvboot::tokenBody(20, 3), 5 * 64 + 17);
    TokenFaults silent;
    silent.openAckLost = 2;
    silent.openAcksLost = 1 << 20;
    boot_->setFaults(silent);
    Bytes body = qvboot::tokenBody(18, 5);
    Bytes image = qvboot::makeImage("26.9.4", body);
    {
        qvp::ScopedClock scoped(clock_);
        // once the armband has answered all it will, the waits pass at once
        fastWhen([&] { return boot_->record().openAcks > 2; });
        qvp::LogCapture log;
        EXPECT_EQ(upgrade(&image), -4);
        joinWatcher();
        EXPECT_TRUE(
            log.contains("sendFirmware: end of the broken transfer's block group not found, no end token sent.\n"))
            << qvtest::allText(log);
        EXPECT_TRUE(log.contains("performUpgrade: error while communicating with armband, rc=-19.\n"));
        // 16 s for the first OK at most, three searches of ten probes of 4 s,
        // 16 s of quiet and 16 s for the boundary's OK at most
        EXPECT_LE(clock_.slept(), 232s + 30s) << "the recovery's bound, the boot-mode entry's pauses besides";
    }
    auto rec = boot_->record();
    EXPECT_EQ(rec.tokens, (std::vector<std::string>{"START"}));
    EXPECT_EQ(rec.endsInBlock, 0);
    EXPECT_EQ(rec.programmings, 0);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Bootloader);
    EXPECT_TRUE(Progress::take().empty());

    boot_->setFaults({});
    qvboot::QuickClock quick;
    qvp::ScopedClock scoped(quick);
    EXPECT_EQ(upgrade(&image), 0);
    rec = boot_->record();
    EXPECT_EQ(rec.endsInBlock, 0);
    ASSERT_FALSE(rec.endedAt.empty());
    EXPECT_EQ(rec.endedAt[0] % kGroupBytes, 0u);
    EXPECT_EQ(rec.programmed, body);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    expectBackUnderSameCom(node);
}

TEST_F(TokenUpgrade, TransferThatFailedOnAMissingGroupAckIsRetried) {
    TokenFaults faults;
    faults.groupAckFault = 1;
    faults.groupAck = Ack::Missing;
    attach(faults);
    std::string node = device_->devNode();
    Bytes first = qvboot::makeImage("26.9.1", qvboot::tokenBody(40, 8));
    EXPECT_EQ(upgrade(&first), -4);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Bootloader);
    (void)Progress::take();

    boot_->setFaults({});
    Bytes body = qvboot::tokenBody(40, 9);
    Bytes second = qvboot::makeImage("26.9.2", body);
    qvboot::QuickClock quick;
    qvp::ScopedClock scoped(quick);
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&second), 0) << qvtest::allText(log);
    EXPECT_EQ(boot_->record().programmed, body);
    EXPECT_EQ(boot_->mode(), qvboot::TokenMode::Firmware);
    expectBackUnderSameCom(node);
}

}  // namespace
