/*
 * Answers the command records sent to a simulated armband from tables held in memory. A request
 * enters answer(), which takes the lock and switches on byte 0; a handler then builds the reply,
 * reads or changes a table, and signals refusal with -1 in a status byte whose place differs by
 * request. Scripts, consulted through answered(), can refuse entries, cut a list short or let it
 * run on. Setters and getters share the tables and the mutex, so state can be prepared before a
 * request and inspected after it. Reboots go through boot(), which runs a stored callback outside
 * the lock.
 */
#include <qvemu/ArmbandTables.h>

#include <libcui/crb.h>

#include <algorithm>
#include <cstring>

namespace qvemu {
namespace {

using Record = ArmbandTables::Record;

crbstruct* asCrb(Record& r) { return reinterpret_cast<crbstruct*>(r.data()); }
const crbstruct* asCrb(const Record& r) { return reinterpret_cast<const crbstruct*>(r.data()); }

// The record starts zeroed, so a status byte stays 0 unless a handler refuses. Byte 1 is carried
// over so the reply can be matched to its request.
Record replyTo(const Record& request) {
    Record r{};
    r[0] = crb_reply_code(request[0]);
    r[1] = request[1];
    return r;
}

// Writes no terminator and relies on the zeroed record for padding: with width 9, "HF" leaves
// seven zero bytes, and a name longer than nine is cut.
void putText(Record& r, std::size_t pos, const std::string& text, std::size_t width) {
    std::memcpy(r.data() + pos, text.data(), std::min(text.size(), width));
}

std::string getText(const Record& r, std::size_t pos, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(r.data()) + pos;
    return std::string(p, strnlen(p, width));
}

constexpr std::uint8_t kRefused = 0xFF;  // status -1

}  // namespace

ArmbandTables::ArmbandTables() {
    channels_ = {{0, "HF"}, {1, "SKIN"}, {2, "GSR"}, {3, "ACCY"}, {4, "ACCX"}, {5, "VBAT"}, {6, "TAMB"}, {7, "ON"}};
    RecordRow r;
    r.type = 16;
    r.name = "Basic";
    r.divisor = 32;
    r.channels = {0, 1, 2, 254, 254, 254, 254, 254};
    r.bytes = 6;
    records_ = {r};
    reminders_[0] = {700, 1, "Morning walk"};
    diag_ = {{0x12, 0xBEEF, 1765800000u}, {-2, 7, 1765800100u}};
}

// Blocks just the index in refuse, and the index in endAt with those after it; both win over
// endless, which otherwise lifts the size limit. With eight entries and endAt 3, indexes 0 to 2
// are answered. Callers must cope with true for an index beyond their table.
bool ArmbandTables::answered(ArmbandList list, std::size_t index, std::size_t size) const {
    auto it = scripts_.find(list);
    const ListScript s = it == scripts_.end() ? ListScript{} : it->second;
    if (s.refuse >= 0 && index == static_cast<std::size_t>(s.refuse)) return false;
    if (s.endAt >= 0 && index >= static_cast<std::size_t>(s.endAt)) return false;
    return s.endless || index < size;
}

// Holds the mutex for the whole dispatch, so a request is one step. Handlers must not call the
// public setters or getters, which would lock this non-recursive mutex again. A code without a
// case yields nullopt, not a refusal.
std::optional<Record> ArmbandTables::answer(const Record& q) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (q[0]) {
        case CRB_NOOP: {
            Record r = replyTo(q);
            crb_put_u16(asCrb(r), 2, static_cast<std::uint16_t>(noopResult_));
            return r;
        }
        case CRB_DISCOVER: {
            Record r = replyTo(q);
            // The request names the wanted serial at byte 10. On a mismatch bytes 2 to 9 stay zero
            // and the status is at 18.
            if (crb_get_u32(asCrb(q), 10) == remoteSerial_) {
                crb_put_u32(asCrb(r), 2, remoteSerial_);
                crb_put_u32(asCrb(r), 6, remoteBoard_);
            } else {
                r[18] = kRefused;
            }
            return r;
        }
        case CRB_REMIND: return answerRemind(q);
        case CRB_FEEDBACK: return answerFeedback(q);
        case CRB_CALIBRATE: return answerCalibrate(q);
        case CRB_CHANNEL: return answerChannel(q);
        case CRB_RECORD: return answerRecord(q);
        case CRB_LOGDATA: {
            Record r = replyTo(q);
            r[6] = offBody_ ? 1 : 0;
            return r;
        }
        case CRB_DIAGNOSTIC_STR: return answerDiagOrWrite(q);
        case CRB_MEMREAD: return answerMemRead(q);
        default: return std::nullopt;
    }
}

Record ArmbandTables::answerRemind(const Record& q) {
    Record r = replyTo(q);
    const std::uint8_t op = q[2];
    const std::uint8_t slot = q[3];
    r[9] = slot;
    // The size is tested apart from answered() because an endless script would let a slot past the
    // array through.
    if (slot >= reminders_.size() || !answered(ArmbandList::Reminders, slot, reminders_.size())) {
        r[10] = kRefused;
        return r;
    }
    ReminderSlot& s = reminders_[slot];
    switch (op) {
        case 1: {
            const std::uint16_t t = crb_get_u16(asCrb(q), 4);
            // Time is decimal hhmm: 2359 passes, while 1260 is refused because 60 exceeds 59, and
            // the old time is kept.
            if (t / 100 > 23 || t % 100 > 59)
                r[10] = kRefused;
            else
                s.time = t;
            break;
        }
        case 2: s.time = 0xFFFF; break;
        case 3:
            crb_put_u32(asCrb(r), 2, static_cast<std::uint32_t>(s.value));
            crb_put_u16(asCrb(r), 6, s.time);
            break;
        case 4: s.text = getText(q, 6, 26); break;
        case 5: putText(r, 11, s.text, 25); break;
        default: r[10] = kRefused;
    }
    return r;
}

// Kinds outside 1 to 4 count as empty, which also keeps the array index in range. With a count of
// 3, entries 0 to 2 are accepted.
Record ArmbandTables::answerFeedback(const Record& q) {
    Record r = replyTo(q);
    const std::uint8_t kind = q[2];
    const int count = kind >= 1 && kind <= 4 ? feedback_[kind] : 0;
    if (!answered(ArmbandList::Feedback, q[3], static_cast<std::size_t>(count))) r[2] = kRefused;
    return r;
}

// Operation 1 stores an entry, 2 retires one, 3 reads one and 4 resets the table; when they
// succeed they share the closing code that returns the slot's contents. State 0x7F marks a slot in
// use; retiring lowers it to 0x3F but keeps input and output.
Record ArmbandTables::answerCalibrate(const Record& q) {
    Record r = replyTo(q);
    const std::uint8_t op = q[10];
    std::uint8_t slot = q[11];
    if (op == 1) {
        slot = 0xFF;
        // Takes the lowest slot not in state 0x7F, so retired slots are reused: with 0 and 1 in
        // use, retiring 0 sends the next store to 0. 0xFF means none was found.
        for (std::size_t i = 0; i < calibration_.size() && slot == 0xFF; ++i)
            if (calibration_[i].state != 0x7F) slot = static_cast<std::uint8_t>(i);
        if (slot == 0xFF) {
            r[14] = kRefused;
            return r;
        }
        CalibrationSlot& s = calibration_[slot];
        s.input = crb_get_s32(asCrb(q), 2);
        s.output = crb_get_s32(asCrb(q), 6);
        s.state = 0x7F;
        // Holds a position in channels_, not the channel number from byte 12. An unknown number
        // leaves -1, sent as 0xFF.
        s.channelIndex = -1;
        for (std::size_t i = 0; i < channels_.size(); ++i)
            if (channels_[i].number == q[12]) s.channelIndex = static_cast<std::int8_t>(i);
    } else if (op == 4) {
        calibration_.fill(CalibrationSlot{});
        slot = 0;
    } else if (op != 2 && op != 3) {
        r[14] = kRefused;
        return r;
    }
    // Must precede the array access below, because operations 2 and 3 take the slot straight from
    // the request.
    if (slot >= calibration_.size() || !answered(ArmbandList::Calibration, slot, calibration_.size())) {
        r[11] = slot;
        r[14] = kRefused;
        return r;
    }
    CalibrationSlot& s = calibration_[slot];
    if (op == 2) {
        if (s.state != 0x7F) {
            r[14] = kRefused;
            return r;
        }
        s.state = 0x3F;
    }
    crb_put_u32(asCrb(r), 2, static_cast<std::uint32_t>(s.input));
    crb_put_u32(asCrb(r), 6, static_cast<std::uint32_t>(s.output));
    r[11] = slot;
    r[12] = s.state;
    r[13] = static_cast<std::uint8_t>(s.channelIndex);
    return r;
}

Record ArmbandTables::answerChannel(const Record& q) {
    Record r = replyTo(q);
    const std::uint8_t index = q[3];
    if (q[2] != 1 || !answered(ArmbandList::Channels, index, channels_.size())) {
        r[12] = kRefused;
        return r;
    }
    if (index < channels_.size()) {
        r[2] = channels_[index].number;
        putText(r, 3, channels_[index].name, 9);
    } else {
        // Reached when an endless script answers past the table: with the eight default channels,
        // index 12 becomes channel 12 named CH12.
        r[2] = index;
        putText(r, 3, "CH" + std::to_string(index), 9);
    }
    return r;
}

// Operation 2 writes a row, 1 reads one and 3 is acknowledged without a change. Layouts differ:
// the name starts at byte 7 in a write but at 5 in a read reply. Scripts affect reads alone.
Record ArmbandTables::answerRecord(const Record& q) {
    Record r = replyTo(q);
    const std::uint8_t op = q[4];
    const std::uint8_t index = q[5];
    if (op == 2) {
        if (index >= 5) {
            r[23] = kRefused;
            return r;
        }
        // Grow before taking the reference, since resize may move the rows. Writing index 3 into a
        // one-row table also creates default rows 1 and 2.
        if (records_.size() <= index) records_.resize(index + 1u);
        RecordRow& row = records_[index];
        row.divisor = crb_get_u16(asCrb(q), 2);
        row.type = q[6];
        row.name = getText(q, 7, 9);
        std::copy_n(q.begin() + 16, 8, row.channels.begin());
        row.bytes = q[24];
        return r;
    }
    if (op == 3) return r;
    if (op != 1 || !answered(ArmbandList::Records, index, records_.size())) {
        r[23] = kRefused;
        return r;
    }
    RecordRow row;
    // An endless script gets invented rows past the table, with types kept within 16 to 31: index
    // 20 gives type 20 and name R20.
    if (index < records_.size())
        row = records_[index];
    else
        row = {static_cast<std::uint8_t>(16 + index % 16), "R" + std::to_string(index), 1, {}, 1};
    crb_put_u16(asCrb(r), 2, row.divisor);
    r[4] = row.type;
    putText(r, 5, row.name, 9);
    std::copy(row.channels.begin(), row.channels.end(), r.begin() + 14);
    r[22] = row.bytes;
    return r;
}

// One code for two requests: a diagnostic operation carries 1..4 at 2..3, an
// entry index at 4..5 only for the log read, and no value; anything else is
// a memory write.
Record ArmbandTables::answerDiagOrWrite(const Record& q) {
    Record r = replyTo(q);
    const std::uint16_t op = crb_get_u16(asCrb(q), 2);
    const std::uint16_t index = crb_get_u16(asCrb(q), 4);
    // The operation sits where a write has its address, the index where it has its size. With
    // value 0, the pair 2, 0 clears the log, while 2, 2 writes two bytes at address 2.
    const bool diag = op >= 1 && op <= 4 && crb_get_u32(asCrb(q), 6) == 0 && (op == 1 || index == 0);
    if (!diag) {
        const std::uint16_t size = index;
        const std::uint32_t value = crb_get_u32(asCrb(q), 6);
        if (refuseMemory_ || (size != 1 && size != 2 && size != 4)) {
            r[2] = kRefused;
            return r;
        }
        // Low byte first, with the address wrapping at 16 bits: 0x1234 written as two bytes at
        // 0xFFFF puts 0x34 there and 0x12 at address 0.
        for (std::uint16_t b = 0; b < size; ++b)
            memory_[static_cast<std::uint16_t>(op + b)] = static_cast<std::uint8_t>(value >> (8 * b));
        return r;
    }
    switch (op) {
        case 1:
            if (!answered(ArmbandList::DiagLog, index, diag_.size())) {
                r[14] = kRefused;
            } else {
                const DiagEntry e = index < diag_.size() ? diag_[index] : DiagEntry{1, index, 1765800000u + index};
                crb_put_u16(asCrb(r), 4, static_cast<std::uint16_t>(e.code));
                crb_put_u32(asCrb(r), 6, e.data);
                crb_put_u32(asCrb(r), 10, e.time);
            }
            break;
        case 2: diag_.clear(); break;
        case 3: crb_put_u16(asCrb(r), 4, diagState_); break;
        case 4: diagState_ = 0; break;
    }
    return r;
}

// Rebuilds the value low byte first, mirroring the memory write. Addresses not in the map read as
// 0, and sizes below 4 leave the upper bytes 0.
Record ArmbandTables::answerMemRead(const Record& q) {
    Record r = replyTo(q);
    const std::uint16_t address = crb_get_u16(asCrb(q), 2);
    const std::uint16_t size = crb_get_u16(asCrb(q), 4);
    if (refuseMemory_ || (size != 1 && size != 2 && size != 4)) {
        r[10] = kRefused;
        return r;
    }
    std::uint32_t v = 0;
    for (std::uint16_t b = 0; b < size; ++b) {
        auto it = memory_.find(static_cast<std::uint16_t>(address + b));
        v |= static_cast<std::uint32_t>(it == memory_.end() ? 0 : it->second) << (8 * b);
    }
    crb_put_u32(asCrb(r), 2, v);
    crb_put_u16(asCrb(r), 6, address);
    return r;
}

// Copies the callback under the lock and calls it after release, so it may use the setters and
// getters here without deadlock. The request is counted even if no callback is set.
void ArmbandTables::boot(const Record& request) {
    std::function<void(std::uint8_t, bool)> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++boots_;
        action = bootAction_;
    }
    if (action) action(request[0], request[0] == CRB_REBOOT && request[2] == 1);
}

void ArmbandTables::setScript(ArmbandList list, const ListScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[list] = script;
}

void ArmbandTables::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

void ArmbandTables::setNoopResult(std::int16_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    noopResult_ = result;
}

void ArmbandTables::setRemote(std::uint32_t serial, std::uint32_t board) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteSerial_ = serial;
    remoteBoard_ = board;
}

// at() throws std::out_of_range for a bad slot, including a negative one, which converts to a huge
// unsigned index.
void ArmbandTables::setReminder(int slot, const ReminderSlot& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reminders_.at(static_cast<std::size_t>(slot)) = r;
}

ReminderSlot ArmbandTables::reminder(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reminders_.at(static_cast<std::size_t>(slot));
}

void ArmbandTables::clearReminderTexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ReminderSlot& r : reminders_) r.text.clear();
}

void ArmbandTables::setFeedbackCount(int kind, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    feedback_.at(static_cast<std::size_t>(kind)) = count;
}

// Calibration slots stored earlier keep their channelIndex, which then points into the new list.
void ArmbandTables::setChannels(const std::vector<ChannelRow>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = rows;
}

void ArmbandTables::setRecords(const std::vector<RecordRow>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_ = rows;
}

std::vector<RecordRow> ArmbandTables::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void ArmbandTables::setCalibration(int slot, const CalibrationSlot& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.at(static_cast<std::size_t>(slot)) = s;
}

CalibrationSlot ArmbandTables::calibration(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibration_.at(static_cast<std::size_t>(slot));
}

void ArmbandTables::setDiagLog(const std::vector<DiagEntry>& entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    diag_ = entries;
}

std::vector<DiagEntry> ArmbandTables::diagLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return diag_;
}

void ArmbandTables::setDiagState(std::uint16_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    diagState_ = state;
}

std::uint16_t ArmbandTables::diagState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return diagState_;
}

// Works even while memory is refused, since that flag is tested in the request handlers alone.
void ArmbandTables::setMemory(std::uint16_t address, std::uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_[address] = value;
}

std::uint8_t ArmbandTables::memory(std::uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = memory_.find(address);
    return it == memory_.end() ? 0 : it->second;
}

void ArmbandTables::refuseMemory(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseMemory_ = refuse;
}

void ArmbandTables::setOffBody(bool offBody) {
    std::lock_guard<std::mutex> lock(mutex_);
    offBody_ = offBody;
}

void ArmbandTables::onBoot(std::function<void(std::uint8_t, bool)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    bootAction_ = std::move(action);
}

int ArmbandTables::boots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boots_;
}

}  // namespace qvemu
