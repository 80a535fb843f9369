// Small helpers shared by the command handlers: one exchange with the byte
// order conversions around it, and the handler's final result.
#ifndef LIBCUI_HANDLER_SUPPORT_H
#define LIBCUI_HANDLER_SUPPORT_H

#include "Reply.h"
#include "cui_private.h"

#include <cstring>
#include <string>

namespace cui {

// 0 when a matching reply is in rep.
[[nodiscard]] inline int exchange_record(crbstruct& req, crbstruct& rep) {
    crb_hton(&req);
    if (exchange(&req, &rep) != 0) return -1;
    crb_ntoh(&rep);
    return 0;
}

// A reply that did not fit fails the line.
inline int finish(const Reply& out, int result) { return out.overflow() ? -1 : result; }

inline bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A text field of the reply, read no further than its own width.
inline std::string field_text(const crbstruct* r, std::size_t pos, std::size_t width) {
    if (pos >= CRB_SIZE) return {};
    if (width > CRB_SIZE - pos) width = CRB_SIZE - pos;
    const char* p = reinterpret_cast<const char*>(crb_bytes(r)) + pos;
    return std::string(p, strnlen(p, width));
}

// Hexadecimal with an optional "0x"; reading stops at the first other
// character (no digits: 0). Low 32 bits kept.
std::uint32_t read_hex(const char* text);

// The calibration dump into the area from start on.
int do_dump(char* area, unsigned int start, unsigned int capacity, int all);

}  // namespace cui

#endif
