// Decoding of legacy single-byte text, and the shape of UTF-8 text.
#ifndef QVPLATFORM_TEXTENCODING_H
#define QVPLATFORM_TEXTENCODING_H

#include <qvplatform/Export.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qvp {

// Windows-1252 bytes to UTF-8, one character per byte. The five bytes the
// code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1
// control of the same value. Never fails.
QVP_API std::string decodeWindows1252(std::string_view bytes);

// The well-formed UTF-8 sequence at text[i] (i < text.size()): its length,
// 1 for an ASCII byte, 2 to 4 otherwise; 0 when the bytes there form none (a
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut short). On 0, *illFormed (when given) receives the length
// of the maximal subpart there, the bytes that stand for one replaced
// character in Unicode's practice: at least 1.
QVP_API std::size_t utf8SequenceLength(std::string_view text, std::size_t i, std::size_t* illFormed = nullptr);

}  // namespace qvp

#endif
