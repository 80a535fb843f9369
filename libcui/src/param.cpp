// The parameter table, the get and set commands and the transient command.
#include "Reply.h"
#include "cui_private.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace cui {

// Maps parameter names to ids, print formats and parsers through one table and builds the get and
// set commands on it. For a get, lookup finds the row from the typed word, the id is exchanged,
// and get renders the reply by the row of the id that came back. For a set, the row is found again
// from the id in the request and the words are parsed into that request before it is sent. GetForm
// and SetForm select the branch in those two functions, so a new form needs a case there. The
// transient command walks its own shorter list and then the numbered bins.
enum class GetForm {
    Int,      // fmt with one %d: s32 at 2
    UInt,     // fmt with one %u: u32 at 2
    Text,     // fmt with one %s: text at 2, within the 44-byte value
    NotImpl,  // "Not implemented"
    None,     // no line: the get fails
    Version,
    Epoch,  // fmt with %u seconds at 2, %d zone (s8 at 6)
    Battery,
    Two,         // fmt with two %d at 2, 6
    Three,       // fmt with three %d at 2, 6, 10
    Four,        // fmt with four %d at 2, 6, 10, 14
    ThreeU,      // fmt with three %u at 2, 6, 10
    Word3,       // fmt with %s: words[u32 at 2 % 3]
    WordList,    // fmt with %s: words[u32 at 2] where listed
    OnOff,       // fmt with %s: "on" or "off"
    Password,    // fmt with %s: the mask
    HexBytes6,   // fmt with %s: six bytes at 2 as XX:XX:..
    HexBytes16,  // fmt with %s: 16 bytes at 2 as 32 hex digits
    Byte,        // fmt with %u: u8 at 2
};

enum class SetForm {
    None,
    Unsigned,    // one number, base 0, u32 at 2
    Signed,      // one signed decimal at 2
    Two,         // two signed decimals, fewer fail
    EpochZone,   // seconds [zone, -5]
    Volume,      // one to three, missing ones 100
    Three,       // three, fewer fail
    Four,        // four, fewer fail
    ExactlyTwo,  // exactly two
    Text,        // text up to limit, "\0" empty
    Byte,        // 0..255 at 2
    HexBytes6,   // a:b:c:d:e:f, hex bytes at 2..7
    HexBytes16,  // 32 hex digits at 2..17
};

// One parameter as the commands see it. A null name ends the table, and every search stops there.
// Searches run from the top, so among rows that share an id their position decides which is used.
struct param_row {
    const char* name;
    // Sent in a 16-bit field, so it must stay below 65536.
    std::uint32_t id;
    GetForm get;
    // Must agree with what get passes for the row's form, in number and type of arguments. The
    // format is no literal at the call, so the compiler does not check it, and a mismatch is
    // undefined behaviour.
    const char* fmt;
    SetForm set;
    // Counted without the terminator. Only the Text parser reads it, and it lowers the limit
    // further if the value field is shorter.
    unsigned limit;  // text limit
    // Required by Word3 and WordList, null elsewhere. Word3 needs at least three words because it
    // takes the index modulo 3; WordList falls back on the first word, so that one should suit an
    // unknown value.
    const char* const* words;
    unsigned nwords;
    bool emptyValueAllowed;  // "set <name>" without a value sets an empty text
};

namespace {

const char* const kSex[] = {"Unknown", "Male", "Female"};
const char* const kHanded[] = {"Unknown", "Left", "Right"};
const char* const kSmoker[] = {"Unknown", "Smoker", "Non-smoker"};
const char* const kCharge[] = {"unknown", "green3", "green2", "green1", "amber", "red", "missing"};
const char* const kOrientation[] = {"unknown", "right-side-up", "up-side-down", "disabled"};

constexpr const char* kPasswordMask = "********";
// A constant of its own because get tests for this id apart from the table; the password row uses
// the same constant, so the two cannot drift apart.
constexpr std::uint32_t kPasswordId = 76;

}  // namespace

#define ROW(name, id, g, fmt, s) \
    { name, id, GetForm::g, fmt, SetForm::s, 0, nullptr, 0, false }
#define TEXT(name, id, fmt, limit) \
    { name, id, GetForm::Text, fmt, SetForm::Text, limit, nullptr, 0, false }
// w must be a true array: the word count comes from sizeof, which would be wrong for a pointer.
#define WORDS(name, id, g, fmt, s, w) \
    { name, id, GetForm::g, fmt, SetForm::s, 0, w, sizeof(w) / sizeof(w[0]), false }

// A name may be typed in shortened form, so adding a row can make a prefix ambiguous that worked
// before.
const param_row param[] = {
    ROW("led", 8, UInt, "LED: %u\r\n", Signed),
    ROW("value", 12, NotImpl, "Not implemented\r\n", None),
    ROW("banner", 13, Text, "Banner: \"%s\"\r\n", None),
    ROW("version", 14, Version, "Version: %d.%02hd.%02hd\r\n", None),
    ROW("epoch", 16, Epoch, "There have been %u seconds since the epoch.  Time zone %d.\r\n", EpochZone),
    ROW("serialnum", 17, Int, "Serial number: %d\r\n", Unsigned),
    ROW("boardnum", 44, Int, "Board number: %d\r\n", Unsigned),
    ROW("battery", 29, Battery, "Battery voltage: %u.%03u  Max voltage: %u.%03u Charged to %d%%\r\n", None),
    ROW("memory", 30, None, "", None),
    ROW("volume", 34, Three, "Volume: %d audible, %d tactile, %d status\r\n", Volume),
    ROW("age", 35, Int, "Age: %d years \r\n", Unsigned),
    ROW("weight", 36, Int, "Weight: %d pounds \r\n", Unsigned),
    ROW("height", 37, Int, "Height: %d inches\r\n", Unsigned),
    WORDS("sex", 38, Word3, "Sex: %s\r\n", Unsigned, kSex),
    ROW("gsrthresh", 9, Two, "gthresh  offbody: %d  onbody: %d\r\n", Two),
    TEXT("subject", 48, "Subject: %s\r\n", 24),
    ROW("offbodydelay", 58, Int, "Off Body Delay: %d\r\n", Unsigned),
    ROW("hrtarget", 60, Two, "heartrate targets  lo: %d  hi: %d\r\n", Two),
    WORDS("handed", 61, Word3, "Handed: %s \r\n", Unsigned, kHanded),
    WORDS("smoker", 62, Word3, "Smoker: %s \r\n", Unsigned, kSmoker),
    ROW("personalized", 63, Int, "Personalized: %d \r\n", Unsigned),
    ROW("birth", 65, Three, "birth: %02d/%02d/%d\r\n", Three),
    ROW("sampletimeout", 66, Int, "Sampletimeout: %d\r\n", Unsigned),
    ROW("radiotimeout", 67, Int, "Radiotimeout: %d\r\n", Unsigned),
    ROW("boardseries", 69, Int, "Series: %d\r\n", Unsigned),
    WORDS("charge", 70, WordList, "Status: %s\r\n", None, kCharge),
    ROW("defaultconfig", 71, Int, "Config: %d\r\n", Unsigned),
    ROW("productcode", 72, Int, "Product code: %d\r\n", Unsigned),
    ROW("spewmode", 73, OnOff, "Spew is %s\r\n", Unsigned),
    ROW("usbspeed", 74, Int, "USB speed: %d\r\n", Unsigned),
    ROW("disable", 77, Int, "Disable: %d\r\n", Unsigned),
    ROW("operationmode", 78, Int, "Operation mode: %d\r\n", Unsigned),
    ROW("checksum", 79, ThreeU, "Checksum: %u %u %u\r\n", None),
    TEXT("username", 75, "Username: %s\r\n", 32),
    {"password", kPasswordId, GetForm::Password, "Password: %s\r\n", SetForm::Text, 32, nullptr, 0, false},
    ROW("ipaddress", 80, Four, "IP address: %d.%d.%d.%d\r\n", Four),
    TEXT("hostname", 81, "Hostname: %s\r\n", 32),
    TEXT("dialstring", 82, "Dial string: %s\r\n", 32),
    ROW("steptarget", 83, Int, "Step target: %d\r\n", Unsigned),
    ROW("eetarget", 84, Int, "EE target: %d\r\n", Unsigned),
    ROW("modtarget", 85, Int, "Moderate target: %d\r\n", Unsigned),
    ROW("vigtarget", 86, Int, "Vigorous target: %d\r\n", Unsigned),
    ROW("stepstoday", 87, Int, "Steps today: %d\r\n", Unsigned),
    ROW("stepsyesterday", 88, Int, "Steps yesterday: %d\r\n", Unsigned),
    ROW("stepsrunning", 89, Int, "Steps running: %d\r\n", Unsigned),
    ROW("eetoday", 90, Int, "EE today: %d\r\n", Unsigned),
    ROW("eeyesterday", 91, Int, "EE yesterday: %d\r\n", Unsigned),
    ROW("eerunning", 92, Int, "EE running: %d\r\n", Unsigned),
    ROW("modtoday", 93, Int, "Moderate today: %d\r\n", Unsigned),
    ROW("modyesterday", 94, Int, "Moderate yesterday: %d\r\n", Unsigned),
    ROW("modrunning", 95, Int, "Moderate running: %d\r\n", Unsigned),
    ROW("vigtoday", 96, Int, "Vigorous today: %d\r\n", Unsigned),
    ROW("vigyesterday", 97, Int, "Vigorous yesterday: %d\r\n", Unsigned),
    ROW("vigrunning", 98, Int, "Vigorous running: %d\r\n", Unsigned),
    ROW("modthreshold", 99, Int, "Moderate threshold: %d\r\n", Unsigned),
    ROW("vigthreshold", 100, Int, "Vigorous threshold: %d\r\n", Unsigned),
    TEXT("stepgoalmsg", 101, "Step goal message: %s\r\n", 25),
    TEXT("eegoalmsg", 102, "EE goal message: %s\r\n", 25),
    TEXT("modgoalmsg", 103, "Moderate goal message: %s\r\n", 25),
    TEXT("viggoalmsg", 104, "Vigorous goal message: %s\r\n", 25),
    ROW("secondactivity", 105, Int, "Second activity: %d\r\n", Unsigned),
    ROW("display1224", 106, Int, "Display1224: %d\r\n", Unsigned),
    TEXT("welcomemsg", 107, "Welcome message: %s\r\n", 40),
    ROW("capabilities", 108, UInt, "Capabilities: %u\r\n", None),
    ROW("rrcollect", 109, Int, "Collect RR intervals: %d\r\n", Unsigned),
    ROW("lastdataupdate", 111, UInt, "Last Data Update: %u\r\n", Unsigned),
    ROW("eedebug", 113, Int, "EE debug trace: %d\r\n", Unsigned),
    WORDS("orientation", 114, WordList, "Status: %s\r\n", Unsigned, kOrientation),
    ROW("timezonechange", 115, Epoch, "Time zone will be changed at epoch %u to zone %d.\r\n", ExactlyTwo),
#ifdef QV_CUI_BLUETOOTH
    // Rows of the Bluetooth models (this build only).
    ROW("bluetoothaddr", 120, HexBytes6, "Bluetooth address: %s\r\n", None),
    {"bluetoothname", 121, GetForm::Text, "Bluetooth name: %s\r\n", SetForm::Text, 29, nullptr, 0, true},
    ROW("bt_mysterybyte", 122, Byte, "Bluetooth mystery byte: %u\r\n", Byte),
    ROW("bt_remote_address", 120, HexBytes6, "Bluetooth address: %s\r\n", HexBytes6),
    ROW("bt_link_data", 123, HexBytes16, "Bluetooth link data: %s\r\n", HexBytes16),
    ROW("bt_local_port", 124, UInt, "Bluetooth local port: %u\r\n", Unsigned),
#endif
    {nullptr, 0, GetForm::None, nullptr, SetForm::None, 0, nullptr, 0, false},
};

#undef ROW
#undef TEXT
#undef WORDS

namespace {

// The printf family is only ever given the table's own formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Args>
bool put(Reply& out, const char* fmt, Args... args) {
    return out.printf(fmt, args...);
}
#pragma GCC diagnostic pop

// Two rows may share an id (a read-only name and a settable one): a get
// renders by the first, a set parses by the first that has a parser.
const param_row* rowById(std::uint32_t pid, bool forSet = false) {
    // In the Bluetooth build id 120 belongs to bluetoothaddr, which cannot be set, and to
    // bt_remote_address, which can: a get finds the first and a set skips on to the second.
    for (const param_row* r = param; r->name; ++r)
        if (r->id == pid && (!forSet || r->set != SetForm::None)) return r;
    // With no settable row the set search falls back to the first row of that id, whose form None
    // makes set fail. The inner call has forSet false, so it goes no deeper.
    return forSet ? rowById(pid) : nullptr;
}

// The length is bounded by the field, because a text that fills it completely has no terminator.
std::string textAt(const crbstruct* rep) {
    const char* v = reinterpret_cast<const char*>(crb_bytes(rep) + CRB_PARAMGET_VALUE);
    return std::string(v, strnlen(v, CRB_PARAMGET_VALUE_SIZE));
}

// An index past the list gives the first word: kCharge has seven entries, so 7 prints "unknown".
const char* wordOf(const param_row* r, std::uint32_t v) { return v < r->nwords ? r->words[v] : r->words[0]; }

// Anything that is not a hex digit gives -1, the terminator included, so loops over a string stop
// at its end.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Resolves a typed word to a row by full name or by a prefix that fits one name alone. "bat" gives
// battery, while "ba" fits banner and battery, writes both into message and gives null. An empty
// word fits every name and is therefore ambiguous.
const param_row* lookup(const param_row* table, const char* word, Reply& message) {
    std::size_t n = std::strlen(word);
    const param_row* found = nullptr;
    int matches = 0;
    for (const param_row* r = table; r->name; ++r) {
        if (std::strncmp(r->name, word, n) != 0) continue;
        // A full name wins at once, even if longer names start with it.
        if (std::strcmp(r->name, word) == 0) return r;
        if (++matches == 1) found = r;
    }
    if (matches == 1) return found;
    if (matches == 0) {
        message.printf("# '%s' is an unrecognized command\r\n", word);
        return nullptr;
    }
    message.printf("# '%s' is ambiguous: ", word);
    // A second pass, because the first one kept only the first match and a count.
    for (const param_row* r = table; r->name; ++r)
        if (std::strncmp(r->name, word, n) == 0) message.printf("%s ", r->name);
    message.append("\r\n");
    return nullptr;
}

// Writes the text for one reply; the caller must have checked the status already. Returns -1 for
// an id without a row, for a form without a line, and for text that did not fit, in which case
// part of it may be in out.
int get(const crbstruct* rep, Reply& out, std::uint32_t requestedId) {
    // The row follows the id in the reply, not the one asked for, so asking for bt_remote_address
    // renders through the first row with id 120.
    const std::uint32_t pid = crb_get_u16(rep, CRB_PARAMGET_REPLY_ID);
    const param_row* r = rowById(pid);
    if (!r) return -1;
    const char* f = r->fmt;
    auto s32 = [rep](std::size_t pos) { return crb_get_s32(rep, pos); };
    auto u32 = [rep](std::size_t pos) { return crb_get_u32(rep, pos); };
    if (pid == kPasswordId || requestedId == kPasswordId) {
        // the password never leaves the armband, whichever row answered
        put(out, "Password: %s\r\n", kPasswordMask);
        return out.overflow() ? -1 : 0;
    }
    switch (r->get) {
        case GetForm::Int: put(out, f, s32(CRB_PARAMGET_VALUE)); break;
        case GetForm::UInt: put(out, f, u32(CRB_PARAMGET_VALUE)); break;
        case GetForm::Text: put(out, f, textAt(rep).c_str()); break;
        case GetForm::NotImpl: out.append(f); break;
        case GetForm::None: return -1;
        case GetForm::Version:
            // The format prints both parts with %hd, so the low 16 bits are passed as short.
            put(out, f, s32(CRB_PARAMGET_VALUE), static_cast<short>(u32(CRB_PARAMGET_VALUE2) & 0xFFFF),
                static_cast<short>(u32(CRB_PARAMGET_VALUE3) & 0xFFFF));
            break;
        case GetForm::Epoch:
            put(out, f, u32(CRB_PARAMGET_VALUE), static_cast<int>(crb_get_s8(rep, CRB_PARAMGET_ZONE)));
            break;
        case GetForm::Battery:
            // Both voltages come in millivolts: 4123 prints as 4.123, and the %03u keeps 4005 at
            // 4.005. The third word is the charge in percent.
            put(out, f, u32(CRB_PARAMGET_VALUE) / 1000, u32(CRB_PARAMGET_VALUE) % 1000, u32(CRB_PARAMGET_VALUE2) / 1000,
                u32(CRB_PARAMGET_VALUE2) % 1000, s32(CRB_PARAMGET_VALUE3));
            break;
        case GetForm::Two: put(out, f, s32(CRB_PARAMGET_VALUE), s32(CRB_PARAMGET_VALUE2)); break;
        case GetForm::Three:
            put(out, f, s32(CRB_PARAMGET_VALUE), s32(CRB_PARAMGET_VALUE2), s32(CRB_PARAMGET_VALUE3));
            break;
        case GetForm::Four:
            put(out, f, s32(CRB_PARAMGET_VALUE), s32(CRB_PARAMGET_VALUE2), s32(CRB_PARAMGET_VALUE3),
                s32(CRB_PARAMGET_VALUE4));
            break;
        case GetForm::ThreeU:
            put(out, f, u32(CRB_PARAMGET_VALUE), u32(CRB_PARAMGET_VALUE2), u32(CRB_PARAMGET_VALUE3));
            break;
        // The modulo keeps the index inside the three words: 5 gives index 2, for sex "Female".
        case GetForm::Word3: put(out, f, r->words[u32(CRB_PARAMGET_VALUE) % 3]); break;
        case GetForm::WordList: put(out, f, wordOf(r, u32(CRB_PARAMGET_VALUE))); break;
        case GetForm::OnOff: put(out, f, u32(CRB_PARAMGET_VALUE) ? "on" : "off"); break;
        case GetForm::Password: put(out, f, kPasswordMask); break;
        case GetForm::HexBytes6: {
            // Six pairs of digits, five colons and the terminator make 12 + 5 + 1 = 18.
            char text[18];
            const std::uint8_t* b = crb_bytes(rep) + CRB_PARAMGET_VALUE;
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
            put(out, f, text);
            break;
        }
        case GetForm::HexBytes16: {
            char text[33];
            const std::uint8_t* b = crb_bytes(rep) + CRB_PARAMGET_VALUE;
            // Each call writes two digits and a terminator, which the next pair overwrites. The
            // last terminator lands at index 32, the end of the 33 bytes.
            for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", b[i]);
            put(out, f, text);
            break;
        }
        case GetForm::Byte: put(out, f, static_cast<unsigned>(crb_get_u8(rep, CRB_PARAMGET_VALUE))); break;
    }
    return out.overflow() ? -1 : 0;
}

// Parses the words from argv[2] on into the value field of req, whose parameter id must already be
// in place. A -1 can leave the field partly written, so the caller must not send the record then.
int set(crbstruct* req, int argc, char** argv, Reply&) {
    const param_row* r = rowById(crb_get_u16(req, CRB_PARAMSET_ID), true);
    if (!r) return -1;
    const int n = argc - 2;  // values after the parameter word
    auto putS = [req](std::size_t pos, std::int32_t v) { crb_put_u32(req, pos, static_cast<std::uint32_t>(v)); };
    switch (r->set) {
        case SetForm::None: return -1;
        // read_unsigned takes the base from the prefix: "0x10" stores 16 and "010" stores 8. A
        // minus sign is kept modulo 2^32, so "-1" stores 4294967295.
        case SetForm::Unsigned:
            if (n < 1) return -1;
            crb_put_u32(req, CRB_PARAMSET_VALUE, read_unsigned(argv[2]));
            return 0;
        // Decimal only: read_signed stops at the x of "0x10" and gives 0.
        case SetForm::Signed:
            if (n < 1) return -1;
            putS(CRB_PARAMSET_VALUE, read_signed(argv[2]));
            return 0;
        case SetForm::Two:
            if (n < 2) return -1;
            putS(CRB_PARAMSET_VALUE, read_signed(argv[2]));
            putS(CRB_PARAMSET_VALUE2, read_signed(argv[3]));
            return 0;
        case SetForm::EpochZone:
            if (n < 1) return -1;
            // Seconds above 2147483647 survive the signed type: 3000000000 turns negative in
            // read_signed, and putS stores the same 32 bits again.
            putS(CRB_PARAMSET_VALUE, read_signed(argv[2]));
            // Without a second word the zone is set to -5; it is not left as it was on the
            // armband.
            putS(CRB_PARAMSET_VALUE2, n >= 2 ? read_signed(argv[3]) : -5);
            return 0;
        case SetForm::Volume:
            if (n < 1) return -1;
            putS(CRB_PARAMSET_VALUE, read_signed(argv[2]));
            // Levels left out are sent as 100, so setting one volume also changes the other two.
            putS(CRB_PARAMSET_VALUE2, n >= 2 ? read_signed(argv[3]) : 100);
            putS(CRB_PARAMSET_VALUE3, n >= 3 ? read_signed(argv[4]) : 100);
            return 0;
        case SetForm::Three:
        case SetForm::Four: {
            // Words beyond the needed count are ignored here, unlike ExactlyTwo, which refuses
            // them.
            const int need = r->set == SetForm::Three ? 3 : 4;
            if (n < need) return -1;
            for (int i = 0; i < need; ++i)
                putS(CRB_PARAMSET_VALUE + CRB_PARAM_WORD_SIZE * static_cast<std::size_t>(i), read_signed(argv[2 + i]));
            return 0;
        }
        case SetForm::ExactlyTwo:
            if (n != 2) return -1;
            putS(CRB_PARAMSET_VALUE, read_signed(argv[2]));
            putS(CRB_PARAMSET_VALUE2, read_signed(argv[3]));
            return 0;
        case SetForm::Text: {
            // A missing text succeeds only for rows that allow it, and the value field then stays
            // as crb_request made it.
            if (n < 1) return r->emptyValueAllowed ? 0 : -1;
            // The typed word is a backslash followed by a zero, two characters, which stands for
            // an empty text.
            if (std::strcmp(argv[2], "\\0") == 0) return 0;
            char text[CRB_PARAMSET_VALUE_SIZE + 1];
            // The smaller of the row's limit and the field size less one, so the text still fits
            // the field together with its terminator.
            std::size_t limit = r->limit < CRB_PARAMSET_VALUE_SIZE - 1 ? r->limit : CRB_PARAMSET_VALUE_SIZE - 1;
            // Takes the command's tail from argv[2] on rather than one word, so the text may
            // contain several words.
            std::size_t len = copy_cmdtail(text, argv, 2, argc, limit);
            std::memcpy(crb_bytes(req) + CRB_PARAMSET_VALUE, text, len + 1);
            return 0;
        }
        case SetForm::Byte: {
            if (n < 1) return -1;
            std::uint32_t v = read_unsigned(argv[2]);
            // Refused instead of cut: 256 fails, and so does "-1", which reads as 4294967295.
            if (v > 0xFF) return -1;
            crb_put_u8(req, CRB_PARAMSET_VALUE, static_cast<std::uint8_t>(v));
            return 0;
        }
        case SetForm::HexBytes6: {
            if (n < 1) return -1;
            const char* p = argv[2];
            for (int i = 0; i < 6; ++i) {
                int digits = 0;
                unsigned v = 0;
                // Accepts a third digit only to notice it: "A" gives 10 and "0B" gives 11, while
                // "123" ends with digits at 3 and is refused below.
                for (int d; (d = hexDigit(*p)) >= 0 && digits < 3; ++p, ++digits) v = v * 16 + static_cast<unsigned>(d);
                if (digits == 0 || digits > 2) return -1;
                // A colon must follow the first five bytes and the end of the string the sixth, so
                // both a short address and trailing characters fail.
                if (*p != (i < 5 ? ':' : '\0')) return -1;
                if (i < 5) ++p;
                crb_put_u8(req, CRB_PARAMSET_VALUE + static_cast<std::size_t>(i), static_cast<std::uint8_t>(v));
            }
            return 0;
        }
        case SetForm::HexBytes16: {
            // The exact length is checked first, so the pairs 2i and 2i + 1 stay inside the word
            // up to index 31.
            if (n < 1 || std::strlen(argv[2]) != 32) return -1;
            for (int i = 0; i < 16; ++i) {
                int hi = hexDigit(argv[2][2 * i]);
                int lo = hexDigit(argv[2][2 * i + 1]);
                if (hi < 0 || lo < 0) return -1;
                crb_put_u8(req, CRB_PARAMSET_VALUE + static_cast<std::size_t>(i),
                           static_cast<std::uint8_t>(hi * 16 + lo));
            }
            return 0;
        }
    }
    return -1;
}

// Prints to stdout, not into the reply area. With which == 1 all names are listed, otherwise only
// those that can be set.
void usage(const char* word, int which) {
    if (which == 1)
        std::printf("usage: %s <parameter> [value [value value]]\r\n\n", word);
    else
        std::printf("usage: %s <parameter> value [value [value]]\r\n\n", word);
    std::printf("where <parameter> is one of:\r\n");
    std::printf("\n");
    for (const param_row* r = param; r->name; ++r)
        if (which == 1 || r->set != SetForm::None) std::printf("    %s\r\n", r->name);
}

// Resolves the name, exchanges a parameter read and renders the reply. The word in argv[1] may be
// shortened as far as lookup can tell it apart.
int cui_get(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    if (argc < 2) {
        usage(argv[0], 1);
        return -1;
    }
    const param_row* r = lookup(param, argv[1], out);
    if (!r) return -1;
    crbstruct req = crb_request(CRB_PARAMGET);
    crb_put_u16(&req, CRB_PARAMGET_ID, static_cast<std::uint16_t>(r->id));
    crbstruct rep;
    if (exchange(crb_hton(&req), &rep) != 0) {
        out.append("cui_get(): exchange(CRB_PARAMGET/PARAM_XXX) failed\r\n");
        return -1;
    }
    crb_ntoh(&rep);
    std::int8_t status = crb_get_s8(&rep, CRB_PARAMGET_STATUS);
    if (status < 0) {
        // The refusal goes to stderr, so the reply area stays empty when the armband rejects the
        // read.
        std::fprintf(stderr, "status %d\n", status);
        return -1;
    }
    if (get(&rep, out, r->id) != 0) {
        // A failed get may have written part of a line; it is dropped so that -1 does not come
        // with half an answer.
        out.clear();
        return -1;
    }
    return 0;
}

// Runs every check on the words before the exchange, so a bad name or value sends nothing. Success
// writes no text.
int cui_set(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    const bool bare = argc == 2;  // "set <name>" without a value
    if (argc < 2) {
        usage(argv[0], 2);
        return -1;
    }
    const param_row* r = nullptr;
    if (bare) {
        // only a row that takes an empty value may go without one
        for (const param_row* p = param; p->name; ++p)
            if (p->emptyValueAllowed && std::strcmp(p->name, argv[1]) == 0) r = p;
        // Without a value the name must be typed in full, as lookup and its prefixes are not used
        // here. If no row allows an empty value, the command always ends in the usage text.
        if (!r) {
            usage(argv[0], 2);
            return -1;
        }
    } else {
        r = lookup(param, argv[1], out);
        if (!r) return -1;
    }
    // Tested on the row the user named. set goes by id and would otherwise find a settable row
    // that shares it, as with bluetoothaddr and bt_remote_address.
    if (r->set == SetForm::None) {
        out.append("cui_set(): No set function\r\n");
        return -1;
    }
    crbstruct req = crb_request(CRB_PARAMSET);
    crb_put_u16(&req, CRB_PARAMSET_ID, static_cast<std::uint16_t>(r->id));
    if (set(&req, argc, argv, out) != 0) {
        out.append("cui_set(): (*pp->p_set)() failed\r\n");
        return -1;
    }
    crbstruct rep;
    if (exchange(crb_hton(&req), &rep) != 0) {
        out.append("cui_set(): exchange(CRB_PARAMSET/PARAM_XXX) failed\r\n");
        return -1;
    }
    crb_ntoh(&rep);
    // A refusal by the armband gives -1 without a line; the other failures above leave some text.
    return crb_get_s8(&rep, CRB_PARAMSET_STATUS) < 0 ? -1 : 0;
}

namespace {

// A parameter with the value that "transient reset" writes to it. The names and ids repeat those
// of the main table, so a change there must be made here too.
struct transient_row {
    const char* name;
    std::uint32_t id;
    std::uint32_t reset;
};

const transient_row params[] = {
    {"stepstoday", 87, 0},      {"stepsyesterday", 88, 0}, {"stepsrunning", 89, 0}, {"eetoday", 90, 0},
    {"eeyesterday", 91, 0},     {"eerunning", 92, 0},      {"modtoday", 93, 0},     {"modyesterday", 94, 0},
    {"modrunning", 95, 0},      {"vigtoday", 96, 0},       {"vigyesterday", 97, 0}, {"vigrunning", 98, 0},
    {"lastdataupdate", 111, 0}, {nullptr, 0, 0},
};

constexpr std::uint16_t kBinReset = 600;
// One more than the highest index, so the walk covers 0 to 65535 and the cast to 16 bits in
// binRequest loses nothing.
constexpr std::uint32_t kBinIndexes = 65536;  // the 16-bit index range

// Operation 1 writes value into a bin and 2 reads it; a read passes 0 as value.
crbstruct binRequest(std::uint8_t op, std::uint32_t index, std::uint16_t value) {
    crbstruct req = crb_request(CRB_BIN);
    crb_put_u8(&req, CRB_BIN_OP, op);
    crb_put_u16(&req, CRB_BIN_INDEX, static_cast<std::uint16_t>(index));
    crb_put_u16(&req, CRB_BIN_VALUE, value);
    return req;
}

}  // namespace

// Handles the listed parameters first and then the bins, reading them for "get" and writing their
// reset values for "reset". Both words must be typed in full.
int cui_transient(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    const bool isGet = argc == 2 && std::strcmp(argv[1], "get") == 0;
    const bool isReset = argc == 2 && std::strcmp(argv[1], "reset") == 0;
    if (!isGet && !isReset) {
        out.append("# usage: transient get\r\n# usage: transient reset\r\n");
        return -1;
    }
    int result = 0;
    for (const transient_row* t = params; t->name; ++t) {
        crbstruct req = crb_request(isGet ? CRB_PARAMGET : CRB_PARAMSET);
        crbstruct rep;
        if (isGet) {
            crb_put_u16(&req, CRB_PARAMGET_ID, static_cast<std::uint16_t>(t->id));
        } else {
            crb_put_u32(&req, CRB_PARAMSET_VALUE, t->reset);
            crb_put_u16(&req, CRB_PARAMSET_ID, static_cast<std::uint16_t>(t->id));
        }
        if (exchange(crb_hton(&req), &rep) != 0 ||
            crb_get_s8(crb_ntoh(&rep), isGet ? CRB_PARAMGET_STATUS : CRB_PARAMSET_STATUS) < 0) {
            // Ends the parameter loop only. The bins are still walked, and the -1 is kept in
            // result for the end.
            result = -1;
            break;
        }
        // Printed in the form of a set command. A value above 2147483647 shows as negative, but
        // read_unsigned turns it back into the same bits: 4294967295 prints as -1 and is read as
        // 4294967295.
        if (isGet) out.printf("set %s %d\r\n", t->name, crb_get_s32(&rep, CRB_PARAMGET_VALUE));
    }
    for (std::uint32_t index = 0; index < kBinIndexes; ++index) {
        crbstruct req = isGet ? binRequest(2, index, 0) : binRequest(1, index, kBinReset);
        crbstruct rep;
        if (exchange(crb_hton(&req), &rep) != 0) return -1;
        crb_ntoh(&rep);
        // A negative status marks the end of the bins and is no failure, whereas a lost exchange
        // above returns -1 at once.
        if (crb_get_s8(&rep, CRB_BIN_STATUS) < 0) break;
        if (isGet)
            out.printf("bin set %u %u\r\n", index, static_cast<unsigned>(crb_get_u16(&rep, CRB_BIN_REPLY_VALUE)));
    }
    // The overflow flag is looked at only here, so a text that is too long still runs through all
    // bins before it gives -1.
    return out.overflow() ? -1 : result;
}

}  // namespace cui
