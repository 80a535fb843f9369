/*
 * Builds armband data files byte by byte and serves them to a host, with faults on demand. Builder
 * calls append sections in call order and return the builder, so a file can be written as one
 * chain. The server expects a packet that serves() has accepted; serve() answers it with a size
 * record or with the run of packets covering the requested range. File, request log and faults
 * share one mutex, and the log's length numbers the requests that faults are tied to. Callbacks
 * and delays run after the lock is released.
 */
#include <qvemu/DataFile.h>

#include <libcui/crb.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace qvemu {

// ---- builder ----

void DataFileBuilder::u16(std::uint16_t v) {
    // Low byte first, so 0x1234 is stored as 34 12; u32 keeps the same order by sending its low
    // half first.
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
}

void DataFileBuilder::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
}

// Fills exactly width bytes, so the fields after it keep their place: short text is padded with
// zeros, long text is cut, and a full field has no terminator.
void DataFileBuilder::text(const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}

DataFileBuilder::Row DataFileBuilder::row(int k, const std::string& name, std::uint16_t divisor,
                                          const std::vector<std::uint8_t>& slots) {
    Row r;
    r.type = static_cast<std::uint8_t>(16 + k);
    r.name = name;
    r.divisor = divisor;
    for (std::size_t j = 0; j < slots.size() && j < 8; ++j) r.slots[j] = slots[j];
    std::size_t c = std::min<std::size_t>(slots.size(), 8);
    // Length of a sample section: 12 bits a channel, rounded up to whole bytes, plus one for the
    // tag. Three channels give 4.5, rounded to 5, so 6; four give 7. A row without channels has
    // length 0.
    r.length = c ? static_cast<std::uint8_t>(static_cast<int>(1.5 * static_cast<double>(c) + 0.5) + 1) : 0;
    return r;
}

DataFileBuilder::Row DataFileBuilder::unusedRow(int k) {
    Row r;
    r.type = static_cast<std::uint8_t>(16 + k);
    r.name = "UNUSED";
    return r;
}

DataFileBuilder& DataFileBuilder::numChannels(std::uint8_t n) {
    u8(0x06);
    u8(n);
    return *this;
}

// Writes the count section first and then the definition, numbering channels by their position in
// names.
DataFileBuilder& DataFileBuilder::channels(const std::vector<std::string>& names) {
    numChannels(static_cast<std::uint8_t>(names.size()));
    std::vector<std::pair<std::uint8_t, std::string>> entries;
    for (std::size_t i = 0; i < names.size(); ++i) entries.emplace_back(static_cast<std::uint8_t>(i), names[i]);
    return channelDefinition(entries);
}

// Writes no count of its own: three entries make the tag and 30 bytes, with nothing to mark the
// end.
DataFileBuilder& DataFileBuilder::channelDefinition(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
    u8(0x00);
    for (const auto& [number, name] : entries) {
        u8(number);
        text(name, 9);
    }
    return *this;
}

// The parameter type fixes the number of rows at five, so a caller with fewer has to fill the
// rest, for which unusedRow serves.
DataFileBuilder& DataFileBuilder::recordDefinition(const std::array<Row, 5>& rows) {
    u8(0x01);
    for (const Row& r : rows) {
        u8(r.type);
        text(r.name, 9);
        u16(r.divisor);
        for (std::uint8_t s : r.slots) u8(s);
        u8(r.length);
        u8(0);
    }
    return *this;
}

DataFileBuilder& DataFileBuilder::sessionStart(std::uint32_t epoch) {
    u8(0x02);
    u32(epoch);
    return *this;
}
DataFileBuilder& DataFileBuilder::sessionEnd(std::uint32_t epoch) {
    u8(0x03);
    u32(epoch);
    return *this;
}
DataFileBuilder& DataFileBuilder::reboot() {
    u8(0x04);
    return *this;
}
DataFileBuilder& DataFileBuilder::serial(std::uint32_t serial) {
    u8(0x05);
    u32(serial);
    return *this;
}

// Packs two 12-bit values into three bytes, high bits first: 0xABC and 0xDEF become AB CD EF.
// Higher bits of a value are masked off, and an odd last value is paired with 0.
DataFileBuilder& DataFileBuilder::samples(std::uint8_t tag, std::size_t length,
                                          const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> body;
    for (std::size_t i = 0; i < values.size(); i += 2) {
        std::uint16_t a = values[i] & 0xFFF;
        std::uint16_t b = i + 1 < values.size() ? values[i + 1] & 0xFFF : 0;
        body.push_back(static_cast<std::uint8_t>(a >> 4));
        body.push_back(static_cast<std::uint8_t>(((a & 0x0F) << 4) | (b >> 8)));
        body.push_back(static_cast<std::uint8_t>(b & 0xFF));
    }
    u8(tag);
    // The length counts the tag, so one byte less of body is written, cut or zero-padded to fit.
    // Three values pack into six bytes; with length 6 the last one, belonging to the absent fourth
    // value, is dropped.
    for (std::size_t i = 0; i + 1 < length; ++i) u8(i < body.size() ? body[i] : 0);
    return *this;
}

DataFileBuilder& DataFileBuilder::timestamp(std::uint32_t hundredths) {
    u8(0x30);
    u32(hundredths);
    return *this;
}
DataFileBuilder& DataFileBuilder::heartDeltas(const std::array<std::uint8_t, 8>& values) {
    u8(0x31);
    for (std::uint8_t v : values) u8(v);
    return *this;
}
DataFileBuilder& DataFileBuilder::heartbeat(std::uint32_t hundredths) {
    u8(0x32);
    u32(hundredths);
    return *this;
}
DataFileBuilder& DataFileBuilder::reminder(std::uint32_t epoch) {
    u8(0x33);
    u32(epoch);
    return *this;
}
DataFileBuilder& DataFileBuilder::epochSaved(std::int8_t value, std::uint32_t epoch) {
    u8(0x34);
    u8(static_cast<std::uint8_t>(value));
    u32(epoch);
    return *this;
}
DataFileBuilder& DataFileBuilder::diagnostic(std::uint16_t code, std::uint32_t data, std::uint32_t epoch) {
    u8(0x35);
    u16(code);
    u32(data);
    u32(epoch);
    return *this;
}
// The two zero words keep the later fields at fixed positions; the section is 31 bytes with its
// tag.
DataFileBuilder& DataFileBuilder::logData(std::uint16_t mfg, std::uint16_t model, std::int16_t w1, std::int16_t w2,
                                          std::int16_t w3, std::uint16_t w4, std::uint32_t timestamp,
                                          std::uint32_t deviceEpoch, std::uint32_t epoch, std::int16_t serial) {
    u8(0x36);
    u16(mfg);
    u16(model);
    u16(0);
    u16(static_cast<std::uint16_t>(w1));
    u16(static_cast<std::uint16_t>(w2));
    u16(static_cast<std::uint16_t>(w3));
    u16(w4);
    u32(timestamp);
    u32(deviceEpoch);
    u32(epoch);
    u16(static_cast<std::uint16_t>(serial));
    u16(0);
    return *this;
}
DataFileBuilder& DataFileBuilder::logText(const std::string& t, std::uint32_t epoch) {
    u8(0x37);
    text(t, 40);
    u32(epoch);
    u32(0);
    return *this;
}
// Packs the four values in the same way as samples(), giving six bytes after the tag.
DataFileBuilder& DataFileBuilder::ecg(const std::array<std::uint16_t, 4>& v) {
    u8(0x38);
    for (int i = 0; i < 4; i += 2) {
        std::uint16_t a = v[static_cast<std::size_t>(i)] & 0xFFF, b = v[static_cast<std::size_t>(i) + 1] & 0xFFF;
        u8(static_cast<std::uint8_t>(a >> 4));
        u8(static_cast<std::uint8_t>(((a & 0x0F) << 4) | (b >> 8)));
        u8(static_cast<std::uint8_t>(b & 0xFF));
    }
    return *this;
}
DataFileBuilder& DataFileBuilder::debugValue(const std::string& four, float value) {
    u8(0x40);
    text(four, 4);
    std::uint32_t bits;
    // Copies the float's bits rather than converting the number: with IEEE floats 1.0 becomes
    // 0x3F800000, stored as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    u32(bits);
    return *this;
}
DataFileBuilder& DataFileBuilder::debugText(const std::string& four) {
    u8(0x41);
    text(four, 4);
    return *this;
}
DataFileBuilder& DataFileBuilder::display(const std::array<std::uint8_t, 53>& body) {
    u8(0x42);
    for (std::uint8_t b : body) u8(b);
    return *this;
}
DataFileBuilder& DataFileBuilder::eof() {
    u8(0xFF);
    return *this;
}
// Adds no tag and checks nothing, so it can also append bytes that form no valid section.
DataFileBuilder& DataFileBuilder::raw(const std::vector<std::uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
}

std::vector<std::uint8_t> DataFileBuilder::pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    // A zero state would stay zero through the shifts and XORs, so seed 0 is replaced by 1 and
    // gives the same bytes as seed 1.
    std::uint32_t x = seed ? seed : 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<std::uint8_t>(x >> 7);
    }
    return out;
}

// ---- server ----

namespace {

constexpr std::size_t kPacketData = 44;

// Reads low byte first. The casts come before the shifts because a plain byte would be promoted to
// int, where a shift by 24 can reach the sign bit.
std::uint32_t get32(const std::vector<std::uint8_t>& r, std::size_t pos) {
    return static_cast<std::uint32_t>(r[pos]) | (static_cast<std::uint32_t>(r[pos + 1]) << 8) |
           (static_cast<std::uint32_t>(r[pos + 2]) << 16) | (static_cast<std::uint32_t>(r[pos + 3]) << 24);
}
void put32(std::vector<std::uint8_t>& r, std::size_t pos, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) r[pos + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
}

}  // namespace

DataFileServer::DataFileServer() {
    // Really waits by default; setSleeper can replace it, and an empty function skips the delay.
    sleeper_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Must be true before serve() is called, since the answering code indexes the payload without
// checking its size. The size is tested first here for the same reason.
bool DataFileServer::serves(const HostPacket& packet) {
    return packet.payload.size() == CRB_SIZE && (packet.payload[0] == CRB_FILE || packet.payload[0] == CRB_DATA);
}

// Builds the answer under the lock but runs the erase callback and the delay after it, so the
// callback may call back into the server and other threads aren't held up. The erase flag is
// cleared even when no callback is set. The delay comes before the return and so holds back the
// whole answer.
std::vector<std::vector<std::uint8_t>> DataFileServer::serve(const HostPacket& packet) {
    std::chrono::milliseconds late{0};
    std::vector<std::vector<std::uint8_t>> out;
    std::function<void(std::chrono::milliseconds)> sleeper;
    std::function<void()> erase;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (packet.payload[0] == CRB_FILE)
            out = answerSize(packet.payload);
        else
            out = answerData(packet.payload, late);
        sleeper = sleeper_;
        if (erased_) erase = messageErase_;
        erased_ = false;
    }
    if (erase) erase();
    if (late.count() > 0 && sleeper) sleeper(late);
    return out;
}

// The request is counted before it can be dropped, so sizeRequests() includes unanswered ones. A
// dropped request has no other effect: the file isn't cleared.
std::vector<std::vector<std::uint8_t>> DataFileServer::answerSize(const std::vector<std::uint8_t>& request) {
    ++sizeRequests_;
    if (hungUp_) return {};
    if (dropSize_ > 0) {
        --dropSize_;
        return {};
    }
    std::vector<std::uint8_t> r(CRB_SIZE, 0);
    r[0] = crb_reply_code(CRB_FILE);
    r[1] = request[1];
    const std::uint16_t op = static_cast<std::uint16_t>(request[2] | (request[3] << 8));
    // Clearing comes before the size is taken, so the reply to operation 2 or 3 reports 0 unless a
    // reported size is set.
    if (op == 2 || op == 3) file_.clear();  // init, clear
    if (op == 2 || op == 3) generated_.reset();
    const std::uint32_t used = generated_ ? generated_->first : static_cast<std::uint32_t>(file_.size());
    put32(r, 2, reportedSize_ ? *reportedSize_ : used);
    put32(r, 6, total_);
    r[12] = static_cast<std::uint8_t>(sizeStatus_ ? *sizeStatus_ : 0);
    // Only notes the erase; serve() runs the callback once the lock is free. A negative status set
    // by setSizeStatus suppresses it.
    erased_ = op == 4 && static_cast<std::int8_t>(r[12]) >= 0;
    return {r};
}

std::vector<std::vector<std::uint8_t>> DataFileServer::answerData(const std::vector<std::uint8_t>& request,
                                                                  std::chrono::milliseconds& late) {
    // Taken before the request is logged, so faults count requests from 0 since the log was last
    // emptied. Requests met after a hang-up are logged too.
    const int index = static_cast<int>(log_.size());
    const std::uint8_t tid = request[1];
    const std::uint32_t offset = get32(request, 2);
    const std::uint32_t length = get32(request, 6);
    log_.push_back({tid, offset, length});
    if (hungUp_) return {};

    // Rounds up: 100 bytes need (100 + 43) / 44 = 3 packets, carrying 44, 44 and 12. Length 0
    // gives no packets.
    const std::size_t packets = (static_cast<std::size_t>(length) + kPacketData - 1) / kPacketData;
    // Turns the symbolic positions into packet numbers: of three packets, kLast is 2 and kMiddle
    // is 1. Without packets kLast becomes -1 and matches nothing.
    auto resolve = [packets](int p) -> long {
        if (p == BulkFault::kLast) return static_cast<long>(packets) - 1;
        if (p == BulkFault::kMiddle) return static_cast<long>(packets / 2);
        return p;
    };
    std::vector<const BulkFault*> mine;
    for (const BulkFault& f : faults_)
        if (f.request == index) mine.push_back(&f);
    auto has = [&](BulkFault::Kind k, std::size_t i) -> const BulkFault* {
        for (const BulkFault* f : mine)
            if (f->kind == k && resolve(f->packet) == static_cast<long>(i)) return f;
        return nullptr;
    };
    bool duplicateStream = false;
    for (const BulkFault* f : mine) {
        if (f->kind == BulkFault::Kind::NoAnswer) return {};
        if (f->kind == BulkFault::Kind::LateStart) late = std::chrono::milliseconds(f->value);
        if (f->kind == BulkFault::Kind::DuplicateStream) duplicateStream = true;
    }

    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < packets; ++i) {
        // Packets already built are still sent. Afterwards the server stays silent until a new
        // file is set or clearFaults() is called.
        if (has(BulkFault::Kind::HangUp, i)) {
            hungUp_ = true;
            return out;
        }
        const std::uint32_t at = offset + static_cast<std::uint32_t>(kPacketData * i);
        const std::size_t want = std::min<std::size_t>(kPacketData, length - kPacketData * i);
        std::vector<std::uint8_t> r(CRB_SIZE, 0);
        r[0] = crb_reply_code(CRB_DATA);
        r[1] = tid;
        put32(r, 2, at);
        std::size_t count = want;
        // The fault changes the announced count, while copying stops at 44 bytes: 50 is announced
        // as 50 with 44 filled in. A count above the requested remainder reads on in the file, and
        // negative values become 0.
        if (const BulkFault* f = has(BulkFault::Kind::Count, i))
            count = static_cast<std::size_t>(std::max(0, f->value));
        r[7] = static_cast<std::uint8_t>(count);
        for (std::size_t k = 0; k < std::min<std::size_t>(count, kPacketData); ++k) {
            std::size_t src = static_cast<std::size_t>(at) + k;
            r[8 + k] = byteAt(src);
        }
        if (has(BulkFault::Kind::WrongId, i)) r[1] = static_cast<std::uint8_t>(tid + 0x40);
        // The offset faults change the header but not the data. Later ones overwrite earlier ones,
        // so OffsetBeyond wins. Arithmetic wraps at 32 bits, which lets a negative shift move the
        // offset back.
        if (const BulkFault* f = has(BulkFault::Kind::OffsetShift, i))
            put32(r, 2, at + static_cast<std::uint32_t>(f->value));
        if (has(BulkFault::Kind::OffsetBefore, i)) put32(r, 2, offset - static_cast<std::uint32_t>(kPacketData));
        if (has(BulkFault::Kind::OffsetBeyond, i))
            put32(r, 2, offset + static_cast<std::uint32_t>(kPacketData * packets));
        // Skips the rest of the loop, so a Duplicate fault on the same packet has no effect.
        if (has(BulkFault::Kind::Drop, i)) continue;
        out.push_back(r);
        if (has(BulkFault::Kind::Duplicate, i)) {
            // The second copy keeps the header but inverts the bytes from 8 on, so it shows which
            // of the two a reader kept.
            std::vector<std::uint8_t> d = r;
            for (std::size_t k = 8; k < CRB_SIZE; ++k) d[k] = static_cast<std::uint8_t>(~d[k]);
            out.push_back(d);
        }
    }
    if (duplicateStream) {
        // The count is fixed before the loop because out grows inside it. Packets 0 1 2 become 0 1
        // 2 0 1 2.
        std::size_t n = out.size();
        for (std::size_t i = 0; i < n; ++i) out.push_back(out[i]);
    }
    return out;
}

// Depends on position and seed alone, so bytes can be produced at any offset and in any order
// without storing the file.
std::uint8_t DataFileServer::generatedByte(std::uint32_t k, std::uint32_t seed) {
    std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32 | k) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// A generated file takes precedence over a stored one. Positions past the end read as 0, so a
// request beyond the file still gets full packets.
std::uint8_t DataFileServer::byteAt(std::size_t k) const {
    if (generated_) return k < generated_->first ? generatedByte(static_cast<std::uint32_t>(k), generated_->second) : 0;
    return k < file_.size() ? file_[k] : 0;
}

// Stores just size and seed and asks for the old buffer to be released. Emptying the log restarts
// the request numbers, while faults stay in place.
void DataFileServer::setGeneratedFile(std::uint32_t size, std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_.clear();
    file_.shrink_to_fit();
    generated_ = std::make_pair(size, seed);
    log_.clear();
    sizeRequests_ = 0;
    hungUp_ = false;
}

void DataFileServer::setFile(std::vector<std::uint8_t> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    generated_.reset();
    file_ = std::move(file);
    log_.clear();
    sizeRequests_ = 0;
    hungUp_ = false;
}

// Builds a generated file in full, so memory use grows with its size.
std::vector<std::uint8_t> DataFileServer::file() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generated_) {
        std::vector<std::uint8_t> out(generated_->first);
        for (std::uint32_t k = 0; k < generated_->first; ++k) out[k] = generatedByte(k, generated_->second);
        return out;
    }
    return file_;
}

// Changes what the size reply says, not what is served; nullopt restores the real size.
void DataFileServer::setReportedSize(std::optional<std::uint32_t> size) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportedSize_ = size;
}

void DataFileServer::setTotalSize(std::uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
}

void DataFileServer::setSizeStatus(std::optional<std::int8_t> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizeStatus_ = status;
}

void DataFileServer::dropSizeRequests(int k) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropSize_ = k;
}

void DataFileServer::onMessageErase(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageErase_ = std::move(action);
}

void DataFileServer::addFault(const BulkFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

// Keeps the log, so new faults must count from the requests already made unless clearLog() is
// called. The total size also stays.
void DataFileServer::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    hungUp_ = false;
    dropSize_ = 0;
    sizeStatus_.reset();
    reportedSize_.reset();
}

std::vector<DataFileServer::BulkRequest> DataFileServer::bulkRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

int DataFileServer::sizeRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizeRequests_;
}

// Restarts fault numbering at 0 but doesn't end a hang-up.
void DataFileServer::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    sizeRequests_ = 0;
}

void DataFileServer::setSleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeper_ = std::move(sleeper);
}

}  // namespace qvemu
