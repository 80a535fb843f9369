/*
 * Plays an armband whose bootloader takes S-record lines and answers each with one letter. In
 * firmware mode the bytes go to the frame parser until a suitable frame switches to bootloader
 * mode; there they are gathered into lines ended by CR, and "S900" switches back. The faults
 * decide which lines are ignored, refused or answered late, while the record keeps what arrived
 * and what was programmed. One mutex guards all this state, because tests read it while the
 * device's thread feeds bytes.
 */
#include <qvboot/SrecBootloader.h>

#include <qv_settings.h>

#include <optional>

namespace qvboot {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // the host writes upper case only
}

// The bytes of an "S1" line after its type (count, address, data, checksum)
// when the line is well formed.
std::optional<std::vector<std::uint8_t>> parseS1(const std::string& text) {
    // After the two type characters come pairs of hex digits, so the length of a valid line is
    // even. "S104100001EA" yields 04 10 00 01 EA.
    if (text.size() < 4 || text[0] != 'S' || text[1] != '1' || text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 2; i < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // The count leaves itself out: 04 stands before four more bytes. Below 3 there would be no
    // room for address and checksum.
    if (bytes[0] + 1u != bytes.size() || bytes[0] < 3) {
        return std::nullopt;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        sum += bytes[i];
    }
    if (static_cast<std::uint8_t>(~sum) != bytes.back()) {
        return std::nullopt;
    }
    return bytes;
}

// Needs src 14 and the dst one below the broadcast value that isMergeBoot expects.
bool isBootMode(const BareFrame& f) {
    return f.payload.size() >= 1 && f.payload[0] == 0x85 && f.dst == 0xFFFFFFFEu && f.src == 14;
}

bool isMergeBoot(const BareFrame& f) {
    const auto& p = f.payload;
    if (p.size() < 10 || p[0] != 0x93 || f.dst != 0xFFFFFFFFu || f.src != 14) {
        return false;
    }
    // Address, size and value are 16-bit fields with the low byte first.
    unsigned address = p[2] | (p[3] << 8);
    unsigned size = p[4] | (p[5] << 8);
    unsigned value = p[6] | (p[7] << 8);
    return address == QV_MERGEBOOT_GUARD_ADDRESS && size == 2 && value == QV_MERGEBOOT_GUARD_VALUE;
}

}  // namespace

SrecBootloader::SrecBootloader(SrecFaults faults) : faults_(std::move(faults)) {}

SrecMode SrecBootloader::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

// Returns a copy taken under the lock, so a test can inspect it while more bytes arrive.
SrecRecord SrecBootloader::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void SrecBootloader::setFaults(const SrecFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void SrecBootloader::setMergeError(bool on) {
    std::lock_guard lock(mutex_);
    faults_.mergeError = on;
}

bool SrecBootloader::programsNothing() const {
    std::lock_guard lock(mutex_);
    return faults_.programNothing;
}

// Called with mutex_ held; the link must not call back into this object from within write.
void SrecBootloader::reply(BootLink& link, std::uint8_t byte, Millis extra) {
    link.write({byte}, faults_.replyDelay + extra);
}

void SrecBootloader::onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime /*now*/) {
    std::lock_guard lock(mutex_);
    record_.received += n;
    if (mode_ == SrecMode::Firmware) {
        firmwareBytes(link, data, n);
        return;
    }
    // A speed of 0 means that it could not be determined, and is let through.
    if (link.hostSpeed() != 0 && link.hostSpeed() != 57600) {
        // garbage at this speed for the bootloader; frames are still noted
        record_.wrongSpeed += static_cast<int>(n);
        for (auto& f : parser_.feed(data, n, link.hostSpeed())) {
            record_.frames.push_back(f);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\r') {
            std::string text;
            // Empties pending_ before the line is handled, so the next line starts fresh whatever
            // the outcome.
            text.swap(pending_);
            line(link, text);
            // The line ended the bootloader; the rest of this chunk is dropped and not parsed as
            // frames.
            if (mode_ == SrecMode::Firmware) {
                return;
            }
        } else if (pending_.size() < 600) {
            // The longest valid line has 514 characters, so the cap of 600 cuts only lines that
            // would be refused anyway, and bounds the memory used without a CR.
            pending_.push_back(c);
        }
    }
}

void SrecBootloader::firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n) {
    for (auto& f : parser_.feed(data, n, link.hostSpeed())) {
        record_.frames.push_back(f);
        bool speedOk = f.speed == 0 || f.speed == 921600;
        // With mergeError set, the plain boot-mode frame is ignored and just the merge-boot frame
        // gets in.
        bool enters = speedOk && (isMergeBoot(f) || (isBootMode(f) && !faults_.mergeError));
        if (enters) {
            mode_ = SrecMode::Bootloader;
            ++record_.bootEntries;
            pending_.clear();
            lastAccepted_.clear();
            attempts_.clear();
            // Safe inside the loop, as feed returned its own vector of frames. Later frames of the
            // same chunk are ignored.
            parser_.reset();
            if (!faults_.banner.empty()) {
                link.write(std::vector<std::uint8_t>(faults_.banner.begin(), faults_.banner.end()));
            }
            return;
        }
    }
}

void SrecBootloader::line(BootLink& link, const std::string& text) {
    record_.lines.push_back(text);
    if (text == "S900") {
        // Without a reply the mode stays Bootloader, so the host can send "S900" again.
        if (faults_.silentEnd) {
            return;
        }
        ++record_.ends;
        reply(link, 'A');
        mode_ = SrecMode::Firmware;
        parser_.reset();
        return;
    }
    auto bytes = parseS1(text);
    if (!bytes) {
        ++record_.malformed;
        reply(link, 'N');
        return;
    }
    // Checked before the attempt count, so a resend neither uses up an attempt of the next line
    // nor advances the line index.
    if (text == lastAccepted_) {
        reply(link, 'A');  // a resend after a late reply: programmed already
        return;
    }
    // The index is the number of data lines accepted so far; it carries on over later boot
    // entries, whereas the attempts start anew.
    const int index = record_.dataLines;
    const int attempt = ++attempts_[index];
    LineFault fault;
    if (auto it = faults_.lines.find(index); it != faults_.lines.end()) {
        fault = it->second;
    }
    // With silent 1 and refused 2, the first attempt gets no answer, the second and third get 'N',
    // and the fourth is programmed.
    if (attempt <= fault.silent) {
        return;
    }
    if (attempt <= fault.silent + fault.refused) {
        reply(link, 'N');
        return;
    }
    const auto& b = *bytes;
    std::uint32_t address = (std::uint32_t(b[1]) << 8) | b[2];
    // From the first data byte up to, but without, the checksum. With programNothing the line is
    // still counted and acknowledged.
    for (std::size_t i = 3; i + 1 < b.size() && !faults_.programNothing; ++i) {
        record_.memory[address + static_cast<std::uint32_t>(i - 3)] = b[i];
    }
    ++record_.dataLines;
    lastAccepted_ = text;
    reply(link, 'A', fault.late);
    if (fault.again.count() > 0) {
        reply(link, 'A', fault.late + fault.again);  // the reply repeated, as a faulty line may
    }
}

}  // namespace qvboot
