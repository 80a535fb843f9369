// The settings the emulated armband's firmware keeps: version, clock and
// zone, the daylight-saving change, the message store's contents, the
// transient counters, what a flash resets, and the silence after a reboot.
#include <qvemu/ArmbandModel.h>

#include <libcui/crb.h>

#include <algorithm>
#include <cstring>

namespace qvemu {
namespace {

constexpr std::uint16_t kVersion = 14;
constexpr std::uint16_t kClock = 16;
constexpr std::uint16_t kDst = 115;
// preload() stores the same number in parameter 115, so a flash brings back the initial state.
constexpr std::uint32_t kNoDstChange = 2147483646u;

const crbstruct* asCrb(const Record& r) { return reinterpret_cast<const crbstruct*>(r.data()); }
crbstruct* asCrb(Record& r) { return reinterpret_cast<crbstruct*>(r.data()); }

// Little-endian, as the values go over the air: 1000 becomes E8 03 00 00. The caller keeps at + 4
// within the value.
void put32(ParamValue& v, std::size_t at, std::uint32_t x) {
    for (std::size_t b = 0; b < 4; ++b) v[at + b] = static_cast<std::uint8_t>(x >> (8 * b));
}
std::uint32_t get32(const ParamValue& v, std::size_t at) {
    std::uint32_t x = 0;
    for (std::size_t b = 0; b < 4; ++b) x |= static_cast<std::uint32_t>(v[at + b]) << (8 * b);
    return x;
}
// Stops at the first NUL, or at the value's end for a text that fills it.
std::string textOf(const ParamValue& v) {
    const char* p = reinterpret_cast<const char*>(v.data());
    return std::string(p, strnlen(p, v.size()));
}

}  // namespace

// The order is part of the contract: messages() returns its texts in it.
const std::array<std::uint16_t, 5>& ArmbandModel::messageParams() {
    // welcome, step goal, EE goal, moderate goal, vigorous goal
    static const std::array<std::uint16_t, 5> ids{107, 101, 102, 103, 104};
    return ids;
}

// transientCounters() uses the same order, so index 0 is parameter 87 and index 12 is parameter
// 111.
const std::array<std::uint16_t, 13>& ArmbandModel::transientParams() {
    static const std::array<std::uint16_t, 13> ids{87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 111};
    return ids;
}

// The clock source runs with mutex_ held, so it must not call a method of the model that locks.
std::chrono::nanoseconds ArmbandModel::settingsNowLocked() const {
    if (clockSource_) return clockSource_();
    return std::chrono::steady_clock::now().time_since_epoch();
}

// The stored parameter is only the time at clockSetAt_; the running time is worked out here and
// not written back. With 1000 stored at 5 s, a call at 7.9 s gives 1002, as parts of a second are
// cut. A stopped clock returns the stored value. The caller holds mutex_.
std::uint32_t ArmbandModel::clockNowLocked() const {
    auto it = params_.find(kClock);
    std::uint32_t base = it == params_.end() ? 0 : get32(it->second, 0);
    if (!clockRunning_) return base;
    auto elapsed = settingsNowLocked() - clockSetAt_;
    // A source that steps backwards holds the clock at its base instead of taking it to an earlier
    // time.
    if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
    return base + static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The end itself is no longer silent. A deadline that has passed may stay set, since the
// comparison makes it harmless.
bool ArmbandModel::silentLocked() const { return silentUntil_ && settingsNowLocked() < *silentUntil_; }

// Packets during a silence never get this far in handle(), so a second reboot request doesn't
// prolong it.
void ArmbandModel::noteBootLocked() {
    if (rebootSilence_.count() > 0) silentUntil_ = settingsNowLocked() + rebootSilence_;
}

// The clock's get and set; nullopt for every other request.
std::optional<Record> ArmbandModel::answerSettings(const Record& request) {
    const std::uint8_t code = request[0];
    // Only a running clock without a scripted fault is answered here. If it stands still, the
    // stored value is already the time, and a scripted status or wrong id is applied by
    // answerParamGet(), so both cases fall through.
    if (code == CRB_PARAMGET && crb_get_u16(asCrb(request), CRB_PARAMGET_ID) == kClock && clockRunning_ &&
        !scriptedStatus(CRB_PARAMGET, kClock) && wrongIdCount_ == 0) {
        Record r{};
        r[0] = crb_reply_code(code);
        r[1] = request[1];
        auto it = params_.find(kClock);
        // The whole value goes in first to bring the zone along; the next step then overwrites its
        // first four bytes with the running time. The other order would send the stored time.
        if (it != params_.end()) std::copy(it->second.begin(), it->second.end(), r.begin() + CRB_PARAMGET_VALUE);
        crb_put_u32(asCrb(r), CRB_PARAMGET_VALUE, clockNowLocked());
        crb_put_u16(asCrb(r), CRB_PARAMGET_REPLY_ID, kClock);
        return r;
    }
    if (code == CRB_PARAMSET && crb_get_u16(asCrb(request), CRB_PARAMSET_ID) == kClock &&
        !scriptedStatus(CRB_PARAMSET, kClock)) {
        Record r{};
        r[0] = crb_reply_code(code);
        r[1] = request[1];
        std::array<std::uint8_t, 48> value{};
        std::copy_n(request.begin() + CRB_PARAMSET_VALUE, value.size(), value.begin());
        // Recorded ahead of the refusal below, so a test can see the time that was offered.
        lastSet_[kClock] = value;
        // usedSize() takes the data file's mutex while the model's is held. Code that holds the
        // data file's mutex must therefore not wait for the model's. A reported size set by a test
        // counts here in place of the real one.
        if (refuseClockWithData_ && dataFile_.usedSize() > kEmptyFileBytes) {
            r[CRB_PARAMSET_STATUS] = static_cast<std::uint8_t>(-1);
            return r;
        }
        ParamValue v{};
        std::copy_n(value.begin(), v.size(), v.begin());
        params_[kClock] = v;
        // Without the new starting point, the seconds since the previous set would be added to the
        // new time.
        clockSetAt_ = settingsNowLocked();
        return r;
    }
    return std::nullopt;
}

void ArmbandModel::setVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t revision) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParamValue v{};
    put32(v, 0, major);
    put32(v, 4, minor);
    put32(v, 8, revision);
    params_[kVersion] = v;
}

std::array<std::uint32_t, 3> ArmbandModel::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = params_.find(kVersion);
    if (it == params_.end()) return {0, 0, 0};
    return {get32(it->second, 0), get32(it->second, 4), get32(it->second, 8)};
}

// Sets the clock from the test's side: no refusal applies and lastSetValue() doesn't change.
void ArmbandModel::setClock(std::uint32_t epoch, std::int32_t zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParamValue v{};
    put32(v, 0, epoch);
    // Writes four bytes, -5 as FB FF FF FF, although timeZone() reads only the first. That gives
    // the same result as the single byte preload() writes, for zones from -128 to 127.
    put32(v, 4, static_cast<std::uint32_t>(zone));
    params_[kClock] = v;
    clockSetAt_ = settingsNowLocked();
}

std::uint32_t ArmbandModel::clockNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clockNowLocked();
}

std::int32_t ArmbandModel::timeZone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = params_.find(kClock);
    return it == params_.end() ? 0 : static_cast<std::int8_t>(it->second[4]);
}

void ArmbandModel::runClock(bool running) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting a running clock again would move clockSetAt_ and lose the seconds counted so far.
    if (running == clockRunning_) return;
    if (!running) {
        // keep the time reached
        std::uint32_t now = clockNowLocked();
        // Has to come before the flag changes, because clockNowLocked() returns only the old
        // stored time once the clock is stopped.
        put32(params_[kClock], 0, now);
    }
    clockRunning_ = running;
    clockSetAt_ = settingsNowLocked();
}

void ArmbandModel::setClockSource(std::function<std::chrono::nanoseconds()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is read with the old source and counted on with the new one. The two may have
    // unrelated zero points, so a difference across them would mean nothing.
    std::uint32_t reached = clockNowLocked();
    clockSource_ = std::move(now);
    put32(params_[kClock], 0, reached);
    clockSetAt_ = settingsNowLocked();
    // The deadline was measured on the old source and can't be compared with the new one.
    silentUntil_.reset();
}

void ArmbandModel::setDstChange(std::uint32_t when, std::int32_t zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParamValue v{};
    put32(v, 0, when);
    put32(v, 4, static_cast<std::uint32_t>(zone));
    params_[kDst] = v;
}

std::pair<std::uint32_t, std::int32_t> ArmbandModel::dstChange() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = params_.find(kDst);
    if (it == params_.end()) return {0, 0};
    return {get32(it->second, 0), static_cast<std::int8_t>(it->second[4])};
}

// A missing parameter gives an empty string, but the armband's empty-text marker comes back as a
// string of one character, '\x01'.
std::array<std::string, 5> ArmbandModel::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<std::string, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = params_.find(messageParams()[i]);
        if (it != params_.end()) out[i] = textOf(it->second);
    }
    return out;
}

// Covers the first six of the twelve slots. tables_ has its own lock, taken once per slot, so a
// change made meanwhile can show in some of the texts only.
std::array<std::string, 6> ArmbandModel::reminderTexts() const {
    std::array<std::string, 6> out;
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = tables_.reminder(i).text;
    return out;
}

std::array<std::uint32_t, 13> ArmbandModel::transientCounters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<std::uint32_t, 13> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = params_.find(transientParams()[i]);
        if (it != params_.end()) out[i] = get32(it->second, 0);
    }
    return out;
}

// Also forgets the recorded sets, so lastSetValue() afterwards tells only of sets since the flash.
void ArmbandModel::flash(std::uint32_t major, std::uint32_t minor, std::uint32_t revision) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastSet_.clear();
    ParamValue version{};
    put32(version, 0, major);
    put32(version, 4, minor);
    put32(version, 8, revision);
    params_[kVersion] = version;
    // what the firmware keeps starts from nothing: the clock and its zone,
    // the daylight-saving change, the display messages, the transient
    // settings and the reminders; every other setting stays
    params_[kClock] = ParamValue{};
    // A running clock now counts up from 0 until somebody sets it.
    clockSetAt_ = settingsNowLocked();
    ParamValue dst{};
    put32(dst, 0, kNoDstChange);
    params_[kDst] = dst;
    // First byte 1 and the rest zero, the same empty text that preload() uses, whereas
    // eraseMessageStore() leaves all zeros.
    const ParamValue marker{1};
    for (std::uint16_t id : messageParams()) params_[id] = marker;
    for (std::uint16_t id : transientParams()) params_[id] = ParamValue{};
    // The slots from 6 on keep their contents. The tables' mutex is taken inside the model's here,
    // so the reverse order elsewhere could deadlock.
    for (int slot = 0; slot < 6; ++slot) tables_.setReminder(slot, ReminderSlot{});
    silentUntil_.reset();
    ++flashes_;
}

int ArmbandModel::flashes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flashes_;
}

// A new length counts from the next reboot request and leaves a silence in progress alone, except
// that zero ends it at once.
void ArmbandModel::setRebootSilence(std::chrono::milliseconds silence) {
    std::lock_guard<std::mutex> lock(mutex_);
    rebootSilence_ = silence;
    if (silence.count() == 0) silentUntil_.reset();
}

bool ArmbandModel::silent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return silentLocked();
}

void ArmbandModel::refuseClockWithData(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseClockWithData_ = refuse;
}

// A size set by the test goes first, then the size of a computed file, then that of the stored
// bytes. The lock is the server's own mutex_, not the model's, which lets answerSettings() call
// this with the model locked.
std::uint32_t DataFileServer::usedSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reportedSize_) return *reportedSize_;
    return generated_ ? generated_->first : static_cast<std::uint32_t>(file_.size());
}

}  // namespace qvemu
