// libqvupgradeorvio24 and libqvupgradeorvio25 end to end: the test builds
// against the emulated S-record bootloader on a umockdev test bed.
#include "E2eSupport.h"
#include "LibHandle.h"

#include <qvupgrade/UpgradeApi.h>

#include <qvboot/BootDevice.h>
#include <qvboot/ImageBuilder.h>
#include <qvboot/SrecBootloader.h>
#include <qvboot/TestImages.h>

#include <qv_settings.h>

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

using namespace std::chrono_literals;
using qvboot::Bytes;
using qvboot::LineFault;
using qvboot::SrecFaults;
using qvtest::Progress;

const char kKey[] = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";

// The percentages the S-record sender reports for body: after the 1st, 5th,
// 9th ... accepted data line, bytes accepted x 100 / body length.
std::vector<int> expectedProgress(const Bytes& body) {
    std::vector<int> v;
    std::uint32_t accepted = 0;
    std::size_t at = 0;
    int lines = 0;
    while (at < body.size() && body[at] != 0) {
        accepted += body[at] + 1u;
        if (lines % 4 == 0) {
            v.push_back(static_cast<int>(accepted * 100u / body.size()));
        }
        ++lines;
        at += body[at] + 1u;
    }
    return v;
}

Bytes bodyOf(const Bytes& image) { return Bytes(image.begin() + 16, image.end()); }

class SrecUpgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qvboot::inMockEnvironment()) {
            startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        }
    }
    static void TearDownTestSuite() { stopSerialDeviceMaintainer(); }

    void SetUp() override {
        ASSERT_TRUE(qvboot::inMockEnvironment()) << "run under umockdev-wrapper";
        (void)Progress::take();
    }

    void TearDown() override {
        device_.reset();
        EXPECT_FALSE(waitForReconnection());
    }

    // kind 24 (GR24, product 5) or 25 (Wisplet, product 7).
    void attach(int kind, const SrecFaults& faults = {}) {
        lib_ = std::make_unique<qvtest::LibHandle>(qvtest::testLibrary(kind));
        boot_ = std::make_unique<qvboot::SrecBootloader>(faults);
        unsigned product = kind == 24 ? 5 : 7;
        device_ = std::make_unique<qvboot::BootDevice>(
            *boot_, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, product, nextPort_++});
        ASSERT_TRUE(qvtest::eventually([&] { return qvtest::comForNode(device_->devNode()) != 0; }));
        com_ = qvtest::comForNode(device_->devNode());
        port_ = qvtest::portName(com_);
    }

    int upgrade(const Bytes* image, const char* key = nullptr) {
        Bytes copy = image != nullptr ? *image : Bytes{};
        return lib_->fn<QvDoUpgradeFn>("doUpgrade")(key, image != nullptr ? copy.data() : nullptr, copy.size(),
                                                    port_.c_str(), &Progress::record);
    }
    int upgradeEx(unsigned mode, const Bytes& image, const char* key = nullptr) {
        Bytes copy = image;
        return lib_->fn<QvDoUpgradeExFn>("doUpgradeEx")(mode, key, copy.data(), copy.size(), port_.c_str(),
                                                        &Progress::record);
    }
    int restart() { return lib_->fn<QvDoRestartFn>("doRestart")(port_.c_str()); }

    std::unique_ptr<qvtest::LibHandle> lib_;
    std::unique_ptr<qvboot::SrecBootloader> boot_;
    std::unique_ptr<qvboot::BootDevice> device_;
    int com_ = 0;
    std::string port_;
    static inline int nextPort_ = 1;
};

TEST_F(SrecUpgrade, BuiltInImageIsWrittenLineByLineAndTheArmbandRestarts) {
    attach(24);
    std::string node = device_->devNode();
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(nullptr, kKey), 0);
    EXPECT_TRUE(log.contains("performUpgrade using " + port_ + "\n"));
    // a reply late on a busy machine may cost a time-out: the result and the
    // memory tell whether the image is in
    EXPECT_TRUE(log.contains("sendImage: image transfer completed, packets 13, timeout ")) << qvtest::allText(log);

    Bytes body = bodyOf(qvboot::builtInTestImage(24));
    auto rec = boot_->record();
    EXPECT_EQ(rec.memory, qvboot::srecMemory(body));
    EXPECT_EQ(rec.dataLines, 13);
    EXPECT_EQ(rec.ends, 1);
    EXPECT_EQ(rec.malformed, 0);
    EXPECT_EQ(rec.wrongSpeed, 0) << "the lines go at 57600 baud";
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_EQ(rec.frames[0].payload[0], 0x85);
    EXPECT_EQ(rec.frames[0].speed, 921600u);
    std::vector<int> progress = Progress::take();
    EXPECT_EQ(progress, expectedProgress(body));
    EXPECT_LT(progress.back(), 100);
    EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Firmware);

    EXPECT_EQ(restart(), 0);
    rec = boot_->record();
    EXPECT_EQ(rec.bootEntries, 2);
    EXPECT_EQ(rec.ends, 2);
    EXPECT_EQ(rec.lines.back(), "S900");
    EXPECT_EQ(device_->devNode(), node) << "the armband stays on the bus";
    EXPECT_EQ(device_->rejoins(), 0);
}

TEST_F(SrecUpgrade, ShortLines) {
    attach(24);
    // four records of ten bytes: one report, after the first line
    Bytes body;
    for (int i = 0; i < 4; ++i) {
        Bytes r = qvboot::srecRecord(static_cast<std::uint16_t>(0x100 + 7 * i), qvboot::randomBytes(7, i + 1));
        body.insert(body.end(), r.begin(), r.end());
    }
    body.push_back(0);
    ASSERT_EQ(body.size(), 45u);
    Bytes image = qvboot::makeImage("24.0.2", body);
    EXPECT_EQ(upgrade(&image), 0);
    EXPECT_EQ(Progress::take(), (std::vector<int>{24}));
    EXPECT_EQ(boot_->record().memory, qvboot::srecMemory(body));
}

TEST_F(SrecUpgrade, MissingLateAndRefusedRepliesAreRetried) {
    SrecFaults faults;
    faults.banner = "\r\nGR24 boot 1.3\r\n";
    faults.lines[0] = LineFault{5, 0, 0ms};    // answered on the sixth send
    faults.lines[1] = LineFault{0, 1, 0ms};    // 'N' once
    faults.lines[2] = LineFault{0, 0, 150ms};  // 'A' after the host gave up on it
    faults.lines[3] = LineFault{0, 1, 0ms};    // right after the late 'A'
    attach(24, faults);
    Bytes body = qvboot::srecBody(0x4000, qvboot::randomBytes(120, 5), 20);
    Bytes image = qvboot::scramble(qvboot::makeImage("24.6.0", body), kKey);
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&image, kKey), 0);
    auto rec = boot_->record();
    EXPECT_EQ(rec.memory, qvboot::srecMemory(body)) << "no line was skipped";
    EXPECT_EQ(rec.dataLines, 6);
    EXPECT_TRUE(log.contains("sendImage: readBuffer error 1, -1, 0\n"));
    EXPECT_TRUE(log.contains("sendImage: readBuffer error 2, 1, 0, N\n"));
    EXPECT_TRUE(log.contains("           packets 0, timeouts 4, invalid 0\n"));
    EXPECT_TRUE(log.contains("sendImage: image transfer completed, packets 6, timeout 6, invalid 2.\n"));
}

// A reply that comes after the host gave up on its line can land while the
// next line waits for its own: it must not count for that line.
TEST_F(SrecUpgrade, ALateReplyNeverAnswersTheNextLine) {
    SrecFaults faults;
    faults.lines[2] = LineFault{0, 0, 150ms};  // 'A' after the host gave up on it
    faults.lines[3] = LineFault{1, 0, 0ms};    // no reply to its first send
    attach(24, faults);
    Bytes body = qvboot::srecBody(0x4000, qvboot::randomBytes(120, 7), 20);
    Bytes image = qvboot::makeImage("24.6.2", body);
    EXPECT_EQ(upgrade(&image), 0);
    EXPECT_EQ(boot_->record().memory, qvboot::srecMemory(body)) << "no line was skipped";
    EXPECT_EQ(boot_->record().dataLines, 6);
}

// A reply repeated, with the next line lost on the wire: the repeat would be
// taken for the lost line's reply. The line that was answered twice fails
// the transfer before the next goes out; the armband stays in its
// bootloader, and the next upgrade writes it whole.
TEST_F(SrecUpgrade, ARepeatedReplyNeverAnswersALostLine) {
    for (int kind : {24, 25}) {
        for (auto again : {60ms, 150ms}) {
            SCOPED_TRACE("libqvupgradeorvio" + std::to_string(kind) + ", again after " + std::to_string(again.count()) +
                         " ms");
            SrecFaults faults;
            faults.lines[1] = LineFault{0, 0, 0ms, again};  // answered at once, and once more
            faults.lines[2] = LineFault{2, 0, 0ms};         // lost twice: no reply, not stored
            attach(kind, faults);
            // ten bytes a line from 0x2000: the third line holds 0x2014-0x201D
            Bytes body = qvboot::srecBody(0x2000, qvboot::randomBytes(50, 11), 10);
            Bytes image = qvboot::makeImage("24.7.1", body);
            qvp::LogCapture log;
            EXPECT_EQ(upgrade(&image), -4);
            EXPECT_TRUE(log.contains("sendImage: reply A where none is owed (packets = 1).\n")) << qvtest::allText(log);
            EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Bootloader);
            EXPECT_EQ(boot_->record().memory.count(0x2014), 0u);

            boot_->setFaults({});
            EXPECT_EQ(upgrade(&image), 0);
            EXPECT_EQ(boot_->record().memory, qvboot::srecMemory(body));
            EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Firmware);
            device_.reset();
        }
    }
}

TEST_F(SrecUpgrade, SixSendsWithoutReplyFailTheTransfer) {
    SrecFaults faults;
    faults.lines[1] = LineFault{6, 0, 0ms};
    attach(24, faults);
    Bytes image = qvboot::makeImage("24.6.1", qvboot::srecBody(0x4000, qvboot::randomBytes(60, 6), 20));
    qvp::LogCapture log;
    EXPECT_EQ(upgrade(&image), -4);
    EXPECT_TRUE(log.contains("sendImage: retrycount exceeded (packets = 1).\n"));
    EXPECT_TRUE(log.contains("performUpgrade: error while communicating with armband.\n"));
    EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Bootloader) << "left in its bootloader";
    EXPECT_EQ(boot_->record().lines.size(), 7u);
}

TEST_F(SrecUpgrade, InvalidBodiesAreRefusedBeforeTheBootFrame) {
    attach(24);
    Bytes tooLong;
    Bytes r = qvboot::srecRecord(0x10, Bytes(59, 1));  // 62 bytes
    tooLong.insert(tooLong.end(), r.begin(), r.end());
    tooLong.push_back(0);
    Bytes pastEnd = {10, 0x00, 0x10, 1, 2, 3};
    Bytes noEnd = qvboot::srecRecord(0x20, Bytes(4, 2));
    qvp::LogCapture log;
    for (const Bytes& body : {tooLong, pastEnd, noEnd, Bytes{}}) {
        Bytes image = qvboot::makeImage("1", body);
        EXPECT_EQ(upgrade(&image), -1);
    }
    EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
    log.clear();
    Bytes valid = qvboot::makeImage("1", qvboot::srecBody(0, {1, 2, 3}, 16));
    EXPECT_EQ(lib_->fn<QvDoUpgradeFn>("doUpgrade")(nullptr, valid.data(), valid.size(), nullptr, nullptr), -1);
    EXPECT_EQ(lib_->fn<QvDoRestartFn>("doRestart")(nullptr), -1);
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(boot_->record().frames.empty());
}

// Three data records, then the end record.
Bytes threeRecords() { return qvboot::srecBody(0x3000, qvboot::randomBytes(30, 4), 10); }

// body with the checksum of its record'th record flipped.
Bytes badChecksum(Bytes body, int record) {
    std::size_t at = 0;
    for (int i = 0; i < record; ++i) {
        at += 1 + body[at];
    }
    body[at + body[at]] ^= 0x01;
    return body;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct BadBody {
    const char* name;
    Bytes body;
    const char* why;  // the reason logged
};

// Each refused before the boot-mode frame: the armband gets no byte and
// stays in its firmware.
TEST_F(SrecUpgrade, BadImagesAreRefusedWholeBeforeAnyByteGoesOut) {
    const Bytes text = {'S', '1', '0', '5', '0', '0', '1', '0', 'G', '1', 'A', 'B', '\r', 'S', '9', '0', '0', '\r'};
    const std::vector<BadBody> cases = {
        {"BadChecksumFirst", badChecksum(threeRecords(), 0), "checksum mismatch, record 0 at offset 16"},
        {"BadChecksumMiddle", badChecksum(threeRecords(), 1), "checksum mismatch, record 1 at offset 30"},
        {"BadChecksumLast", badChecksum(threeRecords(), 2), "checksum mismatch, record 2 at offset 44"},
        {"CountTooSmall", concat({qvboot::srecRecord(0x10, {1, 2}), Bytes{2, 0x00, 0xFD}, Bytes{0}}),
         "record count too small, record 1"},
        {"CountPastTheImage", concat({qvboot::srecRecord(0x10, {1, 2}), Bytes{20, 0x00, 0x20, 5}}),
         "record runs past the image, record 1"},
        {"TextLinesWithANonHexDigit", text, "record count too large, record 0"},
        {"HeaderOnly", {}, "no end record"},
        {"EndRecordOnly", qvboot::srecEndRecord(), "nothing to write, record 0"},
        {"AddressWithoutData", concat({qvboot::srecRecord(0x10, {}), Bytes{0}}), "nothing to write, record 1"},
    };
    for (int kind : {24, 25}) {
        attach(kind);
        for (const BadBody& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(kind));
            Bytes image = qvboot::makeImage("1", c.body);
            qvp::LogCapture log;
            EXPECT_EQ(upgrade(&image), -1);
            EXPECT_TRUE(log.contains(std::string("doUpgrade: ") + c.why)) << c.why;
            EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
            // the scrambled form is refused alike
            Bytes scrambled = qvboot::scramble(image, kKey);
            EXPECT_EQ(upgrade(&scrambled, kKey), -1);
        }
        auto rec = boot_->record();
        EXPECT_EQ(rec.received, 0u);
        EXPECT_TRUE(rec.frames.empty());
        EXPECT_TRUE(rec.lines.empty());
        EXPECT_EQ(rec.bootEntries, 0);
        EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Firmware);
        EXPECT_TRUE(Progress::take().empty());
        device_.reset();
    }
}

TEST_F(SrecUpgrade, RestartWithoutAcknowledgementFails) {
    SrecFaults faults;
    faults.silentEnd = true;
    attach(24, faults);
    qvp::LogCapture log;
    EXPECT_EQ(restart(), -2);
    EXPECT_TRUE(log.contains("restartArmband: readBuffer did not get ACK 3, 0, ?\n"));
}

TEST_F(SrecUpgrade, MergeErrorArmbandNeedsTheMergeBootFrame) {
    SrecFaults faults;
    faults.mergeError = true;
    attach(25, faults);
    Bytes body = qvboot::srecBody(0x2000, qvboot::randomBytes(64, 25), 32);
    Bytes image = qvboot::scramble(qvboot::makeImage("9.2.23", body), kKey);
    qvp::LogCapture log;
    EXPECT_EQ(upgradeEx(0, image, kKey), -4) << "the boot-mode frame is ignored";
    EXPECT_TRUE(log.contains("performUpgrade using " + port_ + ", 0x0\n"));
    EXPECT_FALSE(waitForReconnection());
    EXPECT_EQ(boot_->record().bootEntries, 0);

    EXPECT_EQ(upgradeEx(1, image, kKey), 0);
    auto rec = boot_->record();
    EXPECT_EQ(rec.memory, qvboot::srecMemory(body));
    EXPECT_EQ(rec.frames.back().payload[0], 0x93);
    EXPECT_EQ(rec.bootEntries, 1);

    EXPECT_EQ(lib_->fn<QvDoRestartExFn>("doRestartEx")(1, port_.c_str()), 0);
    EXPECT_FALSE(waitForReconnection());
    EXPECT_EQ(restart(), -2) << "mode 0 sends the boot-mode frame";
    EXPECT_EQ(boot_->record().bootEntries, 2);
}

TEST_F(SrecUpgrade, OnlyBitZeroOfTheModeWordIsRead) {
    attach(25);
    using SwitchFn = int (*)(unsigned, const char*);
    auto switchToBootMode = lib_->fn<SwitchFn>("switchToBootMode");
    EXPECT_EQ(switchToBootMode(2, port_.c_str()), 0);
    EXPECT_EQ(switchToBootMode(3, port_.c_str()), 0);
    auto rec = boot_->record();
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[0].payload[0], 0x85);
    EXPECT_EQ(rec.frames[1].payload[0], 0x93);
}

// The sweep and the soak below run as a program run of their own.
class SrecReplies : public SrecUpgrade {};

// Every reply as late as the six 100 ms sends of a line allow: each is taken
// where it comes, also in the last quarter of a send's wait, and the
// transfer waits no more than the replies need (no quiet wait for a reply
// that came). Both libraries, by turns.
TEST_F(SrecReplies, EveryReplyWithinTheSixSendsIsTakenWhereItComes) {
    const Bytes body = qvboot::srecBody(0x1000, qvboot::randomBytes(40, 3), 10);  // four lines
    const Bytes image = qvboot::makeImage("24.7.2", body);
    const std::chrono::milliseconds delays[] = {0ms, 50ms, 80ms, 95ms, 120ms, 150ms, 190ms};
    std::chrono::milliseconds onTime{0};
    int row = 0;
    for (auto delay : delays) {
        const int kind = row++ % 2 == 0 ? 24 : 25;
        SCOPED_TRACE("reply " + std::to_string(delay.count()) + " ms late, libqvupgradeorvio" + std::to_string(kind));
        SrecFaults faults;
        faults.replyDelay = delay;
        attach(kind, faults);
        qvp::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(upgrade(&image), 0) << qvtest::allText(log);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(boot_->record().memory, qvboot::srecMemory(body));
        if (delay == 0ms) {
            onTime = took;
        } else {
            // each of the five lines waits for its replies, never out the 2 s
            // quiet wait for a reply that came; only the end line's resend
            // goes unanswered (the armband has left its bootloader)
            const auto endLine = delay > 100ms ? 2000ms : 0ms;
            EXPECT_LT(took, onTime + 5 * (2 * delay + 300ms) + endLine) << "on time " << onTime.count() << " ms";
        }
        device_.reset();
    }
}

// A random soak of late, refused, lost and repeated replies: a transfer that
// succeeds has every line in the armband; one that fails leaves it in its
// bootloader; without a repeated reply every transfer succeeds.
TEST_F(SrecReplies, NoPatternOfRepliesClaimsALineThatWasNotWritten) {
    const LineFault patterns[] = {
        {1, 0, 0ms},  {2, 0, 0ms},       {0, 1, 0ms},        {0, 0, 40ms},       {0, 0, 90ms},       {0, 0, 150ms},
        {1, 1, 90ms}, {0, 0, 0ms, 60ms}, {0, 0, 0ms, 150ms}, {0, 0, 40ms, 60ms}, {1, 0, 0ms, 150ms}, {0, 1, 0ms, 60ms},
    };
    constexpr std::size_t kPatterns = sizeof patterns / sizeof patterns[0];
    for (std::uint32_t round = 0; round < 8; ++round) {
        std::mt19937 pick(round + 1);
        const int kind = round % 2 == 0 ? 24 : 25;
        SrecFaults faults;
        bool repeated = false;
        std::string drawn;
        for (int k = 0; k < 2; ++k) {
            const int line = static_cast<int>(pick() % 6);
            const std::size_t p = pick() % kPatterns;
            faults.lines[line] = patterns[p];
            drawn += " line " + std::to_string(line) + ": pattern " + std::to_string(p);
        }
        for (const auto& [line, fault] : faults.lines) {
            repeated = repeated || fault.again.count() > 0;
        }
        SCOPED_TRACE("round " + std::to_string(round) + drawn);
        attach(kind, faults);
        const Bytes body = qvboot::srecBody(0x2000, qvboot::randomBytes(60, round + 20), 10);  // six lines
        const Bytes image = qvboot::makeImage("24.7.3", body);
        qvp::LogCapture log;
        const int rc = upgrade(&image);
        const auto rec = boot_->record();
        if (rc == 0) {
            EXPECT_EQ(rec.memory, qvboot::srecMemory(body)) << "a line claimed that was never written";
            EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Firmware);
        } else {
            EXPECT_EQ(rc, -4);
            EXPECT_EQ(boot_->mode(), qvboot::SrecMode::Bootloader);
        }
        if (!repeated) {
            EXPECT_EQ(rc, 0) << qvtest::allText(log);
        }
        device_.reset();
    }
}

}  // namespace
