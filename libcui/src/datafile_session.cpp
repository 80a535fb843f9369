// The data file's session dump: one fixed-width section per stream of a
// session, each walking the session's records again.
#include "datafile_render.h"

#include <cstdio>

namespace cui::datafile {
namespace {

// Writes a session into a Reply as header lines of fixed width, each followed by the data of its
// stream. SessionSink::segmentEnd picks the label and calls sessionDump, whose SessionDump object
// decides in write() from the state's counts which sections appear. Each section then reads the
// record bytes afresh through walkSession, using the definitions in the state, so counts and
// definitions must already describe the range when write() starts. An overflowing Reply stops the
// running walk and turns the result into -1.
constexpr char kHex[] = "0123456789abcdef";

// Lower-case hex of the low digits of v ("%03x", "%02x" for values that fit).
inline bool putHex(Reply& o, unsigned v, int digits) {
    // A value too wide for its digits goes through printf, which widens instead of cutting: 0x1234
    // with 3 digits gives "1234". The shift needs digits below 8; the callers pass 2 or 3.
    if (v >> (4 * digits)) return o.printf("%0*x", digits, v);
    char t[8];
    // Filling from the right yields the leading zeros without a special case: 0xa5 with 3 digits
    // becomes "0a5".
    for (int i = digits - 1; i >= 0; --i) {
        t[i] = kHex[v & 0xF];
        v >>= 4;
    }
    return o.append(t, static_cast<std::size_t>(digits));
}

// End also stands for an end-of-file record and for a callback that returned false. The hex
// sections write their closing line break only after End.
enum class WalkEnd { End, Unrecognised };

// Walks the records of a session range; inside a session the definitions,
// session boundaries, serial and channel-count records are unexpected.
template <typename F>
WalkEnd walkSession(const Definitions& defs, const std::uint8_t* data, std::size_t n, std::size_t start,
                    std::size_t end, F&& f) {
    std::size_t limit = end < n ? end : n;
    // The session-start record takes five bytes, a tag and a 32-bit time, so the walk begins
    // behind it. The limit bounds where a record may begin, while recordLength checks its extent
    // against n.
    for (std::size_t p = start + 5; p < limit;) {
        std::uint8_t tag = data[p];
        if (tag == TAG_EOF) return WalkEnd::End;
        if (tag == TAG_CHANCFG || tag == TAG_RECCFG || tag == TAG_SESSION_START || tag == TAG_SESSION_END ||
            tag == TAG_SERIAL || tag == TAG_NUMCHANNELS)
            return WalkEnd::Unrecognised;
        int row;
        std::size_t len = defs.recordLength(data, p, n, &row);
        // Going on with a length of 0 would leave p in place and loop forever.
        if (len == 0) return WalkEnd::Unrecognised;
        if (!f(tag, p, len, row)) return WalkEnd::End;
        p += len;
    }
    return WalkEnd::End;
}

std::uint16_t ror16(std::uint16_t c) { return static_cast<std::uint16_t>((c >> 1) | ((c & 1) << 15)); }

bool glucoseValid(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3, std::uint16_t w4) {
    // The check word starts from a constant mixed with the high byte of w1, then takes the other
    // five bytes high byte first, rotating right by one before each and once more at the end. With
    // w1, w2 and w3 all zero only the six rotations remain, and w4 must be 0x9358.
    std::uint16_t c = static_cast<std::uint16_t>(0xD624 ^ (w1 >> 8));
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(w1 & 0xFF), static_cast<std::uint8_t>(w2 >> 8),
                                   static_cast<std::uint8_t>(w2 & 0xFF), static_cast<std::uint8_t>(w3 >> 8),
                                   static_cast<std::uint8_t>(w3 & 0xFF)};
    for (std::uint8_t b : bytes) c = static_cast<std::uint16_t>(ror16(c) ^ b);
    c = ror16(c);
    return c == w4;
}

// One session's sections, from the counts of its segment.
class SessionDump {
public:
    SessionDump(RenderState& st, const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, Reply& o,
                const char* label)
        : st_(st), data_(data), n_(n), start_(start), end_(end), o_(o), label_(label) {}

    int write() {
        const Counts& c = st_.counts;
        startTime_ = sessionStartOf(data_, n_, start_);
        // times() adds to this field and header() prints startTime_, so both are set before the
        // first section. The state keeps the new value after the dump.
        st_.sessionStartTime = startTime_;
        channels();
        if (c.heartbeats) {
            header(0xfa, 0, c.heartbeats, 0, 0, "HRTBEAT ");
            times(TAG_HEARTBEAT);
        }
        if (c.heartDeltas) {
            header(0x67, 8, c.heartDeltas, 32, 1, "HRTDELTA");
            WalkEnd e = walk([&](std::uint8_t tag, std::size_t p, std::size_t, int) {
                if (tag != TAG_HEARTDELTAS) return true;
                // The eight bytes behind the tag run on without separators, from one record into
                // the next.
                for (int j = 0; j < 8; ++j) putHex(o_, data_[p + 1 + j], 2);
                return !o_.overflow();
            });
            if (e == WalkEnd::End) o_.append("\r\n");
        }
        if (c.timestamps) {
            header(0xf9, 0, c.timestamps, 0, 0, "TIMESTMP");
            times(TAG_TIMESTAMP);
        }
        loggedReadings();
        if (c.ecgRecords) ecg();
        if (c.diagnostics) {
            header(0x68, 0x10, c.diagnostics, 0, 2, "DIAGNSTC");
            walk([&](std::uint8_t tag, std::size_t p, std::size_t, int) {
                if (tag != TAG_DIAGNOSTIC) return true;
                o_.printf("%d %d %d\n", s32(le32(data_ + p + 7)), static_cast<std::int16_t>(le16(data_ + p + 1)),
                          s32(le32(data_ + p + 3)));
                return !o_.overflow();
            });
        }
        // Results of single appends are ignored in all sections; the Reply's overflow state alone
        // decides the outcome.
        return o_.overflow() ? -1 : 0;
    }

private:
    template <typename F>
    WalkEnd walk(F&& f) {
        return walkSession(st_.defs, data_, n_, start_, end_, f);
    }

    void header(unsigned stream, unsigned bits, std::uint32_t count, unsigned a, unsigned b, const char* name) {
        // A serial number of 0 means none is known and prints as ffffffff. Label and name are both
        // padded and cut to their width, which keeps the line at 85 characters plus the line
        // break.
        std::uint32_t serial = st_.serialNum == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st_.serialNum);
        o_.printf("%-13.13s0502Glimrel2_0000000%08x%08x00000000%02x%02x%08x%04x%04x%-8.8s\r\n", label_, serial,
                  startTime_, stream & 0xFF, bits & 0xFF, count, a & 0xFFFF, b & 0xFFFF, name);
    }

    // Lists the time of each record of this tag.
    void times(std::uint8_t want) {
        walk([&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != want) return true;
            // The record holds hundredths of a second since the session start. With a start of
            // 1000, v = 12345 prints as 1123.450.
            std::uint32_t v = le32(data_ + p + 1);
            o_.printf("%d.%03d\n", s32(st_.sessionStartTime + v / 100), static_cast<int>((v % 100) * 10));
            return !o_.overflow();
        });
    }

    void channels() {
        const Definitions& defs = st_.defs;
        for (int c = 0; c < CUI_MAX_CHANNELS && !o_.overflow(); ++c) {
            if (st_.counts.sampleCount[c] == 0) continue;
            Name8 name(defs.chanCfg[c].name);
            header(static_cast<unsigned>(c), 0x0c, st_.counts.sampleCount[c], 32, st_.counts.sampleDivisor[c],
                   name.text);
            // The whole session is walked once per channel, since samples of different channels
            // lie mixed in the same records while the output keeps them apart.
            WalkEnd e = walk([&](std::uint8_t, std::size_t p, std::size_t len, int row) {
                if (row < 0) return true;
                std::int16_t s[8];
                sampleValues(data_ + p, len, s);
                // A channel may fill several slots of a row; its samples then follow in slot
                // order. Unpacked samples are 0 to 4095, so three digits hold them.
                for (int j = 0; j < 8; ++j)
                    if (defs.recCfg[row].slot[j] == c) putHex(o_, static_cast<std::uint16_t>(s[j]), 3);
                return !o_.overflow();
            });
            if (e == WalkEnd::Unrecognised) break;  // ends every channel section
            o_.append("\r\n");
        }
    }

    template <typename Line>
    void logged(int kind, Line&& line) {
        walk([&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            // The kinds of reading share one tag and differ only by logKind, hence a separate walk
            // for each.
            if (tag != TAG_LOGDATA || logKind(data_ + p) != kind) return true;
            line(data_ + p);
            return !o_.overflow();
        });
    }

    void loggedReadings() {
        const Counts& c = st_.counts;
        if (c.weight) {
            header(0x64, 0x10, c.weight, 0, 1, "WEIGHT");
            logged(1, [&](const std::uint8_t* r) {
                o_.printf("%d %d\n", s32(le32(r + 23)), static_cast<std::int16_t>(le16(r + 7)));
            });
        }
        if (c.bloodPressure) {
            header(0x66, 0x10, c.bloodPressure, 0, 3, "BPPULSE");
            logged(2, [&](const std::uint8_t* r) {
                o_.printf("%d %d %d %d\n", s32(le32(r + 23)), static_cast<std::int16_t>(le16(r + 7)),
                          static_cast<std::int16_t>(le16(r + 9)), static_cast<std::int16_t>(le16(r + 11)));
            });
        }
        if (c.glucose) {
            header(0x65, 0x10, c.glucose, 0, 7, "GLUCOSE");
            logged(3, [&](const std::uint8_t* r) {
                std::uint16_t w1 = le16(r + 7), w2 = le16(r + 9), w3 = le16(r + 11), w4 = le16(r + 13);
                // A reading with a wrong check word gets no line, although the header with
                // c.glucose is already written.
                if (!glucoseValid(w1, w2, w3, w4)) return;
                // Several values are packed into w1 and w3. For w1 = 0x4A8C the three fields taken
                // from it are 9, 5 and 3; its lowest two bits are not printed.
                o_.printf("%d %d %d %d %d %d %d %d\n", s32(le32(r + 23)), w3 & 0x3FF, s32(le32(r + 19)), w1 >> 11,
                          (w1 >> 7) & 0x0F, (w1 >> 2) & 0x1F, w2 & 0x1F, w3 >> 10);
            });
        }
    }

    void ecg() {
        int ch = st_.defs.ecgChannel();
        // without a channel of that name the section keeps the name itself
        unsigned stream = ch >= 0 ? static_cast<unsigned>(ch) : 0xfe;
        Name8 name(ch >= 0 ? st_.defs.chanCfg[ch].name : "RAWECG");
        // Four samples come out of each record, so 10 records announce 40.
        header(stream, 0x0c, 4 * st_.counts.ecgRecords, 128, 1, name.text);
        WalkEnd e = walk([&](std::uint8_t tag, std::size_t p, std::size_t, int) {
            if (tag != TAG_ECG) return true;
            std::int16_t s[4];
            ecgDecompress(data_ + p + 1, s);
            for (std::int16_t v : s) putHex(o_, static_cast<std::uint16_t>(v), 3);
            return !o_.overflow();
        });
        if (e == WalkEnd::End) o_.append("\r\n");
    }

    // References and pointers are borrowed and must outlive write(). The state is not const
    // because write() stores the start time in it.
    RenderState& st_;
    const std::uint8_t* data_;
    std::size_t n_;
    std::size_t start_;
    std::size_t end_;
    Reply& o_;
    const char* label_;
    std::uint32_t startTime_ = 0;
};

}  // namespace

int sessionDump(RenderState& st, const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end,
                Reply& out, const char* label) {
    return SessionDump(st, data, n, start, end, out, label).write();
}

int SessionSink::segmentEnd(const SegmentEnd& seg) {
    // A late enough last time or the absence of a later reboot record is sufficient for the first
    // label. Both labels have 13 characters and exactly fill the header's label field.
    const char* label = (seg.lastTime > 1000000000u || seg.noRebootAfter) ? "SESSION-BEGIN" : "UNKNOWN-BEGIN";
    return sessionDump(st_, seg.data, seg.n, seg.sessionStart, seg.end, out_, label);
}

}  // namespace cui::datafile
