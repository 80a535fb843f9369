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

// A value of several numbers holds 32-bit words from the value's start (a
// version's three parts, a battery's two voltages, the sensor values).
constexpr std::size_t CRB_PARAM_WORD_SIZE = 4;
constexpr std::size_t CRB_PARAMGET_VALUE2 = 6;   // reply: the value's second word
constexpr std::size_t CRB_PARAMGET_VALUE3 = 10;  // reply: third word
constexpr std::size_t CRB_PARAMGET_VALUE4 = 14;  // reply: fourth word
constexpr std::size_t CRB_PARAMGET_ZONE = 6;     // reply of an epoch: s8 time zone
constexpr std::size_t CRB_PARAMSET_VALUE2 = 6;   // request: the value's second word
constexpr std::size_t CRB_PARAMSET_VALUE3 = 10;  // request: third word

// Noop.
constexpr std::size_t CRB_NOOP_QUERY = 2;   // request: u16, always 1
constexpr std::size_t CRB_NOOP_RESULT = 2;  // reply: s16, 2 from an armband that answers
constexpr std::size_t CRB_NOOP_STATUS = 4;  // reply: signed status

// Discovery of a remote armband by its serial number.
constexpr std::size_t CRB_DISCOVER_SERIAL = 10;        // request: u32 serial number
constexpr std::size_t CRB_DISCOVER_REMOTE_SERIAL = 2;  // reply: u32
constexpr std::size_t CRB_DISCOVER_REMOTE_BOARD = 6;   // reply: u32
constexpr std::size_t CRB_DISCOVER_STATUS = 18;        // reply: signed status

// Bulk transfer of the data file: one request, then one reply per packet of
// up to 44 file bytes, all with the request's sequence id.
constexpr std::size_t CRB_DATA_OFFSET = 2;        // request: u32 file offset
constexpr std::size_t CRB_DATA_LENGTH = 6;        // request: u32 byte count
constexpr std::size_t CRB_DATA_REPLY_OFFSET = 2;  // reply: u32 file offset of its bytes
constexpr std::size_t CRB_DATA_REPLY_COUNT = 7;   // reply: u8 byte count
constexpr std::size_t CRB_DATA_REPLY_BYTES = 8;   // reply: the file bytes
constexpr std::size_t CRB_DATA_REPLY_BYTES_SIZE = 44;

// Reminders. Operations: 1 set the time, 2 cancel, 3 query, 4 set the text,
// 5 get the text.
constexpr std::size_t CRB_REMIND_OP = 2;           // request: u8 operation
constexpr std::size_t CRB_REMIND_SLOT = 3;         // request: u8 slot
constexpr std::size_t CRB_REMIND_TIME = 4;         // request (set the time): u16 hhmm
constexpr std::size_t CRB_REMIND_TEXT = 6;         // request (set the text): text, no terminator
constexpr std::size_t CRB_REMIND_VALUE = 2;        // reply (query): s32
constexpr std::size_t CRB_REMIND_REPLY_TIME = 6;   // reply (query): u16 hhmm, 0xFFFF when not set
constexpr std::size_t CRB_REMIND_REPLY_SLOT = 9;   // reply: u8 slot
constexpr std::size_t CRB_REMIND_STATUS = 10;      // reply: signed status
constexpr std::size_t CRB_REMIND_REPLY_TEXT = 11;  // reply (get the text): text to the record's end

// Feedback (kinds: 1 audible, 2 visual, 3 tactile, 4 wav).
constexpr std::size_t CRB_FEEDBACK_KIND = 2;    // request: u8 kind
constexpr std::size_t CRB_FEEDBACK_NUMBER = 3;  // request: u8 number within the kind
constexpr std::size_t CRB_FEEDBACK_STATUS = 2;  // reply: signed status

// The data file. Operations: 1 size, 2 init, 3 clear, 4 message erase.
constexpr std::size_t CRB_FILE_OP = 2;       // request: u16 operation
constexpr std::size_t CRB_FILE_USED = 2;     // reply: u32 bytes in the file
constexpr std::size_t CRB_FILE_TOTAL = 6;    // reply: u32 bytes the file can hold
constexpr std::size_t CRB_FILE_STATUS = 12;  // reply: signed status

// Calibrations. Operations: 1 create, 2 delete, 3 lookup, 4 clear.
constexpr std::size_t CRB_CALIBRATE_INPUT = 2;           // request (create) and reply: s32
constexpr std::size_t CRB_CALIBRATE_OUTPUT = 6;          // request (create) and reply: s32, or
                                                         // 0x80000000 | channel number for a pseudovalue
constexpr std::size_t CRB_CALIBRATE_OP = 10;             // request: u8 operation
constexpr std::size_t CRB_CALIBRATE_SLOT = 11;           // request (delete, lookup) and reply: u8 slot
constexpr std::size_t CRB_CALIBRATE_CHANNEL = 12;        // request (create): u8 channel number
constexpr std::size_t CRB_CALIBRATE_STATE = 12;          // reply: u8, 0x7F in use, 0x3F deleted, 0xFF free
constexpr std::size_t CRB_CALIBRATE_CHANNEL_INDEX = 13;  // reply: s8 row of the channel table
constexpr std::size_t CRB_CALIBRATE_STATUS = 14;         // reply: signed status

// Channels.
constexpr std::size_t CRB_CHANNEL_OP = 2;      // request: u8, 1 read
constexpr std::size_t CRB_CHANNEL_INDEX = 3;   // request: u8 row
constexpr std::size_t CRB_CHANNEL_NUMBER = 2;  // reply: u8 channel number
constexpr std::size_t CRB_CHANNEL_NAME = 3;    // reply: name
constexpr std::size_t CRB_CHANNEL_NAME_SIZE = 9;
constexpr std::size_t CRB_CHANNEL_STATUS = 12;  // reply: signed status

// Record definitions. Operations: 1 read, 2 define, 3 commit.
constexpr std::size_t CRB_RECORD_DIVISOR = 2;          // request (define) and reply: u16 divisor
constexpr std::size_t CRB_RECORD_OP = 4;               // request: u8 operation
constexpr std::size_t CRB_RECORD_INDEX = 5;            // request: u8 row
constexpr std::size_t CRB_RECORD_TYPE = 6;             // request (define): u8 type
constexpr std::size_t CRB_RECORD_NAME = 7;             // request (define): name
constexpr std::size_t CRB_RECORD_CHANNELS = 16;        // request (define): u8 channel numbers
constexpr std::size_t CRB_RECORD_BYTES = 24;           // request (define): u8 bytes per sample
constexpr std::size_t CRB_RECORD_REPLY_TYPE = 4;       // reply: u8 type
constexpr std::size_t CRB_RECORD_REPLY_NAME = 5;       // reply: name
constexpr std::size_t CRB_RECORD_REPLY_CHANNELS = 14;  // reply: u8 channel numbers
constexpr std::size_t CRB_RECORD_REPLY_BYTES = 22;     // reply: u8 bytes per sample
constexpr std::size_t CRB_RECORD_STATUS = 23;          // reply: signed status
constexpr std::size_t CRB_RECORD_NAME_SIZE = 9;
constexpr std::size_t CRB_RECORD_CHANNEL_COUNT = 8;

// External log data (the reply has no status).
constexpr std::size_t CRB_LOGDATA_TIMEOUT = 2;    // request: u32 listen time-out
constexpr std::size_t CRB_LOGDATA_TIMESTAMP = 6;  // request: u32
constexpr std::size_t CRB_LOGDATA_EPOCH = 10;     // request: u32 device epoch
constexpr std::size_t CRB_LOGDATA_MAKER = 14;     // request: u16 maker of the device
constexpr std::size_t CRB_LOGDATA_MODEL = 16;     // request: u16 model or units
constexpr std::size_t CRB_LOGDATA_VALUES = 20;    // request: up to 4 u16 values
constexpr std::size_t CRB_LOGDATA_VALUE_COUNT = 4;
constexpr std::size_t CRB_LOGDATA_OFF_BODY = 6;  // reply: u8, 1 when the armband is off-body

// Bins. Operations: 1 set, 2 read.
constexpr std::size_t CRB_BIN_OP = 2;           // request: u8 operation
constexpr std::size_t CRB_BIN_INDEX = 4;        // request: u16 index
constexpr std::size_t CRB_BIN_VALUE = 6;        // request (set): u16 value
constexpr std::size_t CRB_BIN_REPLY_VALUE = 2;  // reply: u16 value
constexpr std::size_t CRB_BIN_STATUS = 4;       // reply: signed status

// The diagnostic log (code CRB_DIAGNOSTIC_STR). Operations: 1 read an entry,
// 2 clear the log, 3 state, 4 clear the state.
constexpr std::size_t CRB_DIAGNOSTIC_OP = 2;       // request: u16 operation
constexpr std::size_t CRB_DIAGNOSTIC_INDEX = 4;    // request (read): u16 entry index
constexpr std::size_t CRB_DIAGNOSTIC_CODE = 4;     // reply (read): s16 entry code
constexpr std::size_t CRB_DIAGNOSTIC_STATE = 4;    // reply (state): u16, 0 ok, 1 reboot needed
constexpr std::size_t CRB_DIAGNOSTIC_DATA = 6;     // reply (read): u32 entry data
constexpr std::size_t CRB_DIAGNOSTIC_TIME = 10;    // reply (read): u32 entry time stamp
constexpr std::size_t CRB_DIAGNOSTIC_STATUS = 14;  // reply: signed status

// Memory write (same code as the diagnostic log) and read; the size is 1, 2
// or 4 bytes.
constexpr std::size_t CRB_MEMWRITE_ADDRESS = 2;       // request: u16 address
constexpr std::size_t CRB_MEMWRITE_SIZE = 4;          // request: u16 size
constexpr std::size_t CRB_MEMWRITE_VALUE = 6;         // request: u32 value
constexpr std::size_t CRB_MEMWRITE_STATUS = 2;        // reply: signed status
constexpr std::size_t CRB_MEMREAD_ADDRESS = 2;        // request: u16 address
constexpr std::size_t CRB_MEMREAD_SIZE = 4;           // request: u16 size
constexpr std::size_t CRB_MEMREAD_VALUE = 2;          // reply: u32 value
constexpr std::size_t CRB_MEMREAD_REPLY_ADDRESS = 6;  // reply: u16 address
constexpr std::size_t CRB_MEMREAD_STATUS = 10;        // reply: signed status

// Reboot.
constexpr std::size_t CRB_REBOOT_WARM = 2;  // request: u8, 1 warm, 0 cold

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
    crb_put_u8(&r, CRB_REBOOT_WARM, warm ? 1 : 0);
    return r;
}
inline crbstruct crb_bootmode_request() { return crb_request(CRB_BOOTMODE); }
inline crbstruct crb_memwrite_request(std::uint16_t address, std::uint16_t size, std::uint32_t value) {
    crbstruct r = crb_request(CRB_MEMWRITE);
    crb_put_u16(&r, CRB_MEMWRITE_ADDRESS, address);
    crb_put_u16(&r, CRB_MEMWRITE_SIZE, size);
    crb_put_u32(&r, CRB_MEMWRITE_VALUE, value);
    return r;
}

#endif
