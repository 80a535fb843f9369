/*
 * Extracts the number after "COM" with a hand-written, saturating parse.
 */
#include "PortName.h"

#include <cctype>
#include <climits>
#include <cstring>

extern "C" unsigned int GetPortNumberFromComPortStr(const char* portName) {
    // This test needs capitals, the search below does not: "com7COM3" passes and yields 7.
    if (!portName || !std::strstr(portName, "COM")) return 0xFFFFFFFFu;
    const char* p = portName;
    for (; *p; ++p) {
        if ((p[0] == 'c' || p[0] == 'C') && (p[1] == 'o' || p[1] == 'O') && (p[2] == 'm' || p[2] == 'M')) break;
    }
    p += 3;  // the capitals test above guarantees a match
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // parsed as a long, as atoi would, without overflow
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Growth stops at INT_MAX while further digits are still skipped: 99999999999 ends as
        // 2147483647.
        if (v < INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    if (v > INT_MAX) v = INT_MAX;
    int n = static_cast<int>(negative ? -v : v);
    // A negative number wraps: "COM-1" gives 0xFFFFFFFF, the same as no match.
    return static_cast<unsigned int>(n);
}
