/*
 * Turns the armband's text replies into numbers, dates, records and buffers, and builds the text
 * commands that write such settings back. Most replies have the shape "label: value", so
 * CleanString cuts off the label and the typed parsers check what is left, while ParseUnsigned and
 * ParseInteger search for a marker anywhere in the reply. The command builders do the reverse,
 * some of them straight from a reply, so that a queried text can be restored. Nothing is kept
 * between calls; the log driver is the one shared object. Array parsers fill their output as they
 * go, so after a failure it may be partly written.
 */
#include "CCUIUtil.h"

#include "Confoodler.h"
#include "LogDriver.h"

#include <qvplatform/Log.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// text is the armband's reply: escaped for the log line
void logError(const char* format, const char* text) {
    // The format must hold exactly one %s. A null text is printed as "(null)", which lets callers
    // log the very reply they refused for being null.
    CLogDriver::Instance()->Error(format, text ? qvp::loggable(text).c_str() : "(null)");
}

// strtoul/strtol over a CStr position; false when no digit was read or the
// value does not fit (the 64-bit conversion's range error included)
bool readUnsigned(const char* p, uint64_t& value, const char** end, int base = 10) {
    // strtoull sets errno on failure but does not clear it on success, so a stale ERANGE would
    // make a good number look out of range.
    errno = 0;
    char* e = nullptr;
    // the conversion accepts a sign; a negative number never fits 32 bits
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    // strtoull wraps negative input instead of failing: "-18446744073709551615" converts to 1 and
    // would pass the range check below. The sign is therefore remembered separately, and only "-0"
    // gets through.
    bool negative = *q == '-';
    unsigned long long v = std::strtoull(p, &e, base);
    // Set on failure too, so a caller that passes end can look at where the conversion stopped.
    if (end) *end = e;
    if (e == p || errno == ERANGE) return false;
    if (negative && v != 0) return false;
    // UINT32_MAX itself still passes here; callers that don't accept it test for it themselves.
    if (v > UINT32_MAX) return false;
    value = v;
    return true;
}

// Signed, decimal-only counterpart of readUnsigned. The conversion handles the sign, so the 32-bit
// limits are all that needs checking, and both limits themselves are accepted.
bool readSigned(const char* p, int64_t& value, const char** end) {
    errno = 0;
    char* e = nullptr;
    long long v = std::strtoll(p, &e, 10);
    if (end) *end = e;
    if (e == p || errno == ERANGE) return false;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = v;
    return true;
}

bool isPrintableAscii(char c) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast gives them their real
    // value before the range test.
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
}

// the CR before a line end; a bare LF line keeps its last character
CStr dropTrailingCR(const CStr& line) {
    if (line.Length() > 0 && line[static_cast<int>(line.Length() - 1)] == '\r') return line.Left(line.Length() - 1);
    return line;
}

}  // namespace

// Takes what follows the first colon, or the whole reply when there is none. Later colons stay in
// the text, so "Time: 12:30" gives "12:30". Only a null reply fails: a blank value yields true
// with an empty text, which is why callers that have already ruled out null ignore the result.
bool CCUIUtil::CleanString(const char* reply, CStr& out) {
    if (!reply) {
        CLogDriver::Instance()->Error("%s", "Error: CleanString NULL input.");
        return false;
    }
    CStr text(reply);
    int64_t colon = text.Find(":");
    if (colon >= 0) text = text.Mid(static_cast<uint64_t>(colon) + 1, text.Length());
    text.Trim();
    // Judged by the first character alone: a value that starts with a control or non-ASCII byte is
    // dropped whole and treated as empty.
    if (!isPrintableAscii(text[0])) text.Empty();
    out = text;
    return true;
}

// Zero is accepted, and text after the digits is ignored.
bool CCUIUtil::CleanUnsigned(const char* reply, uint32_t& out) {
    if (!reply) {
        CLogDriver::Instance()->Error("%s", "Error: CleanUnsigned NULL input.");
        return false;
    }
    return ParseUnsigned(reply, ": ", out, 1);
}

// Reads the number behind the first occurrence of marker and ignores what follows it, so "Charged
// to 87%" with marker "Charged to " gives 87. out is written only on success. Zero passes only if
// allowZero is set.
bool CCUIUtil::ParseUnsigned(const char* reply, const char* marker, uint32_t& out, signed char allowZero) {
    if (!reply || !marker) return false;
    CStr text(reply);
    // Trimming comes before the search, so a label with no value, such as "Series: ", loses its
    // last blank, no longer matches ": " and is refused.
    text.Trim();
    int64_t pos = text.Find(marker);
    if (pos < 0) return false;
    uint64_t v = 0;
    if (!readUnsigned(text.Buffer() + pos + std::strlen(marker), v, nullptr)) return false;
    // The largest value is refused even though it fits the type, so a caller never receives
    // UINT32_MAX as a parsed number.
    if (static_cast<uint32_t>(v) == UINT32_MAX) return false;
    if (v == 0 && !allowZero) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Works like ParseUnsigned but keeps the sign: "zone -5" with marker "zone " gives -5. Both ends
// of the 32-bit range are refused.
bool CCUIUtil::ParseInteger(const char* reply, const char* marker, int32_t& out, signed char allowZero) {
    if (!reply || !marker) return false;
    CStr text(reply);
    text.Trim();
    int64_t pos = text.Find(marker);
    if (pos < 0) return false;
    int64_t v = 0;
    if (!readSigned(text.Buffer() + pos + std::strlen(marker), v, nullptr)) return false;
    if (v == INT32_MAX || v == INT32_MIN) return false;
    if (v == 0 && !allowZero) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool CCUIUtil::ParseLastDataUpdate(const char* reply, uint32_t& out) {
    if (ParseUnsigned(reply, ": ", out, 1)) return true;
    logError("Error: ParseLastDataUpdate invalid input: %s", reply);
    return false;
}

// Unlike ParseLastDataUpdate, a zero counts as invalid input here.
bool CCUIUtil::ParseBoardSeries(const char* reply, uint32_t& out) {
    if (ParseUnsigned(reply, ": ", out, 0)) return true;
    logError("Error: ParseBoardSeries invalid input: %s", reply);
    return false;
}

bool CCUIUtil::ParseBattery(const char* reply, uint32_t& out) {
    if (ParseUnsigned(reply, "Charged to ", out, 1)) return true;
    logError("Error: ParseBattery invalid input: %s", reply);
    return false;
}

// Both numbers go into locals first, so seconds and zone change together or not at all. Zero
// seconds is refused, whereas zone 0 is a valid offset.
bool CCUIUtil::ParseEpoch(const char* reply, uint32_t& seconds, int32_t& zone) {
    uint32_t s = 0;
    int32_t z = 0;
    if (ParseUnsigned(reply, "have been ", s, 0) && ParseInteger(reply, "zone ", z, 1)) {
        seconds = s;
        zone = z;
        return true;
    }
    logError("Error: ParseEpoch invalid input: %s", reply);
    return false;
}

// Same all-or-nothing scheme as ParseEpoch, except that a change time of 0 is accepted.
bool CCUIUtil::ParseTimezoneChange(const char* reply, uint32_t& changeTime, int32_t& zone) {
    uint32_t t = 0;
    int32_t z = 0;
    if (ParseUnsigned(reply, "at epoch ", t, 1) && ParseInteger(reply, "to zone ", z, 1)) {
        changeTime = t;
        zone = z;
        return true;
    }
    logError("Error: ParseTimezoneChange invalid input: %s", reply);
    return false;
}

// Gives the free share as a whole percentage, rounded down: 300 used bytes of 1000 give 70, and 1
// of 1000 would be 99.9 and give 99, were it not for the threshold below. The total must not be
// zero because it is the divisor.
bool CCUIUtil::ParseMemory(const char* reply, uint32_t& freePct, uint32_t& total, signed char flag) {
    uint32_t used = 0, all = 0;
    if (!ParseUnsigned(reply, "FILE: ", used, 1) || !ParseUnsigned(reply, "bytes of ", all, 0)) {
        logError("Error: ParseMemory invalid input: %s", reply);
        return false;
    }
    // Up to 127 used bytes count as an empty store, giving exactly 100 percent free. A use of 145
    // bytes counts as empty too, but only when flag is 0.
    if (used <= 127 || (!flag && used == 145)) used = 0;
    double pct = std::floor(100.0 - static_cast<double>(used) / static_cast<double>(all) * 100.0);
    // More used than total makes the percentage negative, for instance -50 for 1500 of 1000, and
    // converting that to unsigned would be undefined, so it is held at 0.
    freePct = pct < 0 ? 0 : static_cast<uint32_t>(pct);
    total = all;
    return true;
}

// Any use above 127 bytes rounds down to 99 percent or less, so 100 means empty. Passing flag 1
// makes 145 used bytes count as data. An unreadable reply is logged and reported as no data.
bool CCUIUtil::ArmbandHasData(const char* reply) {
    uint32_t freePct = 0, total = 0;
    return ParseMemory(reply, freePct, total, 1) && freePct != 100;
}

// Null or empty text gives 0, and text that is not a whole non-zero 32-bit number gives -1.
// Leading white space is skipped by strtoll, but one character after the digits is enough to
// refuse the text.
int32_t CCUIUtil::ParseSerialNumber(const char* text) {
    if (!text || !*text) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v == 0 || v > INT32_MAX || v < INT32_MIN) return -1;
    return static_cast<int32_t>(v);
}

// Accepts exactly three numbers with two dots between them, like "8.1.3". The major number must
// not be zero; the other two may be. A caller passes null for the parts it doesn't need, and
// nothing is stored unless all three parse.
bool CCUIUtil::ParseVersion(const char* reply, uint32_t* major, uint32_t* minor, uint32_t* revision) {
    if (!reply) {
        CLogDriver::Instance()->Error("%s", "Error: ParseVersion NULL input.");
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    const char* s = text.Buffer();
    int64_t d1 = text.Find(".");
    int64_t d2 = text.FindNth(2, ".");
    // The dot count is tested first because the positions mean nothing without two dots. The other
    // two tests refuse an empty middle part ("8..3") and an empty last part ("8.1.").
    bool ok = text.FindCount(".") == 2 && d2 != d1 + 1 && static_cast<uint64_t>(d2) + 1 != text.Length();
    uint64_t ma = 0, mi = 0, re = 0;
    const char* end = nullptr;
    // Comparing end with the next dot's position makes sure the digits fill the whole part, so
    // "8a.1.3" fails.
    if (ok) ok = readUnsigned(s, ma, &end) && ma != 0 && end == s + d1 && static_cast<uint32_t>(ma) != UINT32_MAX;
    if (ok) ok = readUnsigned(s + d1 + 1, mi, &end) && end == s + d2;
    if (ok) ok = readUnsigned(s + d2 + 1, re, &end) && *end == '\0';
    if (!ok) {
        logError("Error: ParseVersion invalid input: %s", reply);
        return false;
    }
    if (major) *major = static_cast<uint32_t>(ma);
    if (minor) *minor = static_cast<uint32_t>(mi);
    if (revision) *revision = static_cast<uint32_t>(re);
    return true;
}

// An explicit capability reply takes precedence, and the version is then not looked at. Without
// one the value is derived from the version: 8.1 with any revision gives 2, every other valid
// version gives 0.
bool CCUIUtil::ParseCapabilities(const char* versionReply, const char* capabilityReply, uint32_t& out) {
    if (capabilityReply) return CleanDWord(capabilityReply, out);
    uint32_t ma = 0, mi = 0;
    if (!ParseVersion(versionReply, &ma, &mi, nullptr)) return false;
    out = (ma == 8 && mi == 1) ? 2 : 0;
    return true;
}

namespace {

// Maps a word to 1 or 2, ignoring case. A word that matches neither is not an error: it yields 0
// and true, and only a null reply fails. The message is used as a format and needs one %s.
bool parseWord(const char* reply, const char* one, const char* two, const char* message, uint32_t& out) {
    if (!reply) {
        logError(message, reply);
        return false;
    }
    CStr text;
    (void)CCUIUtil::CleanString(reply, text);
    if (text.CompareNoCase(one) == 0)
        out = 1;
    else if (two && text.CompareNoCase(two) == 0)
        out = 2;
    else
        out = 0;
    return true;
}

}  // namespace

bool CCUIUtil::ParseGender(const char* reply, uint32_t& out) {
    return parseWord(reply, "Male", "Female", "Error: ParseGender invalid input: %s", out);
}

bool CCUIUtil::ParseHanded(const char* reply, uint32_t& out) {
    return parseWord(reply, "Right", "Left", "Error: ParseHanded invalid input: %s", out);
}

// The order matters: "Non-smoker" is 1 and "Smoker" is 2, the numbering SetSmokerCmd expects for
// its input.
bool CCUIUtil::ParseSmoker(const char* reply, uint32_t& out) {
    return parseWord(reply, "Non-smoker", "Smoker", "Error: ParseSmoker invalid input: %s", out);
}

bool CCUIUtil::ParseDisplayTime(const char* reply, uint32_t& out) {
    if (!reply) {
        logError("Error: ParseDisplayTime invalid input: %s", reply);
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    // Both "1" and "24" give 1. Any other text, empty included, gives 0 without an error.
    out = (text == "1" || text == "24") ? 1 : 0;
    return true;
}

// Packs month/day/year into one decimal number: "07/04/1976" becomes 1976 * 10000 + 7 * 100 + 4 =
// 19760704. SetDOBCmd takes the same packing apart again.
bool CCUIUtil::ParseDOB(const char* reply, uint32_t& out) {
    if (!reply) {
        CLogDriver::Instance()->Error("%s", "Error: ParseDOB NULL input.");
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    int64_t first = text.Find("/");
    int64_t last = text.ReverseFind("/");
    // Different first and last positions prove that there are at least two slashes.
    bool ok = first >= 0 && last >= 0 && first != last;
    // This date stands for no birth date and becomes 0. It has to be caught before the field
    // checks, which refuse a zero month or day. SetDOBCmd turns 0 back into the same date.
    if (ok && text == "00/00/2048") {
        out = 0;
        return true;
    }
    const char* s = text.Buffer();
    uint64_t month = 0, day = 0, year = 0;
    const char* end = nullptr;
    auto good = [](uint64_t v) { return v != 0 && static_cast<uint32_t>(v) != UINT32_MAX; };
    if (ok) ok = readUnsigned(s, month, &end) && end == s + first && good(month);
    if (ok) ok = readUnsigned(s + first + 1, day, &end) && *end == '/' && good(day);
    if (ok) ok = readUnsigned(s + last + 1, year, &end) && *end == '\0' && good(year);
    // The sum is formed in 64 bits, so a huge year cannot wrap around before it is compared with
    // the 32-bit limit.
    if (ok) ok = year * 10000 + month * 100 + day <= UINT32_MAX;
    if (!ok) {
        logError("Error: ParseDOB invalid input: %s", reply);
        return false;
    }
    out = static_cast<uint32_t>(year * 10000 + month * 100 + day);
    return true;
}

// Reads six hexadecimal bytes separated by colons. The reply needs a label with its own colon,
// because CleanString cuts at the first one; a bare address would lose its first byte and be
// refused for having five.
bool CCUIUtil::ParseBluetoothAddr(const char* reply, int32_t out[6]) {
    if (!reply || !out) {
        logError("Error: ParseBluetoothAddr invalid input: %s", reply);
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    const char* p = text.Buffer();
    for (int i = 0; i < 6; ++i) {
        uint64_t v = 0;
        const char* end = nullptr;
        bool ok = readUnsigned(p, v, &end, 16) && v <= 255;
        if (ok) out[i] = static_cast<int32_t>(v);
        // Each of the first five bytes must end at a colon and the sixth at the end of the text,
        // so both shorter and longer addresses fail.
        if (ok) ok = i < 5 ? *end == ':' : *end == '\0';
        if (!ok) {
            logError("Error: ParseBluetoothAddr invalid input: %s", reply);
            return false;
        }
        p = end + 1;
    }
    return true;
}

// Fills in only the times; the message texts come from ParseReminderMessage. The reply must
// contain QV_REMINDER_COUNT occurrences of "Reminder", and they are stored in the order they
// appear, whatever number follows the word.
bool CCUIUtil::ParseReminders(const char* reply, tagQVREMINDERS* reminders) {
    if (!reply || !reminders) {
        logError("Error: ParseReminders invalid input: %s", reply);
        return false;
    }
    CStr text(reply);
    for (int i = 0; i < QV_REMINDER_COUNT; ++i) {
        int64_t at = text.FindNth(i + 1, "Reminder");
        if (at < 0) {
            logError("Error: ParseReminders invalid input: %s", reply);
            return false;
        }
        CStr rest = text.Mid(static_cast<uint64_t>(at), text.Length());
        int64_t open = rest.Find("[");
        int64_t close = rest.Find("]");
        if (open < 0 || close < 0 || close < open) {
            logError("Error: ParseReminders invalid input: %s", reply);
            return false;
        }
        int64_t time = rest.Find("at ");
        int32_t value = -1;
        // The time counts only if "at " stands before this entry's opening bracket. Otherwise the
        // match belongs to the bracketed part or a later reminder, and the entry keeps -1 for no
        // time.
        if (time >= 0 && time < open) value = rest.Mid(static_cast<uint64_t>(time) + 3, 4).Trim().GetInt();
        reminders->reminders[i].nTime = value;
    }
    return true;
}

bool CCUIUtil::ParseReminderMessage(const char* reply, unsigned index, tagQVREMINDERS* reminders) {
    if (!reply || !reminders) {
        logError("Error: ParseReminderMessage invalid input: %s", reply);
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    // A length equal to the array size is refused as well, since the terminating zero needs a
    // place. The copy below relies on this when it takes Length() + 1 bytes.
    if (text.Length() >= sizeof(reminders->reminders[0].szMessage)) {
        logError("Error: ParseReminderMessage input too long: %s", text.Buffer());
        return false;
    }
    if (index >= QV_REMINDER_COUNT) {
        CLogDriver::Instance()->Error("Error: ParseReminderMessage invalid index: %u", index);
        return false;
    }
    std::memcpy(reminders->reminders[index].szMessage, text.Buffer(), text.Length() + 1);
    return true;
}

// Expects two header lines and then 24 lines of "index value", each ended by a line feed, the last
// one included. The index on the line chooses the slot, so "5 12" sets out[5] to 12 wherever the
// line stands.
bool CCUIUtil::ParseBinValues(const char* reply, int32_t out[24]) {
    auto refuse = [reply] {
        logError("Error: ParseBinValues invalid input: %s", reply);
        return false;
    };
    if (!reply || !out) return refuse();
    CStr rest(reply);
    int64_t header = rest.FindNth(2, "\n");
    // The second line feed ends the header, and the data starts right after it.
    if (header <= 0) return refuse();
    rest = rest.Mid(static_cast<uint64_t>(header) + 1, rest.Length());
    for (int i = 0; i < 24; ++i) {
        int64_t lf = rest.Find("\n");
        if (lf <= 0) return refuse();
        CStr line = dropTrailingCR(rest.Left(static_cast<uint64_t>(lf)));
        // Leading blanks must go first, or the search below would find one of them instead of the
        // blank between the two numbers.
        line.Trim();
        rest = rest.Mid(static_cast<uint64_t>(lf) + 1, rest.Length());
        int64_t blank = line.Find(" ");
        if (blank <= 0) return refuse();
        CStr left = line.Left(static_cast<uint64_t>(blank));
        CStr right = line.Mid(static_cast<uint64_t>(blank), line.Length());
        int index = left.Trim().GetInt();
        int value = right.Trim().GetInt();
        if (index < 0 || index > 23 || value < 0) return refuse();
        out[index] = value;
    }
    return true;
}

// Skips the rest of the word at start and the blanks behind it, then returns the next word. With
// start at "input:" in "input: 120 output: 98" the result is "120". A blank must separate label
// and value. A null text or a start outside the text gives an empty string.
CStr CCUIUtil::ParseCalibrationField(const char* text, int64_t start) {
    if (!text || start < 0) return CStr();
    size_t len = std::strlen(text);
    size_t i = static_cast<size_t>(start);
    if (i >= len) return CStr();
    while (i < len && text[i] != ' ') ++i;
    while (i < len && text[i] == ' ') ++i;
    size_t from = i;
    while (i < len && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') ++i;
    CStr field(text + from);
    return field.Left(i - from);
}

// Parses line n, counted from 0. Returns 0 on success, -1 when there is no such line and 18 when
// the line is malformed. With a null out it only checks the line, which ParseCalibrations uses for
// counting.
int CCUIUtil::ParseCalibration(const char* reply, int n, tagQVCALIBRATION* out) {
    CStr text(reply ? reply : "");
    // Removes the final line break, which would otherwise count as the start of one more, empty
    // line and be reported as malformed instead of -1.
    text.Trim();
    if (n > 0) {
        int64_t end = text.FindNth(n, "\r\n");
        if (end < 0) return -1;
        text = text.Mid(static_cast<uint64_t>(end) + 1, text.Length());
    }
    int64_t colon = text.Find(":");
    int64_t input = text.Find("input:");
    int64_t output = text.Find("output:");
    if (colon < 0 || input < 0 || output < 0) {
        CLogDriver::Instance()->Error("Error parsing calibrations: %d, %d, %d, %d.", n, static_cast<int>(colon),
                                      static_cast<int>(input), static_cast<int>(output));
        return 18;
    }
    CStr name = ParseCalibrationField(text, colon);
    // Together with the terminating zero, up to 9 bytes are copied into szName below.
    if (name.Length() > 8) {
        CLogDriver::Instance()->Error("Error parsing calibrations, name too long: %d, %d.", n,
                                      static_cast<int>(name.Length()));
        return 18;
    }
    if (out) {
        std::memset(out, 0, sizeof(*out));
        out->lStructSize = QV_SIZE_CALIBRATION;
        std::memcpy(out->szName, name.Buffer(), name.Length() + 1);
        out->nInput = ParseCalibrationField(text, input).GetInt();
        out->nOutput = ParseCalibrationField(text, output).GetInt();
    }
    return 0;
}

int CCUIUtil::ParseCalibrations(const char* reply, tagQVCALIBRATION** array, unsigned* count) {
    if (!array || !count) return 18;
    unsigned lines = 0;
    for (;; ++lines) {
        int rc = ParseCalibration(reply, static_cast<int>(lines), nullptr);
        if (rc == -1) break;
        if (rc != 0) return 18;
    }
    size_t bytes = static_cast<size_t>(lines) * sizeof(tagQVCALIBRATION);
    // malloc(0) may return null, which would be mistaken for a lack of memory.
    auto* records = static_cast<tagQVCALIBRATION*>(std::malloc(bytes ? bytes : 1));
    if (!records) {
        CLogDriver::Instance()->Error("Could not allocate %u bytes for cal data.", static_cast<unsigned>(bytes));
        return 8;
    }
    for (unsigned i = 0; i < lines; ++i) {
        if (ParseCalibration(reply, static_cast<int>(i), &records[i]) != 0) {
            std::free(records);
            return 18;
        }
    }
    *array = records;
    *count = lines;
    return 0;
}

// Copies the hex part of a sensor data reply into a new buffer that the caller must free. size
// includes the terminating zero. Returns 18 for refused input, 17 when Confoodle fails and 8 when
// memory runs out.
int CCUIUtil::ParseRetX(const char* reply, const char* key, char** data, unsigned* size) {
    if (!reply) {
        CLogDriver::Instance()->Error("%s", "Error parsing sensor data, buffer is null.");
        return 18;
    }
    if (!*reply) {
        CLogDriver::Instance()->Error("%s", "Error parsing sensor data, buffer is empty.");
        return 18;
    }
    if (!data || !size) return 18;
    size_t len = std::strlen(reply);
    while (len > 0 && (reply[len - 1] == ' ' || (reply[len - 1] >= '\t' && reply[len - 1] <= '\r'))) --len;
    // The hex digits begin after a first line of 22 characters, its CR and LF, and the 14
    // characters of "SECURE-HEXDUMP": 22 + 2 + 14 = 38. The header check at offset 24 and the
    // placeholder depend on the same layout.
    static constexpr size_t kHexStart = 38;
    char placeholder[] = "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMPFFFFFFFFFFFFFFFF";
    const char* text = reply;
    // A reply this short holds no hex digits. It is accepted only as a "CRB_FILE: " line
    // containing "No Data"; the placeholder then takes its place, so the caller still gets a
    // buffer.
    if (len <= kHexStart) {
        CStr considered(reply);
        considered.Trunc(len);
        if (std::strncmp(reply, "CRB_FILE: ", 10) != 0 || considered.Find("No Data") < 0) {
            CLogDriver::Instance()->Error("%s", "Error parsing sensor data, invalid header 1.");
            return 18;
        }
        CLogDriver::Instance()->Debug("%s", "Armband has no data.");
        CConfoodler scrambler(key);
        // Only the digits are handed over, so the two headers stay intact for the checks below.
        int rc = scrambler.Confoodle(placeholder + kHexStart);
        if (rc != 0) {
            CLogDriver::Instance()->Error("Error processing data (%d).", rc);
            return 17;
        }
        text = placeholder;
        len = std::strlen(placeholder);
    }
    if (std::strncmp(text, "SECURE", 6) != 0) {
        CLogDriver::Instance()->Error("%s", "Error parsing sensor data, invalid header 2.");
        return 18;
    }
    if (std::strncmp(text + 24, "SECURE-HEXDUMP", 14) != 0) {
        CLogDriver::Instance()->Error("%s", "Error parsing sensor data, invalid header 3.");
        return 18;
    }
    // len is above kHexStart on both paths, so this cannot wrap below zero. It leaves out the
    // trailing white space removed earlier.
    size_t hexLength = len - kHexStart;
    auto* hex = static_cast<char*>(std::malloc(hexLength + 1));
    if (!hex) {
        CLogDriver::Instance()->Error("Error could not allocate %u bytes for sensor data.",
                                      static_cast<unsigned>(hexLength + 1));
        return 8;
    }
    std::memcpy(hex, text + kHexStart, hexLength);
    hex[hexLength] = '\0';
    *data = hex;
    *size = static_cast<unsigned>(hexLength + 1);
    return 0;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool CCUIUtil::IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool CCUIUtil::IsValidDate(unsigned year, unsigned month, unsigned day) {
    // Month and day 0 with year 0 or 2048 stand for no date and must pass before the range checks,
    // which would refuse them.
    if (month == 0 && day == 0 && (year == 0 || year == 2048)) return true;
    if (year < 1900 || month < 1 || month > 12) return false;
    static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) return day <= (IsLeapYear(year) ? 29u : 28u);
    // Checks the upper limit only; SetDOBCmd tests for day 0 itself. February has already returned
    // above.
    return day <= kDays[month - 1];
}

void CCUIUtil::GetReminderMsgCmd(unsigned index, CStr& out) { out.Format("remind %u gettext", index); }

// Turns the reply to the GetReminderMsgCmd query into the command that restores the same text. The
// reminder number in the command comes from index, not from the label.
bool CCUIUtil::SetReminderMsgCmd(unsigned index, const char* reply, CStr& out) {
    // only a reply of the "Reminder %2d text: " form carries a reminder text;
    // anything else (a refused query) would be restored as the text
    bool ok = reply != nullptr;
    if (ok) {
        CStr label(reply);
        int64_t colon = label.Find(":");
        ok = colon > 0;
        if (ok) {
            label.Trunc(static_cast<uint64_t>(colon));
            label.Trim();
            // The 12 characters are "Reminder" plus "text". The minimum keeps the two comparisons
            // from overlapping and the "- 4" from reaching before the start of the label.
            ok = std::strncmp(label.Buffer(), "Reminder", 8) == 0 && label.Length() >= 12 &&
                 std::strcmp(label.Buffer() + label.Length() - 4, "text") == 0;
        }
    }
    if (!ok) {
        logError("Error: unexpected reminder response: %s", reply);
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    // An empty text is sent as the marker character, so that the command does not end without an
    // argument.
    if (text.IsEmpty())
        out.Format("remind %u settext %c", index, kEmptyTextMarker);
    else
        out.Format("remind %u settext %s", index, text.Buffer());
    return true;
}

// description appears only in the log, while name becomes the setting's name in the command. A
// reply with an empty value is not refused; it produces the empty-text marker.
bool CCUIUtil::MapGetToSetCmd(const char* reply, const char* description, const char* name, CStr& out) {
    if (!reply || !name) {
        CLogDriver::Instance()->Error("Error: unexpected %s response: %s", description ? description : "",
                                      reply ? reply : "(null)");
        return false;
    }
    CStr text;
    (void)CleanString(reply, text);
    return SetDisplayMsgCmd(name, text.Buffer(), out);
}

bool CCUIUtil::SetWelcomeMsgCmd(const char* reply, CStr& out) {
    return MapGetToSetCmd(reply, "welcome msg", "welcomemsg", out);
}
bool CCUIUtil::SetStepMsgCmd(const char* reply, CStr& out) {
    return MapGetToSetCmd(reply, "step goal msg", "stepgoalmsg", out);
}
bool CCUIUtil::SetCalorieMsgCmd(const char* reply, CStr& out) {
    return MapGetToSetCmd(reply, "calorie goal msg", "eegoalmsg", out);
}
bool CCUIUtil::SetModerateMsgCmd(const char* reply, CStr& out) {
    return MapGetToSetCmd(reply, "moderate goal msg", "modgoalmsg", out);
}
bool CCUIUtil::SetVigorousMsgCmd(const char* reply, CStr& out) {
    return MapGetToSetCmd(reply, "vigorous goal msg", "viggoalmsg", out);
}

bool CCUIUtil::SetTransientCmd(const char* reply, int n, CStr& out) {
    if (!reply || n < 0) return false;
    CStr text(reply);
    if (n == 0) {
        int64_t lf = text.Find("\n");
        if (lf <= 0) return false;
        out = dropTrailingCR(text.Left(static_cast<uint64_t>(lf)));
        return true;
    }
    int64_t from = text.FindNth(n, "\n");
    if (from < 0) return false;
    int64_t to = text.FindNth(n + 1, "\n");
    if (to >= 0) {
        out = dropTrailingCR(text.Mid(static_cast<uint64_t>(from) + 1, static_cast<uint64_t>(to - from - 1)));
        return true;
    }
    // The last line may lack a line feed and is then taken as it stands. Nothing behind the final
    // line feed means the lines have ended.
    CStr rest = text.Mid(static_cast<uint64_t>(from) + 1, text.Length());
    if (rest.IsEmpty()) return false;
    out = rest;
    return true;
}

// Appends five commands and leaves what the list already holds in place. The name gets the
// empty-text marker; the other settings get zeros.
void CCUIUtil::ClearBluetoothCmds(std::vector<CStr>& list) {
    CStr name;
    name.Format("set bluetoothname %c", kEmptyTextMarker);
    list.push_back(name);
    list.emplace_back("set bt_mysterybyte 0");
    list.emplace_back("set bt_remote_address 0:0:0:0:0:0");
    list.emplace_back("set bt_link_data 00000000000000000000000000000000");
    list.emplace_back("set bt_local_port 0");
}

bool CCUIUtil::SetBluetoothNameCmd(const char* name, CStr& out) {
    // The trimmed copy only decides whether the name is blank; the command carries the name as
    // given, outer blanks included.
    CStr trimmed(name ? name : "");
    trimmed.Trim();
    if (trimmed.IsEmpty())
        out.Format("set bluetoothname %c", kEmptyTextMarker);
    else
        out.Format("set bluetoothname %s", name);
    return true;
}

// --- the setting commands of the records' fields ---

namespace {

// An empty text counts as blank. The cast is required because isspace is undefined for negative
// char values.
bool isBlank(const char* text) {
    for (const char* p = text; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// "set <name> <text>", the empty-text marker for a null or blank text
void textSetting(const char* name, const char* text, CStr& out) {
    if (!text || isBlank(text))
        out.Format("set %s %c", name, CCUIUtil::kEmptyTextMarker);
    else
        out.Format("set %s %s", name, text);
}

// the armband's code of an API code 0..2
bool codeSetting(const char* name, uint32_t value, const unsigned (&armband)[3], CStr& out) {
    // The bound matches the three-element table, which the array reference parameter enforces at
    // compile time.
    if (value > 2) return false;
    out.Format("set %s %u", name, armband[value]);
    return true;
}

}  // namespace

bool CCUIUtil::SetDisplayMsgCmd(const char* name, const char* text, CStr& out) {
    if (!name) return false;
    textSetting(name, text, out);
    return true;
}

// Sends the threshold in thousandths as a whole number. NaN and infinity are refused before any
// arithmetic.
bool CCUIUtil::SetThresholdCmd(const char* name, double threshold, CStr& out) {
    if (!name || !std::isfinite(threshold)) return false;
    double scaled = threshold * 1000.0;
    // Truncation alone would lose a step to binary rounding: 1.005 * 1000 comes out just under
    // 1005 and would be cut to 1004. The small push away from zero gives 1005, and -1005 for the
    // negative value.
    scaled += scaled < 0 ? -1e-6 : 1e-6;
    scaled = std::trunc(scaled);
    // Must come before the cast, since converting a double outside the int32_t range is undefined.
    if (scaled < static_cast<double>(INT32_MIN) || scaled > static_cast<double>(INT32_MAX)) return false;
    out.Format("set %s %d", name, static_cast<int32_t>(scaled));
    return true;
}

void CCUIUtil::SetVigorousTargetCmd(uint32_t target, CStr& out) { out.Format("set vigtarget %u", target); }
void CCUIUtil::SetModerateTargetCmd(uint32_t target, CStr& out) { out.Format("set modtarget %u", target); }
void CCUIUtil::SetStepsTargetCmd(uint32_t target, CStr& out) { out.Format("set steptarget %u", target); }
void CCUIUtil::SetCalorieTargetCmd(uint32_t target, CStr& out) { out.Format("set eetarget %u", target); }

bool CCUIUtil::SetSmokerCmd(uint32_t smokerStatus, CStr& out) {
    // The two codes are swapped: ParseSmoker's 1 for "Non-smoker" is sent as 2, and its 2 for
    // "Smoker" as 1. SetHandedCmd swaps in the same way, while gender codes go out unchanged.
    static const unsigned kArmband[3] = {0, 2, 1};
    return codeSetting("smoker", smokerStatus, kArmband, out);
}

bool CCUIUtil::SetHandedCmd(uint32_t handed, CStr& out) {
    static const unsigned kArmband[3] = {0, 2, 1};
    return codeSetting("handed", handed, kArmband, out);
}

bool CCUIUtil::SetGenderCmd(uint32_t gender, CStr& out) {
    static const unsigned kArmband[3] = {0, 1, 2};
    return codeSetting("sex", gender, kArmband, out);
}

void CCUIUtil::SetWeightCmd(uint32_t pounds, CStr& out) { out.Format("set weight %u", pounds); }
void CCUIUtil::SetHeightCmd(uint32_t inches, CStr& out) { out.Format("set height %u", inches); }
void CCUIUtil::SetSubjectCmd(const char* subject, CStr& out) { textSetting("subject", subject, out); }
void CCUIUtil::SetLastDataUpdateCmd(uint32_t value, CStr& out) { out.Format("set lastdataupdate %u", value); }

void CCUIUtil::SetDSTAdjustmentCmd(uint32_t changeTime, int32_t offset, CStr& out) {
    out.Format("set timezonechange %u %d", changeTime, offset);
}

// Takes any offset; SetTimezoneOffsetCmd builds the same command but first limits the offset to
// -14 through 14.
void CCUIUtil::SetEpochCmd(uint32_t time, int32_t offset, CStr& out) { out.Format("set epoch %u %d", time, offset); }

bool CCUIUtil::SetDisplayTimeCmd(uint32_t displayTime, CStr& out) {
    if (displayTime > 1) return false;
    out.Format("set display1224 %u", displayTime);
    return true;
}

bool CCUIUtil::SetDisplayModeCmd(uint32_t displayMode, CStr& out) {
    if (displayMode > 2) return false;
    out.Format("set secondactivity %u", displayMode);
    return true;
}

bool CCUIUtil::SetTimezoneOffsetCmd(uint32_t time, int32_t offset, CStr& out) {
    if (offset < -14 || offset > 14) return false;
    SetEpochCmd(time, offset, out);
    return true;
}

// Splits the packed date: 19760704 gives year 1976, month 704 / 100 = 7 and day 4, sent as "set
// birth 7 4 1976". The armband takes month and day before the year.
bool CCUIUtil::SetDOBCmd(uint32_t dob, CStr& out) {
    if (dob == 0) {
        out = "set birth 0 0 2048";
        return true;
    }
    const unsigned year = dob / 10000, month = (dob % 10000) / 100, day = dob % 100;
    // Month 0 is exempt from the day test so that 20480000, the no-date value in packed form,
    // still goes out as "set birth 0 0 2048".
    if (!IsValidDate(year, month, day) || (month != 0 && day == 0)) return false;
    out.Format("set birth %u %u %u", month, day, year);
    return true;
}
