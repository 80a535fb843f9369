// The command interpreter: command table, lookup, splitting, dispatch, the
// help listing and the exit commands.
#include "Reply.h"
#include "cui_private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// Outcome of the last line, 0 or -1. It outlives the line because cui_onerror reads it while
// handling the next one.
CUI_API int cmdinterp_error = 0;
}

namespace cui {

// A row with an empty name is a heading for the help listing and is never matched as a command;
// the row with a null name ends every loop over the table. Full names get no preference over
// prefixes, so a new name that begins with an existing one, such as "logs" beside "log", would
// make the shorter one ambiguous.
const cmdtab_row cmdtab[] = {
    {"", nullptr, "Data acquisition commands"},
    {"channel", cui_channel, "Review channel parameters"},
    {"record", cui_record, "Define/review record parameters"},
    {"diag", cui_diagnostic, "Show Log / State (Reboot Needed?) /Init Log/ Clear Fault Condition"},
    {"retrieve", cui_retrieve, "Retrieve data from one of the channels"},
    {"remind", cui_remind, "Manipulate reminders"},
    {"", nullptr, "System maintainance commands"},
    {"discover", cui_discover, "Discover a board number"},
    {"system", cui_system, "Show system status"},
    {"log", cui_log, "External data logging functions"},
    {"file", cui_file, "File manipulation"},
    {"help", cui_menu, "Display this message"},
    {"?", cui_menu, "Display this message"},
    {"", nullptr, "PROM monitor commands"},
    {"reboot", cui_reboot, "Cold reboot"},
    {"bootmode", cui_bootmode, "Enter bootstrap mode"},
    {"value", cui_value, "Read recent A/D values"},
    {"", nullptr, "Feedback commands"},
    {"audible", cui_audible, "Play an audible"},
    {"wav", cui_audible, "Play an audible"},
    {"visual", cui_visual, "Sequence through a visual"},
    {"", nullptr, "Special purpose commands"},
    {"noop", cui_noop, "No-op"},
    {"set", cui_set, "Set a parameter"},
    {"get", cui_get, "Get a parameter"},
    {"calibrate", cui_calibrate, "Calibrate sensors"},
    {"bin", cui_bin, "Manipulate bin parameters of offbody EE algorithm"},
    {"transient", cui_transient, "Retrieve transient parameters"},
    {"ontimeout", cui_ontimeout, "Exit if last command timed out"},
    {"onerror", cui_onerror, "Exit if last command failed"},
    {"byte", cui_mem, "Inspect or set a byte ( 8 bit) memory location"},
    {"word", cui_mem, "Inspect or set a word (16 bit) memory location"},
    {"long", cui_mem, "Inspect or set a long (32 bit) memory location"},
    {nullptr, nullptr, nullptr},
};

namespace {

// The argument store, overwritten by every line.
char argcopy[CUI_LINE_MAX + 1];
// One slot more than mkargs fills, so the list always ends in a null pointer.
char* argvec[CUI_MAXARGS + 1];

// Help caches, once per process.
char banner[CRB_PARAMGET_VALUE_SIZE + 1] = "";
// Negative means not known yet; cui_menu then asks the armband.
int verhi = -1;
int verlo = -1;

}  // namespace

// Finds the row whose name starts with the line's first word, case-sensitively, and only if it is
// the sole one: "dia" gives diag, while "di" also fits discover and gives null. A line that is
// empty or starts with a space gives null without a message.
const cmdtab_row* cmd_lookup(const char* line) {
    std::size_t wordLen = std::strcspn(line, " ");
    if (wordLen == 0) return nullptr;
    const cmdtab_row* found = nullptr;
    int matches = 0;
    for (const cmdtab_row* r = cmdtab; r->name; ++r) {
        if (r->name[0] == '\0') continue;
        if (std::strlen(r->name) >= wordLen && std::strncmp(r->name, line, wordLen) == 0) {
            if (++matches == 1) found = r;
        }
    }
    if (matches == 1) return found;
    if (matches > 1) {
        std::printf("# '%s' is ambiguous: ", line);
        for (const cmdtab_row* r = cmdtab; r->name; ++r) {
            if (r->name[0] != '\0' && std::strlen(r->name) >= wordLen && std::strncmp(r->name, line, wordLen) == 0)
                std::printf("%s ", r->name);
        }
        std::printf("\r\n");
    } else {
        std::printf("# '%s' is an unrecognized command\r\n", line);
    }
    return nullptr;
}

// Splits the line at spaces into argcopy and points argv into it, so the arguments last only until
// the next call. The caller's line is itself cut at its first CR or LF and must be writable. Words
// beyond CUI_MAXARGS are dropped.
int mkargs(char* line, int* argc, char*** argv) {
    std::memset(argvec, 0, sizeof argvec);
    // Zeroing the whole store keeps its last byte NUL, which strncpy would not add for a line of
    // CUI_LINE_MAX characters.
    std::memset(argcopy, 0, sizeof argcopy);
    line[std::strcspn(line, "\r\n")] = '\0';
    std::strncpy(argcopy, line, CUI_LINE_MAX);
    int n = 0;
    char* p = argcopy;
    while (*p && n < CUI_MAXARGS) {
        while (*p == ' ') ++p;
        if (!*p) break;
        argvec[n++] = p;
        while (*p && *p != ' ') ++p;
        if (*p) *p++ = '\0';
    }
    *argc = n;
    *argv = argvec;
    return n;
}

// Joins argv[first] up to argc with single spaces, whatever spacing was typed, and cuts at
// capacity. The NUL comes on top, so dest needs capacity + 1 bytes: "Take" and "pills" with
// capacity 6 give "Take p" and return 6.
std::size_t copy_cmdtail(char* dest, char** argv, int first, int argc, std::size_t capacity) {
    std::size_t len = 0;
    dest[0] = '\0';
    for (int i = first; i < argc && len < capacity; ++i) {
        if (i > first) dest[len++] = ' ';
        for (const char* s = argv[i]; *s && len < capacity; ++s) dest[len++] = *s;
    }
    dest[len] = '\0';
    return len;
}

int cmd_interp(char* line, char* reply, unsigned int capacity) {
    std::size_t len = std::strcspn(line, "\r\n");
    if (len > CUI_LINE_MAX) {
        // a cut line could carry a cut key; refuse it whole
        std::printf("# line of %zu characters is too long (at most %zu)\r\n", len, CUI_LINE_MAX);
        if (reply && capacity > 0) reply[0] = '\0';
        cmdinterp_error = -1;
        return -1;
    }
    // The lookup comes before mkargs, so an unknown command leaves the line and the argument store
    // untouched.
    const cmdtab_row* row = cmd_lookup(line);
    if (!row) {
        if (reply && capacity > 0) reply[0] = '\0';
        cmdinterp_error = -1;
        return -1;
    }
    int argc = 0;
    char** argv = nullptr;
    mkargs(line, &argc, &argv);
    int hook = checkCmdStatus(argc, argv, reply, capacity);
    // With 1 or 2 from the hook the handler is skipped and the line counts as successful.
    if (hook == 1 || hook == 2) {
        cmdinterp_error = 0;
        return 0;
    }
    int result = row->handler(argc, argv, reply, capacity);
    // Set only after the handler has returned, so cui_onerror still sees the previous line's
    // outcome. The caller gets the handler's own negative code, while the flag holds just -1.
    cmdinterp_error = result >= 0 ? 0 : -1;
    return result;
}

int run_line(const char* line, char* reply, unsigned int capacity) {
    // nothing thrown may leave through the C entry points
    try {
        // mkargs writes into its line, so it gets a copy. A null line becomes an empty one, which
        // the lookup refuses with -1.
        std::string copy(line ? line : "");
        return cmd_interp(copy.data(), reply, capacity);
    } catch (...) {
        cmdinterp_error = -1;
        return -1;
    }
}

// Writes the table as the reply, while the version and banner line goes to standard output only.
// Both values are fetched on first use, and a failed fetch stores its substitute too, so later
// calls neither ask again nor repeat the failure text in the reply.
int cui_menu(int, char**, char* area, unsigned int capacity) {
    Reply reply(area, capacity);
    if (banner[0] == '\0') {
        crbstruct req = crb_request(CRB_PARAMGET);
        crb_put_u16(&req, CRB_PARAMGET_ID, 13);
        crbstruct rep;
        if (exchange(crb_hton(&req), &rep) == 0) {
            crb_ntoh(&rep);
            const char* v = reinterpret_cast<const char*>(crb_bytes(&rep) + CRB_PARAMGET_VALUE);
            // The value may fill all 44 bytes without a NUL; banner has one byte more for it.
            std::size_t n = strnlen(v, CRB_PARAMGET_VALUE_SIZE);
            std::memcpy(banner, v, n);
            banner[n] = '\0';
        } else {
            std::strcpy(banner, "<Banner Not Available>");
            reply.append(banner);
        }
    }
    if (verhi < 0 || verlo < 0) {
        crbstruct req = crb_request(CRB_PARAMGET);
        crb_put_u16(&req, CRB_PARAMGET_ID, 14);
        crbstruct rep;
        if (exchange(crb_hton(&req), &rep) == 0) {
            crb_ntoh(&rep);
            verhi = static_cast<int>(crb_get_u32(&rep, CRB_PARAMGET_VALUE));
            verlo = static_cast<int>(crb_get_u32(&rep, CRB_PARAMGET_VALUE2));
        } else {
            reply.append("Version not available");
            verhi = 5;
            verlo = 2;
        }
    }
    std::printf("Aurwell Version %d.%d %s\r\n", verhi, verlo, banner);
    for (const cmdtab_row* r = cmdtab; r->name; ++r) {
        if (r->name[0] == '\0')
            reply.printf("\r\n  %s\r\n", r->help);
        else if (r->help)
            reply.printf("  %10s - %s\r\n", r->name, r->help);
        else
            reply.printf("  %10s\r\n", r->name);
    }
    return reply.overflow() ? -1 : 0;
}

namespace {

// Ends the whole process when the flag is set and an exit status was given as argument. Otherwise
// it replies OK and returns 0, which makes cmd_interp clear the error, so a second onerror in a
// row finds nothing to react to.
int exitCommand(int argc, char** argv, char* area, unsigned int capacity, bool flag) {
    Reply reply(area, capacity);
    if (argc >= 2 && flag) {
        std::fflush(stdout);
        std::exit(static_cast<int>(read_signed(argv[1])));
    }
    reply.append("OK\n");
    return 0;
}

}  // namespace

int cui_ontimeout(int argc, char** argv, char* area, unsigned int capacity) {
    return exitCommand(argc, argv, area, capacity, exchange_timeout == 1);
}

int cui_onerror(int argc, char** argv, char* area, unsigned int capacity) {
    return exitCommand(argc, argv, area, capacity, cmdinterp_error != 0);
}

}  // namespace cui
