// Decoding of legacy single-byte text.
#ifndef QVPLATFORM_TEXTENCODING_H
#define QVPLATFORM_TEXTENCODING_H

#include <qvplatform/Export.h>

#include <string>
#include <string_view>

namespace qvp {

// Windows-1252 bytes to UTF-8, one character per byte. The five bytes the
// code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1
// control of the same value. Never fails.
QVP_API std::string decodeWindows1252(std::string_view bytes);

}  // namespace qvp

#endif
