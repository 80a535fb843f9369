/*
 * Converts bytes to Base64 text and back in groups of 24 bits: three bytes on one side, four
 * characters of 6 bits each on the other. Both directions handle a short last group apart from the
 * full ones. The two comparison functions at the end are independent helpers that test how a
 * buffer begins or ends.
 */
#include "DataBase64.h"

#include <cstring>

namespace movelyn {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encoding(const qvp::Bytes& data, std::size_t lineLength) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4 + (lineLength ? data.size() / lineLength + 1 : 0));
    std::size_t lineCount = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = data.size() - i < 3 ? data.size() - i : 3;
        // The bytes fill v from the top, so a short group leaves zero bits below: the single byte
        // 0x4D gives 0x4D0000, whose first two sextets are 19 and 16, written as "TQ==".
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (n > 1) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (n > 2) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
        lineCount += 4;
        // Tested after whole groups, so a lineLength of 10 breaks after 12 characters. The last
        // group gets a line feed too when it fills its line.
        if (lineLength != 0 && lineCount >= lineLength) {
            out += '\n';
            lineCount = 0;
        }
    }
    return out;
}

qvp::Bytes dataWithBase64EncodedString(std::string_view text) {
    qvp::Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int count = 0;
    for (unsigned char c : text) {
        if (c == '=') break;
        const int d = decodeChar(c);
        if (d < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            count = 0;
        }
    }
    // Two characters left over carry 12 bits, the low 4 of them filler: "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 0x4D. Three carry 18 bits with 2 of filler. A single one has only 6
    // bits, less than a byte, and is dropped.
    if (count == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

bool hasPrefixBytes(const qvp::Bytes& data, const void* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0 || data.size() < length) return false;
    return std::memcmp(data.data(), bytes, length) == 0;
}

bool hasSuffixBytes(const qvp::Bytes& data, const void* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0 || data.size() < length) return false;
    // The size test above must come first, or this offset would wrap below zero.
    return std::memcmp(data.data() + data.size() - length, bytes, length) == 0;
}

}  // namespace movelyn
