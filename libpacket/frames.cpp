/*
 * Builds the frames sent to the radio and takes apart those that come back. Received bytes go one
 * at a time through FrameAssembler::feed, which checks structure and sum and reports a complete
 * 66-byte frame; depacketize then checks the length and destination and copies out the payload.
 * Both directions use a one-byte sum over what lies between the start byte and the sum, so the
 * builders and the assembler must agree on that range.
 */
#include "frames.h"

#include <cstring>

namespace libpacket {

std::size_t buildHostFrame(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::size_t length,
                           std::uint8_t* out) {
    // LEN is a byte holding length + 8, for the two addresses: 247 gives 255, and 248 would wrap
    // to 0.
    if (length > kMaxPayload || (length && !payload)) return 0;
    const auto len = static_cast<std::uint8_t>(length + 8);
    out[0] = kSom;
    out[1] = kTypeTransmit;
    out[2] = len;
    out[3] = 0;
    putBE32(out + 4, src);
    putBE32(out + 8, dst);
    if (length) std::memcpy(out + 12, payload, length);
    unsigned sum = 0;
    // Index 12 + length is the sum itself and byte 0 is left out; only the low 8 bits are kept.
    for (std::size_t i = 1; i < 12 + length; ++i) sum += out[i];
    out[12 + length] = static_cast<std::uint8_t>(sum);
    std::memset(out + 13 + length, kEom, 4);
    return length + kHostFrameOverhead;
}

std::array<std::uint8_t, kBracketFrameSize> bracketFrame(bool enable) {
    std::array<std::uint8_t, kBracketFrameSize> f{};
    f[0] = kSom;
    f[1] = enable ? kTypeRadioRx : kTypeAck;
    f[64] = f[1];  // type + LEN 0 + address 0 + sixty zeros
    std::memset(f.data() + 65, kEom, 4);
    return f;
}

std::array<std::uint8_t, kRadioFrameSize> radioFrame(std::uint8_t type, std::uint8_t len, std::uint8_t addr,
                                                     const std::uint8_t* body60) {
    std::array<std::uint8_t, kRadioFrameSize> f{};
    f[0] = kSom;
    f[1] = type;
    f[2] = len;
    f[3] = addr;
    if (body60) std::memcpy(f.data() + 4, body60, kRadioBody);
    unsigned sum = 0;
    for (std::size_t i = 1; i < 64; ++i) sum += f[i];
    f[64] = static_cast<std::uint8_t>(sum);
    f[65] = kEom;
    return f;
}

FrameAssembler::Result FrameAssembler::feed(std::uint8_t b) {
    switch (state_) {
        case State::WaitStart:
            if (b == kSom) {
                buf_[0] = b;
                count_ = 1;
                sum_ = 0;
                state_ = State::Type;
            }
            return Result::More;
        case State::Type:
            if (b == kTypeRadioRx || b == kTypeAck || b == kTypeNack) {
                sum_ = static_cast<std::uint8_t>(sum_ + b);
                buf_[count_++] = b;
                state_ = State::Length;
            } else {
                state_ = State::WaitStart;
            }
            return Result::More;
        case State::Length:
            // A smaller LEN is accepted, but 60 body bytes are read regardless: the frame has a
            // fixed size.
            if (b <= kRadioBody) {
                sum_ = static_cast<std::uint8_t>(sum_ + b);
                buf_[count_++] = b;
                expect_ = kRadioBody;
                state_ = State::Address;
            } else {
                state_ = State::WaitStart;
            }
            return Result::More;
        case State::Address:
            sum_ = static_cast<std::uint8_t>(sum_ + b);
            buf_[count_++] = b;
            state_ = State::Body;
            return Result::More;
        case State::Body:
            sum_ = static_cast<std::uint8_t>(sum_ + b);
            buf_[count_++] = b;
            if (--expect_ == 0) state_ = State::Checksum;
            return Result::More;
        case State::Checksum:
            if (b == sum_) {
                buf_[count_++] = b;
                state_ = State::End;
            } else {
                state_ = State::WaitStart;
            }
            return Result::More;
        case State::End:
            // Set before the test, so a good and a bad end byte both lead to a fresh search. The
            // finished frame stays in buf_ until the next start byte overwrites it, so it must be
            // used before then.
            state_ = State::WaitStart;
            if (b == kEom) {
                buf_[count_++] = b;
                return Result::Complete;
            }
            return Result::More;
    }
    return Result::More;
}

Depacketized depacketize(const std::uint8_t* frame, std::size_t size, std::uint32_t own, bool promiscuous,
                         std::uint8_t* out) {
    Depacketized d{};
    d.len = frame[2];
    // With a 66-byte frame this holds only for LEN 60; on a mismatch src and dst stay 0.
    if (size != static_cast<std::size_t>(d.len) + 6) {
        d.kind = Depacketized::Kind::BadLength;
        return d;
    }
    d.src = getBE32(frame + 4);
    d.dst = getBE32(frame + 8);
    if (!promiscuous && d.dst != own && d.dst != 0xFFFFFFFFu) {
        d.kind = Depacketized::Kind::Foreign;
        return d;
    }
    // The 60 body bytes are two 4-byte addresses and 52 payload bytes; out is untouched on the
    // other two outcomes.
    std::memcpy(out, frame + 12, kRxPayload);
    d.kind = Depacketized::Kind::Delivered;
    return d;
}

}  // namespace libpacket
