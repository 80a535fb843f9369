// The data file's record walk and the renderings' entry points, with the
// tagged hex dump.
#include "datafile.h"

#include <qvplatform/PageRelease.h>
#include "cui_private.h"
#include "datafile_render.h"

#include <cstring>

namespace cui {
namespace datafile {
namespace {

// Walks the tagged records of a data file and turns them into text, and writes tagged hex dumps of
// raw bytes. A rendering goes over the data twice: the first pass gathers definitions and counts
// reboots, the second takes each record into the shared state and then hands it to the sink of the
// chosen mode. Both passes size records by the definitions held at that moment, so definition
// records steer how the bytes after them are read. The state outlives a call, so a later rendering
// starts from the definitions and serial number left by the one before.
std::size_t fixedLength(std::uint8_t tag, const Definitions& defs) {
    switch (tag) {
        case TAG_CHANCFG: return defs.chanCfgLen;
        case TAG_RECCFG: return 1 + sizeof defs.recCfg;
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

}  // namespace

// Rows are tried in order, so the first of two rows with the same type wins. A row of length 0 is
// passed over: as a record length 0 means unrecognised, and it would not move a walk forward.
int Definitions::sampleRow(std::uint8_t tag) const {
    for (int k = 0; k < CUI_RECCFG_ROWS; ++k)
        if (recCfg[k].type == tag && recCfg[k].length > 0) return k;
    return -1;
}

// Gives the whole length of the record at off, tag byte included, or 0 when it cannot be read.
// Fixed lengths are looked up first and leave *row at -1; a tag without one must match a
// definition row, whose index goes to *row.
std::size_t Definitions::recordLength(const std::uint8_t* data, std::size_t off, std::size_t n, int* row) const {
    *row = -1;
    if (off >= n) return 0;
    std::uint8_t tag = data[off];
    std::size_t len = fixedLength(tag, *this);
    if (len == 0) {
        *row = sampleRow(tag);
        if (*row < 0) return 0;
        len = recCfg[*row].length;
    }
    // A record cut off by the end of the data counts as unrecognised: with off 97 and n 100, a
    // 5-byte record exceeds the 3 bytes left. Since off is below n here, the subtraction cannot
    // wrap.
    if (len > n - off) return 0;
    // The count byte can be read because the record was just found to lie inside the data.
    // Refusing more than 64 bounds the channel copy in takeOver and the loops over numChannels.
    if (tag == TAG_NUMCHANNELS && data[off + 1] > CUI_MAX_CHANNELS) return 0;
    return len;
}

// Does no checking of its own, so it must only get a record that recordLength has accepted. Other
// tags are ignored.
void Definitions::takeOver(const std::uint8_t* record) {
    if (record[0] == TAG_NUMCHANNELS) {
        numChannels = record[1];
        // The length of a channel table follows from this count, so the count has to come before
        // the table: 12 channels make 1 + 10 * 12 = 121 bytes.
        chanCfgLen = 1 + 10 * static_cast<std::size_t>(numChannels);
    } else if (record[0] == TAG_CHANCFG) {
        std::memcpy(chanCfg, record + 1, 10 * static_cast<std::size_t>(numChannels));
    } else if (record[0] == TAG_RECCFG) {
        std::memcpy(recCfg, record + 1, sizeof recCfg);
    }
}

// With several raw ECG channels the last one is returned, with none -1.
int Definitions::ecgChannel() const {
    int found = -1;
    for (int i = 0; i < numChannels; ++i)
        if (isRawEcg(i)) found = i;
    return found;
}

void Counts::clearSegment() { *this = Counts{}; }

// Runs when a session starts inside a segment, so diagnostics counted earlier in that segment are
// kept, unlike with clearSegment.
void Counts::clearSession() {
    std::memset(sampleCount, 0, sizeof sampleCount);
    heartbeats = heartDeltas = timestamps = ecgRecords = 0;
    weight = bloodPressure = glucose = 0;
}

// r is a whole log-data record with its tag at r[0]. Both numbers have to match: bytes 03 00 5F 01
// after the tag read as 3 and 351 and give 1. Any other pair gives 0 and is not counted.
int logKind(const std::uint8_t* r) {
    std::uint16_t mfg = le16(r + 1), model = le16(r + 3);
    if (mfg == 3 && model == 351) return 1;  // weight
    if (mfg == 4 && model == 705) return 2;  // blood pressure
    if (mfg == 2 && model == 3) return 3;    // glucose
    return 0;
}

namespace {

// The library's one rendering state: definitions, serial number and the
// last counts stay from call to call.
RenderState& libraryState() {
    // The passes write into this object directly, so a rendering that fails midway still leaves
    // its changes behind.
    static RenderState state;
    return state;
}

void progress(char kind, std::size_t off, std::size_t n) {
    // The product is formed in 64 bits so that it cannot wrap where std::size_t is narrower; off
    // 50 of 200 gives 25. Empty data counts as done, which also avoids a division by zero.
    int pct = n ? static_cast<int>(static_cast<unsigned long long>(off) * 100 / n) : 100;
    call_callback(kind, pct, nullptr, nullptr);
}

// The first pass: takes over every definition up to the end of the data, an
// end-of-file record or an unrecognised tag; counts the reboots on the way.
int firstPass(Definitions& defs, const std::uint8_t* data, std::size_t n) {
    int reboots = 0;
    for (std::size_t off = 0; off < n;) {
        int row;
        std::size_t len = defs.recordLength(data, off, n, &row);
        if (len == 0 || data[off] == TAG_EOF) break;
        // Taken over at once, because the length of the next record may depend on it. Later
        // definitions replace earlier ones, and what stands at the end is what the main pass
        // starts with.
        defs.takeOver(data + off);
        if (data[off] == TAG_REBOOT) ++reboots;
        off += len;
    }
    return reboots;
}

// The main pass: walks the file segment by segment, takes each record into
// the state and hands it to the rendering's sink, then the end of each
// segment that holds data. An unrecognised tag ends the walk with the error
// dump of the whole data.
class DataFileWalker {
public:
    DataFileWalker(RenderState& st, const std::uint8_t* data, std::size_t n, Reply& o, RenderingSink& sink,
                   int rebootsTotal)
        : st_(st), data_(data), n_(n), o_(o), sink_(sink), rebootsTotal_(rebootsTotal) {}

    // The characters written, or -1 when they overflowed.
    int run(char* out, std::size_t capacity) {
        // Each turn handles one segment, which either takes in at least one record or ends the
        // loop by an overflow or an unrecognised tag.
        for (;;) {
            if (off_ >= n_) {
                call_callback(1, 100, nullptr, nullptr);
                break;
            }
            Segment seg = segment();
            if (o_.overflow()) break;
            // The last member tells the sink that no counted reboot lies further on; a file
            // without reboots compares 0 with 0 and gives true.
            if (seg.hasData && sink_.segmentEnd(SegmentEnd{data_, n_, sessionStart_, seg.end, lastTime_,
                                                           rebootsSeen_ == rebootsTotal_}) < 0)
                break;
            if (seg.unrecognised) {
                // With out given, the dump goes behind the text rendered so far and moves pos on,
                // so the result covers both. Its address is the offset of the unrecognised tag,
                // though the bytes dumped are the whole data from the start.
                std::size_t pos = o_.length();
                if (hex_dump(static_cast<std::uint32_t>(seg.end), data_, n_, out, out ? &pos : nullptr, capacity,
                             "ERROR") < 0)
                    return -1;
                return static_cast<int>(pos);
            }
        }
        return o_.overflow() ? -1 : static_cast<int>(o_.length());
    }

private:
    struct Segment {
        std::size_t end;
        bool hasData = false;
        bool unrecognised = false;  // at end
    };
    enum class Step { Next, EndsAfter, EndsBefore };

    Segment segment() {
        st_.counts.clearSegment();
        // end keeps this value when the data runs out without a closing record.
        Segment seg{n_};
        while (off_ < n_ && !o_.overflow()) {
            progress(0, off_, n_);
            int row;
            std::size_t len = st_.defs.recordLength(data_, off_, n_, &row);
            if (len == 0) {
                seg.unrecognised = true;
                seg.end = off_;
                break;
            }
            Record r{data_ + off_, off_, row, {}, {}};
            // The state is updated before the sink sees the record, so a sink can read new
            // definitions and the session start from the state.
            Step step = take(r, len, seg);
            if (step == Step::EndsBefore) break;  // read again by the next segment
            sink_.record(r);
            off_ += len;
            if (step == Step::EndsAfter) break;
        }
        return seg;
    }

    // Takes the record into the state.
    Step take(Record& r, std::size_t len, Segment& seg) {
        Counts& c = st_.counts;
        const std::uint8_t* b = r.bytes;
        switch (b[0]) {
            case TAG_CHANCFG:
            case TAG_RECCFG:
            case TAG_NUMCHANNELS: st_.defs.takeOver(b); break;
            case TAG_SERIAL: st_.serialNum = s32(le32(b + 1)); break;
            case TAG_SESSION_START:
                // A start that comes after data closes the running segment without being consumed.
                // The next segment begins with hasData false, so it takes the same record as its
                // own start and the walk cannot stall here.
                if (seg.hasData) {
                    seg.end = r.offset - 1;
                    return Step::EndsBefore;
                }
                st_.sessionStartTime = le32(b + 1);
                // takeSamples gets its times from these clocks alone, so each row, like the ECG
                // clock below, has to restart from the session's start time.
                for (Clock32& k : clk_) k = Clock32{st_.sessionStartTime, 0};
                ecg_ = Clock32{st_.sessionStartTime, 0};
                c.clearSession();
                sessionStart_ = r.offset;
                break;
            // end is the offset of the last byte before this record. At offset 0 the subtraction
            // wraps, but then no data came before and end is not read.
            case TAG_SESSION_END: seg.end = r.offset - 1; return Step::EndsAfter;
            case TAG_EOF:
                seg.end = r.offset - 1;
                // Shortening the data to just past this byte makes run finish after this segment,
                // whatever follows the mark.
                n_ = r.offset + 1;
                return Step::EndsAfter;
            case TAG_REBOOT: ++rebootsSeen_; break;
            case TAG_HEARTBEAT:
                seg.hasData = true;
                ++c.heartbeats;
                break;
            case TAG_HEARTDELTAS:
                seg.hasData = true;
                c.heartDeltas += 8;
                break;
            case TAG_TIMESTAMP:
                seg.hasData = true;
                ++c.timestamps;
                break;
            case TAG_REMINDER: seg.hasData = true; break;
            // Diagnostics and log data are counted but do not set hasData, so a segment made of
            // them alone gets no segmentEnd call.
            case TAG_DIAGNOSTIC: ++c.diagnostics; break;
            case TAG_LOGDATA:
                switch (logKind(b)) {
                    case 1: ++c.weight; break;
                    case 2: ++c.bloodPressure; break;
                    case 3: ++c.glucose; break;
                    default: break;
                }
                break;
            case TAG_ECG:
                seg.hasData = true;
                ++c.ecgRecords;
                ecgDecompress(b + 1, r.samples);
                r.time = ecg_;
                lastTime_ = ecg_.sec;
                // An ECG record spans 1/32 s, so 32 of them move the clock on by one second. The
                // record keeps the time from before the step.
                if (++ecg_.cnt == 32) {
                    ecg_.cnt = 0;
                    ++ecg_.sec;
                }
                break;
            case TAG_EPOCHSAVED:
            case TAG_LOGTEXT:
            case TAG_DEBUGVALUE:
            case TAG_DEBUGTEXT:
            case TAG_DISPLAY: break;
            // Every fixed tag has a case above, so a record arriving here matched a definition row
            // and r.row is a valid index.
            default:
                seg.hasData = true;
                takeSamples(r, len);
                break;
        }
        return Step::Next;
    }

    // A sample record of row r.row: its time is the row's clock, which then
    // steps by the row's divisor.
    void takeSamples(Record& r, std::size_t len) {
        const reccfgstruct& rc = st_.defs.recCfg[r.row];
        Clock32& k = clk_[r.row];
        r.time = k;
        // The divisor is the record's span in 1/32 s: cnt 30 and divisor 8 give 38, which is one
        // second more and cnt 6. The carry keeps cnt below 32, as the five-digit fractions in the
        // renderings need.
        std::uint32_t total = k.cnt + rc.divisor;
        k.sec += total / 32;
        k.cnt = total % 32;
        sampleValues(r.bytes, len, r.samples);
        for (int j = 0; j < 8; ++j) {
            std::uint8_t ch = rc.slot[j];
            // 254 marks an empty slot; the second test also keeps other values of 64 and above
            // from being used as an index.
            if (ch == CUI_NO_CHANNEL || ch >= CUI_MAX_CHANNELS) continue;
            ++st_.counts.sampleCount[ch];
            st_.counts.sampleDivisor[ch] = rc.divisor;
        }
        lastTime_ = r.time.sec;
    }

    RenderState& st_;
    const std::uint8_t* data_;
    std::size_t n_;
    Reply& o_;
    RenderingSink& sink_;
    int rebootsTotal_;
    std::size_t off_ = 0;
    int rebootsSeen_ = 0;
    std::uint32_t lastTime_ = 0;
    std::size_t sessionStart_ = 0;
    Clock32 clk_[CUI_RECCFG_ROWS];
    Clock32 ecg_;
};

constexpr char kHexUpper[] = "0123456789ABCDEF";

// *pos is read and moved on only when out is given too; with pos null the text starts at out[0].
// consumed may be null.
int hexDump(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t* pos,
            std::size_t capacity, const char* tag, qvp::PageRelease* consumed) {
    if (!tag) tag = "";
    if (!data) n = 0;
    std::size_t start = (out && pos) ? *pos : 0;
    const std::size_t tagLen = std::strlen(tag);
    // the whole dump, checked before a character is written
    const std::size_t need = 2 * tagLen + 8 + 8 + 2 + 8 + 2 * n + 2;
    if (out) {
        // start is tested first, so capacity - 1 - start cannot wrap; the 1 is for the NUL. With
        // tag ERROR and 3 bytes, need is 10 + 8 + 8 + 2 + 8 + 6 + 2 = 44, so 45 characters of room
        // are required.
        if (start >= capacity || need > capacity - 1 - start) {
            if (start < capacity) out[start] = '\0';
            return -1;
        }
    }
    Reply o(out ? out + start : nullptr, out ? capacity - start : 0);
    o.append(tag, tagLen);
    o.printf("-ADDRESS%08x\r\n", address);
    o.append(tag, tagLen);
    o.append("-HEXDUMP");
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
        // next is (pct + 1) * n / 100 rounded up: for n 250 at i 0 that is (250 + 99) / 100 = 3,
        // the first index to reach 1 percent. The two limits keep the loop advancing and inside
        // the data.
        if (next <= i) next = i + 1;
        if (next > n) next = n;
        while (i < next) {
            std::size_t k = 0;
            // A full buffer ends this loop after 2048 bytes; the enclosing loop then goes on
            // without another callback.
            for (; i < next && k + 2 <= sizeof buf; ++i) {
                buf[k++] = kHexUpper[data[i] >> 4];
                buf[k++] = kHexUpper[data[i] & 0x0F];
            }
            o.append(buf, k);
            // Has to follow the append and go no further than i: the pages behind i may be given
            // back, and only bytes already turned into digits can be spared.
            if (consumed) consumed->upTo(i);
        }
    }
    o.append("\r\n");
    call_callback(1, 100, nullptr, nullptr);
    if (o.overflow()) {
        if (out) out[start] = '\0';
        return -1;
    }
    std::size_t written = o.length();
    // Reached only on success, so a failed dump leaves *pos where it was.
    if (out && pos) *pos += written;
    return static_cast<int>(written);
}

}  // namespace
}  // namespace datafile

// Holds until a serial-number record in rendered data replaces it or render_reset clears it.
void render_set_serial(std::int32_t serial) { datafile::libraryState().serialNum = serial; }
std::int32_t render_serial() { return datafile::libraryState().serialNum; }
void render_reset() { datafile::libraryState() = datafile::RenderState{}; }

int hex_dump(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t* pos,
             std::size_t capacity, const char* tag) {
    return datafile::hexDump(address, data, n, out, pos, capacity, tag, nullptr);
}

int hex_dump_consuming(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity,
                       const char* tag) {
    qvp::PageRelease consumed(data);
    return datafile::hexDump(address, data, n, out, nullptr, capacity, tag, &consumed);
}

// The unnamed mode argument has no effect. *pos moves on only on success, so dumps can be chained
// and the text before a failed one stays usable.
int cuiTextDumpSession(const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, char* out,
                       std::size_t capacity, std::size_t* pos, int, const char* label) {
    datafile::RenderState& st = datafile::libraryState();
    std::size_t at = pos ? *pos : 0;
    if (out && at >= capacity) {
        // no room at all: the dump fails, its start time taken as by any dump
        st.sessionStartTime = datafile::sessionStartOf(data, n, start);
        return -1;
    }
    Reply o(out ? out + at : nullptr, out ? capacity - at : 0);
    if (datafile::sessionDump(st, data, n, start, end, o, label ? label : "SESSION-BEGIN") < 0) {
        // at is below capacity here, as the check above has returned otherwise. The NUL cuts off
        // the partial dump and keeps what stood before it.
        if (out) out[at] = '\0';
        return -1;
    }
    if (pos) *pos = at + o.length();
    return 0;
}

int cuiTextDump(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity, int mode) {
    if (!data) n = 0;
    Reply o(out, capacity);
    // Without room even the NUL written on failure would not fit, so this returns before the walk.
    if (out && capacity == 0) return -1;
    datafile::RenderState& st = datafile::libraryState();
    auto walk = [&](datafile::RenderingSink&& sink) {
        // Has to run before the walker is built: it leaves the definitions in st and yields the
        // reboot total the walker compares against.
        const int reboots = datafile::firstPass(st.defs, data, n);
        return datafile::DataFileWalker(st, data, n, o, sink, reboots).run(out, capacity);
    };
    int r;
    switch (mode) {
        case 0: r = walk(datafile::ListingSink(o, st)); break;
        case 1: r = walk(datafile::CsvSink(o, st)); break;
        case 2: r = walk(datafile::SessionSink(o, st)); break;
        // The plain sink adds no text, but the walk still updates the state, reports progress and
        // writes the error dump at an unrecognised tag.
        default: r = walk(datafile::RenderingSink()); break;
    }
    // Drops what was rendered before the failure, so the caller finds an empty text instead of a
    // cut one.
    if (r < 0 && out) out[0] = '\0';
    return r;
}

}  // namespace cui
