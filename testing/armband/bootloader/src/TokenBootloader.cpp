/*
 * Plays an armband whose bootloader is driven by the words START, END and JMPAU and takes the
 * image in 64-byte blocks. A reboot frame in firmware mode makes it leave the bus and come back as
 * bootloader; START opens a transfer, each 16 blocks earn an acknowledgement, and END followed by
 * silence programs the body and restarts the firmware. Bytes arrive through onBytes, but END is
 * judged in onIdle, since only a pause tells it from image data. Delayed steps run later through
 * the link and take the mutex themselves.
 */
#include <qvboot/TokenBootloader.h>

#include <qv_settings.h>

#include <algorithm>
#include <cstring>

namespace qvboot {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kGroup = 16;
constexpr Millis kEndQuiet(30);

// Matches at the very end only, so a word followed by further bytes is not recognised.
bool endsWith(const std::vector<std::uint8_t>& v, const char* text) {
    std::size_t n = std::strlen(text);
    return v.size() >= n && std::equal(v.end() - static_cast<long>(n), v.end(), text);
}

bool isProtect(const BareFrame& f) {
    const auto& p = f.payload;
    if (p.size() < 10 || p[0] != 0x93 || f.dst != 0xFFFFFFFFu || f.src != 14) {
        return false;
    }
    unsigned address = p[2] | (p[3] << 8);
    unsigned size = p[4] | (p[5] << 8);
    unsigned value = p[6] | (p[7] << 8);
    return address == QV_PROTECT_GUARD_ADDRESS && size == 2 && value == QV_PROTECT_GUARD_VALUE && p[8] == 0 &&
           p[9] == 0;
}

bool isReboot(const BareFrame& f) { return f.payload.size() >= 3 && f.payload[0] == 0x84 && f.dst == 0xFFFFFFFFu; }

}  // namespace

TokenBootloader::TokenBootloader(TokenFaults faults) : faults_(std::move(faults)) {}

TokenMode TokenBootloader::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

TokenRecord TokenBootloader::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void TokenBootloader::setFaults(const TokenFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    // Faults set during a transfer mark it as open: its remaining group acknowledgements are
    // counted from zero and follow the openAck settings.
    open_ = receiving_;
    record_.openAcks = 0;
}

void TokenBootloader::sendAck(BootLink& link, Ack how, Millis hold) {
    switch (how) {
        case Ack::Normal: link.write({'O', 'K'}, hold); break;
        case Ack::Lowercase: link.write({'o', 'k'}, hold); break;
        case Ack::Mixed: link.write({'o', 'K'}, hold); break;
        case Ack::Split:
            link.write({'O'}, hold);
            // The second half is timed from the same moment as the first, so the gap is 30 ms
            // whatever the hold.
            link.write({'K'}, hold + Millis(30));
            break;
        case Ack::Late: link.write({'O', 'K'}, hold + Millis(600)); break;
        case Ack::Missing: break;
    }
}

void TokenBootloader::sendGroupAck(BootLink& link) {
    // Groups count from 0 at each START, so groupAckFault 0 hits the first acknowledgement.
    const int group = static_cast<int>(groups_++);
    Ack how = group == faults_.groupAckFault ? faults_.groupAck : Ack::Normal;
    if (!open_) {
        sendAck(link, how);
        return;
    }
    const int n = record_.openAcks++;
    // With openAckLost 1 and openAcksLost 2, acknowledgement 0 is sent, 1 and 2 are lost, and 3 is
    // sent again.
    if (n >= faults_.openAckLost && n < faults_.openAckLost + faults_.openAcksLost) {
        how = Ack::Missing;
    }
    sendAck(link, how, faults_.openAckHold);
}

void TokenBootloader::restart(BootLink& link, bool fromReboot) {
    receiving_ = false;
    open_ = false;
    pending_.clear();
    parser_.reset();
    // Until the delayed step has run, onBytes counts incoming bytes but otherwise discards them.
    // The link is captured by reference and must outlive the timer.
    rebooting_ = true;
    link.schedule(Millis(50), [this, &link, fromReboot] {
        std::lock_guard lock(mutex_);
        leaveNow(link, fromReboot);
    });
}

// Expects mutex_ to be held. A reboot leads to the bootloader, a restart to the firmware; the new
// mode applies at once if the device stays on the bus, otherwise from onRejoin.
void TokenBootloader::leaveNow(BootLink& link, bool fromReboot) {
    rebooting_ = false;
    TokenMode next = fromReboot ? TokenMode::Bootloader : TokenMode::Firmware;
    bool stay = fromReboot ? faults_.noLeaveOnReboot : faults_.noLeaveOnRestart;
    if (stay) {
        mode_ = next;
        return;
    }
    ++record_.leaves;
    // Set before leaving, so bytes are ignored until the rejoin. The link must call onRejoin later
    // and not from within leaveBus, as it takes the same mutex.
    gone_ = true;
    modeAfterRejoin_ = next;
    link.leaveBus(fromReboot ? faults_.rejoinAfterReboot : faults_.rejoinAfterRestart);
}

void TokenBootloader::onRejoin(BootLink& /*link*/) {
    std::lock_guard lock(mutex_);
    ++record_.rejoins;
    gone_ = false;
    mode_ = modeAfterRejoin_;
    receiving_ = false;
    open_ = false;
    pending_.clear();
    parser_.reset();
}

void TokenBootloader::onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) {
    std::lock_guard lock(mutex_);
    record_.received += n;
    if (gone_ || rebooting_ || n == 0) {
        return;
    }
    lastByte_ = now;
    // New bytes end the silence, so onIdle may judge the next one.
    quietSeen_ = false;
    if (mode_ == TokenMode::Firmware) {
        firmwareBytes(link, data, n);
    } else {
        bootloaderBytes(link, data, n);
    }
}

void TokenBootloader::firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n) {
    record_.frameChunks.push_back(n);
    for (auto& f : parser_.feed(data, n, link.hostSpeed())) {
        record_.frames.push_back(f);
        if (isProtect(f)) {
            record_.protectSeen = true;
        } else if (isReboot(f)) {
            restart(link, true);
            return;  // what follows the reboot frame is lost with the old tty
        }
    }
}

void TokenBootloader::bootloaderBytes(BootLink& link, const std::uint8_t* data, std::size_t n) {
    pending_.insert(pending_.end(), data, data + n);
    if (!receiving_) {
        // pending_ keeps earlier bytes, so a word split over several reads is still found.
        if (endsWith(pending_, "START")) {
            record_.tokens.push_back("START");
            record_.body.clear();
            pending_.clear();
            receiving_ = true;
            open_ = false;
            groups_ = 0;
            tail_.clear();
            sendAck(link, faults_.startAck);
        } else if (endsWith(pending_, "JMPAU")) {
            record_.tokens.push_back("JMPAU");
            restart(link, false);
        } else if (pending_.size() > 64) {
            record_.strayBytes += static_cast<int>(pending_.size() - 5);
            // Keeps five bytes, the length of both words, so one that is partly received survives
            // the trimming: of 70 bytes, 65 are counted as stray.
            pending_.erase(pending_.begin(), pending_.end() - 5);
        }
        return;
    }
    // Follows the last three bytes received even when they have already moved into a block, which
    // onIdle needs for an END that filled one.
    tail_.append(reinterpret_cast<const char*>(data), n);
    if (tail_.size() > 3) {
        tail_.erase(0, tail_.size() - 3);
    }
    while (pending_.size() >= kBlock) {
        record_.body.insert(record_.body.end(), pending_.begin(), pending_.begin() + kBlock);
        pending_.erase(pending_.begin(), pending_.begin() + kBlock);
        // Tested after each block, so a large read gets an acknowledgement for every 1024 bytes; a
        // last, incomplete group gets none.
        if ((record_.body.size() / kBlock) % kGroup == 0) {
            sendGroupAck(link);
        }
    }
}

void TokenBootloader::onIdle(BootLink& link, SteadyTime now) {
    std::lock_guard lock(mutex_);
    // quietSeen_ makes each silence count once, though this runs at every tick.
    if (gone_ || rebooting_ || !receiving_ || now - lastByte_ < kEndQuiet || quietSeen_) {
        return;
    }
    quietSeen_ = true;
    // END counts only alone after a whole number of blocks. After 61 leftover bytes it completes a
    // block instead, and is noted in endsInBlock while the transfer stays open.
    if (pending_.size() != 3 || !endsWith(pending_, "END")) {
        if (tail_ == "END") {
            ++record_.endsInBlock;
        }
        return;
    }
    record_.tokens.push_back("END");
    record_.endedAt.push_back(record_.body.size());
    if (!faults_.programNothing) {
        record_.programmed = record_.body;
        ++record_.programmings;
    }
    receiving_ = false;
    pending_.clear();
    // Read before open_ is cleared, so the final acknowledgement of an open transfer is held back
    // too.
    const Millis hold = open_ ? faults_.openAckHold : Millis(0);
    open_ = false;
    if (faults_.endAck == Ack::Missing) {
        return;  // hangs in its bootloader
    }
    // programming takes a while; then "OK" and the restart into the firmware
    rebooting_ = true;
    Ack how = faults_.endAck;
    link.schedule(faults_.programming + hold, [this, &link, how] {
        std::lock_guard lock(mutex_);
        sendAck(link, how);
        // Here the late "OK" is sent without a restart: the device stays in its bootloader and
        // listens again.
        if (how == Ack::Late) {
            rebooting_ = false;
            return;
        }
        // Scheduling under the lock works because the action runs later, when this one has
        // released the mutex.
        link.schedule(Millis(100), [this, &link] {
            std::lock_guard lock2(mutex_);
            leaveNow(link, false);
        });
    });
}

}  // namespace qvboot
