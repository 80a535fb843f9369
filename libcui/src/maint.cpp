// Maintenance and status commands: reboot and boot mode, discovery, noop,
// system status, sensor values, the data file, the diagnostic log, memory
// and external log data.
#include "handler_support.h"
#include "packet_api.h"

#include <cstdio>
#include <ctime>

namespace cui {
namespace {

// Turns the words of the maintenance commands into records, exchanges them with the armband and
// writes the answer as text into the caller's area. The usual path is to build a request, pass it
// to exchange_record, test the status byte of the reply and return through finish, which turns
// success into -1 when the text did not fit. The boot commands instead send once and wait for no
// reply. A -1 may come with an explaining line in the area or with none.
const char* const kSyntax501 = "501 Syntax error in paramters or arguments.\r\n";
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Sends a record that gets no answer; the send's own result.
int send_noreply(crbstruct& req) {
    req.id = 0;
    crb_hton(&req);
    return packet_sendto(&req, static_cast<int>(CRB_SIZE), 0, 0);
}

// The record comes by value because send_noreply writes into it. A send result of 0 writes
// nothing; any other is printed through format, which must therefore hold exactly one %d. Only a
// negative result fails: 5 would give a line and 0, -1 a line and -1.
int boot_request(crbstruct req, char* area, unsigned int capacity, const char* format) {
    Reply out(area, capacity);
    int sent = send_noreply(req);
    if (sent != 0) out.printf(format, sent);
    return sent < 0 ? -1 : 0;
}

int diag_usage(Reply& out) {
    out.append("# usage: diag log\r\n# usage: diag state\r\n# usage: diag clear [ log | state | all ]\r\n");
    return -1;
}

// The operations as the callers use them: 1 reads one log entry, 2 clears the log, 3 reads the
// state, 4 clears the state. Only the log read passes an index.
crbstruct diag_request(std::uint16_t op, std::uint16_t index = 0) {
    crbstruct req = crb_request(CRB_DIAGNOSTIC_STR);
    crb_put_u16(&req, CRB_DIAGNOSTIC_OP, op);
    crb_put_u16(&req, CRB_DIAGNOSTIC_INDEX, index);
    return req;
}

// The log's index field is 16 bits: an armband that never ends it is read
// through the whole range at most.
constexpr unsigned kDiagEntries = 65536;

// Asks for entries from index 0 upwards until a reply carries a negative status, which is the
// normal end and gives 0. The header is written with the first entry, so an empty log yields an
// empty text.
int diag_log(Reply& out) {
    for (unsigned i = 0; i < kDiagEntries; ++i) {
        crbstruct req = diag_request(1, static_cast<std::uint16_t>(i));
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("cui_diagnostic(): exchange(CRB_DIAGNOSTIC_STR) failed\r\n");
            return -1;
        }
        if (crb_get_s8(&rep, CRB_DIAGNOSTIC_STATUS) < 0) return 0;
        if (i == 0)
            out.append(
                " #  Code    Data          Timestamp \r\n"
                " -  ----  ------------   ------------------\r\n");
        // Sign-extended before printing: a stored 0xFFFF becomes -1 and prints as ffffffff, while
        // 0x0012 prints as 12.
        const int code = static_cast<std::int16_t>(crb_get_u16(&rep, CRB_DIAGNOSTIC_CODE));
        out.printf("%3x  %3x    %x      %x\r\n", i, static_cast<unsigned>(code), crb_get_u32(&rep, CRB_DIAGNOSTIC_DATA),
                   crb_get_u32(&rep, CRB_DIAGNOSTIC_TIME));
        // Once the text no longer fits, the result is -1 whatever follows, so the remaining
        // entries are not asked for; each would cost an exchange.
        if (out.overflow()) return -1;
    }
    return 0;
}

// One clear or state operation: -1 on failure (with the exchange's line).
int diag_simple(Reply& out, std::uint16_t op, crbstruct& rep) {
    crbstruct req = diag_request(op);
    if (exchange_record(req, rep) != 0) {
        out.append("cui_diagnostic(): exchange(CRB_RECORD) failed\r\n");
        return -1;
    }
    // Only a failed exchange adds a line; a negative status gives -1 without one.
    return crb_get_s8(&rep, CRB_DIAGNOSTIC_STATUS) < 0 ? -1 : 0;
}

}  // namespace

int cui_reboot(int, char**, char* area, unsigned int capacity) {
    return boot_request(crb_reboot_request(false), area, capacity, "cui_reboot: packet_sendto() %d\r\n");
}

int cui_bootmode(int, char**, char* area, unsigned int capacity) {
    return boot_request(crb_bootmode_request(), area, capacity, "cui_reboot: packet_sendto() %d\r\n");
}

// Looks up one serial number and then reads two parameters; the line is printed only when all
// three exchanges succeed. A failure in either of the parameter reads gives -1 without any text.
int cui_discover(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc != 2) {
        out.append("usage: discover <serialnum>\r\n");
        return -1;
    }
    crbstruct req = crb_request(CRB_DISCOVER);
    crb_put_u32(&req, CRB_DISCOVER_SERIAL, read_unsigned(argv[1]));
    crbstruct rep;
    if (exchange_record(req, rep) != 0) {
        out.append("cui_discover(): exchange(CRB_DISCOVER) failed\r\n");
        return -1;
    }
    if (crb_get_s8(&rep, CRB_DISCOVER_STATUS) < 0) {
        out.append(kSyntax501);
        return -1;
    }
    std::uint32_t values[2] = {0, 0};
    // The ids of productcode and boardseries in the parameter table. Their order decides which of
    // values[0] and values[1] is printed under which label.
    const std::uint16_t ids[2] = {72, 69};
    for (int k = 0; k < 2; ++k) {
        crbstruct preq = crb_request(CRB_PARAMGET);
        crb_put_u16(&preq, CRB_PARAMGET_ID, ids[k]);
        // A separate reply record, because rep still holds the remote serial and board numbers
        // that are printed after the loop.
        crbstruct prep;
        if (exchange_record(preq, prep) != 0 || crb_get_s8(&prep, CRB_PARAMGET_STATUS) < 0) return -1;
        values[k] = crb_get_u32(&prep, CRB_PARAMGET_VALUE);
    }
    out.printf("remote serial: %d remote board: %d productcode: %d boardseries: %d\r\n",
               static_cast<int>(crb_get_u32(&rep, CRB_DISCOVER_REMOTE_SERIAL)),
               static_cast<int>(crb_get_u32(&rep, CRB_DISCOVER_REMOTE_BOARD)), static_cast<int>(values[0]),
               static_cast<int>(values[1]));
    return finish(out, 0);
}

int cui_noop(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    const std::int32_t count = argc >= 2 ? read_signed(argv[1]) : 1;
    // A word without leading digits reads as 0 and, like a negative count, ends here with success
    // and nothing sent.
    if (count <= 0) return 0;
    // A single noop answers through the reply area, and its failure is the failure of the command.
    if (count == 1) {
        crbstruct req = crb_request(CRB_NOOP);
        crb_put_u16(&req, CRB_NOOP_QUERY, 1);
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("cui_noop(): exchange(CRB_NOOP) failed\r\n");
            return -1;
        }
        if (crb_get_s8(&rep, CRB_NOOP_STATUS) < 0) {
            out.append(kSyntax501);
            return -1;
        }
        const int result = static_cast<std::int16_t>(crb_get_u16(&rep, CRB_NOOP_RESULT));
        if (result == 2)
            out.append("Glimrel2 found.\r\n");
        else
            out.printf("501 Unexpected result(%d)\r\n", result);
        return finish(out, 0);
    }
    // Several noops answer on stdout with one mark each: '!' for no matching reply, '*' for a
    // negative status, '+' for result 2 and '-' for another result. Failures show in the marks
    // only; the command itself returns 0.
    for (std::int32_t i = 0; i < count; ++i) {
        crbstruct req = crb_request(CRB_NOOP);
        crb_put_u16(&req, CRB_NOOP_QUERY, 1);
        crbstruct rep;
        char mark;
        if (exchange_record(req, rep) != 0)
            mark = '!';
        else if (crb_get_s8(&rep, CRB_NOOP_STATUS) < 0)
            mark = '*';
        else if (static_cast<std::int16_t>(crb_get_u16(&rep, CRB_NOOP_RESULT)) == 2)
            mark = '+';
        else
            mark = '-';
        std::fputc(mark, stdout);
        // Flushed after each mark, since stdout may be buffered and the next exchange can take a
        // while.
        std::fflush(stdout);
    }
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
    return 0;
}

// A failed query does not end the command. It adds its own line, its values count as 0, and the
// status lines are still printed with result 0 if everything fits.
int cui_system(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc != 1) {
        out.printf("# usage: %s\r\n", argv[0]);
        out.append(kSyntax501);
        return -1;
    }
    struct Query {
        std::uint16_t id;
        const char* failed;
    };
    // The positions serve as indexes below: 0 serial, 1 board, 2 version, 3 banner, 4 battery, 5
    // memory, 6 epoch. A new query belongs at the end, and the sizes of replies and ok and the
    // loop bound must grow with it.
    static const Query queries[] = {
        {17, "cui_system(): exchange(PARAM_SERIALNUM_F) failed\r\n"},
        {44, "cui_system(): exchange(PARAM_BOARDNUM_F) failed\r\n"},
        {14, "cui_system(): exchange(PARAM_VERSION) failed\r\n"},
        {13, "cui_system(): exchange(PARAM_BANNER) failed\r\n"},
        {29, "cui_system(): exchange(PARAM_BATTERY) failed\r\n"},
        {30, "cui_system(): exchange(PARAM_MEMORY) failed\r\n"},
        {16, "cui_system(): exchange(PARAM_EPOCH) failed\r\n"},
    };
    crbstruct replies[7];
    bool ok[7];
    for (int k = 0; k < 7; ++k) {
        crbstruct req = crb_request(CRB_PARAMGET);
        crb_put_u16(&req, CRB_PARAMGET_ID, queries[k].id);
        ok[k] = exchange_record(req, replies[k]) == 0;
        if (!ok[k]) {
            // exchange returns before touching the reply when it is stopped or the send fails, so
            // the record could otherwise hold indeterminate bytes.
            std::memset(&replies[k], 0, sizeof replies[k]);
            out.append(queries[k].failed);
        }
    }
    // Gives 0 for a reply that never came, so without a version the line starts with V0.00.00 and
    // without an epoch it ends in 1-Jan-1970.
    auto u32 = [&](int k, std::size_t pos) { return ok[k] ? crb_get_u32(&replies[k], pos) : 0u; };
    const std::uint32_t serial = ok[1] ? u32(0, CRB_PARAMGET_VALUE) : 0;
    const std::uint32_t board = u32(1, CRB_PARAMGET_VALUE);
    const int v1 = static_cast<int>(u32(2, CRB_PARAMGET_VALUE));
    const int v2 = static_cast<int>(u32(2, CRB_PARAMGET_VALUE2));
    const int v3 = static_cast<int>(u32(2, CRB_PARAMGET_VALUE3));
    const std::string banner =
        ok[3] ? field_text(&replies[3], CRB_PARAMGET_VALUE, CRB_PARAMGET_VALUE_SIZE) : std::string("NoBanner");
    const std::uint32_t millivolts = u32(4, CRB_PARAMGET_VALUE);
    const std::uint32_t mem1 = u32(5, CRB_PARAMGET_VALUE);
    const std::uint32_t mem2 = u32(5, CRB_PARAMGET_VALUE2);
    const std::time_t seconds = static_cast<std::time_t>(u32(6, CRB_PARAMGET_VALUE));
    std::tm t{};
    // Broken down as UTC; no time zone is applied to the armband's seconds.
    gmtime_r(&seconds, &t);
    out.printf("Aurwell2 Version %d.%02d.%02d %s\r\n", v1, v2, v3, banner.c_str());
    // Millivolts are split into whole volts and remainder: 3912 prints as 3.912V, and the %03d
    // keeps 4050 at 4.050V. tm_mon counts from 0, which suits kMonths, and tm_year from 1900.
    out.printf("V%d.%02d.%02d S/B: %d/%d Addr: %d/%d Mem: %d/%d 0x%x Bat: %d.%03dV %02d:%02d:%02d %d-%s-%d\r\n", v1, v2,
               v3, static_cast<int>(serial), static_cast<int>(board), 0, 0, static_cast<int>(mem1),
               static_cast<int>(mem2), 0u, static_cast<int>(millivolts / 1000), static_cast<int>(millivolts % 1000),
               t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900);
    return finish(out, 0);
}

int cui_value(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        out.append("usage: value <chan> [delay-count-in-msec]\r\n");
        return -1;
    }
    // a delay count is accepted; the reading is taken once
    const std::int32_t channel = read_signed(argv[1]);
    // 0 to 10 pick one reading and 11 prints all of them. A word that is not a number reads as 0
    // and so selects channel 0.
    if (channel < 0 || channel > 11) {
        out.append("cui_value(): Channels range from 0-11 inclusive\r\n");
        return -1;
    }
    crbstruct req = crb_request(CRB_PARAMGET);
    crb_put_u16(&req, CRB_PARAMGET_ID, 12);
    crbstruct rep;
    if (exchange_record(req, rep) != 0) {
        out.append("cui_value(): exchange(CRB_PARAMGET/PARAM_VALUE) failed\r\n");
        return -1;
    }
    if (crb_get_s8(&rep, CRB_PARAMGET_STATUS) < 0) {
        out.append("501 Syntax error in parameters or arguments\r\n");
        return -1;
    }
    int v[11];
    // One reply carries all eleven readings as consecutive words, so every channel costs the same
    // single exchange.
    for (int k = 0; k < 11; ++k)
        v[k] = crb_get_s32(&rep, CRB_PARAMGET_VALUE + CRB_PARAM_WORD_SIZE * static_cast<std::size_t>(k));
    if (channel < 11) {
        out.printf("VALUE[%d]: %4d\r\n", channel, v[channel]);
    } else {
        out.append("            HF  SKIN GSR  ACCY ACCX VBAT TAMB  ON\r\n");
        out.printf("VALUE[11]: %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d\r\n", v[0], v[1], v[2], v[3], v[4], v[5],
                   v[6], v[7], v[8], v[9], v[10]);
    }
    return finish(out, 0);
}

// Only "size" prints a result; the other three operations stay silent on success. A word outside
// the list returns 0 with nothing sent. Words must match in full, as abbreviations are not
// resolved here.
int cui_file(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        out.append("# usage: file init | clear | size | msgerase\r\n");
        return -1;
    }
    std::uint16_t op;
    if (same(argv[1], "size"))
        op = 1;
    else if (same(argv[1], "init"))
        op = 2;
    else if (same(argv[1], "clear"))
        op = 3;
    else if (same(argv[1], "msgerase"))
        op = 4;
    else
        return 0;
    crbstruct req = crb_request(CRB_FILE);
    crb_put_u16(&req, CRB_FILE_OP, op);
    crbstruct rep;
    if (exchange_record(req, rep) != 0) return -1;
    if (crb_get_s8(&rep, CRB_FILE_STATUS) < 0) return -1;
    if (op == 1) {
        const std::uint64_t used = crb_get_u32(&rep, CRB_FILE_USED);
        const std::uint64_t total = crb_get_u32(&rep, CRB_FILE_TOTAL);
        // 64 bits: a used count above 42 MB times 100 does not wrap
        const unsigned long long percent = total ? used * 100 / total : 0;
        // The percentage is rounded down, so 2 of 3 bytes shows 66. A total of 0 shows 0 instead
        // of dividing by it.
        out.printf("FILE: %llu bytes of %llu, %llu percent used\r\n", static_cast<unsigned long long>(used),
                   static_cast<unsigned long long>(total), percent);
    }
    return finish(out, 0);
}

int cui_diagnostic(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) return diag_usage(out);
    // diag_log runs to its end before finish is entered, and out is passed by reference, so the
    // overflow test sees the complete log text.
    if (same(argv[1], "log")) return finish(out, diag_log(out));
    if (same(argv[1], "state")) {
        crbstruct rep;
        if (diag_simple(out, 3, rep) != 0) return -1;
        const std::uint16_t state = crb_get_u16(&rep, CRB_DIAGNOSTIC_STATE);
        // The line below explains only 0 and 1; another state fails the command without text.
        if (state > 1) return -1;
        out.printf("Status <0==OK, 1==Reboot Needed>: %3d\r\n", state);
        return finish(out, 0);
    }
    if (same(argv[1], "clear")) {
        if (argc < 3) return diag_usage(out);
        const bool log = same(argv[2], "log") || same(argv[2], "all");
        const bool state = same(argv[2], "state") || same(argv[2], "all");
        if (!log && !state) return diag_usage(out);
        crbstruct rep;
        // "all" clears the log first and then the state. If clearing the log fails, the state is
        // left as it was.
        if (log && diag_simple(out, 2, rep) != 0) return -1;
        if (state && diag_simple(out, 4, rep) != 0) return -1;
        return 0;
    }
    return diag_usage(out);
}

std::uint32_t read_hex(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // A leading 0 does not mean octal here: "010" gives 16, where read_unsigned gives 8. A bare
    // "0x" gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    std::uint64_t v = 0;
    for (;; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        // Masked at each digit, so v cannot outgrow its 64 bits however long the text is. Nine
        // digits such as 123456789 leave 0x23456789.
        v = ((v << 4) | static_cast<unsigned>(d)) & 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(v);
}

int cui_mem(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc != 2 && argc != 3) {
        out.printf("usage: %s address [value]\r\n", argv[0]);
        return -1;
    }
    std::uint16_t size;
    // The first letter of the command word alone picks the width in bytes, so one handler can
    // serve byte, word and long access.
    switch (argv[0][0]) {
        case 'b': size = 1; break;
        case 'w': size = 2; break;
        case 'l': size = 4; break;
        default: out.printf("Bad argv[0]: %s \r\n", argv[0]); return -1;
    }
    // Cuts the printed value to the width: for two bytes, 0x12345678 prints as 0x5678.
    const std::uint32_t mask = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    const std::uint32_t address = read_hex(argv[1]);
    crbstruct rep;
    if (argc == 2) {
        crbstruct req = crb_request(CRB_MEMREAD);
        // The request carries 16 address bits, so a typed 0x12345 asks for 0x2345. The result line
        // prints the address from the reply, not the typed one.
        crb_put_u16(&req, CRB_MEMREAD_ADDRESS, static_cast<std::uint16_t>(address));
        crb_put_u16(&req, CRB_MEMREAD_SIZE, size);
        if (exchange_record(req, rep) != 0) {
            out.append("cui_mem(): exchange(&cmd, &reply) failed\r\n");
            return -1;
        }
        if (crb_get_s8(&rep, CRB_MEMREAD_STATUS) < 0) {
            out.append("Failed\r\n");
            // A read that was answered but refused keeps result 0 beside its line; a missing reply
            // gives -1.
            return finish(out, 0);
        }
        out.printf("Memory[0x%x]: 0x%x\r\n", static_cast<unsigned>(crb_get_u16(&rep, CRB_MEMREAD_REPLY_ADDRESS)),
                   crb_get_u32(&rep, CRB_MEMREAD_VALUE) & mask);
        return finish(out, 0);
    }
    const std::uint32_t value = read_hex(argv[2]);
    crbstruct req = crb_memwrite_request(static_cast<std::uint16_t>(address), size, value);
    if (exchange_record(req, rep) != 0) {
        out.append("cui_mem(): exchange(&cmd, &reply) failed\r\n");
        return -1;
    }
    const bool refused = crb_get_s8(&rep, CRB_MEMWRITE_STATUS) < 0;
    out.printf("Memory[0x%x] <= 0x%x\r\n", address, value & (refused ? 0xFFu : mask));
    // a refused write is a failed line
    return finish(out, refused ? -1 : 0);
}

int cui_log(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        out.append(
            "# usage: log text <listen_timeout> <text>\r\n"
            "# usage: log data <listen_timeout> <mfg> <units> <data ...>\r\n");
        return -1;
    }
    if (same(argv[1], "text") && argc == 4) return 0;
    // Eight words are the least that include one value: log, data, timeout, timestamp, epoch,
    // maker, model and the value.
    if (same(argv[1], "data") && argc >= 8) {
        crbstruct req = crb_request(CRB_LOGDATA);
        crb_put_u32(&req, CRB_LOGDATA_TIMEOUT, read_unsigned(argv[2]));
        crb_put_u32(&req, CRB_LOGDATA_TIMESTAMP, read_unsigned(argv[3]));
        crb_put_u32(&req, CRB_LOGDATA_EPOCH, read_unsigned(argv[4]));
        // The 16-bit fields keep the low half of the number: 70000 is stored as 4464.
        crb_put_u16(&req, CRB_LOGDATA_MAKER, static_cast<std::uint16_t>(read_unsigned(argv[5])));
        crb_put_u16(&req, CRB_LOGDATA_MODEL, static_cast<std::uint16_t>(read_unsigned(argv[6])));
        // Stops when either the words or the slots of the record run out; words beyond
        // CRB_LOGDATA_VALUE_COUNT are ignored.
        for (int k = 0; k < static_cast<int>(CRB_LOGDATA_VALUE_COUNT) && 7 + k < argc; ++k)
            crb_put_u16(&req, CRB_LOGDATA_VALUES + 2 * static_cast<std::size_t>(k),
                        static_cast<std::uint16_t>(read_unsigned(argv[7 + k])));
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("exchange(CRB_LOGDATA) failed\r\n");
            return -1;
        }
        // The rejection is told in the text only; the result stays 0 as long as the line fits.
        if (crb_get_u8(&rep, CRB_LOGDATA_OFF_BODY) == 1) out.append("Log data rejected: armband is off-body.\r\n");
        return finish(out, 0);
    }
    // An unknown second word, or a wrong number of words for "text" or "data", ends here.
    out.append(
        "# usage: log text <listen_timeout> <msg>\r\n"
        "# usage: log data <listen_timeout> <timestamp> <device_epoch> <mfg> <model> <data ...>\r\n");
    return -1;
}

// Warm reboot: no command row; kept for callers inside the library.
int cui_warmboot(int, char**, char* area, unsigned int capacity) {
    return boot_request(crb_reboot_request(true), area, capacity, "packet_sendto() returns %d\r\n");
}

}  // namespace cui
