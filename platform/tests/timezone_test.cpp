#include <qvplatform/TimeZone.h>

#include <qvtest/ScopedZone.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHorizon = 400 * kDay;

// Apart from the search under test: the C library's offsets walked an hour at
// a time, then to the second.
std::optional<std::int64_t> hourlyWalk(std::int64_t after, std::int64_t within) {
    constexpr std::int64_t kHour = 3600;
    const long start = qvp::utcOffsetAt(after);
    for (std::int64_t lo = after; lo < after + within; lo += kHour) {
        std::int64_t a = lo, b = std::min(lo + kHour, after + within);
        if (qvp::utcOffsetAt(b) == start) continue;
        while (b - a > 1) {
            const std::int64_t mid = a + (b - a) / 2;
            (qvp::utcOffsetAt(mid) == start ? a : b) = mid;
        }
        return b;
    }
    return std::nullopt;
}

struct Change {
    std::int64_t at;
    long offset;
};

// The system's zdump on the zone file: the first change in (after, after +
// within] to an offset other than `start`, and that offset.
std::optional<Change> zdumpChange(const std::string& zone, std::int64_t after, std::int64_t within, long start) {
    const std::string cmd =
        "zdump -v -t " + std::to_string(after) + "," + std::to_string(after + within) + " " + zone + " 2>/dev/null";
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) {
        ADD_FAILURE() << "cannot run " << cmd;
        return std::nullopt;
    }
    std::optional<Change> first;
    char line[512];
    // "<zone>  Thu Apr 29 22:00:00 2027 UT = Fri Apr 30 01:00:00 2027 EEST isdst=1 gmtoff=10800"
    while (std::fgets(line, sizeof line, out)) {
        const std::string_view text(line);
        const auto ut = text.find(" UT = ");
        const auto gmtoff = text.find("gmtoff=");
        if (first || ut == text.npos || gmtoff == text.npos) continue;
        const std::string utc(text.substr(zone.size(), ut - zone.size()));
        std::tm tm{};
        if (!strptime(utc.c_str(), " %a %b %d %H:%M:%S %Y", &tm)) {
            ADD_FAILURE() << "zdump line not read: " << line;
            continue;
        }
        const long offset = std::strtol(line + gmtoff + 7, nullptr, 10);
        if (offset != start) first = Change{static_cast<std::int64_t>(timegm(&tm)), offset};
    }
    EXPECT_EQ(pclose(out), 0) << cmd;
    return first;
}

bool haveZdump() { return std::system("zdump -v -t 0,1 UTC >/dev/null 2>&1") == 0; }

std::string utcText(std::optional<std::int64_t> t) {
    if (!t) return "none";
    const auto tt = static_cast<std::time_t>(*t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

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
        // a POSIX rule instead of a zone name
        {"CET-1CEST,M3.5.0,M10.5.0/3", nov2023, springEU},
        {"CET-1CEST,M3.5.0,M10.5.0/3", springEU, autumnEU},
        {"JST-9", nov2023, std::nullopt},
    };
    for (const auto& c : cases) {
        qvtest::ScopedZone zone(c.zone);
        EXPECT_EQ(qvp::nextOffsetTransition(c.after, kHorizon), c.next) << c.zone << " after " << c.after;
    }
}

// The change is the one in the system's zone data, the same data that gives
// the offset after it, as the C library and zdump read it now: zones whose
// rules changed lately, a half-hour change, the south, and a zone with none.
TEST(TimeZone, TheChangeIsTheOneOfTheSystemsZoneData) {
    const bool zdump = haveZdump();
    if (!zdump) std::fprintf(stderr, "no zdump: compared with the C library's offsets only\n");
    const std::int64_t jan2027 = 1798761600;  // 2027-01-01 00:00 UTC
    const std::int64_t jul2027 = 1814400000;  // 2027-07-01 00:00 UTC
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const char* z : {"Africa/Cairo", "America/Mexico_City", "America/Asuncion", "Europe/Berlin",
                          "Australia/Lord_Howe", "America/Sao_Paulo", "Asia/Kolkata"}) {
        qvtest::ScopedZone zone(z);
        for (const std::int64_t after : {jan2027, jul2027, now}) {
            const auto next = qvp::nextOffsetTransition(after, kHorizon);
            const std::string where = std::string(z) + " after " + utcText(after) + ": " + utcText(next);
            EXPECT_EQ(next, hourlyWalk(after, kHorizon)) << where;
            if (next) {
                EXPECT_EQ(qvp::utcOffsetAt(*next - 1), qvp::utcOffsetAt(after)) << where;
                EXPECT_NE(qvp::utcOffsetAt(*next), qvp::utcOffsetAt(after)) << where;
            }
            if (!zdump) continue;
            const auto change = zdumpChange(z, after, kHorizon, qvp::utcOffsetAt(after));
            EXPECT_EQ(next, change ? std::optional(change->at) : std::nullopt) << where;
            if (next && change) {
                EXPECT_EQ(qvp::utcOffsetAt(*next), change->offset) << where;
            }
        }
    }
}

TEST(TimeZone, NoChangeBeyondTheHorizon) {
    const std::int64_t springEU = 1711846800;
    for (const char* z : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        qvtest::ScopedZone zone(z);
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 10 * kDay, 10 * kDay), springEU) << z;
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 10 * kDay, 10 * kDay - 1), std::nullopt) << z;
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 1, 1), springEU) << z;
        EXPECT_EQ(qvp::nextOffsetTransition(springEU - 1, 0), std::nullopt) << z;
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
