// The settings the emulated armband's firmware keeps, without a link.
#include <qvemu/ArmbandModel.h>

#include <libcui/crb.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using qvemu::ArmbandKind;
using qvemu::ArmbandModel;

// Starts a message of CRB_SIZE zero bytes with the code in byte 0 and the number 9 in byte 1, so a
// helper sets just the fields it needs, from byte 2 on.
std::vector<std::uint8_t> request(std::uint8_t code) {
    std::vector<std::uint8_t> r(CRB_SIZE, 0);
    r[0] = code;
    r[1] = 9;
    return r;
}

// Hands the payload straight to the model as a broadcast packet, so no link, thread or frame is
// involved. Each element of the result is one reply, and an empty result means the model stayed
// silent.
std::vector<std::vector<std::uint8_t>> send(ArmbandModel& m, const std::vector<std::uint8_t>& payload) {
    qvemu::HostPacket p;
    p.src = 14;
    p.dst = 0xFFFFFFFF;
    p.payload = payload;
    return m.handle(p);
}

// The id goes in low byte first: 300 (0x012C) is sent as 2C 01.
std::vector<std::uint8_t> getParam(std::uint16_t id) {
    auto r = request(CRB_PARAMGET);
    r[CRB_PARAMGET_ID] = static_cast<std::uint8_t>(id);
    r[CRB_PARAMGET_ID + 1] = static_cast<std::uint8_t>(id >> 8);
    return r;
}

// Puts the epoch in bytes 2 to 5 and the zone in bytes 6 to 9, low byte first. The zone is made
// unsigned before the shift, so -5 is sent as FB FF FF FF.
std::vector<std::uint8_t> setClock(std::uint32_t epoch, std::int32_t zone) {
    auto r = request(CRB_PARAMSET);
    for (int b = 0; b < 4; ++b) {
        r[2 + b] = static_cast<std::uint8_t>(epoch >> (8 * b));
        r[6 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(zone) >> (8 * b));
    }
    r[CRB_PARAMSET_ID] = 16;
    return r;
}

std::vector<std::uint8_t> fileOp(std::uint8_t op) {
    auto r = request(CRB_FILE);
    r[2] = op;
    return r;
}

// Reads four bytes, low byte first. The top byte is widened to unsigned before its shift, since
// 0x80 or more shifted by 24 would not fit an int.
std::uint32_t u32(const std::vector<std::uint8_t>& r, std::size_t at) {
    return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

// Time that moves only when a test calls advance(). The function from source() keeps a pointer to
// this object, so the object must stay in place for as long as a model may call it.
struct FakeTime {
    std::atomic<std::int64_t> ns{0};
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
    std::function<std::chrono::nanoseconds()> source() {
        return [this] { return std::chrono::nanoseconds(ns.load()); };
    }
};

TEST(ArmbandSettings, ARunningClockAdvancesAndAStoppedOneDoesNot) {
    ArmbandModel m(ArmbandKind::GR24);
    FakeTime t;
    m.setClockSource(t.source());
    const std::uint32_t start = m.clockNow();
    t.advance(5s);
    EXPECT_EQ(m.clockNow(), start) << "stopped by default";
    m.runClock(true);
    t.advance(7s);
    auto r = send(m, getParam(16));
    ASSERT_EQ(r.size(), 1u);
    // The 5 s that passed while the clock stood still are not made up: only the 7 s after
    // runClock(true) count.
    EXPECT_EQ(u32(r[0], 2), start + 7);
    EXPECT_EQ(static_cast<std::int8_t>(r[0][6]), -5);
    // a write sets it and it runs on from there
    r = send(m, setClock(1800000000u, 3));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(static_cast<std::int8_t>(r[0][CRB_PARAMSET_STATUS]), 0);
    t.advance(2s);
    EXPECT_EQ(m.clockNow(), 1800000002u);
    EXPECT_EQ(m.timeZone(), 3);
}

TEST(ArmbandSettings, ClockWriteIsRefusedWhileTheFileHoldsData) {
    // The limit lies between 145 and 146 bytes, so both sides of it are tried, along with an empty
    // file and a large one.
    struct Case {
        std::size_t bytes;
        bool refused;
    } cases[] = {{0, false}, {145, false}, {146, true}, {5000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A fresh model for each case keeps an accepted write from changing the next case's
        // starting clock.
        ArmbandModel m(ArmbandKind::RX720);
        m.dataFile().setFile(std::vector<std::uint8_t>(c.bytes, 0x5A));
        const std::uint32_t before = m.clockNow();
        auto r = send(m, setClock(1800000000u, 1));
        ASSERT_EQ(r.size(), 1u);
        // A refusal shows as a negative status, and the clock must then still have its old value.
        EXPECT_EQ(static_cast<std::int8_t>(r[0][CRB_PARAMSET_STATUS]) < 0, c.refused);
        EXPECT_EQ(m.clockNow(), c.refused ? before : 1800000000u);
    }
}

TEST(ArmbandSettings, MessageEraseEmptiesTheMessagesAndReminderTexts) {
    ArmbandModel m(ArmbandKind::GR24);
    for (std::uint16_t id : ArmbandModel::messageParams()) m.setParamText(id, "text " + std::to_string(id));
    // Reminder i gets the time 900 + i, so reminder 2 must still read 902 after its text is gone.
    for (int i = 0; i < 6; ++i) m.tables().setReminder(i, {static_cast<std::uint16_t>(900 + i), 0, "r"});
    m.dataFile().setFile(std::vector<std::uint8_t>(300, 1));
    auto r = send(m, fileOp(4));
    ASSERT_EQ(r.size(), 1u);
    for (const auto& text : m.messages()) EXPECT_EQ(text, "");
    for (const auto& text : m.reminderTexts()) EXPECT_EQ(text, "");
    EXPECT_EQ(m.tables().reminder(2).time, 902) << "times stay";
    EXPECT_EQ(m.dataFile().file().size(), 300u) << "the data file stays";
}

TEST(ArmbandSettings, FlashErasesWhatLivesInTheFirmwareAndChangesTheVersion) {
    constexpr std::uint16_t kSubject = 48, kOffBodyDelay = 58;
    ArmbandModel m(ArmbandKind::RX720, 4200999);
    m.setVersion(9, 2, 22);
    m.setClock(1765843200u, -5);
    m.setDstChange(1766000000u, -4);
    m.setParamText(107, "Hello");
    m.setParamU32(87, 1234);
    m.setParamText(kSubject, "member1");
    m.setParamU32(kOffBodyDelay, 160);
    m.setBins(std::vector<std::uint16_t>(24, 77));
    m.tables().setReminder(3, {800, 0, "Walk"});
    m.dataFile().setFile(std::vector<std::uint8_t>(200, 2));
    // Everything set above differs from what a flash leaves behind, so the checks below can tell a
    // reset value from a kept one.
    m.flash(9, 3, 1);
    EXPECT_EQ(m.version(), (std::array<std::uint32_t, 3>{9, 3, 1}));
    EXPECT_EQ(m.serial(), 4200999u);
    EXPECT_EQ(m.paramU32(72), qvemu::modelInfo(ArmbandKind::RX720).productCode);
    EXPECT_EQ(m.paramU32(108), qvemu::modelInfo(ArmbandKind::RX720).capabilities);
    EXPECT_EQ(m.clockNow(), 0u);
    EXPECT_EQ(m.dstChange(), std::make_pair(2147483646u, 0));
    EXPECT_EQ(m.paramText(107), "\x01");
    for (std::uint32_t v : m.transientCounters()) EXPECT_EQ(v, 0u);
    // what the firmware does not keep stays
    EXPECT_EQ(m.paramText(kSubject), "member1");
    EXPECT_EQ(m.paramU32(kOffBodyDelay), 160u);
    EXPECT_EQ(m.bins(), std::vector<std::uint16_t>(24, 77));
    // A reminder loses both its text and its time: the 800 set above becomes 0xFFFF.
    EXPECT_EQ(m.tables().reminder(3).text, "");
    EXPECT_EQ(m.tables().reminder(3).time, 0xFFFF);
    EXPECT_EQ(m.dataFile().file().size(), 200u);
    EXPECT_EQ(m.flashes(), 1);
}

TEST(ArmbandSettings, RebootSilenceEndsWithItsTime) {
    ArmbandModel m(ArmbandKind::GR24);
    FakeTime t;
    m.setClockSource(t.source());
    // The silence ends exactly at 1500 ms: a request at 1499 ms gets nothing, and one a
    // millisecond later is answered.
    m.setRebootSilence(1500ms);
    EXPECT_EQ(send(m, request(CRB_NOOP)).size(), 1u);
    // The reboot request itself gets no reply, with or without a silence after it.
    EXPECT_TRUE(send(m, request(CRB_REBOOT)).empty());
    EXPECT_TRUE(m.silent());
    t.advance(1499ms);
    EXPECT_TRUE(send(m, request(CRB_NOOP)).empty());
    t.advance(1ms);
    EXPECT_EQ(send(m, request(CRB_NOOP)).size(), 1u);
    // without a silence the armband answers at once after a reboot
    m.setRebootSilence(0ms);
    EXPECT_TRUE(send(m, request(CRB_REBOOT)).empty());
    EXPECT_FALSE(m.silent());
    EXPECT_EQ(send(m, request(CRB_NOOP)).size(), 1u);
}

}  // namespace
