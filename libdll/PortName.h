// Port names of the form "\\.\COM%d".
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
#endif

#endif
