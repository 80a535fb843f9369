// The emulated armband's record engine, fed host packets directly.
#include <libcui/crb.h>
#include <qvemu/ArmbandModel.h>

#include <gtest/gtest.h>

using qvemu::ArmbandKind;
using qvemu::ArmbandModel;
using qvemu::HostPacket;

namespace {

// Sends the full CRB_SIZE bytes whatever the request uses, from source 14 to the all-ones address.
// The record is copied into the payload, so the packet does not depend on the argument afterwards.
HostPacket packetOf(crbstruct r) {
    HostPacket p;
    p.src = 14;
    p.dst = 0xFFFFFFFFu;
    p.payload.assign(crb_bytes(&r), crb_bytes(&r) + CRB_SIZE);
    return p;
}

// The sequence number goes into the record's id byte, which the model echoes in byte 1 of its
// reply; the tests match replies to requests by it.
crbstruct paramGet(std::uint16_t id, std::uint8_t seq) {
    crbstruct r = crb_request(CRB_PARAMGET);
    r.id = seq;
    crb_put_u16(&r, CRB_PARAMGET_ID, id);
    return r;
}

// A view, not a copy: it holds only while the vector lives unchanged, so it is taken afresh after
// each new reply is assigned. The vector must hold a whole record.
const crbstruct* asCrb(const std::vector<std::uint8_t>& v) { return reinterpret_cast<const crbstruct*>(v.data()); }

}  // namespace

// Fixes the offsets that readers of the reply depend on: code at 0, echoed sequence number at 1,
// value at 2, parameter id at 46 and signed status at 48.
TEST(ArmbandModel, ParamGetReplyLayout) {
    ArmbandModel m(ArmbandKind::RX720, 123456);
    auto out = m.handle(packetOf(paramGet(17, 9)));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 52u);
    EXPECT_EQ(out[0][0], 0x07);
    EXPECT_EQ(out[0][1], 9);
    EXPECT_EQ(crb_get_u32(asCrb(out[0]), 2), 123456u);
    EXPECT_EQ(crb_get_u16(asCrb(out[0]), 46), 17);
    EXPECT_EQ(crb_get_s8(asCrb(out[0]), 48), 0);
    // unknown parameter: refused
    out = m.handle(packetOf(paramGet(999, 10)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(crb_get_s8(asCrb(out[0]), 48), -1);
}

TEST(ArmbandModel, PerModelWords) {
    struct Case {
        ArmbandKind kind;
        std::uint32_t caps, product;
    } cases[] = {{ArmbandKind::GR24, 10, 200},
                 {ArmbandKind::Wisplet, 26, 175},
                 {ArmbandKind::RX720, 58, 164},
                 {ArmbandKind::RX710, 58, 168}};
    // A name parameter exists exactly when the word at 108 has bit 32 set. 58 is 32 + 16 + 8 + 2
    // and has it; 10 is 8 + 2 and 26 is 16 + 8 + 2, so those two kinds have no name.
    for (const Case& c : cases) {
        ArmbandModel m(c.kind);
        EXPECT_EQ(m.paramU32(108), c.caps);
        EXPECT_EQ(m.paramU32(72), c.product);
        EXPECT_EQ(m.param(qvemu::btparam::kName).has_value(), (c.caps & 32) != 0);
    }
}

TEST(ArmbandModel, ParamSetStoresAndAnswersAtByte4) {
    ArmbandModel m;
    crbstruct r = crb_request(CRB_PARAMSET);
    r.id = 3;
    crb_put_u32(&r, 2, 41);
    crb_put_u16(&r, CRB_PARAMSET_ID, 35);
    auto out = m.handle(packetOf(r));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x06);
    EXPECT_EQ(out[0][1], 3);
    EXPECT_EQ(out[0][4], 0);
    EXPECT_EQ(m.paramU32(35), 41u);
    // A forced status refuses the write: the parameter stays at 41, while lastSetValue still shows
    // the attempted 50. A test can thus tell a request that was refused from one that did not
    // arrive.
    m.failStatus(CRB_PARAMSET, 35, -2);
    crb_put_u32(&r, 2, 50);
    out = m.handle(packetOf(r));
    EXPECT_EQ(static_cast<std::int8_t>(out[0][4]), -2);
    EXPECT_EQ(m.paramU32(35), 41u);
    ASSERT_TRUE(m.lastSetValue(35).has_value());
    EXPECT_EQ((*m.lastSetValue(35))[0], 50);
}

TEST(ArmbandModel, NeverAnswersRebootOrBootMode) {
    ArmbandModel m;
    EXPECT_TRUE(m.handle(packetOf(crb_reboot_request(false))).empty());
    EXPECT_TRUE(m.handle(packetOf(crb_reboot_request(true))).empty());
    EXPECT_TRUE(m.handle(packetOf(crb_bootmode_request())).empty());
    // Unanswered requests are still counted, so silence here does not mean that the packet was
    // ignored.
    EXPECT_EQ(m.requestCount(), 3u);
}

TEST(ArmbandModel, ScriptedFaults) {
    ArmbandModel m;
    // The count runs down per request: two go unanswered and the third gets its normal reply.
    m.dropNext(2);
    EXPECT_TRUE(m.handle(packetOf(paramGet(17, 1))).empty());
    EXPECT_TRUE(m.handle(packetOf(paramGet(17, 2))).empty());
    EXPECT_EQ(m.handle(packetOf(paramGet(17, 3))).size(), 1u);

    // Both faults put an extra record ahead of the true reply. For sequence number 8 the first has
    // the right code with id 7, the second has code 0x08 with id 8, and the real answer comes
    // third.
    m.staleIdBeforeNext();
    m.wrongCodeBeforeNext();
    auto out = m.handle(packetOf(paramGet(17, 8)));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0][0], 0x07);
    EXPECT_EQ(out[0][1], 7);
    EXPECT_EQ(out[1][0], 0x08);
    EXPECT_EQ(out[1][1], 8);
    EXPECT_EQ(out[2][1], 8);

    // Three unrelated records precede the real one, hence four in all and the answer at index 3.
    m.foreignRecords(3);
    out = m.handle(packetOf(paramGet(17, 9)));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3][0], 0x07);
    // The real reply is now withheld altogether, and this lasts until clearFaults rather than for
    // one request.
    m.foreignOnly(true);
    out = m.handle(packetOf(paramGet(17, 10)));
    EXPECT_FALSE(out.empty());
    for (auto& r : out) EXPECT_NE(r[0], 0x07);
    m.clearFaults();

    // Applies to one reply only: the first names 76 although 75 was asked for, the second is right
    // again.
    m.wrongParamIdNext(76);
    out = m.handle(packetOf(paramGet(75, 11)));
    EXPECT_EQ(crb_get_u16(asCrb(out[0]), 46), 76);
    out = m.handle(packetOf(paramGet(75, 12)));
    EXPECT_EQ(crb_get_u16(asCrb(out[0]), 46), 75);

    std::vector<std::chrono::milliseconds> slept;
    // The replacement sleeper notes the wait instead of taking it, so 4.1 seconds cost no real
    // time. Two requests leave a single entry, because the delay is used up by the first.
    m.setSleeper([&](std::chrono::milliseconds d) { slept.push_back(d); });
    m.delayNext(std::chrono::milliseconds(4100));
    EXPECT_EQ(m.handle(packetOf(paramGet(17, 13))).size(), 1u);
    EXPECT_EQ(m.handle(packetOf(paramGet(17, 14))).size(), 1u);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4100)});
}

TEST(ArmbandModel, BinsEndOrNot) {
    ArmbandModel m;
    m.setBins({1, 2});
    crbstruct r = crb_request(CRB_BIN);
    r.code = CRB_BIN;
    crb_put_u8(&r, 2, 2);
    // The index at byte 4 counts from 0: with bins {1, 2}, index 1 reads 2 and index 2 is past the
    // end and answers -1. With endless bins even 60000 succeeds.
    crb_put_u16(&r, 4, 1);
    auto out = m.handle(packetOf(r));
    EXPECT_EQ(crb_get_u16(asCrb(out[0]), 2), 2);
    EXPECT_EQ(out[0][4], 0);
    crb_put_u16(&r, 4, 2);
    out = m.handle(packetOf(r));
    EXPECT_EQ(static_cast<std::int8_t>(out[0][4]), -1);
    m.setEndlessBins(true);
    crb_put_u16(&r, 4, 60000);
    out = m.handle(packetOf(r));
    EXPECT_EQ(out[0][4], 0);
}

// One store holds the display messages and the reminder texts: the erase
// empties both, keeps the reminder times, and a refused erase keeps them.
TEST(ArmbandModel, MessageEraseEmptiesTheStore) {
    for (std::int8_t status : {0, -1}) {
        ArmbandModel m;
        m.tables().setReminder(2, {930, 0, "Walk"});
        // The forced status decides both the reply at byte 12 and whether the erase happens at
        // all; -1 must leave each text as it was.
        m.dataFile().setSizeStatus(status);
        crbstruct r = crb_request(CRB_FILE);
        crb_put_u16(&r, 2, 4);
        auto out = m.handle(packetOf(r));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(static_cast<std::int8_t>(out[0][12]), status);
        const bool erased = status == 0;
        EXPECT_EQ(m.paramText(107).empty(), erased);
        EXPECT_EQ(m.paramText(101).empty(), erased);
        EXPECT_EQ(m.tables().reminder(2).text.empty(), erased);
        EXPECT_EQ(m.tables().reminder(2).time, 930);
        // This word lies outside the erased store and reads 10 in both rounds.
        EXPECT_EQ(m.paramU32(108), 10u);
    }
}

TEST(ArmbandModel, RequestLogHasTimesAndAddresses) {
    ArmbandModel m;
    // Taken before the request, so the logged time can be equal but not earlier on a steady clock.
    auto before = std::chrono::steady_clock::now();
    HostPacket p = packetOf(paramGet(14, 1));
    p.radioMode = true;
    p.dst = 4200117;
    (void)m.handle(p);
    auto log = m.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GE(log[0].time, before);
    EXPECT_EQ(log[0].src, 14u);
    EXPECT_EQ(log[0].dst, 4200117u);
    EXPECT_TRUE(log[0].radioMode);
    // The parameter id's low byte, which sits at offset 2 of the request; it merely equals the
    // source address here.
    EXPECT_EQ(log[0].record[2], 14);
}

TEST(CrbRecord, BootFrameRecords) {
    crbstruct w = crb_memwrite_request(0x1234, 4, 0xA1B2C3D4u);
    // Multi-byte fields go low byte first: address 0x1234 becomes 34 12, length 4 becomes 04 00,
    // and the data word ends with its top byte A1.
    const std::uint8_t expected[10] = {0x93, 0, 0x34, 0x12, 4, 0, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(crb_bytes(&w), expected, sizeof expected), 0);
    // The unused rest of the record must be zero, since packetOf copies whole records.
    for (std::size_t i = sizeof expected; i < CRB_SIZE; ++i) EXPECT_EQ(crb_bytes(&w)[i], 0);
    crbstruct warm = crb_reboot_request(true);
    EXPECT_EQ(warm.code, 0x84);
    EXPECT_EQ(crb_get_u8(&warm, 2), 1);
    EXPECT_EQ(crb_bootmode_request().code, 0x85);
    EXPECT_EQ(crb_reply_code(CRB_DATA), 0x02);
    EXPECT_EQ(crb_get_u8(&w, 52), 0);  // outside the record
}
