// Numbers of the command language. Accumulation is in 64 bits and only the
// low 32 bits are kept, so no input can overflow into undefined behaviour
// and every 32-bit value (clock values up to 4294967295 included) round-trips.
#include "cui_private.h"

namespace cui {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::uint64_t accumulate(const char*& p, unsigned base) {
    std::uint64_t v = 0;
    for (int d; (d = digitValue(*p)) < static_cast<int>(base); ++p) v = v * base + static_cast<unsigned>(d);
    return v;
}

}  // namespace

std::uint32_t read_unsigned(const char* text) {
    const char* p = text;
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    auto v = static_cast<std::uint32_t>(accumulate(p, base));
    return negative ? 0u - v : v;
}

std::int32_t read_signed(const char* text) {
    const char* p = text;
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    auto v = static_cast<std::uint32_t>(accumulate(p, 10));
    return static_cast<std::int32_t>(negative ? 0u - v : v);
}

}  // namespace cui
