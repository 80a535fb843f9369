// The data file's renderings: the listing, the CSV, the session dump and the
// tagged hex dump, with the table writers and the definition checks.
#include "datafile.h"

#include <qvplatform/PageRelease.h>
#include "cui_private.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace cui {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le24(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::int32_t s32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// A name field of nine bytes, cut to at most eight characters.
struct Name8 {
    char text[9];
    explicit Name8(const char* field) {
        std::size_t n = strnlen(field, 8);
        std::memcpy(text, field, n);
        text[n] = '\0';
    }
};

// The bounded writer: the area or standard output. Nothing is written past
// the capacity; the area always ends with a NUL.
class Out {
public:
    Out(char* area, std::size_t capacity, std::size_t pos) : area_(area), cap_(capacity), pos_(pos) {
        if (area_ && pos_ < cap_) area_[pos_] = '\0';
        if (area_ && pos_ >= cap_) overflow_ = true;
    }

    bool put(const char* s, std::size_t n) {
        if (overflow_) return false;
        if (!area_) {
            std::fwrite(s, 1, n, stdout);
            return true;
        }
        if (n > cap_ - 1 - pos_) {
            overflow_ = true;
            return false;
        }
        std::memcpy(area_ + pos_, s, n);
        pos_ += n;
        area_[pos_] = '\0';
        return true;
    }
    bool put(const char* s) { return put(s, std::strlen(s)); }

    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflow_) return false;
        char small[512];
        va_list ap;
        va_start(ap, format);
        va_list ap2;
        va_copy(ap2, ap);
        int n = std::vsnprintf(small, sizeof small, format, ap);
        va_end(ap);
        bool ok;
        if (n < 0) {
            overflow_ = true;
            ok = false;
        } else if (static_cast<std::size_t>(n) < sizeof small) {
            ok = put(small, static_cast<std::size_t>(n));
        } else {
            std::vector<char> big(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(big.data(), big.size(), format, ap2);
            ok = put(big.data(), static_cast<std::size_t>(n));
        }
        va_end(ap2);
        return ok;
    }

    // Lower-case hex of the low digits of v ("%03x", "%02x" for values that fit).
    bool hex(unsigned v, int digits) {
        if (v >> (4 * digits)) return printf("%0*x", digits, v);
        char t[8];
        for (int i = digits - 1; i >= 0; --i) {
            t[i] = kHex[v & 0xF];
            v >>= 4;
        }
        return put(t, static_cast<std::size_t>(digits));
    }

    bool overflow() const { return overflow_; }
    std::size_t pos() const { return pos_; }

private:
    char* area_;
    std::size_t cap_;
    std::size_t pos_;
    bool overflow_ = false;
};

struct State {
    reccfgstruct recCfg[CUI_RECCFG_ROWS];
    chancfgstruct chanCfg[CUI_MAX_CHANNELS];
    int numChannels;
    std::size_t chanCfgLen;
    std::int32_t serialNum;
    std::uint32_t sessionStartTime;
    std::uint32_t sampleCount[CUI_MAX_CHANNELS];
    std::uint16_t sampleDivisor[CUI_MAX_CHANNELS];
    std::uint32_t heartbeats, heartDeltas, timestamps, ecgRecords, weight, bloodPressure, glucose, diagnostics;
};

State st = {{}, {}, 0, 1, 0, 0, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0};

void clearSegmentCounts() {
    std::memset(st.sampleCount, 0, sizeof st.sampleCount);
    std::memset(st.sampleDivisor, 0, sizeof st.sampleDivisor);
    st.heartbeats = st.heartDeltas = st.timestamps = st.ecgRecords = 0;
    st.weight = st.bloodPressure = st.glucose = st.diagnostics = 0;
}

void clearSessionCounts() {
    std::memset(st.sampleCount, 0, sizeof st.sampleCount);
    std::uint32_t diag = st.diagnostics;
    st.heartbeats = st.heartDeltas = st.timestamps = st.ecgRecords = 0;
    st.weight = st.bloodPressure = st.glucose = 0;
    st.diagnostics = diag;
}

// The row whose sample records carry this tag; a row of length 0 never
// matches (its records would not advance the walk).
int sampleRow(std::uint8_t tag) {
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k)
        if (st.recCfg[k].type == tag && st.recCfg[k].length > 0) return k;
    return -1;
}

std::size_t fixedLength(std::uint8_t tag) {
    switch (tag) {
    case TAG_CHANCFG: return st.chanCfgLen;
    case TAG_RECCFG: return 1 + sizeof st.recCfg;
    case TAG_SESSION_START:
    case TAG_SESSION_END:
    case TAG_SERIAL:
    case TAG_TIMESTAMP:
    case TAG_HEARTBEAT:
    case TAG_REMINDER:
    case TAG_DEBUGTEXT: return 5;
    case TAG_REBOOT:
    case TAG_EOF: return 1;
    case TAG_NUMCHANNELS: return 2;
    case TAG_HEARTDELTAS:
    case TAG_DEBUGVALUE: return 9;
    case TAG_EPOCHSAVED: return 6;
    case TAG_DIAGNOSTIC: return 11;
    case TAG_LOGDATA: return 31;
    case TAG_LOGTEXT: return 49;
    case TAG_ECG: return 7;
    case TAG_DISPLAY: return 54;
    default: return 0;
    }
}

// The length of the record at off, or 0 when it is unrecognised there: an
// unknown tag, a record that runs past the data, a channel count above the
// tables.
std::size_t recordLength(const std::uint8_t* data, std::size_t off, std::size_t n, int* row) {
    *row = -1;
    if (off >= n) return 0;
    std::uint8_t tag = data[off];
    std::size_t len = fixedLength(tag);
    if (len == 0) {
        *row = sampleRow(tag);
        if (*row < 0) return 0;
        len = st.recCfg[*row].length;
    }
    if (len > n - off) return 0;
    if (tag == TAG_NUMCHANNELS && data[off + 1] > CUI_MAX_CHANNELS) return 0;
    return len;
}

void takeOver(const std::uint8_t* data, std::size_t off, std::uint8_t tag) {
    if (tag == TAG_NUMCHANNELS) {
        st.numChannels = data[off + 1];
        st.chanCfgLen = 1 + 10 * static_cast<std::size_t>(st.numChannels);
    } else if (tag == TAG_CHANCFG) {
        std::memcpy(st.chanCfg, data + off + 1, 10 * static_cast<std::size_t>(st.numChannels));
    } else if (tag == TAG_RECCFG) {
        std::memcpy(st.recCfg, data + off + 1, sizeof st.recCfg);
    }
}

// Samples of a sample record, from a zero-padded copy of its body.
void sampleValues(const std::uint8_t* data, std::size_t off, std::size_t len, std::int16_t* out8) {
    std::uint8_t body[12] = {};
    std::size_t have = len > 1 ? len - 1 : 0;
    std::memcpy(body, data + off + 1, have < 12 ? have : 12);
    recDecompress(body, out8);
}

struct Clock32 {
    std::uint32_t sec = 0;
    std::uint32_t cnt = 0;  // 1/32 s
};

bool isRawEcg(int channel) { return std::strncmp(st.chanCfg[channel].name, "RAWECG", 9) == 0; }

int ecgChannel() {
    int found = -1;
    for (int i = 0; i < st.numChannels; ++i)
        if (isRawEcg(i)) found = i;
    return found;
}

void progress(char kind, std::size_t off, std::size_t n) {
    int pct = n ? static_cast<int>(static_cast<unsigned long long>(off) * 100 / n) : 100;
    call_callback(kind, pct, nullptr, nullptr);
}

// ---- session dump ----

enum class WalkEnd { End, Unrecognised };

// Walks the records of a session range; inside a session the definitions,
// session boundaries, serial and channel-count records are unexpected.
template <typename F>
WalkEnd walkSession(const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, F&& f) {
    std::size_t limit = end < n ? end : n;
    for (std::size_t p = start + 5; p < limit;) {
        std::uint8_t tag = data[p];
        if (tag == TAG_EOF) return WalkEnd::End;
        if (tag == TAG_CHANCFG || tag == TAG_RECCFG || tag == TAG_SESSION_START || tag == TAG_SESSION_END ||
            tag == TAG_SERIAL || tag == TAG_NUMCHANNELS)
            return WalkEnd::Unrecognised;
        int row;
        std::size_t len = recordLength(data, p, n, &row);
        if (len == 0) return WalkEnd::Unrecognised;
        if (!f(tag, p, len, row)) return WalkEnd::End;
        p += len;
    }
    return WalkEnd::End;
}

bool header(Out& o, const char* label, std::uint32_t start, unsigned stream, unsigned bits, std::uint32_t count,
            unsigned a, unsigned b, const char* name) {
    std::uint32_t serial = st.serialNum == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.serialNum);
    return o.printf("%-13.13s0502Glimrel2_0000000%08x%08x00000000%02x%02x%08x%04x%04x%-8.8s\r\n", label, serial,
                    start, stream & 0xFF, bits & 0xFF, count, a & 0xFFFF, b & 0xFFFF, name);
}

std::uint16_t ror16(std::uint16_t c) { return static_cast<std::uint16_t>((c >> 1) | ((c & 1) << 15)); }

bool glucoseValid(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3, std::uint16_t w4) {
    std::uint16_t c = static_cast<std::uint16_t>(0xD624 ^ (w1 >> 8));
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(w1 & 0xFF), static_cast<std::uint8_t>(w2 >> 8),
                                   static_cast<std::uint8_t>(w2 & 0xFF), static_cast<std::uint8_t>(w3 >> 8),
                                   static_cast<std::uint8_t>(w3 & 0xFF)};
    for (std::uint8_t b : bytes) c = static_cast<std::uint16_t>(ror16(c) ^ b);
    c = ror16(c);
    return c == w4;
}

int logKind(const std::uint8_t* r) {
    std::uint16_t mfg = le16(r + 1), model = le16(r + 3);
    if (mfg == 3 && model == 351) return 1;  // weight
    if (mfg == 4 && model == 705) return 2;  // blood pressure
    if (mfg == 2 && model == 3) return 3;    // glucose
    return 0;
}

int sessionDump(const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, Out& o,
                const char* label) {
    std::uint32_t startTime = start + 5 <= n ? le32(data + start + 1) : 0;
    st.sessionStartTime = startTime;

    for (int c = 0; c < CUI_MAX_CHANNELS && !o.overflow(); ++c) {
        if (st.sampleCount[c] == 0) continue;
        Name8 name(st.chanCfg[c].name);
        header(o, label, startTime, static_cast<unsigned>(c), 0x0c, st.sampleCount[c], 32, st.sampleDivisor[c],
               name.text);
        WalkEnd e = walkSession(data, n, start, end, [&](std::uint8_t, std::size_t p, std::size_t len, int row) {
            if (row < 0) return true;
            std::int16_t s[8];
            sampleValues(data, p, len, s);
            for (int j = 0; j < 8; ++j)
                if (st.recCfg[row].slot[j] == c) o.hex(static_cast<std::uint16_t>(s[j]), 3);
            return !o.overflow();
        });
        if (e == WalkEnd::Unrecognised) break;  // ends every channel section
        o.put("\r\n");
    }

    auto timed = [&](std::uint8_t want) {
        return [&o, data, want](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != want) return true;
            std::uint32_t v = le32(data + p + 1);
            o.printf("%d.%03d\n", s32(st.sessionStartTime + v / 100), static_cast<int>((v % 100) * 10));
            return !o.overflow();
        };
    };

    if (st.heartbeats) {
        header(o, label, startTime, 0xfa, 0, st.heartbeats, 0, 0, "HRTBEAT ");
        walkSession(data, n, start, end, timed(TAG_HEARTBEAT));
    }
    if (st.heartDeltas) {
        header(o, label, startTime, 0x67, 8, st.heartDeltas, 32, 1, "HRTDELTA");
        WalkEnd e = walkSession(data, n, start, end, [&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != TAG_HEARTDELTAS) return true;
            for (int j = 0; j < 8; ++j) o.hex(data[p + 1 + j], 2);
            return !o.overflow();
        });
        if (e == WalkEnd::End) o.put("\r\n");
    }
    if (st.timestamps) {
        header(o, label, startTime, 0xf9, 0, st.timestamps, 0, 0, "TIMESTMP");
        walkSession(data, n, start, end, timed(TAG_TIMESTAMP));
    }
    auto logged = [&](int kind, auto&& line) {
        return walkSession(data, n, start, end, [&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != TAG_LOGDATA || logKind(data + p) != kind) return true;
            line(data + p);
            return !o.overflow();
        });
    };
    if (st.weight) {
        header(o, label, startTime, 0x64, 0x10, st.weight, 0, 1, "WEIGHT");
        logged(1, [&](const std::uint8_t* r) {
            o.printf("%d %d\n", s32(le32(r + 23)), static_cast<std::int16_t>(le16(r + 7)));
        });
    }
    if (st.bloodPressure) {
        header(o, label, startTime, 0x66, 0x10, st.bloodPressure, 0, 3, "BPPULSE");
        logged(2, [&](const std::uint8_t* r) {
            o.printf("%d %d %d %d\n", s32(le32(r + 23)), static_cast<std::int16_t>(le16(r + 7)),
                     static_cast<std::int16_t>(le16(r + 9)), static_cast<std::int16_t>(le16(r + 11)));
        });
    }
    if (st.glucose) {
        header(o, label, startTime, 0x65, 0x10, st.glucose, 0, 7, "GLUCOSE");
        logged(3, [&](const std::uint8_t* r) {
            std::uint16_t w1 = le16(r + 7), w2 = le16(r + 9), w3 = le16(r + 11), w4 = le16(r + 13);
            if (!glucoseValid(w1, w2, w3, w4)) return;
            o.printf("%d %d %d %d %d %d %d %d\n", s32(le32(r + 23)), w3 & 0x3FF, s32(le32(r + 19)), w1 >> 11,
                     (w1 >> 7) & 0x0F, (w1 >> 2) & 0x1F, w2 & 0x1F, w3 >> 10);
        });
    }
    if (st.ecgRecords) {
        int ch = ecgChannel();
        // without a channel of that name the section keeps the name itself
        unsigned stream = ch >= 0 ? static_cast<unsigned>(ch) : 0xfe;
        Name8 name(ch >= 0 ? st.chanCfg[ch].name : "RAWECG");
        header(o, label, startTime, stream, 0x0c, 4 * st.ecgRecords, 128, 1, name.text);
        WalkEnd e = walkSession(data, n, start, end, [&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != TAG_ECG) return true;
            std::int16_t s[4];
            ecgDecompress(data + p + 1, s);
            for (std::int16_t v : s) o.hex(static_cast<std::uint16_t>(v), 3);
            return !o.overflow();
        });
        if (e == WalkEnd::End) o.put("\r\n");
    }
    if (st.diagnostics) {
        header(o, label, startTime, 0x68, 0x10, st.diagnostics, 0, 2, "DIAGNSTC");
        walkSession(data, n, start, end, [&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != TAG_DIAGNOSTIC) return true;
            o.printf("%d %d %d\n", s32(le32(data + p + 7)), static_cast<std::int16_t>(le16(data + p + 1)),
                     s32(le32(data + p + 3)));
            return !o.overflow();
        });
    }
    return o.overflow() ? -1 : 0;
}

// ---- listing (mode 0) ----

void listDisplay(Out& o, const std::uint8_t* r) {
    auto d = [](std::uint8_t b, int high) { return static_cast<char>('0' + (high ? b >> 4 : b & 0x0F)); };
    o.put("DisplayPacket{\r\n");
    o.printf(" SerialNumber: %ld\r\n", static_cast<long>(le32(r + 1)));
    o.printf(" Command: %d\r\n", r[5]);
    o.printf(" TimeOfDay: %c%c:%c%c:%c%c\r\n", d(r[6], 1), d(r[6], 0), d(r[7], 1), d(r[7], 0), d(r[8], 1), d(r[8], 0));
    o.printf(" 12/24: %d\r\n", r[9]);
    o.printf(" CalorieTotalToday: %d\r\n", le16(r + 10));
    o.printf(" CalorieTotalYesterday: %d\r\n", le16(r + 12));
    o.printf(" CalorieTarget: %d\r\n", le16(r + 14));
    o.printf(" RunningCalorieCount: %ld\r\n", static_cast<long>(le24(r + 16)));
    o.printf(" ModerateToday: %c%c:%c%c\r\n", d(r[19], 1), d(r[19], 0), d(r[20], 1), d(r[20], 0));
    o.printf(" ModerateYesterday: %c%c:%c%c\r\n", d(r[21], 1), d(r[21], 0), d(r[22], 1), d(r[22], 0));
    o.printf(" ModerateTarget: %c%c:%c%c\r\n", d(r[23], 1), d(r[23], 0), d(r[24], 1), d(r[24], 0));
    o.printf(" RunningModerateCount: %ld\r\n", static_cast<long>(le24(r + 25)));
    o.printf(" SecondaryToday: %c%c:%c%c (%d) \r\n", d(r[28], 1), d(r[28], 0), d(r[29], 1), d(r[29], 0),
             le16(r + 28));
    o.printf(" SecondaryYesterday: %c%c:%c%c (%d)\r\n", d(r[30], 1), d(r[30], 0), d(r[31], 1), d(r[31], 0),
             le16(r + 30));
    o.printf(" SecondaryTarget: %c%c:%c%c\r\n", d(r[32], 1), d(r[32], 0), d(r[33], 1), d(r[33], 0));
    o.printf(" RunningSecondaryCount: %ld\r\n", static_cast<long>(le24(r + 34)));
    o.printf(" StepsToday: %d\r\n", le16(r + 37));
    o.printf(" StepsYesterday: %d\r\n", le16(r + 39));
    o.printf(" StepsTarget: %d\r\n", le16(r + 41));
    o.printf(" RunningStepCount: %d\r\n", static_cast<int>(le24(r + 43)));
    o.printf(" BeepRequest: %d\r\n", r[46]);
    o.printf(" TimeUntilNextUpdate: %d\r\n", le16(r + 47));
    o.printf(" ListenWindow: %d\r\n", le16(r + 49));
    o.printf(" ACKRequest: %d\r\n", r[51]);
    o.printf(" TimeToKeepListening: %d\r\n", le16(r + 52));
    o.put("}\r\n");
    o.put("HEXDisplayPacket{");
    for (int i = 1; i <= 53; ++i) {
        char t[2] = {kHexUpper[r[i] >> 4], kHexUpper[r[i] & 0x0F]};
        o.put(t, 2);
    }
    o.put("}\r\n");
}

void listLogData(Out& o, const std::uint8_t* r) {
    o.printf("\nLog Data at epoch %ld, mfg = %d, model = %d, serial = %ld,\n data = {%d, %d, %d, %d}, timestamp = "
             "%ld, device_epoch = %ld\r\n",
             static_cast<long>(le32(r + 23)), le16(r + 1), le16(r + 3), static_cast<long>(static_cast<std::int16_t>(le16(r + 27))),
             static_cast<std::int16_t>(le16(r + 7)), static_cast<std::int16_t>(le16(r + 9)),
             static_cast<std::int16_t>(le16(r + 11)), le16(r + 13), static_cast<long>(le32(r + 15)),
             static_cast<long>(le32(r + 19)));
}

}  // namespace

void render_set_serial(std::int32_t serial) { st.serialNum = serial; }
std::int32_t render_serial() { return st.serialNum; }
void render_reset() { st = State{{}, {}, 0, 1, 0, 0, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0}; }

void recDecompress(const std::uint8_t* b, std::int16_t* s) {
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* p = b + 3 * i;
        s[2 * i] = static_cast<std::int16_t>(p[0] * 16 + (p[1] >> 4));
        s[2 * i + 1] = static_cast<std::int16_t>((p[1] & 0x0F) * 256 + p[2]);
    }
}

void ecgDecompress(const std::uint8_t* b, std::int16_t* s) {
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* p = b + 3 * i;
        s[2 * i] = static_cast<std::int16_t>(p[0] * 16 + (p[1] >> 4));
        s[2 * i + 1] = static_cast<std::int16_t>((p[1] & 0x0F) * 256 + p[2]);
    }
}

std::size_t StrAppend(char* text, std::size_t capacity, const char* addition) {
    if (!text || capacity == 0) return 0;
    std::size_t len = strnlen(text, capacity - 1);
    text[len] = '\0';
    if (!addition) return len;
    std::size_t room = capacity - 1 - len;
    std::size_t add = strnlen(addition, room);
    std::memcpy(text + len, addition, add);
    len += add;
    text[len] = '\0';
    return len;
}

std::size_t RecCfgToString(const reccfgstruct* rows, char* text, std::size_t capacity) {
    if (!text || capacity == 0) return 0;
    char work[1000] = "";
    StrAppend(work, sizeof work, "#  Type      Name     Div               Channels            Bytes\r\n");
    StrAppend(work, sizeof work, "-  ----  --------     ---  -------------------------------  -----\r\n");
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k) {
        const reccfgstruct& r = rows[k];
        Name8 name(r.name);
        char line[160];
        std::snprintf(line, sizeof line, "%d  %3d %10s  %6d  %3d %3d %3d %3d %3d %3d %3d %3d    %2d\r\n", k, r.type,
                      name.text, r.divisor, r.slot[0], r.slot[1], r.slot[2], r.slot[3], r.slot[4], r.slot[5],
                      r.slot[6], r.slot[7], r.length);
        StrAppend(work, sizeof work, line);
    }
    text[0] = '\0';
    return StrAppend(text, capacity, work);
}

std::size_t ChanCfgToString(const chancfgstruct* entries, int count, char* text, std::size_t capacity) {
    if (!text || capacity == 0) return 0;
    char work[1000] = "";
    StrAppend(work, sizeof work, "Chan#    Name \r\n");
    StrAppend(work, sizeof work, "-----    ---- \r\n");
    char format[32];
    std::snprintf(format, sizeof format, "  %%3d    %%.%ds\r\n", 8);
    for (int i = 0; i < count && i < CUI_MAX_CHANNELS; ++i) {
        Name8 name(entries[i].name);
        char line[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(line, sizeof line, format, i, name.text);
#pragma GCC diagnostic pop
        StrAppend(work, sizeof work, line);
    }
    text[0] = '\0';
    return StrAppend(text, capacity, work);
}

std::size_t ChanCfgToCSV(const chancfgstruct* entries, int count, char* text, std::size_t capacity) {
    if (!text || capacity == 0) return 0;
    char work[1000] = "";
    StrAppend(work, sizeof work, "Time");
    for (int i = 0; i < count && i < CUI_MAX_CHANNELS; ++i) {
        Name8 name(entries[i].name);
        StrAppend(work, sizeof work, ",");
        StrAppend(work, sizeof work, name.text);
    }
    StrAppend(work, sizeof work, count > 32 ? "\n" : ",TIMESTAMP\n");
    text[0] = '\0';
    return StrAppend(text, capacity, work);
}

std::string epochToString(std::uint32_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[64];
    if (!gmtime_r(&t, &tm) || !asctime_r(&tm, buf)) return "<unknown clock value>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

namespace {

bool nameOk(const char* name9) {
    std::size_t n = strnlen(name9, 9);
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
        if (r.type != 16 + k) return 0;
        if (std::strncmp(r.name, "UNUSED", 9) == 0) {
            if (r.divisor != 0 || r.length != 0) return 0;
            for (std::uint8_t s : r.slot)
                if (s != CUI_NO_CHANNEL) return 0;
            continue;
        }
        if (!nameOk(r.name)) return 0;
        int used = 0;
        for (std::uint8_t s : r.slot) {
            if (s == CUI_NO_CHANNEL) continue;
            if (s > 42) return 0;
            ++used;
        }
        if (used > 0) {
            if (r.divisor < 1 || r.divisor > 19200) return 0;
            if (r.length != static_cast<int>(1.5 * used + 0.5) + 1) return 0;
        } else if (r.divisor != 0 || r.length != 0) {
            return 0;
        }
    }
    return 1;
}

int IsChancfgValid(const chancfgstruct* entries, int count) {
    if (!entries && count > 0) return 0;
    for (int i = 0; i < count; ++i)
        if (entries[i].number != i || !nameOk(entries[i].name)) return 0;
    return 1;
}

int IsReccfgSame(const reccfgstruct* a, const reccfgstruct* b) {
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k) {
        if (a[k].type != b[k].type || std::memcmp(a[k].name, b[k].name, 9) != 0 || a[k].divisor != b[k].divisor ||
            std::memcmp(a[k].slot, b[k].slot, 8) != 0 || a[k].length != b[k].length)
            return 0;
    }
    return 1;
}

int IsChancfgSame(const chancfgstruct* a, const chancfgstruct* b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[i].number != b[i].number || std::memcmp(a[i].name, b[i].name, 9) != 0) return 0;
    return 1;
}

namespace {

int hexDump(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t* pos,
            std::size_t capacity, const char* tag, qvp::PageRelease* consumed) {
    if (!tag) tag = "";
    if (!data) n = 0;
    std::size_t start = (out && pos) ? *pos : 0;
    const std::size_t tagLen = std::strlen(tag);
    // the whole dump, checked before a character is written
    const std::size_t need = 2 * tagLen + 8 + 8 + 2 + 8 + 2 * n + 2;
    if (out) {
        if (start >= capacity || need > capacity - 1 - start) {
            if (start < capacity) out[start] = '\0';
            return -1;
        }
    }
    Out o(out, capacity, start);
    o.put(tag, tagLen);
    o.printf("-ADDRESS%08x\r\n", address);
    o.put(tag, tagLen);
    o.put("-HEXDUMP");
    int last = -1;
    std::size_t i = 0;
    char buf[4096];
    while (i < n) {
        int pct = static_cast<int>(static_cast<unsigned long long>(i) * 100 / n);
        if (pct != last) {
            call_callback(0, pct, nullptr, nullptr);
            last = pct;
        }
        // up to the next change of the percentage
        std::size_t next = static_cast<std::size_t>((static_cast<unsigned long long>(pct + 1) * n + 99) / 100);
        if (next <= i) next = i + 1;
        if (next > n) next = n;
        while (i < next) {
            std::size_t k = 0;
            for (; i < next && k + 2 <= sizeof buf; ++i) {
                buf[k++] = kHexUpper[data[i] >> 4];
                buf[k++] = kHexUpper[data[i] & 0x0F];
            }
            o.put(buf, k);
            if (consumed) consumed->upTo(i);
        }
    }
    o.put("\r\n");
    call_callback(1, 100, nullptr, nullptr);
    if (o.overflow()) {
        if (out) out[start] = '\0';
        return -1;
    }
    std::size_t written = o.pos() - start;
    if (out && pos) *pos += written;
    return static_cast<int>(written);
}

}  // namespace

int hex_dump(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t* pos,
             std::size_t capacity, const char* tag) {
    return hexDump(address, data, n, out, pos, capacity, tag, nullptr);
}

int hex_dump_consuming(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out,
                       std::size_t capacity, const char* tag) {
    qvp::PageRelease consumed(data);
    return hexDump(address, data, n, out, nullptr, capacity, tag, &consumed);
}

int cuiTextDumpSession(const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, char* out,
                       std::size_t capacity, std::size_t* pos, int, const char* label) {
    std::size_t at = pos ? *pos : 0;
    Out o(out, capacity, at);
    int r = sessionDump(data, n, start, end, o, label ? label : "SESSION-BEGIN");
    if (r < 0) {
        if (out && at < capacity) out[at] = '\0';
        return -1;
    }
    if (pos) *pos = o.pos();
    return 0;
}

int cuiTextDump(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity, int mode) {
    if (!data) n = 0;
    Out o(out, capacity, 0);
    if (out && capacity == 0) return -1;

    // first pass: the definitions in force and the reboots of the file
    int rebootsTotal = 0;
    for (std::size_t off = 0; off < n;) {
        int row;
        std::size_t len = recordLength(data, off, n, &row);
        if (len == 0) break;
        std::uint8_t tag = data[off];
        if (tag == TAG_EOF) break;
        takeOver(data, off, tag);
        if (tag == TAG_REBOOT) ++rebootsTotal;
        off += len;
    }

    std::size_t off = 0;
    int rebootsSeen = 0;
    std::uint32_t lastTime = 0;
    std::size_t sessStart = 0;
    Clock32 clk[CUI_RECCFG_ROWS];
    Clock32 ecg;
    bool hasValue[CUI_MAX_CHANNELS] = {};
    std::int16_t value[CUI_MAX_CHANNELS] = {};

    for (;;) {
        if (off >= n) {
            call_callback(1, 100, nullptr, nullptr);
            break;
        }
        clearSegmentCounts();
        bool hasData = false;
        bool unrec = false;
        bool ended = false;
        std::size_t end = n;
        std::size_t unrecOff = 0;
        while (off < n && !ended && !o.overflow()) {
            if (mode == 1) std::memset(hasValue, 0, sizeof hasValue);
            progress(0, off, n);
            int row;
            std::size_t len = recordLength(data, off, n, &row);
            std::uint8_t tag = data[off];
            const std::uint8_t* r = data + off;
            if (len == 0) {
                unrec = true;
                unrecOff = off;
                end = off;
                ended = true;
                break;
            }
            switch (tag) {
            case TAG_CHANCFG:
                takeOver(data, off, tag);
                if (mode == 0) {
                    char t[1000];
                    ChanCfgToString(st.chanCfg, st.numChannels, t, sizeof t);
                    o.printf("\r\nChannel definition at offset 0x%lx\r\n", static_cast<unsigned long>(off));
                    o.put(t);
                } else if (mode == 1) {
                    char t[1000];
                    ChanCfgToCSV(st.chanCfg, st.numChannels, t, sizeof t);
                    o.put(t);
                }
                break;
            case TAG_RECCFG:
                takeOver(data, off, tag);
                if (mode == 0) {
                    char t[1000];
                    RecCfgToString(st.recCfg, t, sizeof t);
                    o.printf("\r\nRecord definition at offset 0x%lx\r\n", static_cast<unsigned long>(off));
                    o.put(t);
                }
                break;
            case TAG_NUMCHANNELS:
                takeOver(data, off, tag);
                if (mode == 0) {
                    o.printf("\r\nNumber of channels at offset 0x%lx\r\n", static_cast<unsigned long>(off));
                    o.printf("%d channels, cfg size %d\r\n", st.numChannels, static_cast<int>(st.chanCfgLen));
                }
                break;
            case TAG_SERIAL:
                st.serialNum = s32(le32(r + 1));
                if (mode == 0) o.printf("Serial number: %8x\r\n", le32(r + 1));
                break;
            case TAG_SESSION_START:
                if (hasData) {
                    end = off - 1;
                    ended = true;
                    continue;  // read again by the next segment
                }
                st.sessionStartTime = le32(r + 1);
                for (Clock32& c : clk) c = Clock32{st.sessionStartTime, 0};
                ecg = Clock32{st.sessionStartTime, 0};
                clearSessionCounts();
                sessStart = off;
                if (mode == 0) o.printf("\r\nSession Start at epoch %ld\r\n", static_cast<long>(le32(r + 1)));
                break;
            case TAG_SESSION_END:
                if (mode == 0) o.printf("Session End at epoch %ld\r\n", static_cast<long>(le32(r + 1)));
                end = off - 1;
                ended = true;
                break;
            case TAG_EOF:
                if (mode == 0) o.printf("EOF at 0x%lx bytes\r\n", static_cast<unsigned long>(off));
                end = off - 1;
                ended = true;
                n = off + 1;
                break;
            case TAG_REBOOT:
                ++rebootsSeen;
                if (mode == 0) o.put("Reboot\r\n");
                break;
            case TAG_HEARTBEAT:
                hasData = true;
                ++st.heartbeats;
                if (mode == 0) o.printf("Heartbeat %ld\r\n", static_cast<long>(le32(r + 1)));
                break;
            case TAG_HEARTDELTAS:
                hasData = true;
                st.heartDeltas += 8;
                if (mode == 0) {
                    o.put("Heartdeltas = ");
                    for (int j = 0; j < 8; ++j) o.printf("%d\r\n", r[1 + j]);
                    o.put("\r\n");
                }
                break;
            case TAG_TIMESTAMP:
                hasData = true;
                ++st.timestamps;
                if (mode == 0) o.printf("Timestamp at epoch %ld\r\n", static_cast<long>(le32(r + 1)));
                if (mode == 1)
                    o.printf("%.3f,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,1\n",
                             static_cast<double>(st.sessionStartTime) + le32(r + 1) / 100.0);
                break;
            case TAG_REMINDER:
                hasData = true;
                if (mode == 0) o.printf("Reminder at epoch %ld\r\n", static_cast<long>(le32(r + 1)));
                break;
            case TAG_EPOCHSAVED:
                if (mode == 0)
                    o.printf("Epoch saved at %ld %d\r\n", static_cast<long>(le32(r + 2)), static_cast<std::int8_t>(r[1]));
                break;
            case TAG_DIAGNOSTIC:
                ++st.diagnostics;
                if (mode == 0)
                    o.printf("Diagnostic 0x%X at epoch %ld, data = 0x%lX\r\n", le16(r + 1),
                             static_cast<long>(le32(r + 7)), static_cast<unsigned long>(le32(r + 3)));
                break;
            case TAG_LOGDATA:
                switch (logKind(r)) {
                case 1: ++st.weight; break;
                case 2: ++st.bloodPressure; break;
                case 3: ++st.glucose; break;
                default: break;
                }
                if (mode == 0) listLogData(o, r);
                break;
            case TAG_LOGTEXT:
                if (mode == 0) {
                    char text[41];
                    std::size_t tl = strnlen(reinterpret_cast<const char*>(r + 1), 40);
                    std::memcpy(text, r + 1, tl);
                    text[tl] = '\0';
                    o.printf("Log Text at epoch %ld, msg = {%s}\r\n", static_cast<long>(le32(r + 41)), text);
                }
                break;
            case TAG_ECG: {
                hasData = true;
                ++st.ecgRecords;
                std::int16_t s[4];
                ecgDecompress(r + 1, s);
                for (int j = 0; j < 4; ++j) {
                    long frac = static_cast<long>(ecg.cnt) * 312500 + j * 78125;
                    if (mode == 0) {
                        o.printf("%ld.%07ld: ECG Data %d\r\n", static_cast<long>(ecg.sec), frac, s[j]);
                    } else if (mode == 1) {
                        o.printf("%ld.%07ld", static_cast<long>(ecg.sec), frac);
                        for (int i = 0; i < st.numChannels; ++i) {
                            if (isRawEcg(i))
                                o.printf(",%d", s[j]);
                            else
                                o.put(",");
                        }
                        o.put(",\n");
                    }
                }
                lastTime = ecg.sec;
                if (++ecg.cnt == 32) {
                    ecg.cnt = 0;
                    ++ecg.sec;
                }
                break;
            }
            case TAG_DEBUGVALUE:
                if (mode == 0) {
                    float f;
                    std::memcpy(&f, r + 5, sizeof f);
                    o.printf("EEiF-debug(%c%c%c%c,%g)\r\n", r[1], r[2], r[3], r[4], static_cast<double>(f));
                }
                break;
            case TAG_DEBUGTEXT:
                if (mode == 0) o.printf("Debug(%c%c%c%c)\r\n", r[1], r[2], r[3], r[4]);
                break;
            case TAG_DISPLAY:
                if (mode == 0) listDisplay(o, r);
                break;
            default: {
                // a sample record of row `row`
                hasData = true;
                const reccfgstruct& rc = st.recCfg[row];
                Clock32& c = clk[row];
                std::uint32_t sec = c.sec;
                std::uint32_t cnt = c.cnt;
                std::uint32_t total = c.cnt + rc.divisor;
                c.sec += total / 32;
                c.cnt = total % 32;
                std::int16_t s[8];
                sampleValues(data, off, len, s);
                if (mode == 0)
                    o.printf("%ld.%05d: Record type %d\r\n", static_cast<long>(sec), static_cast<int>(cnt * 3125), tag);
                for (int j = 0; j < 8; ++j) {
                    std::uint8_t ch = rc.slot[j];
                    if (ch == CUI_NO_CHANNEL || ch >= CUI_MAX_CHANNELS) continue;
                    value[ch] = s[j];
                    hasValue[ch] = true;
                    ++st.sampleCount[ch];
                    st.sampleDivisor[ch] = rc.divisor;
                    if (mode == 0) {
                        Name8 name(st.chanCfg[ch].name);
                        o.printf("\t%s = %d\r\n", name.text, s[j]);
                    }
                }
                if (mode == 1) {
                    o.printf("%ld.%05d", static_cast<long>(sec), static_cast<int>(cnt * 3125));
                    for (int i = 0; i < st.numChannels; ++i) {
                        if (hasValue[i])
                            o.printf(",%d", value[i]);
                        else
                            o.put(",");
                    }
                    o.put(",\n");
                }
                lastTime = sec;
                break;
            }
            }
            off += len;
        }
        if (o.overflow()) break;
        if (hasData && mode == 2) {
            const char* label =
                (lastTime > 1000000000u || rebootsSeen == rebootsTotal) ? "SESSION-BEGIN" : "UNKNOWN-BEGIN";
            if (sessionDump(data, n, sessStart, end, o, label) < 0) break;
        }
        if (unrec) {
            std::size_t pos = o.pos();
            if (hex_dump(static_cast<std::uint32_t>(unrecOff), data, n, out, out ? &pos : nullptr, capacity,
                         "ERROR") < 0) {
                if (out) out[0] = '\0';
                return -1;
            }
            return static_cast<int>(pos);
        }
    }
    if (o.overflow()) {
        if (out) out[0] = '\0';
        return -1;
    }
    return static_cast<int>(o.pos());
}

}  // namespace cui
