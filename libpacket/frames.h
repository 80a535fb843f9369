// Radio link frames, byte-exact: the host data frame, the two radio-mode
// bracket frames, and the assembler and depacketizer of the 66-byte frames
// from the radio. Pure code, no I/O.
#ifndef LIBPACKET_FRAMES_H
#define LIBPACKET_FRAMES_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace libpacket {

inline constexpr std::uint8_t kSom = 0xAB;
inline constexpr std::uint8_t kEom = 0xBA;
inline constexpr std::uint8_t kTypeTransmit = 3;
inline constexpr std::uint8_t kTypeRadioRx = 4;  // also "RX enable" from the host
inline constexpr std::uint8_t kTypeAck = 5;      // also "RX disable" from the host
inline constexpr std::uint8_t kTypeNack = 6;
inline constexpr std::size_t kMaxPayload = 247;
inline constexpr std::size_t kHostFrameOverhead = 17;  // SOM type LEN addr src dst SUM 4xEOM
inline constexpr std::size_t kBracketFrameSize = 69;
inline constexpr std::size_t kRadioFrameSize = 66;
inline constexpr std::size_t kRadioBody = 60;
inline constexpr std::size_t kRxPayload = 52;

// Writes the host data frame for payload into out (room for length + 17
// bytes); returns its size, or 0 when length is above 247.
std::size_t buildHostFrame(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::size_t length,
                           std::uint8_t* out);
// The 69-byte "RX disable" (type 5) or "RX enable" (type 4) frame.
std::array<std::uint8_t, kBracketFrameSize> bracketFrame(bool enable);
// A 66-byte frame from the radio with a correct sum (for tests and the
// emulated armband): type, LEN, address byte, 60 body bytes.
std::array<std::uint8_t, kRadioFrameSize> radioFrame(std::uint8_t type, std::uint8_t len, std::uint8_t addr,
                                                     const std::uint8_t* body60);

// The frame assembler of the receiver: fed byte by byte, keeps its state
// between calls. A rejected byte is consumed, not re-examined as a start.
class FrameAssembler {
public:
    enum class State : std::uint8_t { WaitStart, Type, Length, Address, Body, Checksum, End };
    enum class Result : std::uint8_t { More, Complete };

    // Complete when b ended a frame (any of types 4, 5, 6); frame() holds it.
    Result feed(std::uint8_t b);
    const std::uint8_t* frame() const { return buf_.data(); }
    std::size_t frameSize() const { return count_; }
    std::uint8_t frameType() const { return buf_[1]; }
    State state() const { return state_; }
    void reset() {
        state_ = State::WaitStart;
        count_ = 0;
    }

private:
    State state_ = State::WaitStart;
    std::array<std::uint8_t, 256> buf_{};
    std::size_t count_ = 0;
    std::size_t expect_ = 0;
    std::uint8_t sum_ = 0;
};

struct Depacketized {
    enum class Kind : std::uint8_t { Delivered, Foreign, BadLength } kind;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    int len = 0;  // LEN of the frame
};

// Checks a complete 66-byte RADIO_RX frame: LEN must be 60; the destination
// must be own, 0xFFFFFFFF, or anything when promiscuous. When delivered, the
// 52 payload bytes go to out.
Depacketized depacketize(const std::uint8_t* frame, std::size_t size, std::uint32_t own, bool promiscuous,
                         std::uint8_t* out);

inline void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t getBE32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace libpacket

#endif
