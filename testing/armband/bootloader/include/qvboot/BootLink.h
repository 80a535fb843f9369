// What an emulated bootloader can do on its side of the serial link.
#ifndef QVBOOT_BOOTLINK_H
#define QVBOOT_BOOTLINK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qvboot {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class BootLink {
public:
    virtual ~BootLink() = default;
    // Sends bytes to the host as one write, now or after delay.
    virtual void write(const std::vector<std::uint8_t>& bytes, Millis delay = Millis(0)) = 0;
    // Leaves the USB bus (the device and its tty are removed); it comes back
    // at the same USB port with a new tty after rejoinAfter, or never.
    virtual void leaveBus(std::optional<Millis> rejoinAfter) = 0;
    // Runs action on the link's thread after delay (in order of due time).
    virtual void schedule(Millis delay, std::function<void()> action) = 0;
    // The speed the host set on the port (0 when unknown).
    virtual unsigned hostSpeed() = 0;
};

// One host frame as it reached the armband (bare, without brackets).
struct BareFrame {
    std::uint8_t type = 0;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::vector<std::uint8_t> payload;  // the request record
    unsigned speed = 0;                 // host speed when it arrived
};

// Collects bare host frames from a byte stream (0xAB ... checksum,
// 0xBA x 4); bytes outside frames are skipped.
class BareFrameParser {
public:
    // Adds bytes; returns the complete, well-formed frames found.
    std::vector<BareFrame> feed(const std::uint8_t* data, std::size_t n, unsigned speed);
    void reset() { buffer_.clear(); }
    // Frames dropped for a bad checksum or end bytes.
    int rejected() const { return rejected_; }

private:
    std::vector<std::uint8_t> buffer_;
    int rejected_ = 0;
};

}  // namespace qvboot

#endif
