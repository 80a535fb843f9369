/*
 * Turns configuration dictionaries into text command lines for an armband and parses the replies
 * back into dictionaries. A typical method checks the device with checkDevice(), gathers lines in
 * an Array, sends them as one batch through runBatch(), and reads each reply by the index of its
 * line, so adding or moving a line means renumbering the replies. Capability bits decide which
 * lines apply. Successful reads fill the armband, subject, display and reminder caches, and failed
 * writes clear the one concerned. Writes that send message or reminder texts first read other
 * settings back, so the order within a batch matters.
 */
#include "ArmbandModelClasses.h"
#include "QVArmband.h"

#include "CCUIUtil.h"
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "QVErrors.h"
#include "SdkError.h"
#include "QVKeys.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace {

using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char stack[512];
    // The first pass consumes the copy, so ap is still unread if the text turns out too long and
    // has to be formatted again.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof stack, fmt, copy);
    va_end(copy);
    std::string out;
    // n excludes the terminating zero, so 511 characters still fit in the 512 bytes, while 512
    // take the second path. A negative n, a formatting error, matches neither branch and gives an
    // empty string.
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
        out.assign(stack, static_cast<size_t>(n));
    } else if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminator; the second
        // resize drops it again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

Value cmd(const std::string& line, int id, int flags, int capability) {
    return Value(DeviceList::commandWithParam(line.c_str(), id, flags, capability));
}

// The casts to unsigned char matter: isspace is undefined for negative values, which a plain char
// can hold for bytes above 127. A text of blanks only ends with b equal to e and gives an empty
// string.
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// "<text>" or the empty-text marker for an absent or blank text
std::string textOrMarker(const std::string* value) {
    if (!value || trimmed(*value).empty()) return std::string(1, CCUIUtil::kEmptyTextMarker);
    return *value;
}

// the text of reminder n, the marker for none
std::string reminderTextCmd(unsigned n, const std::string* text) {
    // The text is joined on afterwards instead of being passed through format(), so only the
    // number goes through the printf conversion. Reminder 2 with the text "Walk" gives "remind 2
    // settext Walk".
    return format("remind %u settext ", n) + textOrMarker(text);
}

// a line of the registry's builders
template <typename Build, typename... Args>
std::string builtLine(Build build, const Args&... args) {
    // Whatever the builder returns is dropped here. A value whose refusal has to be reported goes
    // through a direct call with a tested result, as in buildGenderCmd().
    CStr out;
    build(args..., out);
    return out.Buffer();
}

// An entry of another type gives null just as an absent text does, so buildStringCmd() and
// reminderTextCmd() handle both cases alike.
const std::string* textAt(const Dict& d, const char* key) {
    const Value& v = d.get(key);
    return v.isString() ? &v.asString() : nullptr;
}

// the reply array as a log text
std::string describe(const Array& a) {
    std::string out = "(";
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        // Any element that is not a string is logged as <null>, numbers included, so the log
        // cannot tell a skipped line from a reply of another type.
        out += a[i].isString() ? "\"" + qvp::loggable(a[i].asString()) + "\"" : std::string("<null>");
    }
    return out + ")";
}

// A null pointer or a reply that is not text becomes an empty string, which lets the parsers and
// log calls take the result without a test of their own.
std::string replyText(const Value* v) { return v && v->isString() ? v->asString() : std::string(); }

// a refused remind line: the command library answers "501 ..." and succeeds
bool refusedReply(const Value* v) { return v && v->isString() && v->asString().rfind("501", 0) == 0; }

// Guards g_hostTime, which is shared by the whole process and may be replaced while another thread
// asks for the time.
std::mutex g_sourcesMutex;
std::function<int64_t()> g_hostTime;

// the text after the first ": " without the line end; nullopt without one
std::optional<std::string> afterColon(const Value* reply) {
    std::string t = replyText(reply);
    // The search wants a colon followed by a blank, so colons inside the value survive: "addr:
    // 00:11:22" gives "00:11:22". Only the end of the value is trimmed.
    size_t p = t.find(": ");
    if (p == std::string::npos) return std::nullopt;
    std::string rest = t.substr(p + 2);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    return rest;
}

}  // namespace

QVArmband::QVArmband() = default;
QVArmband::~QVArmband() = default;

namespace {

// The test has to be "if constexpr": for a row of another device type the body is then not
// instantiated, and the static_assert in QVArmbandModel would otherwise stop the build.
// QVModelClass picks the class with overrides where a row has one.
template <qvdll::ArmbandModelId Id>
void registerRowClass() {
    if constexpr (qvdll::kArmbandModels[Id].deviceType == qvdll::kDeviceTypeArmband)
        QVDevice::registerDeviceClass(qvdll::model(Id).className,
                                      [] { return std::make_shared<typename QVModelClass<Id>::type>(); });
}

// Walks the indexes 0 to kModelCount - 1 and casts each to a model id, so the ids have to stay
// equal to the row positions in kArmbandModels.
template <std::size_t... I>
void registerRowClasses(std::index_sequence<I...>) {
    (registerRowClass<static_cast<qvdll::ArmbandModelId>(I)>(), ...);
}

}  // namespace

void QVArmband::registerModelClasses() {
    // The base class is registered under its own name as well, so a plain QVArmband can be made
    // from the class table without belonging to a row.
    QVDevice::registerDeviceClass("QVArmband", [] { return std::make_shared<QVArmband>(); });
    registerRowClasses(std::make_index_sequence<qvdll::kModelCount>{});
}

// ------------------------------------------------------------------ sources

void QVArmband::setHostTimeSource(std::function<int64_t()> source) {
    std::lock_guard<std::mutex> l(g_sourcesMutex);
    // Storing an empty function puts hostTime() back on the system clock.
    g_hostTime = std::move(source);
}

int64_t QVArmband::hostTime() {
    std::function<int64_t()> f;
    {
        // The source is copied under the lock and called after its release, so a source that takes
        // long does not block setHostTimeSource(), and one that calls it does not deadlock.
        std::lock_guard<std::mutex> l(g_sourcesMutex);
        f = g_hostTime;
    }
    return f ? f() : static_cast<int64_t>(std::time(nullptr));
}

// ------------------------------------------------------------------ builders

// The lines come from the registry's builders (CCUIUtil), which write every
// setting command once; these add the log line of a refused value.

bool QVArmband::buildDisplayTimeCmd(uint32_t value, std::string* out) {
    // On refusal *out keeps its old content. A null out turns the call into a mere check of the
    // value; the smoker, handed and gender builders follow the same pattern.
    CStr line;
    if (!CCUIUtil::SetDisplayTimeCmd(value, line)) {
        qvsdk::logError("Invalid uDisplayTime value: %u", value);
        return false;
    }
    if (out) *out = line.Buffer();
    return true;
}

bool QVArmband::buildSmokerCmd(uint32_t value, std::string* out) {
    CStr line;
    if (!CCUIUtil::SetSmokerCmd(value, line)) {
        qvsdk::logError("Invalid uSmokerStatus value: %u", value);
        return false;
    }
    if (out) *out = line.Buffer();
    return true;
}

bool QVArmband::buildHandedCmd(uint32_t value, std::string* out) {
    CStr line;
    if (!CCUIUtil::SetHandedCmd(value, line)) {
        qvsdk::logError("Invalid uHanded value: %u", value);
        return false;
    }
    if (out) *out = line.Buffer();
    return true;
}

bool QVArmband::buildGenderCmd(uint32_t value, std::string* out) {
    CStr line;
    if (!CCUIUtil::SetGenderCmd(value, line)) {
        qvsdk::logError("Invalid uGender value: %u", value);
        return false;
    }
    if (out) *out = line.Buffer();
    return true;
}

bool QVArmband::isLeapYear(uint32_t year) { return CCUIUtil::IsLeapYear(year); }

bool QVArmband::isValidDate(uint32_t year, uint32_t month, uint32_t day) {
    return CCUIUtil::IsValidDate(year, month, day);
}

// Produces two lines from one date, the birth line and the age line derived from it, both of which
// writeSubjectConfig() sends. Use the outputs only after a true result, since birth may already be
// filled when the age check fails.
bool QVArmband::buildDayOfBirthCmd(uint32_t value, std::string* birth, std::string* age) {
    CStr birthLine;
    if (!CCUIUtil::SetDOBCmd(value, birthLine)) {
        qvsdk::logError("Invalid or out of range DOB: %u", value);
        return false;
    }
    if (value == 0) {
        // the unset form the armband reads back as "no date"
        if (birth) *birth = birthLine.Buffer();
        if (age) *age = "set age 0";
        return true;
    }
    if (birth) *birth = birthLine.Buffer();
    // The date is packed as year, month, day in decimal: 19850315 gives 1985, then 315 / 100 = 3
    // and 15.
    const uint32_t year = value / 10000, month = (value % 10000) / 100, day = value % 100;
    const time_t now = static_cast<time_t>(hostTime());
    struct tm local {};
    // The age follows the local calendar date of the host, so it can change at local midnight and
    // not at midnight UTC.
    localtime_r(&now, &local);
    const int cy = local.tm_year + 1900, cm = local.tm_mon + 1, cd = local.tm_mday;
    int years = cy - static_cast<int>(year);
    // A birthday still to come this year takes one off. Born 19850315, the age on 14 March 2024 is
    // 39 - 1 = 38, and on 15 March it is 39.
    if (cm < static_cast<int>(month) || (cm == static_cast<int>(month) && cd < static_cast<int>(day))) --years;
    // Catches dates in the future that passed the builder's check. A birthday later in the current
    // year gives 0 - 1 = -1 and is refused too.
    if (years < 0) {
        qvsdk::logError("Invalid or out of range DOB: %u", value);
        return false;
    }
    if (age) *age = format("set age %d", years);
    return true;
}

// nullopt means the builder refused the line. The display and reminder writers dereference the
// result without a test, so each name in kMessageNames has to be one that SetDisplayMsgCmd
// accepts.
std::optional<std::string> QVArmband::buildStringCmd(const char* name, const std::string* value) {
    CStr line;
    if (!CCUIUtil::SetDisplayMsgCmd(name, value ? value->c_str() : nullptr, line)) return std::nullopt;
    return std::string(line.Buffer());
}

// ------------------------------------------------------------------ skeleton

bool QVArmband::fail(Error* error, int code, const std::string& text) {
    // The false result lets callers write "return fail(...)". Where the text argument is itself a
    // log call it is evaluated first, so the message reaches the log even if error is null.
    if (error) *error = errorWithCode(code, text);
    return false;
}

// The caller sees QV_ERROR_DEVICE_COMM whatever went wrong below; the original code survives only
// in the text. With the code 501 it reads "Error while setting reminders: 501, " followed by the
// reply.
bool QVArmband::failComm(Error* error, const std::string& what, int code, const std::string& text) {
    return fail(error, QV_ERROR_DEVICE_COMM,
                qvsdk::logError("%s: %d, %s", what.c_str(), code, qvp::loggable(text).c_str()));
}

bool QVArmband::failComm(Error* error, const std::string& what, const Error& cause) {
    // This call has to come first because it replaces *error as a whole; user information set
    // earlier would be lost.
    failComm(error, what, static_cast<int>(cause.code()), cause.localizedDescription());
    // why the registry could not open the device node goes along (no
    // access, another program holds it)
    if (error && cause.userInfo().get(kQVBSDPath).isString()) {
        error->userInfo().set(qvp::kLocalizedFailureReasonKey, cause.localizedFailureReason());
        error->userInfo().set(kQVBSDPath, cause.userInfo().get(kQVBSDPath));
    }
    return false;
}

// A short reply array gives null instead of an access past its end. The pointer refers into
// replies, so it holds only while that array exists unchanged.
const Value* QVArmband::replyAt(const Array& replies, size_t index) {
    return index < replies.size() ? &replies[index] : nullptr;
}

// A missing registry and a device the registry does not accept are reported alike, as an invalid
// handle.
bool QVArmband::checkDevice(Error* error) {
    DeviceList* reg = DeviceList::existingDeviceList();
    if (reg && reg->isValidDevice(this)) return true;
    return fail(error, QV_ERROR_INVALID_HANDLE, qvsdk::logWarn("invalid device."));
}

// Common path of the batches. Success needs both a reply array and an error code of zero, as the
// registry can deliver replies together with an error. All three outputs may be null.
bool QVArmband::runBatch(const Array& commands, Array* replies, Error* batchError, Array* codes) {
    Error e;
    DeviceList* reg = DeviceList::existingDeviceList();
    std::optional<Array> r;
    if (reg) {
        r = reg->executeCommands(commands, *this, &e);
        // No replies and no error code would otherwise reach the caller as a failure without a
        // reason, so it is reported as busy.
        if (!r && e.code() == 0) e = errorWithCode(QV_ERROR_BUSY, kBusyCommandText);
    } else {
        e = errorWithCode(QV_ERROR_LIBRARY, "No device registry.");
    }
    // Replies are handed over even when the batch failed. writeArmbandTime() depends on this to
    // find out why the clock was refused.
    if (replies) *replies = r.value_or(Array{});
    // The codes have to be taken out here, and ok worked out, before e is moved into batchError.
    if (codes) *codes = e.userInfo().get(kQVResponseCodes).asArray();
    const bool ok = r.has_value() && e.code() == 0;
    if (batchError) *batchError = std::move(e);
    return ok;
}

// A true result also proves that a registry existed, which is why the readers use
// existingDeviceList() afterwards without testing it.
bool QVArmband::queryArmband(const Array& commands, Array* replies, Error* error) {
    Error be;
    if (runBatch(commands, replies, &be)) return true;
    return failComm(error, "Error while querying armband", be);
}

// ------------------------------------------------------------------ armband configuration

std::optional<Dict> QVArmband::readArmbandConfig(Error* error, uint32_t* usedBytes) {
    qvsdk::logInfo("Determining armband configuration.");
    if (!checkDevice(error)) return std::nullopt;
    // The capabilities line comes before the two conditional ones, which depend on the bits it
    // reports. The epoch is asked for last, so that little time passes between the armband's clock
    // reading and the host's below.
    const Array commands = {
        Value("get serial"),
        Value("get version"),
        Value("get battery"),
        Value("file size"),
        Value("get boardseries"),
        cmd("get capabilities", 0, CMD_FLAG_CONTINUE, 0),
        cmd("diag state", 0, CMD_FLAG_CONDITIONAL, kQVCapDiagnostic),
        cmd("get timezonechange", 0, CMD_FLAG_CONDITIONAL, kQVCapDST),
        Value("get epoch"),
    };
    Array replies;
    if (!queryArmband(commands, &replies, error)) return std::nullopt;
    // Taken right after the batch, so that kQVTime and kQVReferenceTime form a pair from which the
    // drift of the armband's clock can be worked out.
    const uint32_t reference = static_cast<uint32_t>(hostTime());
    DeviceList* reg = DeviceList::existingDeviceList();
    std::string serial, version;
    uint32_t major = 0, minor = 0, revision = 0, battery = 0, freePct = 0, total = 0, series = 0, caps = 0;
    uint32_t armTime = 0, diag = 0, dstTime = 0;
    int32_t zone = 0, dstOffset = 0;
    // The chain stops at the first reply that cannot be parsed, and then nothing is cached or
    // returned. Capabilities are worked out from the version reply together with the capabilities
    // reply, hence index 1 is used three times.
    bool ok = reg->parseString(replyAt(replies, 0), &serial) && reg->parseString(replyAt(replies, 1), &version) &&
              reg->parseVersion(replyAt(replies, 1), &major, &minor, &revision) &&
              reg->parseBattery(replyAt(replies, 2), &battery) &&
              reg->parseMemory(replyAt(replies, 3), &freePct, &total) &&
              reg->parseBoardSeries(replyAt(replies, 4), &series) &&
              reg->parseCapabilities(replyAt(replies, 1), replyAt(replies, 5), &caps) &&
              reg->parseEpoch(replyAt(replies, 8), &armTime, &zone);
    // Replies 6 and 7 belong to conditional lines and are parsed only if the matching bit is set.
    // Otherwise the values stay 0 and the read still succeeds.
    if (ok && (caps & kQVCapDiagnostic)) ok = reg->parseDWord(replyAt(replies, 6), &diag);
    if (ok && (caps & kQVCapDST)) ok = reg->parseTimezoneChange(replyAt(replies, 7), &dstTime, &dstOffset);
    if (!ok) {
        if (error) fail(error, QV_ERROR_PARSING, qvsdk::logError("Error parsing."));
        return std::nullopt;
    }
    if (usedBytes) {
        const Value* size = replyAt(replies, 3);
        *usedBytes = 0;
        // A used size that cannot be scanned is reported as 0 and does not fail the read, since
        // the rest of the configuration is complete by now.
        if (!CCUIUtil::ParseUnsigned(size->asString().c_str(), "FILE: ", *usedBytes, 1)) *usedBytes = 0;
    }
    // writeDSTAdjustment() stores kQVNoDSTChange when given a time of 0. Mapping it back to 0 here
    // lets a configuration that was read be written again unchanged.
    if (dstTime == kQVNoDSTChange || dstTime == 0) {
        dstTime = 0;
        dstOffset = 0;
    }
    Dict d;
    d.set(kQVSerialNumberKey, serial);
    d.set(kQVVersionString, version);
    d.set(kQVVersionMajor, major);
    d.set(kQVVersionMinor, minor);
    d.set(kQVVersionRevision, revision);
    d.set(kQVBatteryChargedPct, battery);
    d.set(kQVMemoryFreePct, freePct);
    d.set(kQVMemoryTotal, total);
    d.set(kQVTime, armTime);
    d.set(kQVReferenceTime, reference);
    d.set(kQVTimeZoneOffset, zone);
    d.set(kQVCapabilities, caps);
    d.set(kQVDiagnosticState, diag);
    d.set(kQVBoardSeries, series);
    d.set(kQVDSTTime, dstTime);
    d.set(kQVDSTOffset, dstOffset);
    // Reached only when the whole set was parsed, so the cache does not receive a half-filled
    // dictionary.
    setArmbandCache(d);
    return d;
}

// ------------------------------------------------------------------ subject configuration

std::optional<Dict> QVArmband::readSubjectConfig(Error* error) {
    qvsdk::logInfo("Determining subject configuration.");
    if (!checkDevice(error)) return std::nullopt;
    // The replies are parsed by position below: subject 0, birth 1, height 2, weight 3, sex 4,
    // handed 5, smoker 6.
    const Array commands = {Value("get subject"), Value("get birth"),  Value("get height"), Value("get weight"),
                            Value("get sex"),     Value("get handed"), Value("get smoker")};
    Array replies;
    if (!queryArmband(commands, &replies, error)) return std::nullopt;
    DeviceList* reg = DeviceList::existingDeviceList();
    std::string subject;
    uint32_t dob = 0, height = 0, weight = 0, gender = 0, handed = 0, smoker = 0;
    bool ok = reg->parseString(replyAt(replies, 0), &subject) && reg->parseDayOfBirth(replyAt(replies, 1), &dob) &&
              reg->parseUnsigned(replyAt(replies, 2), &height) && reg->parseUnsigned(replyAt(replies, 3), &weight) &&
              reg->parseGender(replyAt(replies, 4), &gender) && reg->parseHanded(replyAt(replies, 5), &handed) &&
              reg->parseSmoker(replyAt(replies, 6), &smoker);
    if (!ok) {
        if (error) fail(error, QV_ERROR_PARSING, qvsdk::logError("Error parsing."));
        return std::nullopt;
    }
    Dict d;
    d.set(kQVSubject, subject);
    d.set(kQVDob, dob);
    d.set(kQVHeight, height);
    d.set(kQVWeight, weight);
    d.set(kQVGender, gender);
    d.set(kQVHanded, handed);
    d.set(kQVSmoker, smoker);
    setSubjectCache(d);
    return d;
}

// Builds the complete set of lines before sending any, so a value refused on the way leaves the
// armband and the subject cache as they were.
bool QVArmband::writeSubjectConfig(const Dict* config, Error* error) {
    static const char* const kName = "-[QVArmband writeSubjectConfig:withError:]";
    qvsdk::logInfo("Setting subject configuration.");
    if (!config) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("subjectConfig is nil."));
    Dict working = *config;
    Array commands;
    const std::string* subject = textAt(working, kQVSubject);
    // A missing subject is sent as an empty text, which overwrites the stored one; leaving the key
    // out does not keep the old subject.
    const std::string stored = subject ? armbandSubject(*subject) : std::string();
    commands.emplace_back(builtLine(CCUIUtil::SetSubjectCmd, stored.c_str()));
    std::string birth, age, gender, handed, smoker;
    if (!buildDayOfBirthCmd(working.get(kQVDob).asUInt32(), &birth, &age))
        return fail(error, QV_ERROR_INVALID_PARAMETER, "Infalid parameter.");
    commands.emplace_back(birth);
    commands.emplace_back(age);
    commands.emplace_back(builtLine(CCUIUtil::SetHeightCmd, working.get(kQVHeight).asUInt32()));
    commands.emplace_back(builtLine(CCUIUtil::SetWeightCmd, working.get(kQVWeight).asUInt32()));
    if (!buildGenderCmd(working.get(kQVGender).asUInt32(), &gender) ||
        !buildHandedCmd(working.get(kQVHanded).asUInt32(), &handed) ||
        !buildSmokerCmd(working.get(kQVSmoker).asUInt32(), &smoker))
        return fail(error, QV_ERROR_INVALID_PARAMETER, "Invalid parameter.");
    commands.emplace_back(gender);
    commands.emplace_back(handed);
    commands.emplace_back(smoker);
    Error be;
    if (!runBatch(commands, nullptr, &be)) {
        // Once a batch has failed, some of its lines may have taken effect, so the cached subject
        // can no longer be relied on.
        clearSubjectCache();
        return failComm(error, std::string(kName) + " --- Error while setting subject config", be);
    }
    setSubjectCache(working);
    return true;
}

// Reduces a text to the form the armband hands back: ASCII characters, single blanks between
// words, none at the ends, 24 characters at most. "  Ann \t Lee " becomes "Ann Lee".
std::string QVArmband::armbandSubject(const std::string& subject) {
    // the armband's text parameter, as the command interpreter stores it
    constexpr size_t kSubjectLength = 24;
    std::string out;
    bool gap = false;
    for (char c : DeviceList::asciiForm(subject)) {
        const auto u = static_cast<unsigned char>(c);
        // the interpreter splits its line at blanks; a control character
        // would end the line or spoil the read
        if (u <= ' ' || u == 0x7F) {
            // A blank is only remembered here and written when the next visible character arrives.
            // That merges runs of blanks and drops those at the end; with nothing written yet it
            // is forgotten, which drops those at the start.
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
        if (out.size() >= kSubjectLength) break;
    }
    // A blank and a character can be added in one round, so 23 characters may grow to 25. The cut
    // to 24 then leaves the blank at the end, and the next loop takes it off, giving 23.
    out.resize(std::min(out.size(), kSubjectLength));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // the interpreter's own spelling of an empty text
    if (out == "\\0") out.clear();
    return out;
}

// Stricter than writeSubjectConfig(), which does not call it: a birth date of 0 can be written as
// "no date" but counts as incomplete here.
bool QVArmband::isValidSubjectConfig(const Dict* c) {
    if (!c) return false;
    auto oneOrTwo = [&](const char* k) {
        uint32_t v = c->get(k).asUInt32();
        return v == 1 || v == 2;
    };
    return c->get(kQVDob).asUInt32() != 0 && c->get(kQVHeight).asUInt32() != 0 && c->get(kQVWeight).asUInt32() != 0 &&
           oneOrTwo(kQVGender) && oneOrTwo(kQVHanded) && oneOrTwo(kQVSmoker);
}

// ------------------------------------------------------------------ display configuration

std::optional<Dict> QVArmband::readDisplayConfig(Error* error) {
    if (!checkDevice(error)) return std::nullopt;
    const Array commands = {
        cmd("get version", 0, CMD_FLAG_STOP, 0),
        cmd("get capabilities", 0, CMD_FLAG_STOP, 0),
        cmd("get eetarget", 0, CMD_FLAG_STOP, 0),
        Value("get steptarget"),
        Value("get modtarget"),
        Value("get modthreshold"),
        Value("get vigtarget"),
        Value("get vigthreshold"),
        Value("get secondactivity"),
        Value("bin show"),
        cmd("get display1224", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
        cmd("get welcomemsg", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
        cmd("get eegoal", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
        cmd("get stepgoal", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
        cmd("get modgoal", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
        cmd("get viggoal", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay),
    };
    Array replies;
    if (!queryArmband(commands, &replies, error)) return std::nullopt;
    DeviceList* reg = DeviceList::existingDeviceList();
    uint32_t caps = 0;
    if (!reg->parseCapabilities(replyAt(replies, 0), replyAt(replies, 1), &caps)) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
        return std::nullopt;
    }
    // Checked before the other replies are parsed, so an armband without a display is reported as
    // unsupported and not as a parse error. writeReminders() relies on that distinction.
    if (!(caps & (kQVCapDisplay | kQVCapBluetooth))) {
        fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logError("Device does not support display device."));
        return std::nullopt;
    }
    uint32_t ee = 0, steps = 0, mod = 0, modTh = 0, vig = 0, vigTh = 0, mode = 0;
    int32_t bins[QV_BIN_VALUE_COUNT] = {};
    bool ok = reg->parseUnsigned(replyAt(replies, 2), &ee) && reg->parseUnsigned(replyAt(replies, 3), &steps) &&
              reg->parseUnsigned(replyAt(replies, 4), &mod) && reg->parseUnsigned(replyAt(replies, 5), &modTh) &&
              reg->parseUnsigned(replyAt(replies, 6), &vig) && reg->parseUnsigned(replyAt(replies, 7), &vigTh) &&
              reg->parseUnsigned(replyAt(replies, 8), &mode) && reg->parseBinValues(replyAt(replies, 9), bins);
    Dict d;
    d.set(kQVnDeviceKey, uint32_t{0});
    uint32_t displayTime = 0;
    std::string texts[5];
    const bool own = (caps & kQVCapDisplay) != 0;
    // An armband with Bluetooth but no display of its own skips this block, and its result has
    // neither a clock format nor message keys.
    if (ok && own) {
        // a skipped line reads as the 12-hour clock and as an empty text
        auto skipped = [&](size_t i) {
            const Value* v = replyAt(replies, i);
            return !v || v->isNull();
        };
        if (!skipped(10)) ok = reg->parseDisplayTime(replyAt(replies, 10), &displayTime);
        for (size_t i = 0; ok && i < 5; ++i)
            if (!skipped(11 + i)) ok = reg->parseString(replyAt(replies, 11 + i), &texts[i]);
    }
    if (!ok) {
        if (error) fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
        return std::nullopt;
    }
    d.set(kQVEETarget, ee);
    d.set(kQVStepsTarget, steps);
    d.set(kQVModTarget, mod);
    // The armband counts thresholds in thousandths, the dictionary in whole units: 3000 becomes
    // 3.0.
    d.set(kQVModThreshold, modTh * 1000.0 / 1000000.0);
    d.set(kQVVigTarget, vig);
    d.set(kQVVigThreshold, vigTh * 1000.0 / 1000000.0);
    d.set(kQVDisplayMode, mode);
    Array binArray;
    for (int32_t b : bins) binArray.emplace_back(b);
    d.set(kQVBinValues, std::move(binArray));
    // Marks the bins as usable, so that writeDisplayConfig() sends them again when this dictionary
    // is written back.
    d.set(kQVBinValuesValid, true);
    if (own) {
        d.set(kQVDisplayTime, displayTime);
        const char* keys[5] = {kQVWelcomeMsg, kQVEEGoalMsg, kQVStepsGoalMsg, kQVModGoalMsg, kQVVigGoalMsg};
        for (int i = 0; i < 5; ++i) d.set(keys[i], texts[i]);
        // 1 stands for the armband's own display and 2 for a Bluetooth one. An armband with both
        // reports 1; writeDisplayConfig() checks the same numbers against the capabilities.
        d.set(kQVnDeviceKey, uint32_t{1});
    } else {
        d.set(kQVnDeviceKey, uint32_t{2});
    }
    setDisplayCache(d);
    return d;
}

namespace {
// The writing names, parallel to kMessageKeys: index i has to mean the same message in both. They
// differ from the reading commands, where "get eegoal" pairs with "eegoalmsg".
const char* const kMessageNames[5] = {"welcomemsg", "eegoalmsg", "stepgoalmsg", "modgoalmsg", "viggoalmsg"};
const char* const kMessageKeys[5] = {kQVWelcomeMsg, kQVEEGoalMsg, kQVStepsGoalMsg, kQVModGoalMsg, kQVVigGoalMsg};
}  // namespace

// Checks the configuration against the armband's capabilities, builds the whole batch, and sends
// it only when no value was refused. Reminder texts are part of the batch although the caller does
// not pass them.
bool QVArmband::writeDisplayConfig(const Dict* config, int flags, Error* error) {
    static const char* const kName = "-[QVArmband writeDisplayConfig:flags:withError:]";
    qvsdk::logDebug("%s --- Setting display configuration.", kName);
    if (!checkDevice(error)) return false;
    if (!config) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("displayConfig is NULL."));
    const Dict& c = *config;
    // Capabilities are read from the armband itself and not from the cache; as a side effect the
    // armband cache is renewed. The detailed cause of a failed read is dropped in favour of a
    // general communication error.
    auto armband = readArmbandConfig(nullptr);
    if (!armband) return fail(error, QV_ERROR_DEVICE_COMM, qvsdk::logWarn("displayConfig is not read."));
    const uint32_t caps = armband->get(kQVCapabilities).asUInt32();
    if (!(caps & (kQVCapDisplay | kQVCapBluetooth)))
        return fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logWarn("Armband does not support any displays."));
    const int32_t nDevice = c.get(kQVnDeviceKey).asInt32();
    if (nDevice == 2 && !(caps & kQVCapBluetooth))
        return fail(error, QV_ERROR_INVALID_PARAMETER,
                    qvsdk::logWarn("Armband does not support Bluetooth display device."));
    if (nDevice == 1 && !(caps & kQVCapDisplay))
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("Armband does not support display device."));
    // Without display messages to write the target display does not matter, so an unknown nDevice
    // is tolerated then, but 1 and 2 are still checked against the capabilities.
    if (nDevice != 1 && nDevice != 2 && !(flags & kQVWriteNoDisplayMessages))
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("Unrecognized nDevice value: %d.", nDevice));
    const uint32_t mode = c.get(kQVDisplayMode).asUInt32();
    CStr modeLine, modThLine, vigThLine;
    if (!CCUIUtil::SetDisplayModeCmd(mode, modeLine))
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid uDisplayMode value: %u", mode));
    if (!CCUIUtil::SetThresholdCmd("modthreshold", c.get(kQVModThreshold).asDouble(), modThLine) ||
        !CCUIUtil::SetThresholdCmd("vigthreshold", c.get(kQVVigThreshold).asDouble(), vigThLine))
        return fail(error, QV_ERROR_INVALID_PARAMETER,
                    qvsdk::logError("Invalid threshold value: %g, %g", c.get(kQVModThreshold).asDouble(),
                                    c.get(kQVVigThreshold).asDouble()));

    Array commands;
    commands.emplace_back(builtLine(CCUIUtil::SetCalorieTargetCmd, c.get(kQVEETarget).asUInt32()));
    commands.emplace_back(builtLine(CCUIUtil::SetStepsTargetCmd, c.get(kQVStepsTarget).asUInt32()));
    commands.emplace_back(builtLine(CCUIUtil::SetModerateTargetCmd, c.get(kQVModTarget).asUInt32()));
    commands.emplace_back(builtLine(CCUIUtil::SetVigorousTargetCmd, c.get(kQVVigTarget).asUInt32()));
    commands.emplace_back(modThLine.Buffer());
    commands.emplace_back(vigThLine.Buffer());
    commands.emplace_back(modeLine.Buffer());
    // Has to precede the "bin set" lines, or it would wipe the values just written. It is sent
    // even if no bins follow, which leaves them reset.
    commands.emplace_back("bin reset");
    std::string clockLine;
    if (!buildDisplayTimeCmd(c.get(kQVDisplayTime).asUInt32(), &clockLine))
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Parse error"));
    commands.push_back(cmd(clockLine, 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay));
    // Message and reminder texts have to follow this line to survive it. That is why the reminder
    // texts are sent again below.
    commands.push_back(cmd("file msgerase", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay));
    // The flag covers the bins as well as the messages: with it set, neither is sent and the bin
    // values are not checked.
    if (!(flags & kQVWriteNoDisplayMessages)) {
        if (caps & kQVCapDisplay) {
            for (int i = 0; i < 5; ++i)
                commands.emplace_back(*buildStringCmd(kMessageNames[i], textAt(c, kMessageKeys[i])));
        } else if (c.get(kQVBlueReservedKey).asUInt32() != 0) {
            return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Bluetooth reserved value not set to 0"));
        }
        if (c.get(kQVBinValuesValid).asBool()) {
            const Value& bv = c.get(kQVBinValues);
            // A longer array is accepted and its surplus ignored; a shorter one is refused,
            // because the loop below reads a fixed number of entries.
            if (!bv.isArray() || bv.asArray().size() < QV_BIN_VALUE_COUNT)
                return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid bin values."));
            for (size_t i = 0; i < QV_BIN_VALUE_COUNT; ++i) {
                // Read as 64 bits so that the range check sees the real number; a narrower read
                // could bring 65536 or -1 into the allowed range.
                const int64_t v = bv.asArray()[i].asInt64();
                // the armband keeps 16-bit bins
                if (v < 0 || v > 65535)
                    return fail(error, QV_ERROR_INVALID_PARAMETER,
                                qvsdk::logError("Invalid bin value: %lld", static_cast<long long>(v)));
                commands.emplace_back(format("bin set %zu %d", i, static_cast<int>(v)));
            }
        }
    }
    // Index of the first reminder line, if there are any. Without them it equals the final size
    // and the check for refused texts has nothing to do.
    size_t firstText = commands.size();
    if (!(flags & kQVWriteNoReminderTexts) && (caps & kQVCapDisplay)) {
        // The cached reminders save a round trip. If there are none they are read now, before the
        // batch runs, because the erase line in it removes the texts.
        std::optional<Array> rem = reminderCache();
        if (!rem) {
            Error re;
            rem = readReminders(&re);
            if (!rem) {
                if (error) *error = re;
                return false;
            }
        }
        // Static so that the reference e has something lasting to bind to. A missing or malformed
        // entry then sends the empty-text marker for its slot.
        static const Dict kEmpty;
        for (unsigned n = 0; n < QV_REMINDER_COUNT; ++n) {
            const Dict& e = n < rem->size() && (*rem)[n].isDict() ? (*rem)[n].asDict() : kEmpty;
            commands.emplace_back(reminderTextCmd(n, textAt(e, kQVReminderMsg)));
        }
    }
    Array replies;
    Error be;
    if (!runBatch(commands, &replies, &be)) {
        clearDisplayCache();
        return failComm(error, std::string(kName) + " --- Error while setting display config", be);
    }
    // A refused reminder line does not fail the batch, so the replies are searched for it. The
    // earlier lines are not searched; only an error of the batch itself reports them.
    for (size_t i = firstText; i < commands.size(); ++i) {
        if (refusedReply(replyAt(replies, i))) {
            clearDisplayCache();
            return failComm(error, std::string(kName) + " --- Error while setting display config", 501,
                            trimmed(replyText(replyAt(replies, i))));
        }
    }
    setDisplayCache(c);
    return true;
}

// ------------------------------------------------------------------ reminders

std::optional<Array> QVArmband::readReminders(Error* error) {
    qvsdk::logInfo("Retrieving reminders.");
    if (!checkDevice(error)) return std::nullopt;
    Array commands = {Value("remind list")};
    for (int n = 0; n < QV_REMINDER_COUNT; ++n)
        commands.push_back(cmd(format("remind %d gettext", n), n, CMD_FLAG_CONDITIONAL, kQVCapDisplay));
    Array replies;
    if (!queryArmband(commands, &replies, error)) return std::nullopt;
    // Each reply is matched to its slot by position alone, so a missing one could attach a text to
    // the wrong reminder.
    if (replies.size() != commands.size()) {
        fail(error, QV_ERROR_DEVICE_COMM,
             qvsdk::logError("Error while querying armband: %zu replies to %zu lines.", replies.size(),
                             commands.size()));
        return std::nullopt;
    }
    DeviceList* reg = DeviceList::existingDeviceList();
    tagQVREMINDERS rec;
    // Clearing the record first makes any field the parsers leave alone read as 0 or as an empty
    // text. The size has to be set after it, or the memset would wipe it.
    std::memset(&rec, 0, sizeof rec);
    rec.lStructSize = QV_SIZE_REMINDERS;
    bool ok = reg->parseReminders(replyAt(replies, 0), &rec);
    for (unsigned n = 0; ok && n < QV_REMINDER_COUNT; ++n) ok = reg->parseReminderMsg(replyAt(replies, n + 1), n, &rec);
    if (!ok) {
        fail(error, QV_ERROR_PARSING, "Error parsing.");
        return std::nullopt;
    }
    Array out;
    for (const tagQVREMINDER& r : rec.reminders) {
        Dict e;
        e.set(kQVReminderTime, r.nTime);
        e.set(kQVReminderMsg, DeviceUtils::stringForCString(r.szMessage, sizeof r.szMessage));
        out.emplace_back(std::move(e));
    }
    setReminderCache(out);
    return out;
}

// Writes the times, erases the stored messages, then sends the reminder texts and display messages
// again. Each part the flags leave out is not restored after the erase.
bool QVArmband::writeReminders(const Array* reminders, int flags, Error* error) {
    static const char* const kName = "-[QVArmband writeReminders:flags:withError:]";
    qvsdk::logInfo("%s --- Setting reminders.", kName);
    if (!checkDevice(error)) return false;
    if (!reminders) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("reminders is nil."));
    if (reminders->size() < QV_REMINDER_COUNT)
        return fail(error, QV_ERROR_INVALID_PARAMETER,
                    qvsdk::logWarn("Invalid reminder size: %u.", static_cast<unsigned>(reminders->size())));
    static const Dict kEmpty;
    auto entry = [&](unsigned n) -> const Dict& {
        return (*reminders)[n].isDict() ? (*reminders)[n].asDict() : kEmpty;
    };
    Array commands;
    std::vector<size_t> checked;  // the lines whose "501" reply fails the write
    bool anyText = false;
    // A first pass over all entries, so that one bad time stops the write before any line is
    // built. It also finds out whether there is any text to send.
    for (unsigned n = 0; n < QV_REMINDER_COUNT; ++n) {
        const int32_t t = entry(n).get(kQVReminderTime).asInt32();
        // Times are hours and minutes in decimal, with -1 for no reminder. 2359 passes; 1260 fails
        // because 1260 % 100 = 60, and 2400 because 2400 / 100 = 24.
        if (t != -1 && (t < 0 || t / 100 > 23 || t % 100 > 59))
            return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid reminder time: %d", t));
        const std::string* text = textAt(entry(n), kQVReminderMsg);
        if (text && !text->empty()) anyText = true;
    }
    for (unsigned n = 0; n < QV_REMINDER_COUNT; ++n) {
        const int32_t t = entry(n).get(kQVReminderTime).asInt32();
        if (t == -1) {
            commands.emplace_back(format("remind %u cancel", n));
        } else {
            // The index is noted before the line is added, so it equals the line's own position
            // and later the position of its reply.
            checked.push_back(commands.size());
            commands.emplace_back(format("remind %u at %u", n, static_cast<unsigned>(t)));
        }
    }
    // These slots are cancelled on each write, whatever the caller passed. The fixed range has to
    // stay clear of the slots set above, since a cancel coming later would undo them.
    for (unsigned n = 6; n < 12; ++n) commands.emplace_back(format("remind %u cancel", n));
    commands.push_back(cmd("file msgerase", 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay));
    // The capabilities are needed only when there is a text to send. With blank texts alone the
    // read is skipped, and an armband without a display takes the times without complaint.
    if (!(flags & kQVWriteNoReminderTexts) && anyText) {
        Error ae;
        auto armband = readArmbandConfig(&ae);
        if (!armband || ae.code() != 0) {
            if (error) *error = ae;
            return false;
        }
        tagQVARMBANDCONFIG rec;
        if (!DeviceUtils::armbandDictionary(&*armband, &rec) || !(rec.dwCapabilities & kQVCapDisplay))
            return fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logWarn("Armband does not support reminder messages."));
        // Slots without a text are sent too, with the marker, so that each slot ends in a defined
        // state.
        for (unsigned n = 0; n < QV_REMINDER_COUNT; ++n) {
            checked.push_back(commands.size());
            commands.push_back(
                cmd(reminderTextCmd(n, textAt(entry(n), kQVReminderMsg)), 0, CMD_FLAG_CONDITIONAL, kQVCapDisplay));
        }
    }
    if (!(flags & kQVWriteNoDisplayMessages)) {
        Error de;
        // The messages have to be fetched now, before the batch with its erase line runs;
        // afterwards there would be nothing left to restore.
        auto display = readDisplayConfig(&de);
        // An armband without any display is no reason to fail, as the times can still be written.
        // The message lines are then built from an empty dictionary and skipped by their
        // capability condition.
        if (!display && de.code() != QV_ERROR_UNSUPPORTED)
            return fail(error, static_cast<int>(de.code()), "Could not determine display configuration.");
        static const Dict kNone;
        const Dict& dc = display ? *display : kNone;
        for (int i = 0; i < 5; ++i)
            commands.push_back(cmd(*buildStringCmd(kMessageNames[i], textAt(dc, kMessageKeys[i])), 0,
                                   CMD_FLAG_CONDITIONAL, kQVCapDisplay));
    }
    Array replies;
    Error be;
    if (!runBatch(commands, &replies, &be)) {
        clearReminderCache();
        return failComm(error, "Error while setting reminders", be);
    }
    // Only the "at" and "settext" lines are checked. A 501 answer to a cancel is let pass.
    for (size_t i : checked) {
        if (refusedReply(replyAt(replies, i))) {
            clearReminderCache();
            return failComm(error, "Error while setting reminders", 501, trimmed(replyText(replyAt(replies, i))));
        }
    }
    setReminderCache(*reminders);
    return true;
}

// ------------------------------------------------------------------ clock and daylight-saving change

uint32_t QVArmband::canonicalDateGMT(int64_t time, int32_t tzOffset) {
    // The offset counts hours. The product is formed in unsigned arithmetic because signed
    // overflow would be undefined for an extreme offset.
    const int32_t shift = static_cast<int32_t>(static_cast<uint32_t>(tzOffset) * 3600u);
    // Shifting first and splitting as UTC gives the local date. 1700000000 is 22:13 on 14 November
    // 2023 UTC: offset 1 gives 20231114, offset 2 gives 20231115.
    const time_t t = static_cast<time_t>(time + static_cast<int64_t>(shift));
    struct tm utc {};
    // A time that cannot be split into a date gives 0, which no real date equals.
    if (!gmtime_r(&t, &utc)) return 0;
    return static_cast<uint32_t>(utc.tm_year + 1900) * 10000u + static_cast<uint32_t>(utc.tm_mon + 1) * 100u +
           static_cast<uint32_t>(utc.tm_mday);
}

// Success is judged by the error code alone, as the command's result is discarded. The device's
// own value is changed only after the armband has taken the new one.
bool QVArmband::setLastDataUpdate(uint32_t value, Error* error) {
    DeviceList* reg = DeviceList::existingDeviceList();
    Error e;
    if (reg) {
        (void)reg->executeCommand(builtLine(CCUIUtil::SetLastDataUpdateCmd, value), *this, &e);
    } else {
        e = errorWithCode(QV_ERROR_LIBRARY, "No device registry.");
    }
    if (e.code() != 0) return failComm(error, "Error while querying armband", e);
    setValue(Value(value), kQVLastDataUpdate);
    return true;
}

// Sets clock and zone, then writes the last data update again if only the zone moved within the
// same local date. Time 0 stands for the server's clock.
bool QVArmband::writeArmbandTime(uint32_t time, int32_t tzOffset, Error* error) {
    if (!checkDevice(error)) return false;
    if (time == 0) {
        time = static_cast<uint32_t>(serverTime());
        // an unknown server clock would set the armband to 1970
        if (time == 0)
            return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Error: invalid time value: %u", time));
    }
    CStr epochLine;
    if (!CCUIUtil::SetTimezoneOffsetCmd(time, tzOffset, epochLine))
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid timezone offset: %d", tzOffset));
    // The old clock and the last data update are read in the same batch ahead of the line that
    // sets the time, so they describe the state before the change.
    const Array commands = {Value("get epoch"),
                            cmd("get lastdataupdate", 0, CMD_FLAG_CONTINUE | CMD_FLAG_CONDITIONAL, kQVCapDisplay),
                            Value("file size"), Value(epochLine.Buffer())};
    Array replies;
    Error be;
    const bool ok = runBatch(commands, &replies, &be);
    // Dropped on success and failure alike: the cached time and zone are out of date if the line
    // took effect, and after an error that is not known.
    clearArmbandCache();
    DeviceList* reg = DeviceList::existingDeviceList();
    if (!ok) {
        // The "file size" reply is available even though the batch failed, and it tells an armband
        // that still holds data from one that failed for another reason.
        if (reg && reg->armbandHasData(replyAt(replies, 2)))
            return fail(error, QV_ERROR_ARMBAND_NOT_EMPTY,
                        qvsdk::logError("Error: cannot set time when armband has sensor data."));
        // With a time above this bound the failure is put down to communication; with a smaller
        // one the time itself is reported as invalid.
        if (time > 1000000000u) return failComm(error, "Error while setting armband time", be);
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Error: invalid time value: %u", time));
    }
    const Value* ldu = replyAt(replies, 1);
    // The line is skipped without a display, so there is nothing to restore. The clock is already
    // set, hence the result is true.
    if (!ldu || ldu->isNull()) return true;
    uint32_t prevTime = 0, lastUpdate = 0;
    int32_t prevZone = 0;
    // an unreadable previous clock counts as another date
    if (!reg->parseEpoch(replyAt(replies, 0), &prevTime, &prevZone)) return true;
    if (!reg->parseLastDataUpdate(ldu, &lastUpdate)) {
        if (error) fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
        return false;
    }
    // With an unchanged zone or no recorded update there is nothing to write again.
    if (prevZone == tzOffset || lastUpdate == 0) return true;
    // Compares local dates, each in its own zone. Moving from offset 0 to 1 at 22:13 stays on the
    // same date and the value is restored; offset 2 lands on the next date and it is left alone.
    if (canonicalDateGMT(prevTime, prevZone) != canonicalDateGMT(time, tzOffset)) return true;
    Error le;
    if (!setLastDataUpdate(lastUpdate, &le)) return failComm(error, "Error resetting last data update", le);
    return true;
}

// Plans a clock change for a later moment. Time 0 removes the planned change, but the offset
// passed with it still has to be within 14 hours either way.
bool QVArmband::writeDSTAdjustment(uint32_t time, int32_t tzOffset, Error* error) {
    if (!checkDevice(error)) return false;
    // Compared in 64 bits, so the server's time is not cut to 32. A time equal to the server's is
    // accepted, and 0 skips the check because it means removal.
    if (const int64_t service = serverTime(); time != 0 && static_cast<int64_t>(time) < service) {
        fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid adjust time: %u", time));
        // the caller can tell how far its clock is from the service's
        if (error) {
            error->userInfo().set(kQVServiceTime, static_cast<long long>(service));
            error->userInfo().set(kQVAdjustTime, static_cast<long long>(time));
        }
        return false;
    }
    if (tzOffset < -14 || tzOffset > 14)
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("Invalid timezone offset: %d", tzOffset));
    if (time == 0) {
        // 0 is the callers' word for "no change", kQVNoDSTChange the armband's.
        // readArmbandConfig() translates in the other direction.
        time = kQVNoDSTChange;
        tzOffset = 0;
    }
    const Array commands = {cmd(builtLine(CCUIUtil::SetDSTAdjustmentCmd, time, tzOffset), 0,
                                CMD_FLAG_STOP | CMD_FLAG_CONDITIONAL, kQVCapDST)};
    Array codes;
    Error be;
    const bool ok = runBatch(commands, nullptr, &be, &codes);
    clearArmbandCache();
    if (!ok) return failComm(error, "Error while setting armband DST", be);
    // The batch can succeed although its only line did not, so that line's own code decides. A
    // missing code counts as -1 and therefore as a failure.
    const int32_t first = codes.empty() ? -1 : codes[0].asInt32();
    if (first == -2) return fail(error, QV_ERROR_UNSUPPORTED, "Reminders not supported.");
    // a refused or unanswered line is no success
    if (first == -1) return failComm(error, "Error while setting armband DST", -1, "the armband refused the change.");
    return true;
}

// ------------------------------------------------------------------ Bluetooth, base class

std::optional<Dict> QVArmband::readBluetoothConfig(Error* error) {
    static const char* const kName = "-[QVArmband readBluetoothConfigWithError:]";
    qvsdk::logInfo("%s --- Determining Bluetooth configuration.", kName);
    if (!checkDevice(error)) return std::nullopt;
    const Array commands = {Value("get version"), cmd("get capabilities", 0, CMD_FLAG_STOP, 0),
                            cmd("get bluetoothaddr", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth),
                            cmd("get bluetoothname", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth)};
    Array replies;
    Error be;
    if (!runBatch(commands, &replies, &be)) {
        failComm(error, std::string(kName) + " --- Error while querying armband", be);
        return std::nullopt;
    }
    uint32_t caps = 0;
    if (!CCUIUtil::ParseCapabilities(replyText(replyAt(replies, 0)).c_str(), replyText(replyAt(replies, 1)).c_str(),
                                     caps)) {
        fail(error, QV_ERROR_PARSING,
             qvsdk::logError("%s --- Capability parsing error %s", kName, describe(replies).c_str()));
        return std::nullopt;
    }
    if (!(caps & kQVCapBluetooth)) {
        fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logInfo("%s --- capabilities: %d", kName, static_cast<int>(caps)));
        return std::nullopt;
    }
    Dict d;
    // The address stays a text here, with a placeholder if the reply has none. QVRX720 stores an
    // array of six numbers under the same key, so readers have to look at the type.
    d.set(kQVBluetoothAddresses, afterColon(replyAt(replies, 2)).value_or("<none set>"));
    std::string name = afterColon(replyAt(replies, 3)).value_or("");
    // a cleared name is kept as the empty-text marker
    if (name == std::string(1, CCUIUtil::kEmptyTextMarker)) name.clear();
    d.set(kQVBluetoothName, name);
    return d;
}

bool QVArmband::writeBluetoothConfig(const Dict* config, int flags, Error* error) {
    qvsdk::logInfo("Setting bluetooth configuration.");
    if (!checkDevice(error)) return false;
    if (!config) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("bluetoothConfig is NULL."));
    std::string name;
    // A reset sends an empty name and does not need the name key, but config itself still has to
    // be given.
    if (!(flags & kQVWriteBluetoothReset)) {
        const std::string* n = textAt(*config, kQVBluetoothName);
        if (!n)
            return fail(
                error, QV_ERROR_INVALID_PARAMETER,
                qvsdk::logWarn("bluetoothConfig Dictionary missing [%s] key with config data.", kQVBluetoothName));
        name = *n;
    }
    CStr line;
    (void)CCUIUtil::SetBluetoothNameCmd(name.c_str(), line);
    const Array commands = {Value("get version"), cmd("get capabilities", 0, CMD_FLAG_STOP, 0),
                            cmd(line.Buffer() ? line.Buffer() : "", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth)};
    Array replies;
    Error be;
    if (!runBatch(commands, &replies, &be)) return failComm(error, "Error while setting bluetooth config", be);
    uint32_t caps = 0;
    if (!CCUIUtil::ParseCapabilities(replyText(replyAt(replies, 0)).c_str(), replyText(replyAt(replies, 1)).c_str(),
                                     caps))
        return fail(error, QV_ERROR_PARSING, qvsdk::logError("Capability parsing error %s", describe(replies).c_str()));
    // Checked only after the batch: without the capability the name line was skipped, so the
    // armband is unchanged when this error is returned.
    if (!(caps & kQVCapBluetooth))
        return fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logInfo("capabilities: %d", static_cast<int>(caps)));
    return true;
}

// ------------------------------------------------------------------ Bluetooth, RX720

std::optional<Dict> QVRX720::readBluetoothConfig(Error* error) {
    static const char* const kName = "-[QVRX720 readBluetoothConfigWithError:]";
    qvsdk::logInfo("%s --- Determining Bluetooth configuration.", kName);
    const Array commands = {Value("get version"), cmd("get capabilities", 0, CMD_FLAG_STOP, 0),
                            cmd("get bluetoothaddr", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth),
                            cmd("get bluetoothname", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth)};
    Array replies;
    if (!queryArmband(commands, &replies, error)) return std::nullopt;
    // An empty array would otherwise show up below as a parse error; here it is reported as a
    // communication failure.
    if (replies.empty()) {
        failComm(error, "Error while querying armband", 0, "no replies.");
        return std::nullopt;
    }
    DeviceList* reg = DeviceList::existingDeviceList();
    uint32_t caps = 0;
    if (!reg->parseCapabilities(replyAt(replies, 0), replyAt(replies, 1), &caps)) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
        return std::nullopt;
    }
    if (!(caps & kQVCapBluetooth)) {
        fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logError("Device does not support bluetooth."));
        return std::nullopt;
    }
    int32_t address[6] = {};
    std::string name;
    // Unlike the base class, which fills in a placeholder, an address or name that cannot be
    // parsed fails the whole read.
    if (!reg->parseBluetoothAddr(replyAt(replies, 2), address) || !reg->parseString(replyAt(replies, 3), &name)) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
        return std::nullopt;
    }
    Array a;
    for (int32_t b : address) a.emplace_back(b);
    Dict d;
    d.set(kQVBluetoothAddresses, std::move(a));
    d.set(kQVBluetoothName, name);
    qvsdk::logDebug("%s --- Bluetooth configuration. %s", kName, describe(Array{Value(name)}).c_str());
    return d;
}

// Replaces the base version because a reset here takes several lines from ClearBluetoothCmds()
// instead of one empty name, and because the cached configuration has to be dropped after a write.
bool QVRX720::writeBluetoothConfig(const Dict* config, int flags, Error* error) {
    qvsdk::logInfo("Setting Bluetooth configuration.");
    if (!config) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("bluetoothConfig is NULL."));
    Array commands = {cmd("get version", 0, CMD_FLAG_STOP, 0), cmd("get capabilities", 0, CMD_FLAG_STOP, 0)};
    if (flags & kQVWriteBluetoothReset) {
        std::vector<CStr> lines;
        CCUIUtil::ClearBluetoothCmds(lines);
        for (auto& l : lines)
            commands.push_back(cmd(l.Buffer() ? l.Buffer() : "", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth));
    } else {
        const std::string* name = textAt(*config, kQVBluetoothName);
        if (!name) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logError("bluetooth name invalid."));
        CStr line;
        (void)CCUIUtil::SetBluetoothNameCmd(name->c_str(), line);
        commands.push_back(cmd(line.Buffer() ? line.Buffer() : "", 0, CMD_FLAG_CONDITIONAL, kQVCapBluetooth));
    }
    Array replies;
    Error be;
    if (!runBatch(commands, &replies, &be)) {
        // The write may have been carried out in part, so the cached configuration is dropped
        // along with its public values.
        clearBluetoothConfigCache();
        return failComm(error, "Error while querying armband", be);
    }
    DeviceList* reg = DeviceList::existingDeviceList();
    uint32_t caps = 0;
    if (!reg->parseCapabilities(replyAt(replies, 0), replyAt(replies, 1), &caps))
        return fail(error, QV_ERROR_PARSING, qvsdk::logError("Error: parsing."));
    if (!(caps & kQVCapBluetooth))
        return fail(error, QV_ERROR_UNSUPPORTED, qvsdk::logError("Device does not support bluetooth."));
    // The cache is emptied and not filled with config, so the new name does not show in the public
    // information until a configuration is cached again.
    clearBluetoothConfigCache();
    return true;
}

// Returns a copy made under the lock, so the caller can keep using it while another thread
// replaces the cache.
std::optional<Dict> QVRX720::bluetoothConfigCache() const {
    std::lock_guard<std::mutex> l(cacheMutex_);
    return bluetoothConfigCache_;
}

void QVRX720::setBluetoothConfigCache(const std::optional<Dict>& cache) {
    {
        // The lock covers only the member. setValue() runs after its release, so cacheMutex_ is
        // not held during that call. Passing nullopt empties the cache but leaves the public
        // values in place.
        std::lock_guard<std::mutex> l(cacheMutex_);
        bluetoothConfigCache_ = cache;
    }
    if (cache)
        for (const auto& [key, value] : *cache) setValue(value, key);
}

void QVRX720::clearBluetoothConfigCache() {
    std::optional<Dict> old;
    {
        std::lock_guard<std::mutex> l(cacheMutex_);
        // The swap empties the cache and keeps its old keys in a local copy, which the loop needs
        // after the lock is gone. A second call finds nothing and changes nothing.
        old.swap(bluetoothConfigCache_);
    }
    if (old)
        for (const auto& [key, value] : *old)
            if (key != kQVBluetoothAddresses) setValue(Value(), key);
}
