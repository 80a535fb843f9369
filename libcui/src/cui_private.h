// Internal interface of the command library: the interpreter, the exchange,
// the parameter table and the handlers. Names with C linkage are the ones the
// library exports; the rest stay inside each build.
#ifndef LIBCUI_PRIVATE_H
#define LIBCUI_PRIVATE_H

#include <libcui/crb.h>
#include <libcui/cui.h>

#include <cstddef>
#include <cstdint>

#define CUI_API __attribute__((visibility("default")))

class Reply;

// Handler contract: argument count, arguments (argument 0 the command word as
// typed), reply area or null (then texts go to standard output), capacity.
// 0 or more is success; negative is failure.
typedef int (*cui_handler)(int argc, char** argv, char* reply, unsigned int capacity);

struct cmdtab_row {
    const char* name;  // null ends the table; "" is a heading
    cui_handler handler;
    const char* help;
};

constexpr std::size_t CUI_LINE_MAX = 127;  // characters of a line, NUL not counted
constexpr int CUI_MAXARGS = 24;
constexpr unsigned int CUI_INBUFF_SIZE = 29360128;
constexpr int CUI_SPEED = 921600;

extern "C" {
// Flags read by scripts of commands (ontimeout, onerror).
CUI_API extern int cmdinterp_error;
CUI_API extern int exchange_timeout;

// Entry-point internals (Part of the library's exported set).
CUI_API bool serial_open(const char* port, int speed, unsigned int own, unsigned int peer, unsigned int medium);
CUI_API int serial_close();
CUI_API unsigned int serial_getBytesRead();
CUI_API unsigned int serial_readBytes(char* dest, unsigned int capacity);
CUI_API int serial_writeBytes(char* line);
CUI_API void initCallback(CUICallback callback);
CUI_API void clearCallback();
CUI_API void set_callback(CUICallback callback);
CUI_API void set_callbackrange(int minimum, int maximum);
CUI_API CUICallback get_callback();
CUI_API int call_callback(char kind, int percent, const char* text, const char* text2);
CUI_API int cui_callback(char kind, int percent, const char* text, const char* text2);
CUI_API unsigned int GetCapabilities();

// Hooks around the dispatch.
CUI_API int checkCmdStatus(int argc, char** argv, char* reply, unsigned int capacity);
CUI_API void HookInit(const char* moduleName);
CUI_API void HookCleanup();
CUI_API void LogMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
CUI_API bool IsClearDataCmd(int argc, char** argv);
CUI_API bool IsSetEpochCmd(int argc, char** argv);
CUI_API bool IsGetProductCodeCmd(int argc, char** argv);
CUI_API bool IsGetSerialNumberCmd(int argc, char** argv);
CUI_API bool IsDiscoverCmd(int argc, char** argv);
CUI_API int replaceValue(char* text, unsigned int capacity, const char* key, const char* newValue);
}

namespace cui {

// Whether a stop was asked for the batch that SendCommands runs (false
// outside one): then nothing more is sent to the armband.
[[nodiscard]] bool stop_requested();

// Interpreter.
extern const cmdtab_row cmdtab[];
int cmd_interp(char* line, char* reply, unsigned int capacity);
const cmdtab_row* cmd_lookup(const char* line);
int mkargs(char* line, int* argc, char*** argv);
std::size_t copy_cmdtail(char* dest, char** argv, int first, int argc, std::size_t capacity);
// Runs a line from a private copy, so that a constant or shared text is never
// cut in place.
int run_line(const char* line, char* reply, unsigned int capacity);

int cui_menu(int argc, char** argv, char* reply, unsigned int capacity);
int cui_ontimeout(int argc, char** argv, char* reply, unsigned int capacity);
int cui_onerror(int argc, char** argv, char* reply, unsigned int capacity);

// Exchange and parameter cache.
[[nodiscard]] int exchange(crbstruct* request, crbstruct* reply);
crbstruct* crb_hton(crbstruct* r);
crbstruct* crb_ntoh(crbstruct* r);
int crb_hton_inplace(crbstruct* r);
int crb_ntoh_inplace(crbstruct* r);
std::uint16_t au_htons(std::uint16_t v);
std::uint32_t au_htonl(std::uint32_t v);
std::uint16_t au_ntohs(std::uint16_t v);
std::uint32_t au_ntohl(std::uint32_t v);
int crb_cacheinit();
[[nodiscard]] int crb_paramget(unsigned int id, std::uint8_t* out48);
void crb_cacheclear();  // at every port open
// Sends a request that gets no reply (reboot, boot mode): no sequence id.
[[nodiscard]] int crb_send_noreply(crbstruct* request);

// Parameter table (rows defined in param.cpp).
struct param_row;
extern const param_row param[];
const param_row* lookup(const param_row* table, const char* word, Reply& message);
// Renders a PARAMGET reply by the id it carries; -1 for an id without a line.
int get(const crbstruct* reply, Reply& out, std::uint32_t requestedId);
// Fills a PARAMSET value by the request's id; -1 when the arguments do not fit.
int set(crbstruct* request, int argc, char** argv, Reply& out);
void usage(const char* word, int which);
int cui_get(int argc, char** argv, char* reply, unsigned int capacity);
int cui_set(int argc, char** argv, char* reply, unsigned int capacity);
int cui_transient(int argc, char** argv, char* reply, unsigned int capacity);

// Numbers as the command language reads them: no undefined behaviour on
// overflow, 64-bit accumulation, low 32 bits kept.
std::uint32_t read_unsigned(const char* text);  // decimal, 0x hex, leading-0 octal
std::int32_t read_signed(const char* text);     // decimal with optional sign

// Handlers of the maintenance, feedback, sensor and retrieval commands.
int cui_channel(int argc, char** argv, char* reply, unsigned int capacity);
int cui_record(int argc, char** argv, char* reply, unsigned int capacity);
int cui_diagnostic(int argc, char** argv, char* reply, unsigned int capacity);
int cui_retrieve(int argc, char** argv, char* reply, unsigned int capacity);
int cui_remind(int argc, char** argv, char* reply, unsigned int capacity);
int cui_discover(int argc, char** argv, char* reply, unsigned int capacity);
int cui_system(int argc, char** argv, char* reply, unsigned int capacity);
int cui_log(int argc, char** argv, char* reply, unsigned int capacity);
int cui_file(int argc, char** argv, char* reply, unsigned int capacity);
int cui_reboot(int argc, char** argv, char* reply, unsigned int capacity);
int cui_bootmode(int argc, char** argv, char* reply, unsigned int capacity);
int cui_value(int argc, char** argv, char* reply, unsigned int capacity);
int cui_audible(int argc, char** argv, char* reply, unsigned int capacity);
int cui_visual(int argc, char** argv, char* reply, unsigned int capacity);
int cui_noop(int argc, char** argv, char* reply, unsigned int capacity);
int cui_calibrate(int argc, char** argv, char* reply, unsigned int capacity);
int cui_bin(int argc, char** argv, char* reply, unsigned int capacity);
int cui_mem(int argc, char** argv, char* reply, unsigned int capacity);
int cui_warmboot(int argc, char** argv, char* reply, unsigned int capacity);

}  // namespace cui

#endif
