/*
 * While the firmware runs, host bytes go first to the model, whose replies return as
 * received-packet frames, and then to the bootloader, which looks for its boot frames in the same
 * bytes. Once the bootloader is in charge, it alone gets them. After each callback checkFlash
 * compares the bootloader's counters with those last seen and flashes the model when an image was
 * programmed. The version for that flash may be set from another thread, so mutex_ guards it.
 */
#include <qvboot/FirmwareArmband.h>

#include <qvemu/ArmbandLink.h>

#include <libcui/crb.h>
#include <qv_settings.h>

namespace qvboot {
namespace {

constexpr std::uint8_t kHostData = 3;
constexpr std::uint8_t kReceivedPacket = 4;

// A frame that only a bootloader takes: the memory writes with a guard that
// precede a reboot into the bootloader.
bool isGuardWrite(const BareFrame& f) {
    const auto& p = f.payload;
    if (p.size() < 8 || p[0] != CRB_MEMWRITE) return false;
    // The address is stored low byte first: 0x34, 0x12 gives 0x1234.
    unsigned address = p[2] | (p[3] << 8);
    return address == QV_PROTECT_GUARD_ADDRESS || address == QV_MERGEBOOT_GUARD_ADDRESS;
}

}  // namespace

FirmwareArmband::FirmwareArmband(qvemu::ArmbandKind kind, std::uint32_t serial) : kind_(kind), model_(kind, serial) {
    if (kind == qvemu::ArmbandKind::RX720 || kind == qvemu::ArmbandKind::RX710) {
        // Exactly one of token_ and srec_ is ever set; bootloader() and inBootloader() dereference
        // srec_ unchecked when token_ is null.
        token_ = std::make_unique<TokenBootloader>();
    } else {
        srec_ = std::make_unique<SrecBootloader>();
        if (kind == qvemu::ArmbandKind::GR24) model_.setRebootSilence(kGr24RebootSilence);
    }
}

BootLogic& FirmwareArmband::bootloader() {
    if (token_) return *token_;
    return *srec_;
}

void FirmwareArmband::setImageVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t revision) {
    std::lock_guard<std::mutex> lock(mutex_);
    imageVersion_ = {major, minor, revision};
}

bool FirmwareArmband::inBootloader() const {
    if (token_) return token_->mode() == TokenMode::Bootloader;
    return srec_->mode() == SrecMode::Bootloader;
}

void FirmwareArmband::firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n) {
    for (const BareFrame& f : parser_.feed(data, n, link.hostSpeed())) {
        if (f.type != kHostData || f.payload.size() != CRB_SIZE || isGuardWrite(f)) continue;
        qvemu::HostPacket packet;
        packet.src = f.src;
        packet.dst = f.dst;
        packet.payload = f.payload;
        for (auto& reply : model_.handle(packet)) {
            // Replies are padded with zeros, or cut, to the fixed record size.
            reply.resize(CRB_SIZE, 0);
            link.write(qvemu::ArmbandLink::radioFrame(kReceivedPacket, f.dst, f.src, reply));
            ++answered_;
        }
    }
}

void FirmwareArmband::onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) {
    // Taken before the bootloader sees the bytes, since they may switch the mode; the comparison
    // further down needs the old value.
    const bool booted = inBootloader();
    if (!booted) firmwareBytes(link, data, n);
    if (srec_ && !booted) {
        // the firmware 9.2.22 enters its bootloader only by the merge-boot frame
        const auto v = model_.version();
        // Must precede the bootloader's onBytes, which may meet the boot-mode frame in these very
        // bytes.
        srec_->setMergeError(v[0] == 9 && v[1] == 2 && v[2] == 22);
    }
    // the bootloader watches the firmware's input for its boot frames
    bootloader().onBytes(link, data, n, now);
    // Drops a half-collected frame, which would otherwise join the first bytes after the return to
    // the firmware.
    if (!booted && inBootloader()) parser_.reset();
    checkFlash();
}

void FirmwareArmband::onIdle(BootLink& link, SteadyTime now) {
    bootloader().onIdle(link, now);
    // A token "END" counts only once the line is quiet, so programming can finish without new
    // bytes.
    checkFlash();
}

void FirmwareArmband::onRejoin(BootLink& link) {
    parser_.reset();
    bootloader().onRejoin(link);
    checkFlash();
}

void FirmwareArmband::checkFlash() {
    std::array<std::uint32_t, 3> version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool flashed = false;
        if (token_) {
            const int programmed = token_->record().programmings;
            flashed = programmed != programmed_;
            programmed_ = programmed;
        } else {
            // an image is programmed when an end line follows data lines taken
            // since the bootloader started; a restart's end line alone is not
            const SrecRecord r = srec_->record();
            if (r.bootEntries != srecEntries_) {
                srecEntries_ = r.bootEntries;
                srecLinesAtEntry_ = r.dataLines;
                srecEnds_ = r.ends;
            }
            if (r.ends != srecEnds_) {
                // With 40 lines at entry and 100 at the end line, 100 > 40 flashes; the baseline
                // then becomes 100, so a repeated end line does not.
                flashed = r.dataLines > srecLinesAtEntry_ && !srec_->programsNothing();
                srecEnds_ = r.ends;
                srecLinesAtEntry_ = r.dataLines;
            }
        }
        if (!flashed) return;
        version = imageVersion_;
    }
    // Runs on the copied version, after mutex_ is released.
    model_.flash(version[0], version[1], version[2]);
}

}  // namespace qvboot
