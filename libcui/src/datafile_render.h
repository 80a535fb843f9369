// Inside the data file's renderings: the rendering state, the record walk's
// pieces and the renderings it hands records to.
#ifndef LIBCUI_DATAFILE_RENDER_H
#define LIBCUI_DATAFILE_RENDER_H

#include "Reply.h"
#include "datafile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cui::datafile {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t s32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// The time of the session-start record at start, or 0 when it runs past n.
inline std::uint32_t sessionStartOf(const std::uint8_t* data, std::size_t n, std::size_t start) {
    return start + 5 <= n ? le32(data + start + 1) : 0;
}

// A name field of nine bytes, cut to at most eight characters.
struct Name8 {
    char text[9];
    explicit Name8(const char* field) {
        std::size_t n = strnlen(field, 8);
        std::memcpy(text, field, n);
        text[n] = '\0';
    }
};

// The definitions in force; they give every record its length.
struct Definitions {
    reccfgstruct recCfg[CUI_RECCFG_ROWS] = {};
    chancfgstruct chanCfg[CUI_MAX_CHANNELS] = {};
    int numChannels = 0;
    std::size_t chanCfgLen = 1;

    // The row whose sample records carry this tag, or -1; a row of length 0
    // never matches (its records would not advance the walk).
    int sampleRow(std::uint8_t tag) const;
    // The length of the record at off, or 0 when it is unrecognised there:
    // an unknown tag, a record that runs past the data, a channel count
    // above the tables. *row is the row of a sample record, else -1.
    std::size_t recordLength(const std::uint8_t* data, std::size_t off, std::size_t n, int* row) const;
    // Takes over a channel-count or definition record; others change nothing.
    void takeOver(const std::uint8_t* record);
    bool isRawEcg(int channel) const { return std::strncmp(chanCfg[channel].name, "RAWECG", 9) == 0; }
    // The last channel named RAWECG, or -1.
    int ecgChannel() const;
};

// What the records of a segment added up to.
struct Counts {
    std::uint32_t sampleCount[CUI_MAX_CHANNELS] = {};
    std::uint16_t sampleDivisor[CUI_MAX_CHANNELS] = {};
    std::uint32_t heartbeats = 0, heartDeltas = 0, timestamps = 0, ecgRecords = 0;
    std::uint32_t weight = 0, bloodPressure = 0, glucose = 0, diagnostics = 0;

    void clearSegment();
    // At a session start: everything but the diagnostics and the divisors.
    void clearSession();
};

// The rendering state; the library keeps one across calls.
struct RenderState {
    Definitions defs;
    std::int32_t serialNum = 0;
    std::uint32_t sessionStartTime = 0;
    Counts counts;
};

// A log-data record's reading: 1 weight, 2 blood pressure, 3 glucose, 0 other.
int logKind(const std::uint8_t* record);

// The eight samples of a sample record of len bytes, from a zero-padded copy
// of its body.
inline void sampleValues(const std::uint8_t* record, std::size_t len, std::int16_t* out8) {
    std::uint8_t body[12] = {};
    std::size_t have = len > 1 ? len - 1 : 0;
    std::memcpy(body, record + 1, have < 12 ? have : 12);
    recDecompress(body, out8);
}

struct Clock32 {
    std::uint32_t sec = 0;
    std::uint32_t cnt = 0;  // 1/32 s
};

// One record of the walk, as it reaches a rendering after the state took it.
struct Record {
    const std::uint8_t* bytes;  // from the tag on
    std::size_t offset;
    int row;                  // a sample record's row, else -1
    Clock32 time;             // a sample or ECG record's time
    std::int16_t samples[8];  // a sample record's eight, an ECG record's four
};

// The end of a segment that holds data.
struct SegmentEnd {
    const std::uint8_t* data;
    std::size_t n;             // cut behind an end-of-file record
    std::size_t sessionStart;  // the offset of the last session start
    std::size_t end;           // the segment's last offset
    std::uint32_t lastTime;    // the second of the last sample or ECG record
    bool noRebootAfter;        // no reboot record lies after this point
};

// One rendering, fed by the walk: each record after the state took it, and
// the end of each segment that holds data (-1 when the output overflowed).
// The base renders nothing.
class RenderingSink {
public:
    virtual ~RenderingSink() = default;
    virtual void record(const Record&) {}
    virtual int segmentEnd(const SegmentEnd&) { return 0; }
};

// A rendering of each record into out, from the state.
class RecordSink : public RenderingSink {
public:
    RecordSink(Reply& out, const RenderState& state) : out_(out), st_(state) {}

protected:
    Reply& out_;
    const RenderState& st_;
};

// The text listing, one entry per record.
class ListingSink final : public RecordSink {
public:
    using RecordSink::RecordSink;
    void record(const Record& record) override;
};

// Comma-separated values: the channel header, timestamps, samples and ECG.
class CsvSink final : public RecordSink {
public:
    using RecordSink::RecordSink;
    void record(const Record& record) override;
};

// The session dump of each segment.
class SessionSink final : public RenderingSink {
public:
    SessionSink(Reply& out, RenderState& state) : out_(out), st_(state) {}
    int segmentEnd(const SegmentEnd& segment) override;

private:
    Reply& out_;
    RenderState& st_;
};

// The session dump of the range from start (a session-start record) to end,
// from the counts of the state; 0, or -1 when out overflowed.
int sessionDump(RenderState& state, const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end,
                Reply& out, const char* label);

}  // namespace cui::datafile

#endif
