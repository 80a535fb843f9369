// Sensor setup commands: channels, records, calibration and bins.
#include "handler_support.h"

#include <cstdio>
#include <string>

namespace cui {
namespace {

// One-byte index fields: an armband that never refuses an index is asked
// through the field's range at most.
constexpr unsigned kByteIndexes = 256;
// The bin index travels in 16 bits, so the last index asked is 65535. The counters compared with
// this bound are plain unsigned, since a 16-bit counter would wrap to 0 before reaching 65536.
constexpr unsigned kWordIndexes = 65536;

// fetch_tags stops at this many rows even when the armband would answer for more indexes.
constexpr std::size_t kTagRows = 100;
// Longest name kept, without its terminator; longer names are cut to 11 characters.
constexpr std::size_t kTagName = 11;

// One row of the channel table. The row's position is the index it was asked by, while channel
// holds the number the armband reported for it, and the two need not be equal.
struct Tag {
    char name[kTagName + 1];
    std::uint32_t channel;
};
// Filled by fetch_tags and read by find_tag and dump. Rows from tagCount on are all zero, so their
// names read as empty strings.
Tag tags[kTagRows];
std::size_t tagCount = 0;
// Set once a fetch has run to its end. While it is 0, the next calibrate subcommand fetches the
// table before doing anything else.
int chanCached = 0;

// Shared by fetch_tags and cui_channel. Both stay below 256, so the cast to one byte loses
// nothing.
crbstruct channel_request(unsigned index) {
    crbstruct req = crb_request(CRB_CHANNEL);
    crb_put_u8(&req, CRB_CHANNEL_OP, 1);
    crb_put_u8(&req, CRB_CHANNEL_INDEX, static_cast<std::uint8_t>(index));
    return req;
}

// Fetches the channel table anew; only a fetch that ended normally counts.
int fetch_tags(Reply& out) {
    // Clearing the rows also supplies each name's terminator, because the copy below writes at
    // most 11 of the 12 bytes and adds none. The flag drops here too, so a fetch that fails
    // halfway leaves the table marked as not cached.
    std::memset(tags, 0, sizeof tags);
    tagCount = 0;
    chanCached = 0;
    for (unsigned i = 0; i < kByteIndexes && tagCount < kTagRows; ++i) {
        crbstruct req = channel_request(i);
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            // Rows already received are dropped, so no lookup can work from half a table.
            std::memset(tags, 0, sizeof tags);
            tagCount = 0;
            out.append("cui_channel(): exchange(CRB_CHANNEL/LOG_CHANNEL) failed\r\n");
            return -1;
        }
        // A negative status marks the end of the armband's channels and is not an error; the rows
        // gathered so far make up the table.
        if (crb_get_s8(&rep, CRB_CHANNEL_STATUS) < 0) break;
        Tag& t = tags[tagCount++];
        t.channel = crb_get_u8(&rep, CRB_CHANNEL_NUMBER);
        const std::string name = field_text(&rep, CRB_CHANNEL_NAME, CRB_CHANNEL_NAME_SIZE);
        std::memcpy(t.name, name.data(), std::min(name.size(), kTagName));
    }
    chanCached = 1;
    return 0;
}

// Searches only the rows in use and returns null when no name matches. The pointer leads into the
// static table, so it holds only until the next fetch_tags overwrites the rows.
const Tag* find_tag(const char* name) {
    for (std::size_t i = 0; i < tagCount; ++i)
        if (same(tags[i].name, name)) return &tags[i];
    return nullptr;
}

const char* const kCreateUsage = "# usage: calibrate create <channel-name> <input> <output>\r\n";

// Sends one prepared request and reduces the reply to 0 or -1. A missing answer and a refusal give
// different texts, and the refusal carries the armband's negative status. Other reply fields are
// not passed on to the caller.
int calibrate_exchange(Reply& out, crbstruct& req) {
    crbstruct rep;
    if (exchange_record(req, rep) != 0) {
        out.append("command timeout\r\n");
        return -1;
    }
    const int status = crb_get_s8(&rep, CRB_CALIBRATE_STATUS);
    if (status < 0) {
        out.printf("command failed, %d\r\n", status);
        return -1;
    }
    return 0;
}

// Looks up slots 0 to 15 one at a time with op 3, the same op that the lookup subcommand sends.
// Channel names come from the tags table, so they are as fresh as the last fetch_tags.
int dump(Reply& out, bool all) {
    for (unsigned slot = 0; slot < 16; ++slot) {
        crbstruct req = crb_request(CRB_CALIBRATE);
        crb_put_u8(&req, CRB_CALIBRATE_OP, 3);
        crb_put_u8(&req, CRB_CALIBRATE_SLOT, static_cast<std::uint8_t>(slot));
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("command timeout\r\n");
            return -1;
        }
        const int status = crb_get_s8(&rep, CRB_CALIBRATE_STATUS);
        // A refused slot ends the listing but still returns 0, unlike a timeout, so the lines
        // printed before it stand as the result.
        if (status < 0) {
            out.printf("command failed, %d\r\n", status);
            return 0;
        }
        const std::uint8_t state = crb_get_u8(&rep, CRB_CALIBRATE_STATE);
        // State 0xFF is left out of the plain listing. With all set it is printed through the
        // signed cast below, as -1.
        if (state == 0xFF && !all) continue;
        out.printf("%2d: ", crb_get_s8(&rep, CRB_CALIBRATE_SLOT));
        const int chan = crb_get_s8(&rep, CRB_CALIBRATE_CHANNEL_INDEX);
        // The index is read as signed, so a byte of 0xFF becomes -1 and takes the question marks
        // instead of reaching into the table. An index of 0 to 10 selects the row directly, which
        // works because rows are stored in index order.
        if (chan >= 0 && chan <= 10)
            out.printf("%8s ", tags[chan].name);
        else
            out.append("???????? ");
        if (state == 0x7F)
            out.append("INUSE   ");
        else if (state == 0x3F)
            out.append("DELETED ");
        else
            out.printf("%d     ", static_cast<std::int8_t>(state));
        out.printf("input: %d output: %d\r\n", crb_get_s32(&rep, CRB_CALIBRATE_INPUT),
                   crb_get_s32(&rep, CRB_CALIBRATE_OUTPUT));
    }
    return 0;
}

const char* const kBinFailed = "cui_bin(): exchange(CRB_BIN/LOG_BIN) failed\r\n";

// Op 2 reads a bin and op 1 writes one; value matters to the write and stays 0 for a read.
crbstruct bin_request(std::uint8_t op, unsigned index, std::uint16_t value = 0) {
    crbstruct req = crb_request(CRB_BIN);
    crb_put_u8(&req, CRB_BIN_OP, op);
    crb_put_u16(&req, CRB_BIN_INDEX, static_cast<std::uint16_t>(index));
    crb_put_u16(&req, CRB_BIN_VALUE, value);
    return req;
}

}  // namespace

int do_dump(char* area, unsigned int start, unsigned int capacity, int all) {
    // This must come before the subtraction below. With start 10 and capacity 4 the unsigned
    // difference would wrap to 4294967290 and pass for a huge buffer.
    if (area && start >= capacity) return -1;
    Reply out(area ? area + start : nullptr, area ? capacity - start : 0);
    int r = dump(out, all != 0);
    return out.overflow() ? -1 : r;
}

// Lists channels straight from the armband, without reading or refreshing the tags table, so a
// later calibrate command is unaffected by it.
int cui_channel(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc != 2 || !same(argv[1], "show")) {
        out.append("# usage: channel show\r\n");
        return -1;
    }
    out.append("Chan#    Name \r\n-----    ---- \r\n");
    for (unsigned i = 0; i < kByteIndexes; ++i) {
        crbstruct req = channel_request(i);
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("cui_channel(): exchange(CRB_CHANNEL/LOG_CHANNEL) failed\r\n");
            return -1;
        }
        if (crb_get_s8(&rep, CRB_CHANNEL_STATUS) < 0) break;
        out.printf("  %3d    %s\r\n", crb_get_u8(&rep, CRB_CHANNEL_NUMBER),
                   field_text(&rep, CRB_CHANNEL_NAME, CRB_CHANNEL_NAME_SIZE).c_str());
        // Once the text no longer fits, further exchanges are pointless, so the walk ends here.
        if (out.overflow()) return -1;
    }
    return finish(out, 0);
}

int cui_record(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    const char* const defineUsage =
        "# usage: record define <index> <type> <name> <divisor> <channels[1..8]> <bytes>\r\n";
    if (argc < 2) {
        out.append("# usage: record show\r\n");
        out.append(defineUsage);
        out.append("# usage: record commit\r\n");
        return -1;
    }
    if (same(argv[1], "define")) {
        // Fifteen words are the command, the subcommand, index, type, name, divisor, eight
        // channels and bytes, which puts the channels at argv[6] to argv[13] and bytes at
        // argv[14].
        if (argc < 15) {
            out.append(defineUsage);
            return -1;
        }
        crbstruct req = crb_request(CRB_RECORD);
        crb_put_u16(&req, CRB_RECORD_DIVISOR, static_cast<std::uint16_t>(read_signed(argv[5])));
        crb_put_u8(&req, CRB_RECORD_OP, 2);
        crb_put_u8(&req, CRB_RECORD_INDEX, static_cast<std::uint8_t>(read_signed(argv[2])));
        crb_put_u8(&req, CRB_RECORD_TYPE, static_cast<std::uint8_t>(read_signed(argv[3])));
        // strnlen bounds the copy to the field, so a name that fills it goes out with no
        // terminator.
        std::memcpy(crb_bytes(&req) + CRB_RECORD_NAME, argv[4], strnlen(argv[4], CRB_RECORD_NAME_SIZE));
        for (int k = 0; k < static_cast<int>(CRB_RECORD_CHANNEL_COUNT); ++k)
            crb_put_u8(&req, CRB_RECORD_CHANNELS + static_cast<std::size_t>(k),
                       static_cast<std::uint8_t>(read_signed(argv[6 + k])));
        crb_put_u8(&req, CRB_RECORD_BYTES, static_cast<std::uint8_t>(read_signed(argv[14])));
        crbstruct rep;
        // The status is looked at only after a successful exchange; the order of the two tests
        // matters because rep holds no answer otherwise.
        if (exchange_record(req, rep) != 0 || crb_get_s8(&rep, CRB_RECORD_STATUS) < 0) {
            out.append("cui_record(): exchange(CRB_RECORD/LOG_RECORD) failed\r\n");
            return -1;
        }
        return 0;
    }
    if (same(argv[1], "commit")) {
        crbstruct req = crb_request(CRB_RECORD);
        crb_put_u8(&req, CRB_RECORD_OP, 3);
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("cui_record(): exchange(CRB_RECORD) failed\r\n");
            return -1;
        }
        // A refused commit returns -1 without adding text, whereas a failed exchange above leaves
        // a message.
        return crb_get_s8(&rep, CRB_RECORD_STATUS) < 0 ? -1 : 0;
    }
    if (same(argv[1], "show")) {
        out.append(
            "#  Type      Name     Div               Channels            Bytes\r\n"
            "-  ----  --------     ---  -------------------------------  -----\r\n");
        for (unsigned i = 0; i < kByteIndexes; ++i) {
            crbstruct req = crb_request(CRB_RECORD);
            crb_put_u8(&req, CRB_RECORD_OP, 1);
            crb_put_u8(&req, CRB_RECORD_INDEX, static_cast<std::uint8_t>(i));
            crbstruct rep;
            if (exchange_record(req, rep) != 0) {
                out.append("cui_record(): exchange(CRB_RECORD/LOG_RECORD) failed\r\n");
                return -1;
            }
            // The first refused index ends the table; record indexes are therefore taken to run
            // from 0 without gaps.
            if (crb_get_s8(&rep, CRB_RECORD_STATUS) < 0) break;
            int ch[8];
            for (int k = 0; k < 8; ++k)
                ch[k] = crb_get_u8(&rep, CRB_RECORD_REPLY_CHANNELS + static_cast<std::size_t>(k));
            out.printf("%d  %3d %10s  %6d  %3d %3d %3d %3d %3d %3d %3d %3d    %2d\r\n", i,
                       crb_get_u8(&rep, CRB_RECORD_REPLY_TYPE),
                       field_text(&rep, CRB_RECORD_REPLY_NAME, CRB_RECORD_NAME_SIZE).c_str(),
                       crb_get_u16(&rep, CRB_RECORD_DIVISOR), ch[0], ch[1], ch[2], ch[3], ch[4], ch[5], ch[6], ch[7],
                       crb_get_u8(&rep, CRB_RECORD_REPLY_BYTES));
            if (out.overflow()) return -1;
        }
        return finish(out, 0);
    }
    out.append(
        "# usage: record show \r\n"
        "# usage: record define <index> <type> <divisor> <channels[1..8]> <bytes>\r\n");
    return -1;
}

int cui_calibrate(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        out.append(kCreateUsage);
        out.append(
            "# usage: calibrate delete | lookup <index>\r\n"
            "# usage: calibrate clear\r\n"
            "# usage: calibrate dump | DUMP \r\n");
        return -1;
    }
    const char* sub = argv[1];
    const bool isDump = same(sub, "dump") || same(sub, "DUMP");
    // Both dump forms fetch the names anew each time, while the other subcommands reuse the table
    // once it is cached. The fetch comes before the subcommand is checked, so even a mistyped one
    // can cause exchanges with the armband.
    if ((!chanCached || isDump) && fetch_tags(out) != 0) return -1;
    if (isDump) return finish(out, dump(out, same(sub, "DUMP")));
    crbstruct req = crb_request(CRB_CALIBRATE);
    if (same(sub, "create")) {
        if (argc != 5) {
            out.append(kCreateUsage);
            return -1;
        }
        const Tag* t = find_tag(argv[2]);
        if (!t) {
            std::printf("Bad channel name, \"%s\"\r\n", argv[2]);
            out.append(kCreateUsage);
            return -1;
        }
        crb_put_u8(&req, CRB_CALIBRATE_OP, 1);
        // The request carries the channel number the armband reported, not the row where the name
        // was found.
        crb_put_u8(&req, CRB_CALIBRATE_CHANNEL, static_cast<std::uint8_t>(t->channel));
        crb_put_u32(&req, CRB_CALIBRATE_INPUT, static_cast<std::uint32_t>(read_signed(argv[3])));
        // A leading $ names a channel in place of a literal output. The channel number was read
        // from one byte, so the top bit is free to mark it: channel 5 is sent as 0x80000005.
        if (argv[4][0] == '$') {
            const Tag* p = find_tag(argv[4] + 1);
            if (!p) {
                std::printf("Bad pseudovalue, \"%s\"\r\n", argv[4]);
                out.append(kCreateUsage);
                return -1;
            }
            crb_put_u32(&req, CRB_CALIBRATE_OUTPUT, p->channel | 0x80000000u);
        } else {
            crb_put_u32(&req, CRB_CALIBRATE_OUTPUT, static_cast<std::uint32_t>(read_signed(argv[4])));
        }
    } else if (same(sub, "delete") || same(sub, "lookup")) {
        const bool del = same(sub, "delete");
        if (argc != 3) {
            out.append(del ? "# usage: calibrate delete <index>\r\n" : "# usage: calibrate lookup <index>\r\n");
            return -1;
        }
        // Op 2 deletes and op 3 looks up. Both need only the slot number.
        crb_put_u8(&req, CRB_CALIBRATE_OP, del ? 2 : 3);
        crb_put_u8(&req, CRB_CALIBRATE_SLOT, static_cast<std::uint8_t>(read_signed(argv[2])));
    } else if (same(sub, "clear")) {
        if (argc != 2) {
            out.append("# usage: calibrate clear\r\n");
            return -1;
        }
        crb_put_u8(&req, CRB_CALIBRATE_OP, 4);
    } else {
        out.append(kCreateUsage);
        out.append(
            "# usage: calibrate delete | lookup <index>\r\n"
            "# usage: calibrate clear\r\n"
            "# usage: calibrate dump \r\n");
        return -1;
    }
    // All subcommands except dump meet here with a filled request. The exchange runs before finish
    // is entered, so its error text is already in the reply.
    return finish(out, calibrate_exchange(out, req));
}

int cui_bin(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        out.append("# usage: bin show\r\n# usage: bin set <index> <value>\r\n# usage: bin reset\r\n");
        return -1;
    }
    if (same(argv[1], "show")) {
        out.append("##  Value\r\n--  -----\r\n");
        for (unsigned i = 0; i < kWordIndexes; ++i) {
            crbstruct req = bin_request(2, i);
            crbstruct rep;
            if (exchange_record(req, rep) != 0) {
                out.append(kBinFailed);
                return -1;
            }
            // The refusal of the first index past the last bin is the normal way out of the loop.
            if (crb_get_s8(&rep, CRB_BIN_STATUS) < 0) break;
            out.printf("%2d  %5d\r\n", i, crb_get_u16(&rep, CRB_BIN_REPLY_VALUE));
            if (out.overflow()) return -1;
        }
        return finish(out, 0);
    }
    if (same(argv[1], "set")) {
        if (argc != 4) {
            out.append("# usage: bin set <index> <value>\r\n");
            return -1;
        }
        // Both numbers are narrowed to 16 bits, so 65537 would address bin 1.
        crbstruct req = bin_request(1, static_cast<std::uint16_t>(read_signed(argv[2])),
                                    static_cast<std::uint16_t>(read_signed(argv[3])));
        crbstruct rep;
        if (exchange_record(req, rep) != 0 || crb_get_s8(&rep, CRB_BIN_STATUS) < 0) {
            out.append(kBinFailed);
            return -1;
        }
        return 0;
    }
    if (same(argv[1], "reset")) {
        // Writes 600 to bin after bin until the armband refuses an index, which counts as success.
        // A failed exchange midway returns -1 and leaves the earlier bins already rewritten.
        for (unsigned i = 0; i < kWordIndexes; ++i) {
            crbstruct req = bin_request(1, i, 600);
            crbstruct rep;
            if (exchange_record(req, rep) != 0) {
                out.append(kBinFailed);
                return -1;
            }
            if (crb_get_s8(&rep, CRB_BIN_STATUS) < 0) break;
        }
        return 0;
    }
    out.append("# usage: bin show \r\n# usage: bin set <index> <value>\r\n# usage: bin reset\r\n");
    return -1;
}

}  // namespace cui
