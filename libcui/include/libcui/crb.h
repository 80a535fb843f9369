// The armband's 52-byte request/reply record and its request codes.
//
// Every request to the armband and every reply from it is one record, the
// payload of one radio frame: byte 0 the code (requests 0x80..0x94, a reply
// carries its request's code with the top bit cleared), byte 1 the sequence
// id, bytes 2..51 the body. Multi-byte fields are little-endian; a record is
// built from all zeros, so unused bytes are zero on the wire.
//
// Header only, no library behind it: the command libraries, the upgrade
// libraries and the emulated armband all describe the record through it.
// Offsets below are always positions within the whole 52-byte record.
#ifndef LIBCUI_CRB_H
#define LIBCUI_CRB_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct crbstruct {
    std::uint8_t code;      // request code, or reply code (request code & 0x7F)
    std::uint8_t id;        // sequence id
    std::uint8_t body[50];  // layout by code
};
static_assert(sizeof(crbstruct) == 52, "the record is 52 bytes on the wire");
static_assert(offsetof(crbstruct, id) == 1 && offsetof(crbstruct, body) == 2, "record layout");

constexpr std::size_t CRB_SIZE = sizeof(crbstruct);

// Request codes.
constexpr std::uint8_t CRB_NOOP = 0x80;
constexpr std::uint8_t CRB_DISCOVER = 0x81;
constexpr std::uint8_t CRB_DATA = 0x82;
constexpr std::uint8_t CRB_REMIND = 0x83;
constexpr std::uint8_t CRB_REBOOT = 0x84;    // never answered
constexpr std::uint8_t CRB_BOOTMODE = 0x85;  // never answered
constexpr std::uint8_t CRB_PARAMSET = 0x86;
constexpr std::uint8_t CRB_PARAMGET = 0x87;
constexpr std::uint8_t CRB_FEEDBACK = 0x88;
constexpr std::uint8_t CRB_FILE = 0x89;
constexpr std::uint8_t CRB_CALIBRATE = 0x8a;
constexpr std::uint8_t CRB_CHANNEL = 0x8b;
constexpr std::uint8_t CRB_RECORD = 0x8c;
constexpr std::uint8_t CRB_LOGDATA = 0x8e;
constexpr std::uint8_t CRB_BIN = 0x92;
constexpr std::uint8_t CRB_DIAGNOSTIC_STR = 0x93;  // also the memory write
constexpr std::uint8_t CRB_MEMWRITE = 0x93;
constexpr std::uint8_t CRB_MEMREAD = 0x94;

// The code a reply to a request of this code carries.
constexpr std::uint8_t crb_reply_code(std::uint8_t requestCode) { return requestCode & 0x7F; }

// Positions of the parameter records.
constexpr std::size_t CRB_PARAMGET_ID = 2;     // request: u16 parameter id
constexpr std::size_t CRB_PARAMGET_VALUE = 2;  // reply: 44-byte value
constexpr std::size_t CRB_PARAMGET_VALUE_SIZE = 44;
constexpr std::size_t CRB_PARAMGET_REPLY_ID = 46;  // reply: u16 parameter id
constexpr std::size_t CRB_PARAMGET_STATUS = 48;    // reply: signed status
constexpr std::size_t CRB_PARAMSET_VALUE = 2;      // request: 48-byte value
constexpr std::size_t CRB_PARAMSET_VALUE_SIZE = 48;
constexpr std::size_t CRB_PARAMSET_ID = 50;     // request: u16 parameter id
constexpr std::size_t CRB_PARAMSET_STATUS = 4;  // reply: signed status

// Field access by record position; out-of-record positions are a bug of the
// caller and are ignored (reads give 0).
inline const std::uint8_t* crb_bytes(const crbstruct* r) { return reinterpret_cast<const std::uint8_t*>(r); }
inline std::uint8_t* crb_bytes(crbstruct* r) { return reinterpret_cast<std::uint8_t*>(r); }

inline std::uint8_t crb_get_u8(const crbstruct* r, std::size_t pos) { return pos < CRB_SIZE ? crb_bytes(r)[pos] : 0; }
inline std::int8_t crb_get_s8(const crbstruct* r, std::size_t pos) {
    return static_cast<std::int8_t>(crb_get_u8(r, pos));
}
inline std::uint16_t crb_get_u16(const crbstruct* r, std::size_t pos) {
    return static_cast<std::uint16_t>(crb_get_u8(r, pos) | (crb_get_u8(r, pos + 1) << 8));
}
inline std::uint32_t crb_get_u32(const crbstruct* r, std::size_t pos) {
    return static_cast<std::uint32_t>(crb_get_u16(r, pos)) |
           (static_cast<std::uint32_t>(crb_get_u16(r, pos + 2)) << 16);
}
inline std::int32_t crb_get_s32(const crbstruct* r, std::size_t pos) {
    return static_cast<std::int32_t>(crb_get_u32(r, pos));
}
inline void crb_put_u8(crbstruct* r, std::size_t pos, std::uint8_t v) {
    if (pos < CRB_SIZE) crb_bytes(r)[pos] = v;
}
inline void crb_put_u16(crbstruct* r, std::size_t pos, std::uint16_t v) {
    crb_put_u8(r, pos, static_cast<std::uint8_t>(v));
    crb_put_u8(r, pos + 1, static_cast<std::uint8_t>(v >> 8));
}
inline void crb_put_u32(crbstruct* r, std::size_t pos, std::uint32_t v) {
    crb_put_u16(r, pos, static_cast<std::uint16_t>(v));
    crb_put_u16(r, pos + 2, static_cast<std::uint16_t>(v >> 16));
}

// A request of this code with every other byte zero.
inline crbstruct crb_request(std::uint8_t code) {
    crbstruct r;
    std::memset(&r, 0, sizeof r);
    r.code = code;
    return r;
}

// The boot frames' records: reboot (cold or warm) and boot mode go out
// without a sequence id and get no answer; the memory write carries an
// address, a size of 1, 2 or 4 bytes and the value.
inline crbstruct crb_reboot_request(bool warm) {
    crbstruct r = crb_request(CRB_REBOOT);
    crb_put_u8(&r, 2, warm ? 1 : 0);
    return r;
}
inline crbstruct crb_bootmode_request() { return crb_request(CRB_BOOTMODE); }
inline crbstruct crb_memwrite_request(std::uint16_t address, std::uint16_t size, std::uint32_t value) {
    crbstruct r = crb_request(CRB_MEMWRITE);
    crb_put_u16(&r, 2, address);
    crb_put_u16(&r, 4, size);
    crb_put_u32(&r, 6, value);
    return r;
}

#endif
