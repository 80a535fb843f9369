// Builds synthetic firmware containers for the tests: a "KR" header with a
// version text and a body of either form, plain or scrambled with a key.
#ifndef QVBOOT_IMAGEBUILDER_H
#define QVBOOT_IMAGEBUILDER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvboot {

using Bytes = std::vector<std::uint8_t>;

// "KR", the version text, NUL, zero padding to 16 bytes. The version must
// have at most 13 characters.
Bytes imageHeader(const std::string& version);
// header + body.
Bytes makeImage(const std::string& version, const Bytes& body);

// blocks x 64 bytes of pseudo-random data (from seed) in which the bytes and
// texts that could confuse a bootloader appear: 0x0A, 0x13, 0x03, "OK",
// "END", "START", also at the start of blocks.
Bytes tokenBody(std::size_t blocks, std::uint32_t seed = 1);

// One S-record body record: count n = 2 + data + 1, the 16-bit address (high
// byte first), the data, the checksum (ones' complement of the sum of the
// count, address and data bytes).
Bytes srecRecord(std::uint16_t address, const Bytes& data);
// The end record (count 0).
inline Bytes srecEndRecord() { return Bytes{0}; }
// data split into records of at most perLine data bytes from start, then the
// end record.
Bytes srecBody(std::uint16_t start, const Bytes& data, std::size_t perLine);
// Pseudo-random data bytes.
Bytes randomBytes(std::size_t n, std::uint32_t seed = 1);

// The memory an S-record body programs: address -> byte.
std::map<std::uint32_t, std::uint8_t> srecMemory(const Bytes& body);

// The image scrambled with the system's scrambler and key (the whole image,
// header included). Throws std::runtime_error when the key is refused.
Bytes scramble(const Bytes& image, const std::string& key);

// A C++ source that puts image into this object's DEFAULT_IMAGE section.
std::string defaultImageSource(const Bytes& image);

}  // namespace qvboot

#endif
