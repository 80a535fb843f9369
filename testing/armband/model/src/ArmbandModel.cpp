/*
 * Plays the armband's side of the radio link: a packet goes in and the list of answering payloads
 * comes out, with scripted faults mixed in. handle() is the entry: it checks the silence after a
 * reboot, passes data file requests to dataFile_, and sends the other requests through answer(),
 * which tries the clock, then parameters and bins, then tables_. One mutex guards the parameters,
 * bins, request log and fault counters that the setters and readers share with it. That mutex is
 * not recursive, so it is released before calls that can come back into the model, and methods
 * that need it held leave the locking to their caller.
 */
#include <qvemu/ArmbandModel.h>

#include <libcui/crb.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace qvemu {
namespace {

// The first row doubles as the fallback of modelInfo(), so its place matters. Bit 32 in the ORed
// column makes preload() add the btparam entries.
const ModelInfo kModels[] = {
    {ArmbandKind::GR24, 200, 14, 2 | 8, "Movaris Mk3 Armband GR24"},
    {ArmbandKind::Wisplet, 175, 16, 2 | 8 | 16, "Movaris Wisplet"},
    {ArmbandKind::RX720, 164, 17, 2 | 8 | 16 | 32, "Quovera RX720"},
    {ArmbandKind::RX710, 168, 18, 2 | 8 | 16 | 32, "Quovera RX710"},
};

// The result has a fixed size: a short payload is padded with zeros and a long one is cut. The log
// therefore can't tell a malformed length, which handle() checks on the payload itself.
Record toRecord(const std::vector<std::uint8_t>& payload) {
    Record r{};
    std::copy_n(payload.begin(), std::min(payload.size(), r.size()), r.begin());
    return r;
}

// Both overloads view the record's own bytes without a copy, so the pointer is good only while the
// record lives.
crbstruct* asCrb(Record& r) { return reinterpret_cast<crbstruct*>(r.data()); }
const crbstruct* asCrb(const Record& r) { return reinterpret_cast<const crbstruct*>(r.data()); }

std::vector<std::uint8_t> bytes(const Record& r) { return std::vector<std::uint8_t>(r.begin(), r.end()); }

// Byte 1 echoes the request's id, by which an answer is matched to its request. The rest stays
// zero, so a reply whose status byte is never written reports status 0.
Record replyTo(const Record& request) {
    Record r{};
    r[0] = crb_reply_code(request[0]);
    r[1] = request[1];
    return r;
}

}  // namespace

// A kind without a row gets the first one. The reference points into a static table and stays
// valid.
const ModelInfo& modelInfo(ArmbandKind kind) {
    for (const ModelInfo& m : kModels)
        if (m.kind == kind) return m;
    return kModels[0];
}

ArmbandModel::ArmbandModel(ArmbandKind kind, std::uint32_t serial) : kind_(kind) {
    sleeper_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    preload(serial);
    // The callback takes mutex_ through eraseMessageStore(), which is why handle() calls
    // dataFile_.serve() with the mutex released.
    dataFile_.onMessageErase([this] { eraseMessageStore(); });
}

// Runs from the constructor without the lock, as no other thread can know the object yet.
void ArmbandModel::preload(std::uint32_t serial) {
    const ModelInfo& m = modelInfo(kind_);
    // Packs the values one after another as little-endian 32-bit numbers and leaves the rest zero:
    // {8, 1, 5} fills bytes 0, 4 and 8 with 8, 1 and 5.
    auto u32 = [this](std::uint16_t id, std::initializer_list<std::uint32_t> values) {
        ParamValue v{};
        std::size_t pos = 0;
        for (std::uint32_t x : values) {
            for (int b = 0; b < 4; ++b) v[pos + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(x >> (8 * b));
            pos += 4;
        }
        params_[id] = v;
    };
    auto text = [this](std::uint16_t id, const std::string& t) {
        ParamValue v{};
        // One byte less than the value's size is copied, so the text always ends in a NUL.
        std::memcpy(v.data(), t.data(), std::min(t.size(), v.size() - 1));
        params_[id] = v;
    };
    const std::string marker(1, '\x01');  // the armband's empty text
    u32(8, {0});
    u32(12, {0});
    text(13, m.banner);
    u32(14, {8, 1, 5});
    {
        u32(16, {1765843200u});
        // The zone is a signed byte right after the 32-bit time; -5 is stored as 0xFB, and
        // timeZone() reads just this byte.
        params_[16][4] = static_cast<std::uint8_t>(-5);
    }
    u32(17, {serial});
    // Keeps the last five decimal digits: 1234567 gives 34567.
    u32(44, {serial % 100000});
    u32(29, {3950, 4200, 85});
    u32(30, {0});
    u32(34, {5, 100, 100});
    u32(35, {34});
    u32(36, {165});
    u32(37, {70});
    u32(38, {1});
    u32(9, {20, 40});
    text(48, "demo.member");
    u32(58, {30});
    u32(60, {100, 160});
    u32(61, {2});
    u32(62, {2});
    u32(63, {1});
    u32(65, {7, 14, 1980});
    u32(66, {60});
    u32(67, {30});
    u32(69, {m.boardSeries});
    u32(70, {1});
    u32(71, {3});
    u32(72, {m.productCode});
    u32(73, {0});
    u32(74, {921600});
    u32(77, {0});
    u32(78, {1});
    u32(79, {0xDEADBEEFu, 0x12345678u, 42});
    text(75, "demo.member");
    text(76, "s3cret-pw");
    u32(80, {192, 168, 1, 20});
    text(81, "sync.quovera.test");
    text(82, marker);
    u32(83, {10000});
    u32(84, {2500});
    u32(85, {30});
    u32(86, {20});
    const std::uint32_t counters[] = {8421, 10233, 512334, 1830, 2410, 90211, 25, 41, 1204, 12, 18, 644};
    // Fills ids 87 to 98, which transientParams() lists as well, so a flash sets them back to
    // zero.
    for (std::uint16_t i = 0; i < 12; ++i) u32(static_cast<std::uint16_t>(87 + i), {counters[i]});
    u32(99, {3});
    u32(100, {6});
    text(101, "Step goal met!");
    text(102, "EE goal met!");
    text(103, marker);
    text(104, marker);
    u32(105, {0});
    u32(106, {1});
    text(107, "Welcome back");
    u32(108, {m.capabilities});
    u32(109, {0});
    u32(111, {1765800000u});
    u32(113, {0});
    u32(114, {1});
    u32(115, {2147483646u, 0});
    if (m.capabilities & 32) {
        params_[btparam::kAddress] = ParamValue{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
        // The first eight characters of the banner, its first word and the blank, are left out.
        // The serial's last four digits follow without padding: 1234567 ends the name in -4567,
        // but 1230045 ends it in -45.
        text(btparam::kName, std::string(m.banner).substr(8) + "-" + std::to_string(serial % 10000));
        u32(btparam::kMysteryByte, {0});
        params_[btparam::kLinkData] =
            ParamValue{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
        u32(btparam::kLocalPort, {1});
    }
    bins_.assign(24, 600);
}

// The handler keeps a plain pointer to the model, which must outlive it.
PacketHandler ArmbandModel::handler() {
    return [this](const HostPacket& p) { return handle(p); };
}

// Returns the payloads in sending order; an empty list means that the armband stays mute. Packets
// are logged on whichever path they take, also those that get no answer.
std::vector<std::vector<std::uint8_t>> ArmbandModel::handle(const HostPacket& packet) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The silence comes before everything else, so a packet that arrives in it changes no
        // state and uses up no fault counter.
        if (silentLocked()) {
            log_.push_back(
                {std::chrono::steady_clock::now(), toRecord(packet.payload), packet.src, packet.dst, packet.radioMode});
            return {};
        }
    }
    // Data file requests leave here, so the drop, delay and foreign-record faults below don't
    // touch them; the server has faults of its own.
    if (DataFileServer::serves(packet)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(
                {std::chrono::steady_clock::now(), toRecord(packet.payload), packet.src, packet.dst, packet.radioMode});
        }
        return dataFile_.serve(packet);
    }
    if (packet.payload.size() == CRB_SIZE && (packet.payload[0] == CRB_REBOOT || packet.payload[0] == CRB_BOOTMODE)) {
        // silent before the boot is counted: a reader that sees the count
        // sees the silence
        if (packet.payload[0] == CRB_REBOOT) {
            std::lock_guard<std::mutex> lock(mutex_);
            noteBootLocked();
        }
        // Called without the lock because the scripted boot action may call the model. Control
        // then goes on to the log entry below and returns with no answer.
        tables_.boot(toRecord(packet.payload));
    }
    std::vector<std::vector<std::uint8_t>> out;
    std::chrono::milliseconds delay{0};
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Record request = toRecord(packet.payload);
        log_.push_back({std::chrono::steady_clock::now(), request, packet.src, packet.dst, packet.radioMode});
        if (packet.payload.size() != CRB_SIZE) return out;
        const std::uint8_t code = request[0];
        // Requests carry the high bit in their code; anything without it is logged and ignored.
        // Reboot and boot-mode requests also stop here, before they could use up a scripted drop.
        if (code == CRB_REBOOT || code == CRB_BOOTMODE || (code & 0x80) == 0) return out;
        // A dropped request never reaches answer(), so a dropped set leaves the parameter as it
        // was.
        if (drop_ > 0) {
            --drop_;
            return out;
        }
        // Only the wait is noted here. The answer is still worked out at once, from the state at
        // arrival, and the sleep follows after the lock is released so that other threads aren't
        // held up.
        if (delayCount_ > 0) {
            --delayCount_;
            delay = delay_;
            sleeper = sleeper_;
        }
        // With foreignOnly_ at least eight records go out: foreign_ = 3 gives 8 and foreign_ = 10
        // gives 10. They come before the real reply, so a reader has to skip them to find it.
        for (int i = 0; i < foreign_ || (foreignOnly_ && i < 8); ++i) {
            Record f{};
            f[0] = 0x7E;
            // Ids count up from the one after the request's and wrap at a byte: request id 254
            // gives 255, 0, 1.
            f[1] = static_cast<std::uint8_t>(request[1] + 1 + i);
            out.push_back(bytes(f));
        }
        // With foreignOnly_ the request isn't carried out at all, so a set has no effect either.
        if (!foreignOnly_) {
            if (std::optional<Record> answered = answer(request)) {
                const Record& reply = *answered;
                // The stale copy and the wrong-code copy are spent only when there is a reply to
                // imitate. Both carry the real reply's contents and go out ahead of it, in this
                // order.
                if (stale_ > 0) {
                    --stale_;
                    Record s = reply;
                    // The id before the request's, as a late answer to the previous request would
                    // have; 0 wraps to 255.
                    s[1] = static_cast<std::uint8_t>(request[1] - 1);
                    out.push_back(bytes(s));
                }
                if (wrongCode_ > 0) {
                    --wrongCode_;
                    Record w = reply;
                    // The mask keeps the high bit clear, so the altered code still looks like a
                    // reply and not like a request.
                    w[0] = static_cast<std::uint8_t>((reply[0] + 1) & 0x7F);
                    out.push_back(bytes(w));
                }
                out.push_back(bytes(reply));
            }
        }
    }
    // An empty sleeper skips the wait.
    if (delay.count() > 0 && sleeper) sleeper(delay);
    return out;
}

// The first matching rule in the order of adding wins, so a general rule hides a later, narrower
// one. A negative paramId in a rule matches every id; for CRB_BIN the id is the bin's index. The
// caller holds mutex_.
std::optional<std::int8_t> ArmbandModel::scriptedStatus(std::uint8_t code, int paramId) const {
    for (const FailRule& r : failRules_)
        if (r.code == code && (r.paramId < 0 || r.paramId == paramId)) return r.status;
    return std::nullopt;
}

std::optional<Record> ArmbandModel::answer(const Record& request) {
    // The clock goes first because its time is computed and not just stored. Clock requests that
    // answerSettings() passes on are handled below like any other parameter.
    if (std::optional<Record> settings = answerSettings(request)) return settings;
    switch (request[0]) {
        case CRB_PARAMGET: return answerParamGet(request);
        case CRB_PARAMSET: return answerParamSet(request);
        case CRB_BIN: return answerBin(request);
        default: return tables_.answer(request);
    }
}

Record ArmbandModel::answerParamGet(const Record& request) {
    Record r = replyTo(request);
    const std::uint16_t pid = crb_get_u16(asCrb(request), CRB_PARAMGET_ID);
    std::int8_t status = 0;
    auto it = params_.find(pid);
    if (it != params_.end())
        std::copy(it->second.begin(), it->second.end(), r.begin() + CRB_PARAMGET_VALUE);
    else
        status = -1;
    // A scripted status replaces only the status byte; a value that was found is still sent with
    // it.
    if (auto s = scriptedStatus(CRB_PARAMGET, pid)) status = *s;
    std::uint16_t replyId = pid;
    if (wrongIdCount_ > 0) {
        --wrongIdCount_;
        replyId = wrongId_;
    }
    crb_put_u16(asCrb(r), CRB_PARAMGET_REPLY_ID, replyId);
    r[CRB_PARAMGET_STATUS] = static_cast<std::uint8_t>(status);
    return r;
}

Record ArmbandModel::answerParamSet(const Record& request) {
    Record r = replyTo(request);
    const std::uint16_t pid = crb_get_u16(asCrb(request), CRB_PARAMSET_ID);
    std::int8_t status = 0;
    if (auto s = scriptedStatus(CRB_PARAMSET, pid)) status = *s;
    std::array<std::uint8_t, 48> value{};
    std::copy_n(request.begin() + CRB_PARAMSET_VALUE, value.size(), value.begin());
    // Kept before the status is looked at, so lastSetValue() also shows what a refused set
    // carried.
    lastSet_[pid] = value;
    // A zero or positive status stores the value and creates an unknown id. The request carries 48
    // bytes, of which the first v.size() are kept.
    if (status >= 0) {
        ParamValue v{};
        std::copy_n(value.begin(), v.size(), v.begin());
        params_[pid] = v;
    }
    r[CRB_PARAMSET_STATUS] = static_cast<std::uint8_t>(status);
    return r;
}

Record ArmbandModel::answerBin(const Record& request) {
    Record r = replyTo(request);
    const std::uint8_t op = request[2];
    const std::uint16_t index = crb_get_u16(asCrb(request), 4);
    std::int8_t status = 0;
    // With endless bins an index past the end is accepted: a read gives 600, the same as the
    // preloaded bins, and a write is dropped.
    if (!endlessBins_ && index >= bins_.size()) {
        status = -1;
    } else if (op == 1) {
        if (index < bins_.size()) bins_[index] = crb_get_u16(asCrb(request), 6);
    } else if (op == 2) {
        crb_put_u16(asCrb(r), 2, index < bins_.size() ? bins_[index] : 600);
    } else {
        status = -1;
    }
    if (auto s = scriptedStatus(CRB_BIN, index)) status = *s;
    r[4] = static_cast<std::uint8_t>(status);
    return r;
}

// Reads parameter 17, so a later set of that parameter changes the result.
std::uint32_t ArmbandModel::serial() const { return paramU32(17); }

void ArmbandModel::setParam(std::uint16_t id, const ParamValue& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    params_[id] = value;
}

// pos counts from 2, so 2 writes bytes 0 to 3 and 6 writes bytes 4 to 7. Bytes past the end are
// left out, and a pos below 2 wraps to a huge index and writes nothing.
void ArmbandModel::setParamU32(std::uint16_t id, std::uint32_t value, std::size_t pos) {
    std::lock_guard<std::mutex> lock(mutex_);
    ParamValue& v = params_[id];
    for (std::size_t b = 0; b < 4 && pos - 2 + b < v.size(); ++b)
        v[pos - 2 + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// Unlike the preloaded texts, a long text may fill the whole value without a NUL; paramText()
// copes by stopping at the value's size. The lock is taken in setParam().
void ArmbandModel::setParamText(std::uint16_t id, const std::string& text) {
    ParamValue v{};
    std::memcpy(v.data(), text.data(), std::min(text.size(), v.size()));
    setParam(id, v);
}

// From then on a get answers -1 until a set creates the id again.
void ArmbandModel::eraseParam(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.erase(id);
}

std::optional<ParamValue> ArmbandModel::param(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = params_.find(id);
    if (it == params_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t ArmbandModel::paramU32(std::uint16_t id, std::size_t pos) const {
    auto v = param(id);
    // Allows pos 2 to 42, counted as in setParamU32(); outside that range, or for a missing
    // parameter, the result is 0.
    if (!v || pos < 2 || pos + 4 > 46) return 0;
    std::uint32_t x = 0;
    for (std::size_t b = 0; b < 4; ++b) x |= static_cast<std::uint32_t>((*v)[pos - 2 + b]) << (8 * b);
    return x;
}

std::string ArmbandModel::paramText(std::uint16_t id) const {
    auto v = param(id);
    if (!v) return {};
    const char* p = reinterpret_cast<const char*>(v->data());
    return std::string(p, strnlen(p, v->size()));
}

// Covers sets that came in as requests, not those through setParam(); nullopt when there was none
// since the start or the last flash.
std::optional<std::array<std::uint8_t, 48>> ArmbandModel::lastSetValue(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastSet_.find(id);
    if (it == lastSet_.end()) return std::nullopt;
    return it->second;
}

// The length of the list is also the index limit: after an empty list every bin request is refused
// unless endless bins are on.
void ArmbandModel::setBins(const std::vector<std::uint16_t>& bins) {
    std::lock_guard<std::mutex> lock(mutex_);
    bins_ = bins;
}

std::vector<std::uint16_t> ArmbandModel::bins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bins_;
}

void ArmbandModel::setEndlessBins(bool endless) {
    std::lock_guard<std::mutex> lock(mutex_);
    endlessBins_ = endless;
}

// Sets the count anew and doesn't add to what is left; the other counted faults work the same way.
void ArmbandModel::dropNext(int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = k;
}

void ArmbandModel::delayNext(std::chrono::milliseconds d, int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = d;
    delayCount_ = k;
}

void ArmbandModel::staleIdBeforeNext(int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    stale_ = k;
}

void ArmbandModel::wrongCodeBeforeNext(int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrongCode_ = k;
}

void ArmbandModel::foreignRecords(int perRequest) {
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = perRequest;
}

void ArmbandModel::foreignOnly(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    foreignOnly_ = on;
}

void ArmbandModel::failStatus(std::uint8_t code, int paramId, std::int8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failRules_.push_back({code, paramId, status});
}

void ArmbandModel::clearFailStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    failRules_.clear();
}

void ArmbandModel::wrongParamIdNext(std::uint16_t id, int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrongId_ = id;
    wrongIdCount_ = k;
}

// Ends the faults of answers only. Endless bins, the reboot silence, the clock refusal and the
// scripts of tables_ and dataFile_ stay as they are.
void ArmbandModel::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = delayCount_ = stale_ = wrongCode_ = foreign_ = wrongIdCount_ = 0;
    foreignOnly_ = false;
    failRules_.clear();
}

void ArmbandModel::setSleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeper_ = std::move(sleeper);
}

std::vector<LoggedRequest> ArmbandModel::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::size_t ArmbandModel::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

// Empties the request log but keeps the values behind lastSetValue() and the data file server's
// own log.
void ArmbandModel::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

}  // namespace qvemu
