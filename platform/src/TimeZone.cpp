// The local zone as the C library sees it: its offsets come from the zone
// data it reads (TZ, /etc/localtime, /usr/share/zoneinfo), so the change it
// finds and the offset after it always agree.
#include <qvplatform/TimeZone.h>

#include <ctime>
#include <limits>

namespace qvp {

namespace {

std::optional<long> offsetAt(std::int64_t when) {
    const auto t = static_cast<std::time_t>(when);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

}  // namespace

long utcOffsetAt(std::int64_t when) { return offsetAt(when).value_or(0); }

std::optional<std::int64_t> nextOffsetTransition(std::int64_t after, std::int64_t within) {
    constexpr std::int64_t kDay = 86400;
    if (within <= 0) return std::nullopt;
    const std::int64_t end = after > std::numeric_limits<std::int64_t>::max() - within
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : after + within;
    // localtime_r reads TZ only at its first use; this makes a changed TZ count
    tzset();
    const std::optional<long> start = offsetAt(after);
    if (!start) return std::nullopt;
    // a day at a time, then to the second (a change undone within the same
    // day would be passed over; the zone data holds none)
    for (std::int64_t lo = after; lo < end;) {
        const std::int64_t hi = end - lo > kDay ? lo + kDay : end;
        const std::optional<long> offset = offsetAt(hi);
        if (!offset) return std::nullopt;
        if (*offset == *start) {
            lo = hi;
            continue;
        }
        std::int64_t a = lo, b = hi;  // offset(a) == start, offset(b) != start
        while (b - a > 1) {
            const std::int64_t mid = a + (b - a) / 2;
            (offsetAt(mid) == start ? a : b) = mid;
        }
        return b;
    }
    return std::nullopt;
}

}  // namespace qvp
