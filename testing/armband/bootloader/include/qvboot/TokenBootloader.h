// The emulated RX720/RX710 armband around its token bootloader. In its
// firmware it takes the protect and reboot frames bare and reboots into the
// bootloader, leaving the bus and rejoining; the bootloader takes "START",
// 64-byte blocks with an "OK" after every 16th, "END" ("OK" after
// programming, then a restart into the firmware), and "JMPAU" (restart).
// Every "OK" goes out as one write.
#ifndef QVBOOT_TOKENBOOTLOADER_H
#define QVBOOT_TOKENBOOTLOADER_H

#include <qvboot/BootLogic.h>

#include <mutex>
#include <string>

namespace qvboot {

// How one acknowledgement is sent.
enum class Ack {
    Normal,     // "OK" at once
    Lowercase,  // "ok"
    Mixed,      // "oK"
    Split,      // "O", then "K" 30 ms later
    Late,       // "OK" after 600 ms, far beyond the host's window of five 20 ms waits, also on a loaded machine
    Missing,    // nothing
};

struct TokenFaults {
    bool noLeaveOnReboot = false;                            // enters the bootloader in place
    std::optional<Millis> rejoinAfterReboot = Millis(300);   // none: never
    bool noLeaveOnRestart = false;                           // starts the firmware in place
    std::optional<Millis> rejoinAfterRestart = Millis(300);  // none: never
    Ack startAck = Ack::Normal;
    int groupAckFault = -1;       // 16-block group (0, 1, ...) whose ack is faulty
    Ack groupAck = Ack::Missing;  // how that group's ack goes out
    Ack endAck = Ack::Normal;
    Millis programming = Millis(200);  // from "END" to its "OK"
    // The OKs of the transfer under way when these faults are set (one left
    // open, as the host's recovery meets it), until the next "START" or
    // restart: each is held this long, and its group OKs numbered
    // openAckLost (0 the first) to openAckLost + openAcksLost - 1 never go out.
    Millis openAckHold{0};
    int openAckLost = -1;
    int openAcksLost = 1;
    bool programNothing = false;  // acknowledges "END" and restarts, the old firmware kept
};

enum class TokenMode { Firmware, Bootloader };

// What the armband saw, for the tests.
struct TokenRecord {
    std::vector<BareFrame> frames;         // frames taken in the firmware
    std::vector<std::size_t> frameChunks;  // sizes of the reads that carried them
    std::vector<std::string> tokens;       // "START", "END", "JMPAU" in order
    std::vector<std::uint8_t> body;        // blocks received since the last "START"
    std::vector<std::uint8_t> programmed;  // body of the last "END"
    std::vector<std::size_t> endedAt;      // body bytes at each "END" taken
    int programmings = 0;
    int leaves = 0;
    int rejoins = 0;
    int openAcks = 0;          // group OKs of the open transfer, sent or not
    int endsInBlock = 0;       // "END" and quiet inside a block: taken as data
    bool protectSeen = false;  // a valid protect frame before the reboot
    int strayBytes = 0;        // bytes the bootloader could not place
    std::size_t received = 0;  // every byte from the host, in any mode
};

class TokenBootloader : public BootLogic {
public:
    explicit TokenBootloader(TokenFaults faults = {});

    // Bytes from the host.
    void onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) override;
    // Called while the line is quiet: an "END" followed by silence ends a transfer.
    void onIdle(BootLink& link, SteadyTime now) override;
    // The armband is back on the bus (a new tty).
    void onRejoin(BootLink& link) override;

    TokenMode mode() const;
    TokenRecord record() const;
    void setFaults(const TokenFaults& faults);

private:
    void sendAck(BootLink& link, Ack how, Millis hold = Millis(0));
    void sendGroupAck(BootLink& link);
    // Reboots 50 ms from now: into the bootloader (fromReboot) or the firmware.
    void restart(BootLink& link, bool fromReboot);
    void leaveNow(BootLink& link, bool fromReboot);
    void firmwareBytes(BootLink& link, const std::uint8_t* data, std::size_t n);
    void bootloaderBytes(BootLink& link, const std::uint8_t* data, std::size_t n);

    mutable std::mutex mutex_;
    TokenFaults faults_;
    TokenMode mode_ = TokenMode::Firmware;
    TokenMode modeAfterRejoin_ = TokenMode::Firmware;
    bool receiving_ = false;
    bool gone_ = false;
    bool rebooting_ = false;  // a reboot is under way: input is ignored
    std::vector<std::uint8_t> pending_;
    SteadyTime lastByte_{};
    BareFrameParser parser_;
    std::size_t groups_ = 0;
    bool open_ = false;  // the transfer of openAckHold and openAckLost
    std::string tail_;   // the last three bytes taken while receiving
    bool quietSeen_ = true;
    TokenRecord record_;
};

}  // namespace qvboot

#endif
