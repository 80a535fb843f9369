// Base64 (standard alphabet, "=" padding) of byte buffers.
#ifndef MOVELYN_DATABASE64_H
#define MOVELYN_DATABASE64_H

#include <qvplatform/Value.h>

#include <string>
#include <string_view>

namespace movelyn {

// Base64 of the data; with lineLength > 0 a line feed follows every group
// of characters that brings the line to lineLength or more.
[[nodiscard]] std::string base64Encoding(const qvp::Bytes& data, std::size_t lineLength = 0);

// Decodes Base64 text: characters outside the alphabet are skipped, "=" ends
// the data, a last partial group gives one or two bytes.
[[nodiscard]] qvp::Bytes dataWithBase64EncodedString(std::string_view text);

// True when data is at least length long and begins (ends) with bytes;
// null bytes or length 0 give false.
[[nodiscard]] bool hasPrefixBytes(const qvp::Bytes& data, const void* bytes, std::size_t length);
[[nodiscard]] bool hasSuffixBytes(const qvp::Bytes& data, const void* bytes, std::size_t length);

}  // namespace movelyn

#endif
