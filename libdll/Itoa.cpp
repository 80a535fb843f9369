/*
 * Produces decimal text by storing digits lowest first and then turning the buffer round in place.
 */
#include "LibFunctions.h"

#include <cstring>
#include <utility>

extern "C" int reverse(char* text) {
    if (!text) return 0;
    const std::size_t len = std::strlen(text);
    std::size_t i = 0;
    for (; i < len / 2; ++i) std::swap(text[i], text[len - 1 - i]);
    return static_cast<int>(i);
}

extern "C" int itoa(int value, char* buffer) {
    if (!buffer) return 0;
    // the magnitude in unsigned arithmetic, so that INT_MIN needs no negation
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char* p = buffer;
    // The body runs at least once, so 0 gives "0". For -120 the buffer holds "021-" before two
    // swaps make "-120".
    do {
        *p++ = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *p++ = '-';
    *p = '\0';
    return reverse(buffer);
}
