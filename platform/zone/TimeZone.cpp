/*
 * Finds the next moment after a given time at which local time's offset from UTC changes, and
 * reports the offset at any instant. The search asks ICU first, through a calendar opened for the
 * host zone, and falls back to probing the C library when no such calendar can be had. Callers
 * pass and receive whole seconds since the epoch, while the ICU side works in milliseconds.
 */
#include <qvplatform/TimeZone.h>

#include <unicode/ucal.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace qvp {

namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

struct CalendarCloser {
    void operator()(UCalendar* c) const { ucal_close(c); }
};
using Calendar = std::unique_ptr<UCalendar, CalendarCloser>;

// The zone as ICU knows it; none when TZ holds a rule, which only the C
// library reads (TZ names a zone when a zone file of that name exists).
Calendar localCalendar() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string name(tz[0] == ':' ? tz + 1 : tz);
        // ":/usr/share/zoneinfo/Europe/Paris" is reduced to "Europe/Paris"; a path that is still
        // absolute after this is refused below.
        if (name.rfind(kZoneInfoDir, 0) == 0) name.erase(0, std::char_traits<char>::length(kZoneInfoDir));
        struct stat st {};
        if (name.empty() || name[0] == '/' || ::stat((kZoneInfoDir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    UChar zone[128];
    const int32_t length = ucal_getHostTimeZone(zone, 128, &status);
    if (U_FAILURE(status)) return nullptr;
    Calendar cal(ucal_open(zone, length, "", UCAL_GREGORIAN, &status));
    if (U_FAILURE(status)) return nullptr;
    UChar known[128];
    const int32_t knownLength = ucal_getTimeZoneID(cal.get(), known, 128, &status);
    // ICU opens a calendar even for an ID it does not recognise, so the ID has to be read back to
    // detect that.
    if (U_FAILURE(status) || std::u16string_view(known, knownLength) == u"Etc/Unknown") return nullptr;
    return cal;
}

std::optional<std::int32_t> icuOffsetAt(UCalendar* cal, UDate when) {
    UErrorCode status = U_ZERO_ERROR;
    ucal_setMillis(cal, when, &status);
    const std::int32_t offset = ucal_get(cal, UCAL_ZONE_OFFSET, &status) + ucal_get(cal, UCAL_DST_OFFSET, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return offset;
}

// A zone ICU cannot read: the C library's offsets, stepped a day at a time,
// then to the second.
std::optional<std::int64_t> libcNextTransition(std::int64_t after, std::int64_t within) {
    constexpr std::int64_t kDay = 86400;
    // localtime_r need not read TZ itself, so the zone is loaded before the first probe.
    tzset();
    const long start = utcOffsetAt(after);
    for (std::int64_t lo = after; lo < after + within; lo += kDay) {
        const std::int64_t hi = std::min(lo + kDay, after + within);
        if (utcOffsetAt(hi) == start) continue;
        std::int64_t a = lo, b = hi;  // offset(a) == start, offset(b) != start
        // With a change at second 50000 of the day, the range narrows from 0..86400 to
        // 43200..86400, then 43200..64800, and ends at 49999..50000; b is the first second with
        // the new offset.
        while (b - a > 1) {
            const std::int64_t mid = a + (b - a) / 2;
            (utcOffsetAt(mid) == start ? a : b) = mid;
        }
        return b;
    }
    return std::nullopt;
}

}  // namespace

// Seconds east of UTC, or 0 when the time cannot be converted.
long utcOffsetAt(std::int64_t when) {
    const auto t = static_cast<std::time_t>(when);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

std::optional<std::int64_t> nextOffsetTransition(std::int64_t after, std::int64_t within) {
    Calendar cal = localCalendar();
    if (!cal) return libcNextTransition(after, within);
    const UDate end = static_cast<UDate>(after + within) * 1000.0;
    UDate at = static_cast<UDate>(after) * 1000.0;
    const auto start = icuOffsetAt(cal.get(), at);
    if (!start) return std::nullopt;
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        ucal_setMillis(cal.get(), at, &status);
        UDate next = 0;
        if (!ucal_getTimeZoneTransitionDate(cal.get(), UCAL_TZ_TRANSITION_NEXT, &next, &status) || U_FAILURE(status) ||
            next > end)
            return std::nullopt;
        const auto offset = icuOffsetAt(cal.get(), next);
        if (!offset) return std::nullopt;
        // ICU also reports transitions that leave the total unchanged, such as 0 + 1 h becoming 1
        // h + 0, and those are stepped over. Flooring keeps times before 1970 rounding down: -1500
        // ms gives -2, not -1.
        if (*offset != *start) return static_cast<std::int64_t>(std::floor(next / 1000.0));
        at = next;
    }
}

}  // namespace qvp
