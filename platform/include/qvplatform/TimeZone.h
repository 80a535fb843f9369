// The local time zone's changes of offset from UTC. The local zone is the one
// the C library's localtime uses: TZ, else /etc/localtime.
#ifndef QVPLATFORM_TIMEZONE_H
#define QVPLATFORM_TIMEZONE_H

#include <qvplatform/Export.h>

#include <cstdint>
#include <optional>

namespace qvp {

// The first instant after `after` (seconds since 1970 UTC, exclusive) at
// which the local zone's offset from UTC differs from its offset at `after`,
// when it lies at most `within` seconds after it. Changes that keep the
// offset (a new zone name only) are passed over. None when the zone has no
// such change by then, or when localtime cannot say. The offsets are the C
// library's (utcOffsetAt), searched a day at a time and then to the second:
// the same zone data that gives the offset after the change. Calls tzset, so
// a changed TZ counts, whether it names a zone or holds a POSIX rule. Never
// fails. Safe on any thread, like localtime_r; not to be called while
// another thread changes TZ.
QVP_API std::optional<std::int64_t> nextOffsetTransition(std::int64_t after, std::int64_t within);

// The local zone's offset from UTC in seconds at `when`, as localtime gives
// it; 0 when localtime cannot say.
QVP_API long utcOffsetAt(std::int64_t when);

}  // namespace qvp

#endif
