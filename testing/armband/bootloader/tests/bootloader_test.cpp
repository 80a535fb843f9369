// The emulated bootloaders' logic and the image builder, without a device.
#include <qvboot/ImageBuilder.h>
#include <qvboot/SrecBootloader.h>
#include <qvboot/TokenBootloader.h>

#include <qv_settings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;
using qvboot::Bytes;

// Records what the logic sends; scheduled actions run when the test says.
class FakeLink : public qvboot::BootLink {
public:
    // The bytes are captured by value because the caller's vector may be gone by the time
    // runLater() runs. The length of the delay is not kept, only the order.
    void write(const std::vector<std::uint8_t>& bytes, qvboot::Millis delay) override {
        if (delay.count() > 0) {
            later.emplace_back([this, bytes] { sent += std::string(bytes.begin(), bytes.end()); });
            return;
        }
        sent += std::string(bytes.begin(), bytes.end());
    }
    // Only counts and notes the request: the logic hears of a rejoin only when the test itself
    // calls onRejoin().
    void leaveBus(std::optional<qvboot::Millis> rejoinAfter) override {
        ++leaves;
        rejoin = rejoinAfter;
    }
    void schedule(qvboot::Millis, std::function<void()> action) override { later.push_back(std::move(action)); }
    unsigned hostSpeed() override { return speed; }
    // Each action is moved out and removed before it runs, since it may append to the same vector.
    // Actions added on the way run too, so one that keeps rescheduling itself would never let this
    // return.
    void runLater() {
        while (!later.empty()) {
            auto action = std::move(later.front());
            later.erase(later.begin());
            action();
        }
    }

    std::string sent;
    int leaves = 0;
    std::optional<qvboot::Millis> rejoin;
    unsigned speed = 921600;
    std::vector<std::function<void()>> later;
};

// Builds a 69-byte host frame: 12 header bytes, the 52-byte record, the sum and four 0xBA. The 60
// in the header covers the two addresses and the record (8 + 52). Addresses are big-endian,
// whereas the record's addr and value are little-endian.
Bytes frame(std::uint32_t dst, std::uint8_t code, std::uint16_t addr, std::uint16_t value) {
    Bytes f = {0xAB,
               3,
               60,
               0,
               0,
               0,
               0,
               14,
               std::uint8_t(dst >> 24),
               std::uint8_t(dst >> 16),
               std::uint8_t(dst >> 8),
               std::uint8_t(dst)};
    Bytes record(52, 0);
    record[0] = code;
    record[2] = addr & 0xFF;
    record[3] = addr >> 8;
    record[4] = 2;
    record[6] = value & 0xFF;
    record[7] = value >> 8;
    f.insert(f.end(), record.begin(), record.end());
    unsigned sum = 0;
    // At this point f holds 64 bytes, so the sum runs over bytes 1 to 63 and leaves out the
    // leading 0xAB.
    for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
    f.push_back(sum & 0xFF);
    f.insert(f.end(), 4, 0xBA);
    return f;
}

TEST(BareFrames, SplitFramesAreJoinedAndBadOnesDropped) {
    qvboot::BareFrameParser parser;
    Bytes good = frame(0xFFFFFFFF, 0x84, 0, 0);
    Bytes bad = good;
    // Index 64 (12 + 52) is the sum byte, so the frame is well formed except for its sum.
    bad[64] ^= 1;
    Bytes stream = {0, 0x55};
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());
    // Two stray bytes and the 69-byte bad frame fill the first 71 bytes, so the cut at 100 puts 29
    // bytes of the good frame into this call and 40 into the next.
    auto first = parser.feed(stream.data(), 100, 921600);
    auto rest = parser.feed(stream.data() + 100, stream.size() - 100, 921600);
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload[0], 0x84);
    EXPECT_EQ(rest[0].src, 14u);
    EXPECT_GE(parser.rejected(), 1);
}

TEST(TokenBootloader, RebootsOnTheRebootFrameAndTakesBlocks) {
    qvboot::TokenBootloader boot;
    FakeLink link;
    auto now = std::chrono::steady_clock::now();
    Bytes frames = frame(0xFFFFFFFF, 0x93, QV_PROTECT_GUARD_ADDRESS, QV_PROTECT_GUARD_VALUE);
    Bytes reboot = frame(0xFFFFFFFF, 0x84, 0, 0);
    frames.insert(frames.end(), reboot.begin(), reboot.end());
    // Both frames arrive in one call, so the logic has to take the guard write and then the reboot
    // out of the same buffer.
    boot.onBytes(link, frames.data(), frames.size(), now);
    link.runLater();
    EXPECT_EQ(link.leaves, 1);
    EXPECT_TRUE(boot.record().protectSeen);
    boot.onRejoin(link);
    EXPECT_EQ(boot.mode(), qvboot::TokenMode::Bootloader);

    boot.onBytes(link, reinterpret_cast<const std::uint8_t*>("START"), 5, now);
    EXPECT_EQ(link.sent, "OK");
    Bytes body = qvboot::tokenBody(16);
    boot.onBytes(link, body.data(), body.size(), now);
    EXPECT_EQ(link.sent, "OKOK") << "an OK after the 16th block";
    // Times are passed in, so nothing sleeps: 10 ms after END is too soon to count, 60 ms after it
    // is enough.
    boot.onBytes(link, reinterpret_cast<const std::uint8_t*>("END"), 3, now + 200ms);
    boot.onIdle(link, now + 210ms);
    EXPECT_EQ(boot.record().programmings, 0) << "END only counts after a quiet line";
    boot.onIdle(link, now + 260ms);
    EXPECT_EQ(boot.record().programmings, 1);
    link.runLater();
    EXPECT_EQ(link.sent, "OKOKOK");
    EXPECT_EQ(link.leaves, 2);
    EXPECT_EQ(boot.record().programmed, body);
}

TEST(SrecBootloader, AcceptsWellFormedLinesAndRefusesOthers) {
    qvboot::SrecBootloader boot;
    FakeLink link;
    auto now = std::chrono::steady_clock::now();
    // Unlike the token bootloader above, this one is in bootloader mode straight after the frame,
    // with no runLater() or onRejoin().
    Bytes f = frame(0xFFFFFFFE, 0x85, 0, 0);
    boot.onBytes(link, f.data(), f.size(), now);
    ASSERT_EQ(boot.mode(), qvboot::SrecMode::Bootloader);
    link.speed = 57600;
    auto send = [&](const std::string& line) {
        boot.onBytes(link, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), now);
    };
    // Gives 05 12 34 DE AD 29: the bytes before the checksum add up to 0x1D6, and the complement
    // of 0xD6 is 0x29. The line sent is S1051234DEAD29.
    Bytes r = qvboot::srecRecord(0x1234, {0xDE, 0xAD});
    std::string good = "S1";
    for (auto b : r) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        good += hex;
    }
    send(good + "\r");
    std::string badSum = good;
    // Picks a digit that is certain to differ; here the final 9 becomes 0.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    send(badSum + "\r");
    send("S1zz\r");
    send("S900\r");
    // One answer per line, in order: good, wrong sum, not hex, end. The end line also returns the
    // mode to Firmware.
    EXPECT_EQ(link.sent, "ANNA");
    auto rec = boot.record();
    EXPECT_EQ(rec.memory.size(), 2u);
    EXPECT_EQ(rec.memory[0x1234], 0xDE);
    EXPECT_EQ(rec.memory[0x1235], 0xAD);
    EXPECT_EQ(boot.mode(), qvboot::SrecMode::Firmware);
}

// A bootloader that lies: every line and token acknowledged, nothing programmed.
TEST(SrecBootloader, ProgrammingNothingStillAcknowledgesEveryLine) {
    qvboot::SrecFaults faults;
    faults.programNothing = true;
    qvboot::SrecBootloader boot(faults);
    FakeLink link;
    auto now = std::chrono::steady_clock::now();
    Bytes f = frame(0xFFFFFFFE, 0x85, 0, 0);
    boot.onBytes(link, f.data(), f.size(), now);
    link.speed = 57600;
    std::string line = "S1";
    for (auto b : qvboot::srecRecord(0x1234, {0xDE, 0xAD})) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    // Both lines go out in one call, so they must be split at the carriage return.
    line += "\rS900\r";
    boot.onBytes(link, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), now);
    EXPECT_EQ(link.sent, "AA");
    EXPECT_TRUE(boot.record().memory.empty());
    EXPECT_EQ(boot.record().dataLines, 1);
    EXPECT_EQ(boot.mode(), qvboot::SrecMode::Firmware);
}

TEST(TokenBootloader, ProgrammingNothingStillAcknowledgesTheEndAndRestarts) {
    qvboot::TokenFaults faults;
    // With this fault the mode changes without leaving the bus, so the one leave counted at the
    // end can only be the restart.
    faults.noLeaveOnReboot = true;
    faults.programNothing = true;
    qvboot::TokenBootloader boot(faults);
    FakeLink link;
    auto now = std::chrono::steady_clock::now();
    Bytes reboot = frame(0xFFFFFFFF, 0x84, 0, 0);
    boot.onBytes(link, reboot.data(), reboot.size(), now);
    link.runLater();
    ASSERT_EQ(boot.mode(), qvboot::TokenMode::Bootloader);
    boot.onBytes(link, reinterpret_cast<const std::uint8_t*>("START"), 5, now);
    Bytes body = qvboot::tokenBody(16);
    boot.onBytes(link, body.data(), body.size(), now);
    boot.onBytes(link, reinterpret_cast<const std::uint8_t*>("END"), 3, now);
    boot.onIdle(link, now + 100ms);
    link.runLater();
    EXPECT_EQ(link.sent, "OKOKOK");
    EXPECT_EQ(link.leaves, 1) << "the restart into the firmware";
    EXPECT_EQ(boot.record().programmings, 0);
    EXPECT_TRUE(boot.record().programmed.empty());
}

TEST(ImageBuilder, RecordsCarryCountAndChecksumAndScramblingIsReversible) {
    Bytes r = qvboot::srecRecord(0x0100, {0x01, 0x02});
    // The count 5 covers two address bytes, two data bytes and the checksum, ~9 = 0xF6. The cast
    // is needed because ~ yields a negative int, which braces refuse to narrow.
    EXPECT_EQ(r, (Bytes{5, 0x01, 0x00, 0x01, 0x02, static_cast<std::uint8_t>(~(5 + 1 + 0 + 1 + 2))}));
    Bytes body = qvboot::srecBody(0x10, qvboot::randomBytes(10), 4);
    EXPECT_EQ(qvboot::srecMemory(body).size(), 10u);
    EXPECT_EQ(body.back(), 0);
    Bytes image = qvboot::makeImage("1.2", qvboot::tokenBody(2));
    const std::string key = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";
    Bytes once = qvboot::scramble(image, key);
    // Without this check a scramble that changed nothing would pass the round trip below.
    EXPECT_NE(once, image);
    EXPECT_EQ(qvboot::scramble(once, key), image);
    EXPECT_THROW(qvboot::scramble(image, "12"), std::runtime_error);
}

}  // namespace
