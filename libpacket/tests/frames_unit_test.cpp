// The frame builder, the assembler and the depacketizer, byte by byte.
#include "frames.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace libpacket;

namespace {

// The bytes count up from the seed, so payload52(1) holds 1 to 52, and a payload shifted by one
// place or cut short no longer compares equal.
std::vector<std::uint8_t> payload52(std::uint8_t seed) {
    std::vector<std::uint8_t> p(52);
    std::iota(p.begin(), p.end(), seed);
    return p;
}

// Builds a frame as the armband sends it: source and destination big-endian in the first eight
// body bytes, then the payload, which must not exceed 52 bytes or it overruns the 60-byte body.
// The type and len go into the header as given, so a test can announce a length of 20 over a body
// that is still 60 bytes long.
std::vector<std::uint8_t> rx(std::uint32_t src, std::uint32_t dst, const std::vector<std::uint8_t>& p,
                             std::uint8_t type = 4, std::uint8_t len = 60) {
    std::uint8_t body[60] = {};
    putBE32(body, src);
    putBE32(body + 4, dst);
    std::copy(p.begin(), p.end(), body + 8);
    auto f = radioFrame(type, len, 0, body);
    return {f.begin(), f.end()};
}

// The 17 bytes around the payload are twelve of header, one of checksum and four of end marker, so
// 52 gives 69 and the checksum sits at index 64.
TEST(HostFrame, FiftyTwoBytesMakeSixtyNine) {
    const auto p = payload52(1);
    std::uint8_t out[300];
    ASSERT_EQ(buildHostFrame(14, 0xFFFFFFFF, p.data(), p.size(), out), 69u);
    const std::uint8_t head[] = {0xAB, 3, 60, 0, 0, 0, 0, 14, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), out));
    EXPECT_TRUE(std::equal(p.begin(), p.end(), out + 12));
    // The start byte 0xAB stays out of the sum. Here the header part is 1097 and the payload 1 to
    // 52 adds 1378, in all 2475, which leaves 171 in the low byte.
    unsigned sum = 3 + 60 + 0 + 14 + 4 * 0xFF;
    for (auto b : p) sum += b;
    EXPECT_EQ(out[64], static_cast<std::uint8_t>(sum)) << "sum over type, LEN, address byte and all behind";
    for (int i = 65; i < 69; ++i) EXPECT_EQ(out[i], 0xBA);
}

// LEN counts the payload plus the eight address bytes, so 247 gives 255, the largest value a byte
// holds, and 248 would give 256. A refused payload returns 0 as its size. An empty payload is
// legal, even with a null pointer, and leaves a bare 17-byte frame with LEN 8.
TEST(HostFrame, LengthLimits) {
    std::uint8_t out[300];
    std::vector<std::uint8_t> p(248, 1);
    EXPECT_EQ(buildHostFrame(1, 2, p.data(), 248, out), 0u) << "LEN would not fit in a byte";
    EXPECT_EQ(buildHostFrame(1, 2, p.data(), 247, out), 264u);
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(buildHostFrame(1, 2, nullptr, 0, out), 17u);
    EXPECT_EQ(out[2], 8);
}

// Type 5 turns reception off and type 4 turns it on. Everything between the type and the checksum
// is zero, so the checksum equals the type.
TEST(HostFrame, Brackets) {
    const auto off = bracketFrame(false);
    const auto on = bracketFrame(true);
    EXPECT_EQ(off[0], 0xAB);
    EXPECT_EQ(off[1], 5);
    EXPECT_EQ(on[1], 4);
    EXPECT_EQ(off[2], 0);
    EXPECT_EQ(off[64], 0x05);
    EXPECT_EQ(on[64], 0x04);
    for (int i = 4; i < 64; ++i) EXPECT_EQ(on[i], 0);
    for (int i = 65; i < 69; ++i) EXPECT_EQ(off[i], 0xBA);
}

// Feeds bytes and returns the completed frames' types.
std::vector<std::uint8_t> feedAll(FrameAssembler& a, const std::vector<std::uint8_t>& bytes) {
    // A rejected frame leaves no trace here, because results other than Complete are passed over.
    // The assembler keeps its state between calls, which lets a test hand over one frame in two
    // pieces.
    std::vector<std::uint8_t> done;
    for (auto b : bytes)
        if (a.feed(b) == FrameAssembler::Result::Complete) done.push_back(a.frameType());
    return done;
}

struct AssemblerCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> completed;  // types of the completed frames
};

class AssemblerTable : public ::testing::TestWithParam<AssemblerCase> {};

// Comparing the whole list checks the number and the order of the completed frames as well as
// their types.
TEST_P(AssemblerTable, Completes) {
    FrameAssembler a;
    EXPECT_EQ(feedAll(a, GetParam().bytes), GetParam().completed);
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// The frame is taken by value, so the shared sample frames stay intact. The index must lie inside
// the frame, since it is not checked.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> f, std::size_t i, std::uint8_t v) {
    f[i] = v;
    return f;
}

// The two frames differ in payload, 0 to 51 against 100 to 151. The second holds no 0xAB (171) in
// its payload, so once its own start byte is lost nothing in the payload can pass for a new start.
const auto good = rx(7, 14, payload52(0));
const auto goodB = rx(7, 14, payload52(100));

// Most damaged frames are followed by a good one, which shows that the assembler finds its way
// back. A frame announcing length 20 still completes after its full 69 bytes; turning it away is
// left to the depacketizer.
INSTANTIATE_TEST_SUITE_P(
    Frames, AssemblerTable,
    ::testing::Values(
        AssemblerCase{"good", good, {4}}, AssemblerCase{"two", cat({good, goodB}), {4, 4}},
        AssemblerCase{"badSumThenGood", cat({withByte(good, 64, good[64] ^ 1), goodB}), {4}},
        AssemblerCase{"badEndThenGood", cat({withByte(good, 65, 0), goodB}), {4}},
        // a missing end byte takes the next start byte with it: it is not re-examined
        AssemblerCase{
            "missingEndEatsNextStart", cat({std::vector<std::uint8_t>(good.begin(), good.end() - 1), goodB}), {}},
        AssemblerCase{"ack", rx(7, 14, payload52(0), 5), {5}}, AssemblerCase{"nack", rx(7, 14, payload52(0), 6), {6}},
        AssemblerCase{"type3Rejected", cat({withByte(good, 1, 3), goodB}), {4}},
        AssemblerCase{"len61Rejected", cat({withByte(good, 2, 61), goodB}), {4}},
        AssemblerCase{"len20Consumed", rx(7, 14, payload52(0), 4, 20), {4}},
        AssemblerCase{"garbageFirst", cat({{0x00, 0xAB, 0x02, 0xBA, 0x55}, good}), {4}},
        AssemblerCase{"startByteInsideBody", rx(0xABABABAB, 14, std::vector<std::uint8_t>(52, 0xAB)), {4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The cut runs from 1 to 68, so neither piece is ever empty. The first piece must complete
// nothing, and after the second the whole frame, start and end bytes included, must still be
// readable through frame().
TEST(Assembler, SplitAtEveryOffset) {
    for (std::size_t cut = 1; cut < good.size(); ++cut) {
        FrameAssembler a;
        auto first = feedAll(a, std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(first.empty());
        auto second = feedAll(a, std::vector<std::uint8_t>(good.begin() + static_cast<long>(cut), good.end()));
        EXPECT_EQ(second, std::vector<std::uint8_t>{4}) << "cut at " << cut;
        EXPECT_TRUE(std::equal(good.begin(), good.end(), a.frame()));
    }
}

// The receiver's own address is 14 throughout. Source and destination are reported for foreign
// packets too, while the payload is copied just for delivered ones; it starts with 9, so a zero in
// out[0] shows that the buffer was left alone.
TEST(Depacketize, Destinations) {
    struct Case {
        std::uint32_t dst;
        bool promiscuous;
        Depacketized::Kind kind;
    } cases[] = {
        {14, false, Depacketized::Kind::Delivered},
        {0xFFFFFFFF, false, Depacketized::Kind::Delivered},
        {15, false, Depacketized::Kind::Foreign},
        {15, true, Depacketized::Kind::Delivered},
    };
    for (const auto& c : cases) {
        const auto f = rx(0x01020304, c.dst, payload52(9));
        std::uint8_t out[52] = {};
        const auto d = depacketize(f.data(), f.size(), 14, c.promiscuous, out);
        EXPECT_EQ(d.kind, c.kind) << c.dst;
        EXPECT_EQ(d.dst, c.dst);
        EXPECT_EQ(d.src, 0x01020304u);
        if (c.kind == Depacketized::Kind::Delivered)
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + 52), payload52(9));
        else
            EXPECT_EQ(out[0], 0) << "nothing copied";
    }
}

// The frame is addressed to the receiver and promiscuous mode is on, so the length is the one
// reason left to refuse it.
TEST(Depacketize, LenOtherThanSixtyIsBad) {
    for (std::uint8_t len : {0, 20, 59}) {
        const auto f = rx(1, 14, payload52(0), 4, len);
        std::uint8_t out[52] = {};
        const auto d = depacketize(f.data(), f.size(), 14, true, out);
        EXPECT_EQ(d.kind, Depacketized::Kind::BadLength);
        EXPECT_EQ(d.len, len);
        // Index 5 is checked because the payload starts with 0 and a copy would not show at index
        // 0; here it would leave a 5.
        EXPECT_EQ(out[5], 0);
    }
}

}  // namespace
