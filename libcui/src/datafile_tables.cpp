// The data file's tables and definition checks, and the sample unpacking.
#include "datafile_render.h"

#include <cstdio>
#include <ctime>

namespace cui {

using datafile::Name8;

namespace {

// Every three bytes hold two 12-bit samples.
void unpack12(const std::uint8_t* b, std::int16_t* s, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        // The middle byte is shared: its high half ends the first sample, its low half begins the
        // second. Bytes 12 3A BC give 0x123 and 0xABC. Results stay within 0 to 4095 and are never
        // negative.
        const std::uint8_t* p = b + 3 * i;
        s[2 * i] = static_cast<std::int16_t>(p[0] * 16 + (p[1] >> 4));
        s[2 * i + 1] = static_cast<std::int16_t>((p[1] & 0x0F) * 256 + p[2]);
    }
}

}  // namespace

// Reads 12 bytes and writes 8 samples, whatever the record's length; sampleValues pads shorter
// bodies with zeros for this reason.
void recDecompress(const std::uint8_t* b, std::int16_t* s) { unpack12(b, s, 4); }

// Reads 6 bytes and writes 4 samples.
void ecgDecompress(const std::uint8_t* b, std::int16_t* s) { unpack12(b, s, 2); }

std::size_t StrAppend(char* text, std::size_t capacity, const char* addition) {
    if (!text || capacity == 0) return 0;
    // Text without a terminator in its first capacity - 1 bytes is cut there, so the result is
    // terminated even when nothing is added.
    std::size_t len = strnlen(text, capacity - 1);
    text[len] = '\0';
    if (!addition) return len;
    // What does not fit is dropped: "abcde" plus "xyz" in a capacity of 8 gives "abcdexy" and
    // returns 7. The return value does not tell a cut from an exact fit.
    std::size_t room = capacity - 1 - len;
    std::size_t add = strnlen(addition, room);
    std::memcpy(text + len, addition, add);
    len += add;
    text[len] = '\0';
    return len;
}

namespace {

// A table is built in a 1,000-byte work buffer, then handed over as far as it
// fits.
template <typename Build>
std::size_t writeTable(char* text, std::size_t capacity, Build&& build) {
    if (!text || capacity == 0) return 0;
    // Must start as an empty string, because StrAppend looks for the end of the existing text. The
    // buffer limits a table to 999 characters, however large the capacity.
    char work[1000] = "";
    build([&work](const char* piece) { StrAppend(work, sizeof work, piece); });
    // Makes the table replace the caller's old contents; without this it would be appended to
    // them.
    text[0] = '\0';
    return StrAppend(text, capacity, work);
}

}  // namespace

std::size_t RecCfgToString(const reccfgstruct* rows, char* text, std::size_t capacity) {
    return writeTable(text, capacity, [rows](auto&& add) {
        add("#  Type      Name     Div               Channels            Bytes\r\n");
        add("-  ----  --------     ---  -------------------------------  -----\r\n");
        for (int k = 0; k < CUI_RECCFG_ROWS; ++k) {
            const reccfgstruct& r = rows[k];
            // The copy guarantees a terminator for %s even if the field has none.
            Name8 name(r.name);
            char line[160];
            std::snprintf(line, sizeof line, "%d  %3d %10s  %6d  %3d %3d %3d %3d %3d %3d %3d %3d    %2d\r\n", k, r.type,
                          name.text, r.divisor, r.slot[0], r.slot[1], r.slot[2], r.slot[3], r.slot[4], r.slot[5],
                          r.slot[6], r.slot[7], r.length);
            add(line);
        }
    });
}

std::size_t ChanCfgToString(const chancfgstruct* entries, int count, char* text, std::size_t capacity) {
    return writeTable(text, capacity, [entries, count](auto&& add) {
        add("Chan#    Name \r\n");
        add("-----    ---- \r\n");
        char format[32];
        // The doubled percent signs survive this first pass, leaving "  %3d    %.8s" and a line
        // break as the format for the rows.
        std::snprintf(format, sizeof format, "  %%3d    %%.%ds\r\n", 8);
        // A count above the table size is cut to it; zero or less leaves just the headings.
        for (int i = 0; i < count && i < CUI_MAX_CHANNELS; ++i) {
            Name8 name(entries[i].name);
            char line[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(line, sizeof line, format, i, name.text);
#pragma GCC diagnostic pop
            add(line);
        }
    });
}

std::size_t ChanCfgToCSV(const chancfgstruct* entries, int count, char* text, std::size_t capacity) {
    return writeTable(text, capacity, [entries, count](auto&& add) {
        add("Time");
        for (int i = 0; i < count && i < CUI_MAX_CHANNELS; ++i) {
            Name8 name(entries[i].name);
            add(",");
            add(name.text);
        }
        // Two channels A and B give "Time,A,B,TIMESTAMP". Above 32 channels the last column is
        // left out.
        add(count > 32 ? "\n" : ",TIMESTAMP\n");
    });
}

std::string epochToString(std::uint32_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[64];
    // The time is rendered in UTC, so 0 gives "Thu Jan  1 00:00:00 1970".
    if (!gmtime_r(&t, &tm) || !asctime_r(&tm, buf)) return "<unknown clock value>";
    std::string s(buf);
    // asctime_r ends its text with a line break, which callers do not get.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

namespace {

bool nameOk(const char* name9) {
    std::size_t n = strnlen(name9, 9);
    // Nine bytes without a terminator are refused; an empty name passes.
    if (n > 8) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(name9[i]) >= 128) return false;
    return true;
}

}  // namespace

int IsReccfgValid(const reccfgstruct* rows) {
    if (!rows) return 0;
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k) {
        const reccfgstruct& r = rows[k];
        // Types must run upwards from 16 in row order, so a row's index also follows from its
        // type.
        if (r.type != 16 + k) return 0;
        // Comparing nine bytes includes the terminator, so a name that merely begins with UNUSED
        // is treated as an ordinary one.
        if (std::strncmp(r.name, "UNUSED", 9) == 0) {
            if (r.divisor != 0 || r.length != 0) return 0;
            for (std::uint8_t s : r.slot)
                if (s != CUI_NO_CHANNEL) return 0;
            continue;
        }
        if (!nameOk(r.name)) return 0;
        int used = 0;
        for (std::uint8_t s : r.slot) {
            // Empty slots are skipped before the range check and do not count towards the length.
            if (s == CUI_NO_CHANNEL) continue;
            if (s > 42) return 0;
            ++used;
        }
        if (used > 0) {
            if (r.divisor < 1 || r.divisor > 19200) return 0;
            // A sample takes one and a half bytes, rounded up over the row, plus one for the tag:
            // 3 samples need 6 bytes, 8 need 13.
            if (r.length != static_cast<int>(1.5 * used + 0.5) + 1) return 0;
        } else if (r.divisor != 0 || r.length != 0) {
            return 0;
        }
    }
    return 1;
}

int IsChancfgValid(const chancfgstruct* entries, int count) {
    // A null table is valid as long as the count is not positive.
    if (!entries && count > 0) return 0;
    for (int i = 0; i < count; ++i)
        if (entries[i].number != i || !nameOk(entries[i].name)) return 0;
    return 1;
}

int IsReccfgSame(const reccfgstruct* a, const reccfgstruct* b) {
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k) {
        // Names are compared over all nine bytes, so differing bytes behind the terminator make
        // rows differ.
        if (a[k].type != b[k].type || std::memcmp(a[k].name, b[k].name, 9) != 0 || a[k].divisor != b[k].divisor ||
            std::memcmp(a[k].slot, b[k].slot, 8) != 0 || a[k].length != b[k].length)
            return 0;
    }
    return 1;
}

int IsChancfgSame(const chancfgstruct* a, const chancfgstruct* b, int count) {
    // Both tables must hold count entries; a count of 0 makes them the same.
    for (int i = 0; i < count; ++i)
        if (a[i].number != b[i].number || std::memcmp(a[i].name, b[i].name, 9) != 0) return 0;
    return 1;
}

}  // namespace cui
