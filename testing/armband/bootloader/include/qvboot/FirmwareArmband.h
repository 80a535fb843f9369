// An emulated armband with its firmware and its bootloader on one USB port,
// for a BootDevice. In its firmware it answers the host's data frames from
// an ArmbandModel with the radio's received-packet frames; the boot frames
// of its upgrade library take it into the bootloader of its model (tokens
// for the RX720 and RX710, which leave the bus and rejoin; S-records for the
// GR24 and Wisplet, which stay on it), and an image programmed there flashes
// the model: its settings go back to the factory values and its version
// becomes the image's. The GR24 stays on the bus when it reboots and answers
// nothing for a while.
//
// Thread rules: the BootDevice's thread feeds it; the accessors may be called
// from any thread.
#ifndef QVBOOT_FIRMWAREARMBAND_H
#define QVBOOT_FIRMWAREARMBAND_H

#include <qvboot/BootLogic.h>
#include <qvboot/SrecBootloader.h>
#include <qvboot/TokenBootloader.h>

#include <qvemu/ArmbandModel.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace qvboot {

class FirmwareArmband : public BootLogic {
public:
    static constexpr Millis kGr24RebootSilence{1500};

    explicit FirmwareArmband(qvemu::ArmbandKind kind, std::uint32_t serial = 4200117);

    qvemu::ArmbandModel& model() { return model_; }
    qvemu::ArmbandKind kind() const { return kind_; }
    bool usesTokens() const { return token_ != nullptr; }
    TokenBootloader* token() { return token_.get(); }
    SrecBootloader* srec() { return srec_.get(); }

    // The version the firmware reports after the next image is programmed.
    void setImageVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t revision);
    bool inBootloader() const;
    // Data frames the firmware answered.
    int answeredFrames() const { return answered_.load(); }

    void onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) override;
    void onIdle(BootLink& link, SteadyTime now) override;
    void onRejoin(BootLink& link) override;

private:
    BootLogic& bootloader();
    void firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n);
    void checkFlash();

    const qvemu::ArmbandKind kind_;
    qvemu::ArmbandModel model_;
    std::unique_ptr<TokenBootloader> token_;
    std::unique_ptr<SrecBootloader> srec_;
    BareFrameParser parser_;  // the feeding thread only
    mutable std::mutex mutex_;
    std::array<std::uint32_t, 3> imageVersion_{9, 3, 1};
    int programmed_ = 0;  // token images programmed, as last seen
    int srecEntries_ = 0;
    int srecLinesAtEntry_ = 0;
    int srecEnds_ = 0;
    std::atomic<int> answered_{0};
};

}  // namespace qvboot

#endif
