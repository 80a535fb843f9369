// The armband's data file: its tagged records, the three renderings
// (listing, CSV, session dump), the tagged hex dump and the helpers they rest
// on. Every writer is bounded by the capacity it is given: a text that does
// not fit is not returned as a result (the call gives -1).
#ifndef LIBCUI_DATAFILE_H
#define LIBCUI_DATAFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cui {

// Record tags.
constexpr std::uint8_t TAG_CHANCFG = 0x00;
constexpr std::uint8_t TAG_RECCFG = 0x01;
constexpr std::uint8_t TAG_SESSION_START = 0x02;
constexpr std::uint8_t TAG_SESSION_END = 0x03;
constexpr std::uint8_t TAG_REBOOT = 0x04;
constexpr std::uint8_t TAG_SERIAL = 0x05;
constexpr std::uint8_t TAG_NUMCHANNELS = 0x06;
constexpr std::uint8_t TAG_TIMESTAMP = 0x30;
constexpr std::uint8_t TAG_HEARTDELTAS = 0x31;
constexpr std::uint8_t TAG_HEARTBEAT = 0x32;
constexpr std::uint8_t TAG_REMINDER = 0x33;
constexpr std::uint8_t TAG_EPOCHSAVED = 0x34;
constexpr std::uint8_t TAG_DIAGNOSTIC = 0x35;
constexpr std::uint8_t TAG_LOGDATA = 0x36;
constexpr std::uint8_t TAG_LOGTEXT = 0x37;
constexpr std::uint8_t TAG_ECG = 0x38;
constexpr std::uint8_t TAG_DEBUGVALUE = 0x40;
constexpr std::uint8_t TAG_DEBUGTEXT = 0x41;
constexpr std::uint8_t TAG_DISPLAY = 0x42;
constexpr std::uint8_t TAG_EOF = 0xFF;

constexpr int CUI_MAX_CHANNELS = 64;
constexpr int CUI_RECCFG_ROWS = 5;
constexpr std::uint8_t CUI_NO_CHANNEL = 254;

#pragma pack(push, 1)
struct chancfgstruct {
    std::uint8_t number;
    char name[9];
};
struct reccfgstruct {
    std::uint8_t type;
    char name[9];
    std::uint16_t divisor;  // little-endian in the file (the host is too)
    std::uint8_t slot[8];
    std::uint8_t length;
    std::uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(chancfgstruct) == 10, "channel entry is 10 bytes");
static_assert(sizeof(reccfgstruct) == 22, "record-definition row is 22 bytes");

// Renders n bytes of a data file: mode 0 listing, 1 CSV, 2 session dump (any
// other mode walks the file and writes nothing). Output starts at out[0];
// with out null everything goes to standard output. Returns the characters
// written, or -1 when the text would not fit the capacity (out then holds an
// empty text).
int cuiTextDump(const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity, int mode);

// The session dump of the range from start (a session-start record) to end
// of the n bytes at data, written at out + *pos; advances *pos. 0, or -1 when
// it does not fit (nothing past the capacity is written).
int cuiTextDumpSession(const std::uint8_t* data, std::size_t n, std::size_t start, std::size_t end, char* out,
                       std::size_t capacity, std::size_t* pos, int mode, const char* label);

// The tagged hex dump: "<tag>-ADDRESS%08x\r\n<tag>-HEXDUMP<hex>\r\n" at
// out + (*pos or 0); *pos grows by the characters written. Needs 2n + 41
// characters past the start (less for a shorter tag). Returns the characters
// written, or -1 when they do not fit (then nothing is written but a NUL at
// the start when there is room for it).
int hex_dump(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t* pos,
             std::size_t capacity, const char* tag);
// The same at the start of out, for data in a static area whose contents are
// not needed afterwards: its pages go back to the system behind the reading.
int hex_dump_consuming(std::uint32_t address, const std::uint8_t* data, std::size_t n, char* out, std::size_t capacity,
                       const char* tag);

// 12 bytes into eight samples, 6 bytes into four.
void recDecompress(const std::uint8_t* in12, std::int16_t* out8);
void ecgDecompress(const std::uint8_t* in6, std::int16_t* out4);

// The tables; each returns the text length. The text never holds more than
// capacity - 1 characters.
std::size_t RecCfgToString(const reccfgstruct* rows, char* text, std::size_t capacity);
std::size_t ChanCfgToString(const chancfgstruct* entries, int count, char* text, std::size_t capacity);
std::size_t ChanCfgToCSV(const chancfgstruct* entries, int count, char* text, std::size_t capacity);
std::size_t StrAppend(char* text, std::size_t capacity, const char* addition);
std::string epochToString(std::uint32_t seconds);

int IsReccfgValid(const reccfgstruct* rows);
int IsChancfgValid(const chancfgstruct* entries, int count);
int IsReccfgSame(const reccfgstruct* a, const reccfgstruct* b);
int IsChancfgSame(const chancfgstruct* a, const chancfgstruct* b, int count);

// The rendering state that persists between calls.
void render_set_serial(std::int32_t serial);
std::int32_t render_serial();
// Back to the state of a freshly loaded library (tests).
void render_reset();

}  // namespace cui

#endif
