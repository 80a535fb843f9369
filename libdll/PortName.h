// Port names of the form "\\.\COM%d": the name of a COM number, and the
// number of a name.
#ifndef QVDLL_PORTNAME_H
#define QVDLL_PORTNAME_H

#ifdef __cplusplus
extern "C" {
#endif

// The COM number of a port name: 0xFFFFFFFF when the name does not contain
// "COM" in capitals (or is null); otherwise the integer that follows the first
// "COM" in any letter case, leading blanks skipped and an optional sign
// allowed, 0 when no digit follows. Values beyond 32 bits saturate.
unsigned int GetPortNumberFromComPortStr(const char* portName);

#ifdef __cplusplus
}

#include <string>

namespace qvdll {

// "\\.\COM" and the number in decimal ("\\.\COM3"). Inline: only its
// callers carry it, not every library that parses names.
inline std::string ComPortName(long long comNumber) { return "\\\\.\\COM" + std::to_string(comNumber); }

}  // namespace qvdll
#endif

#endif
