/*
 * Collects serial bytes across calls and cuts complete, checked frames out of them. An unfinished
 * frame stays in the buffer until a later call completes it.
 */
#include <qvboot/BootLink.h>

namespace qvboot {

std::vector<BareFrame> BareFrameParser::feed(const std::uint8_t* data, std::size_t n, unsigned speed) {
    std::vector<BareFrame> frames;
    buffer_.insert(buffer_.end(), data, data + n);
    for (;;) {
        std::size_t start = 0;
        while (start < buffer_.size() && buffer_[start] != 0xAB) {
            ++start;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start));
        if (buffer_.size() < 3) {
            return frames;
        }
        // The length byte counts src, dst and payload, so 8 is its minimum. With a length of 10
        // the frame has 19 bytes: payload at 12 and 13, checksum at 14, four 0xBA at 15 to 18.
        const std::size_t len = buffer_[2];
        if (len < 8) {
            buffer_.erase(buffer_.begin());
            ++rejected_;
            continue;
        }
        const std::size_t total = len + 9;
        if (buffer_.size() < total) {
            return frames;
        }
        unsigned sum = 0;
        for (std::size_t i = 1; i < total - 5; ++i) {
            sum += buffer_[i];
        }
        bool ok = static_cast<std::uint8_t>(sum) == buffer_[total - 5];
        for (std::size_t i = total - 4; i < total; ++i) {
            ok = ok && buffer_[i] == 0xBA;
        }
        if (!ok) {
            // Drops just the 0xAB, so a frame that starts inside the rejected bytes is still found
            // on the next pass.
            buffer_.erase(buffer_.begin());
            ++rejected_;
            continue;
        }
        BareFrame f;
        f.type = buffer_[1];
        f.src = (std::uint32_t(buffer_[4]) << 24) | (std::uint32_t(buffer_[5]) << 16) |
                (std::uint32_t(buffer_[6]) << 8) | buffer_[7];
        f.dst = (std::uint32_t(buffer_[8]) << 24) | (std::uint32_t(buffer_[9]) << 16) |
                (std::uint32_t(buffer_[10]) << 8) | buffer_[11];
        f.payload.assign(buffer_.begin() + 12, buffer_.begin() + static_cast<long>(12 + len - 8));
        // The speed belongs to the call that completed the frame, even if its first bytes came
        // earlier.
        f.speed = speed;
        frames.push_back(std::move(f));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
    }
}

}  // namespace qvboot
