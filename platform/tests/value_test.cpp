/*
 * Checks how Value converts numbers and text, keeps a number's kind, shares byte storage between
 * copies and answers dictionary lookups, and that Error and NamedException hand back what they
 * were built with. Each test builds its own objects, so none depends on another.
 */
#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <gtest/gtest.h>

using namespace qvp;

TEST(Value, NumericReadsAcceptNumbersAndNumericText) {
    struct Case {
        Value v;
        std::int64_t i;
        double d;
    } cases[] = {
        {Value(42), 42, 42.0},    {Value(std::uint32_t{4294967295u}), 4294967295LL, 4294967295.0},
        {Value(2.75), 2, 2.75},   {Value(true), 1, 1.0},
        {Value("17"), 17, 17.0},  {Value(" -3 "), -3, -3.0},
        {Value("1.5"), 1, 1.5},   {Value("abc"), 0, 0.0},
        {Value("12abc"), 0, 0.0}, {Value(), 0, 0.0},
    };
    // Text has to be numeric to its end, surrounding blanks aside: " -3 " reads as -3, but "12abc"
    // as 0 and not 12.
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.asInt64(), c.i);
        EXPECT_DOUBLE_EQ(c.v.asDouble(), c.d);
    }
    // The largest unsigned 64-bit number: a detour through a signed integer or a double would lose
    // it.
    EXPECT_EQ(Value("18446744073709551615").asUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(Value("x").asInt64(7), 7);
}

TEST(Value, KeepsNumberKindAndSharesContainers) {
    EXPECT_EQ(Value(std::uint8_t{3}).numberKind(), NumberKind::UInt8);
    EXPECT_EQ(Value(1.0f).numberKind(), NumberKind::Float);
    Bytes big(1 << 20, 0xAB);
    Value a(std::move(big));
    Value b = a;
    // Equal addresses show that the copy did not duplicate the 1 MiB buffer.
    EXPECT_EQ(a.sharedData().get(), b.sharedData().get());
    Dict d{{"k", Value(1)}};
    Value dv(d);
    EXPECT_EQ(dv.asDict().get("k").asInt32(), 1);
    EXPECT_TRUE(dv.asDict().get("missing").isNull());
    EXPECT_EQ(Value("s").asDict().size(), 0u);
}

TEST(Error, CarriesDomainCodeAndUserInfo) {
    Error e("QVErrorDomain", 21, {{kLocalizedDescriptionKey, Value("Required resource is in use.")}});
    EXPECT_EQ(e.code(), 21);
    EXPECT_EQ(e.localizedDescription(), "Required resource is in use.");
    EXPECT_EQ(e.localizedFailureReason(), "");
    try {
        throw NamedException("QVDeadlock", "A deadlock has occurred");
    } catch (const NamedException& x) {
        EXPECT_EQ(x.name(), "QVDeadlock");
        EXPECT_STREQ(x.what(), "A deadlock has occurred");
    }
}
