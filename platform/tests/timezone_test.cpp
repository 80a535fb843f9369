#include <qvplatform/TimeZone.h>

#include <qvtest/ScopedZone.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHorizon = 400 * kDay;

}  // namespace

TEST(TimeZone, NextOffsetTransition) {
    const std::int64_t nov2023 = 1700000000;   // 2023-11-14 22:13 UTC
    const std::int64_t springEU = 1711846800;  // 2024-03-31 01:00 UTC
    const std::int64_t autumnEU = 1729990800;  // 2024-10-27 01:00 UTC
    const std::int64_t springUS = 1710054000;  // 2024-03-10 07:00 UTC
    const std::int64_t autumnAU = 1712419200;  // 2024-04-06 16:00 UTC
    const struct {
        const char* zone;
        std::int64_t after;
        std::optional<std::int64_t> next;
    } cases[] = {
        {"Europe/Berlin", nov2023, springEU},
        {":Europe/Berlin", nov2023, springEU},
        {"Europe/Berlin", springEU - 1, springEU},
        {"Europe/Berlin", springEU, autumnEU},  // the change itself is not after itself
        {"Europe/London", nov2023, springEU},
        {"America/New_York", nov2023, springUS},
        {"Australia/Sydney", nov2023, autumnAU},
        // zones without daylight saving time
        {"Asia/Tokyo", nov2023, std::nullopt},
        {"Asia/Kolkata", nov2023, std::nullopt},
        {"UTC", nov2023, std::nullopt},
        {"", nov2023, std::nullopt},
        // a POSIX rule, which only the C library reads
        {"CET-1CEST,M3.5.0,M10.5.0/3", nov2023, springEU},
        {"CET-1CEST,M3.5.0,M10.5.0/3", springEU, autumnEU},
        {"JST-9", nov2023, std::nullopt},
    };
    for (const auto& c : cases) {
        qvtest::ScopedZone zone(c.zone);
        EXPECT_EQ(qvp::nextOffsetTransition(c.after, kHorizon), c.next) << c.zone << " after " << c.after;
    }
}

TEST(TimeZone, NoChangeBeyondTheHorizon) {
    const std::int64_t springEU = 1711846800;
    for (const char* z : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        qvtest::ScopedZone zone(z);
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 10 * kDay, 10 * kDay), springEU) << z;
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 10 * kDay, 10 * kDay - 1), std::nullopt) << z;
    }
}

TEST(TimeZone, FollowsAChangedZone) {
    const std::int64_t nov2023 = 1700000000;
    {
        qvtest::ScopedZone zone("Asia/Tokyo");
        EXPECT_EQ(qvp::nextOffsetTransition(nov2023, kHorizon), std::nullopt);
    }
    qvtest::ScopedZone zone("America/New_York");
    EXPECT_EQ(qvp::nextOffsetTransition(nov2023, kHorizon), 1710054000);
}
