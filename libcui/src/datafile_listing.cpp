// The data file's per-record renderings: the text listing and the CSV.
#include "datafile_render.h"

namespace cui::datafile {
namespace {

// Turns single records into text as the walk delivers them, either as readable listing lines or as
// CSV rows. Both sinks choose the form by the record's tag and append to a Reply, whose overflow
// the walk checks. By then the walk has put definitions and session start into the rendering state
// and decoded samples and their time into the record, so tables, channel names and columns come
// from the state. Field offsets count from the tag at byte 0, and lengths are not checked again,
// since the walk passes on only complete records.
constexpr char kHexUpper[] = "0123456789ABCDEF";

void listDisplay(Reply& o, const std::uint8_t* r) {
    // Takes one decimal digit from a packed byte: 0x37 gives '3' for the high half and '7' for the
    // low. A half above 9 gives a character that follows '9' in ASCII, so 0xA shows as ':'.
    auto d = [](std::uint8_t b, int high) { return static_cast<char>('0' + (high ? b >> 4 : b & 0x0F)); };
    o.append("DisplayPacket{\r\n");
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
    // The same two bytes are shown twice, as four packed digits and as one little-endian number:
    // 0x12 0x34 prints 12:34 (13330).
    o.printf(" SecondaryToday: %c%c:%c%c (%d) \r\n", d(r[28], 1), d(r[28], 0), d(r[29], 1), d(r[29], 0), le16(r + 28));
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
    o.append("}\r\n");
    o.append("HEXDisplayPacket{");
    // Starts at 1 to leave out the tag, which makes 106 digits for the 53 bytes after it.
    for (int i = 1; i <= 53; ++i) {
        char t[2] = {kHexUpper[r[i] >> 4], kHexUpper[r[i] & 0x0F]};
        o.append(t, 2);
    }
    o.append("}\r\n");
}

// The arguments follow the text and not the byte order: the leading epoch sits at byte 23. The
// casts through std::int16_t give the serial and the first three data values a sign, so 0xFFFF
// prints as -1 there but as 65535 in the fourth.
void listLogData(Reply& o, const std::uint8_t* r) {
    o.printf(
        "\nLog Data at epoch %ld, mfg = %d, model = %d, serial = %ld,\n data = {%d, %d, %d, %d}, timestamp = "
        "%ld, device_epoch = %ld\r\n",
        static_cast<long>(le32(r + 23)), le16(r + 1), le16(r + 3),
        static_cast<long>(static_cast<std::int16_t>(le16(r + 27))), static_cast<std::int16_t>(le16(r + 7)),
        static_cast<std::int16_t>(le16(r + 9)), static_cast<std::int16_t>(le16(r + 11)), le16(r + 13),
        static_cast<long>(le32(r + 15)), static_cast<long>(le32(r + 19)));
}

void listSamples(Reply& o, const Definitions& defs, const Record& rec) {
    const reccfgstruct& rc = defs.recCfg[rec.row];
    // cnt counts 1/32 s, which is 3125 units of 1/100,000 s: cnt 8 prints .25000, and cnt 1 needs
    // the zero padding to print .03125. The walk keeps cnt below 32, so the largest value, 96875,
    // fits the five digits.
    o.printf("%ld.%05d: Record type %d\r\n", static_cast<long>(rec.time.sec), static_cast<int>(rec.time.cnt * 3125),
             rec.bytes[0]);
    for (int j = 0; j < 8; ++j) {
        std::uint8_t ch = rc.slot[j];
        // A skipped slot prints no line, but j still counts it, so each sample stays matched to
        // its own slot.
        if (ch == CUI_NO_CHANNEL || ch >= CUI_MAX_CHANNELS) continue;
        Name8 name(defs.chanCfg[ch].name);
        o.printf("\t%s = %d\r\n", name.text, rec.samples[j]);
    }
}

// The fraction of an ECG sample's time in 1/10,000,000 s.
long ecgFraction(const Record& rec, int j) { return static_cast<long>(rec.time.cnt) * 312500 + j * 78125; }

}  // namespace

void ListingSink::record(const Record& rec) {
    Reply& o = out_;
    const RenderState& st = st_;
    const std::uint8_t* r = rec.bytes;
    const unsigned long off = static_cast<unsigned long>(rec.offset);
    switch (r[0]) {
        case TAG_CHANCFG: {
            // The table is printed as the state now holds it, this record included; the size of t
            // holds the text to 999 characters.
            char t[1000];
            ChanCfgToString(st.defs.chanCfg, st.defs.numChannels, t, sizeof t);
            o.printf("\r\nChannel definition at offset 0x%lx\r\n", off);
            o.append(t);
            break;
        }
        case TAG_RECCFG: {
            char t[1000];
            RecCfgToString(st.defs.recCfg, t, sizeof t);
            o.printf("\r\nRecord definition at offset 0x%lx\r\n", off);
            o.append(t);
            break;
        }
        case TAG_NUMCHANNELS:
            o.printf("\r\nNumber of channels at offset 0x%lx\r\n", off);
            o.printf("%d channels, cfg size %d\r\n", st.defs.numChannels, static_cast<int>(st.defs.chanCfgLen));
            break;
        case TAG_SERIAL: o.printf("Serial number: %8x\r\n", le32(r + 1)); break;
        case TAG_SESSION_START: o.printf("\r\nSession Start at epoch %ld\r\n", static_cast<long>(le32(r + 1))); break;
        case TAG_SESSION_END: o.printf("Session End at epoch %ld\r\n", static_cast<long>(le32(r + 1))); break;
        case TAG_EOF: o.printf("EOF at 0x%lx bytes\r\n", off); break;
        case TAG_REBOOT: o.append("Reboot\r\n"); break;
        case TAG_HEARTBEAT: o.printf("Heartbeat %ld\r\n", static_cast<long>(le32(r + 1))); break;
        case TAG_HEARTDELTAS:
            o.append("Heartdeltas = ");
            for (int j = 0; j < 8; ++j) o.printf("%d\r\n", r[1 + j]);
            o.append("\r\n");
            break;
        case TAG_TIMESTAMP: o.printf("Timestamp at epoch %ld\r\n", static_cast<long>(le32(r + 1))); break;
        case TAG_REMINDER: o.printf("Reminder at epoch %ld\r\n", static_cast<long>(le32(r + 1))); break;
        case TAG_EPOCHSAVED:
            // Byte 1 is read as signed, so 0xFF prints as -1; the epoch follows it at byte 2.
            o.printf("Epoch saved at %ld %d\r\n", static_cast<long>(le32(r + 2)), static_cast<std::int8_t>(r[1]));
            break;
        case TAG_DIAGNOSTIC:
            o.printf("Diagnostic 0x%X at epoch %ld, data = 0x%lX\r\n", le16(r + 1), static_cast<long>(le32(r + 7)),
                     static_cast<unsigned long>(le32(r + 3)));
            break;
        case TAG_LOGDATA: listLogData(o, r); break;
        case TAG_LOGTEXT: {
            char text[41];
            // The field has 40 bytes and may be full without a NUL, so the search is bounded and
            // the NUL goes into the extra byte of text.
            std::size_t tl = strnlen(reinterpret_cast<const char*>(r + 1), 40);
            std::memcpy(text, r + 1, tl);
            text[tl] = '\0';
            o.printf("Log Text at epoch %ld, msg = {%s}\r\n", static_cast<long>(le32(r + 41)), text);
            break;
        }
        case TAG_ECG:
            // The samples of a record lie 1/128 s apart: cnt 5 and j 2 give 5 * 312500 + 2 * 78125
            // = 1718750, printed as .1718750. The largest sum, 9921875, still fits seven digits.
            for (int j = 0; j < 4; ++j)
                o.printf("%ld.%07ld: ECG Data %d\r\n", static_cast<long>(rec.time.sec), ecgFraction(rec, j),
                         rec.samples[j]);
            break;
        case TAG_DEBUGVALUE: {
            float f;
            // Copied bytewise because r + 5 need not be aligned for a float.
            std::memcpy(&f, r + 5, sizeof f);
            // the four characters end at a NUL: the listing is one text
            o.printf("EEiF-debug(%.4s,%g)\r\n", reinterpret_cast<const char*>(r + 1), static_cast<double>(f));
            break;
        }
        // The precision ends the read after four characters, so the field needs no NUL and the
        // next record is not touched.
        case TAG_DEBUGTEXT: o.printf("Debug(%.4s)\r\n", reinterpret_cast<const char*>(r + 1)); break;
        case TAG_DISPLAY: listDisplay(o, r); break;
        // Fixed tags all have a case above, so rec.row is a valid row for listSamples.
        default: listSamples(o, st.defs, rec); break;
    }
}

// Columns after the time stand for channels 0 to numChannels - 1. Tags that have neither a case
// here nor a definition row add nothing.
void CsvSink::record(const Record& rec) {
    Reply& o = out_;
    const RenderState& st = st_;
    const Definitions& defs = st.defs;
    switch (rec.bytes[0]) {
        case TAG_CHANCFG: {
            char t[1000];
            ChanCfgToCSV(defs.chanCfg, defs.numChannels, t, sizeof t);
            o.append(t);
            break;
        }
        case TAG_TIMESTAMP:
            // The record's value is taken as hundredths of a second from the session start: start
            // 1000 and value 250 print 1002.500. The run of commas is fixed and does not follow
            // numChannels.
            o.printf("%.3f,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,1\n",
                     static_cast<double>(st.sessionStartTime) + le32(rec.bytes + 1) / 100.0);
            break;
        case TAG_ECG:
            // Each of the four samples gets a row of its own. Every raw ECG column repeats the
            // sample, and the others get a bare comma so that the columns keep their places.
            for (int j = 0; j < 4; ++j) {
                o.printf("%ld.%07ld", static_cast<long>(rec.time.sec), ecgFraction(rec, j));
                for (int i = 0; i < defs.numChannels; ++i) {
                    if (defs.isRawEcg(i))
                        o.printf(",%d", rec.samples[j]);
                    else
                        o.append(",");
                }
                o.append(",\n");
            }
            break;
        default: {
            if (rec.row < 0) break;
            // the channels this record gives a value, the last slot of a channel winning
            bool hasValue[CUI_MAX_CHANNELS] = {};
            // Entries are set only together with hasValue, which has to be tested before one is
            // read.
            std::int16_t value[CUI_MAX_CHANNELS];
            const reccfgstruct& rc = defs.recCfg[rec.row];
            for (int j = 0; j < 8; ++j) {
                std::uint8_t ch = rc.slot[j];
                if (ch == CUI_NO_CHANNEL || ch >= CUI_MAX_CHANNELS) continue;
                // Slots are taken in rising order, so when slots 0 and 1 both name channel 3,
                // sample 1 replaces sample 0.
                value[ch] = rec.samples[j];
                hasValue[ch] = true;
            }
            o.printf("%ld.%05d", static_cast<long>(rec.time.sec), static_cast<int>(rec.time.cnt * 3125));
            // A value for a channel at or above numChannels is not printed. recordLength admits at
            // most 64 channels, which keeps i inside both arrays.
            for (int i = 0; i < defs.numChannels; ++i) {
                if (hasValue[i])
                    o.printf(",%d", value[i]);
                else
                    o.append(",");
            }
            o.append(",\n");
            break;
        }
    }
}

}  // namespace cui::datafile
