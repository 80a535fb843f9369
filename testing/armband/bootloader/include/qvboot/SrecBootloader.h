// The emulated GR24/Wisplet armband around its S-record bootloader. It stays
// on the bus. In its firmware it takes the boot-mode frame (or, always, the
// merge-boot frame) bare at 921600 baud and enters the bootloader, which
// takes S-record lines ended by a carriage return at 57600 baud: 'A' for an
// accepted "S1" line, 'N' for a malformed one; "S900" ends the transfer and
// starts the firmware.
#ifndef QVBOOT_SRECBOOTLOADER_H
#define QVBOOT_SRECBOOTLOADER_H

#include <qvboot/BootLogic.h>

#include <map>
#include <mutex>
#include <string>

namespace qvboot {

// Faults of one data line (by its index among the body's S1 lines).
struct LineFault {
    int silent = 0;   // the first attempts get no reply
    int refused = 0;  // the next attempts get 'N'
    Millis late{0};   // then the 'A' comes this late (0: at once)
    Millis again{0};  // and comes once more this long after it (0: once)
};

struct SrecFaults {
    bool mergeError = false;  // ignores the boot-mode frame (merge-boot still works)
    std::string banner;       // sent when the bootloader starts
    std::map<int, LineFault> lines;
    bool silentEnd = false;       // no 'A' for "S900"
    Millis replyDelay{0};         // delay of every reply
    bool programNothing = false;  // acknowledges every line and programs none
};

enum class SrecMode { Firmware, Bootloader };

struct SrecRecord {
    std::vector<BareFrame> frames;                 // frames received (in the bootloader: ignored)
    std::vector<std::string> lines;                // every line received in the bootloader
    std::map<std::uint32_t, std::uint8_t> memory;  // programmed bytes
    int dataLines = 0;                             // distinct S1 lines accepted (programmed or not)
    int ends = 0;                                  // "S900" lines accepted
    int bootEntries = 0;
    int malformed = 0;
    int wrongSpeed = 0;        // bytes the bootloader got at another speed
    std::size_t received = 0;  // every byte from the host, in any mode
};

class SrecBootloader : public BootLogic {
public:
    explicit SrecBootloader(SrecFaults faults = {});

    void onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) override;

    SrecMode mode() const;
    SrecRecord record() const;
    void setFaults(const SrecFaults& faults);
    // Only the merge-boot frame enters the bootloader (the firmware 9.2.22).
    void setMergeError(bool on);
    bool programsNothing() const;

private:
    void firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n);
    void line(BootLink& link, const std::string& text);
    void reply(BootLink& link, std::uint8_t byte, Millis extra = Millis(0));

    mutable std::mutex mutex_;
    SrecFaults faults_;
    SrecMode mode_ = SrecMode::Firmware;
    BareFrameParser parser_;
    std::string pending_;
    std::string lastAccepted_;
    std::map<int, int> attempts_;
    SrecRecord record_;
};

}  // namespace qvboot

#endif
