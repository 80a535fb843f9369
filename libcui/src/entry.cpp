// The entry points and the port session.
#include <qvplatform/PageRelease.h>
#include "Reply.h"
#include "cui_private.h"
#include "packet_api.h"

#include <CmdResponseList.h>
#include <qvplatform/Clock.h>
#include <qvplatform/PortSession.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool bOpened = false;
char inbuff[CUI_INBUFF_SIZE];
unsigned int bytesRead = 0;
CUICallback pCallback = nullptr;
CUICallback s_pCUICallback = nullptr;
int s_nCallbackRangeMin = 0;
int s_nCallbackRangeMax = 100;
const unsigned int srcAddr = 0;
const unsigned int dstAddr = 0;

constexpr std::size_t kPortNameMax = 15;

// SendCommand's pause after a line, before its reply is copied out
constexpr auto kReplyPause = std::chrono::milliseconds(10);

unsigned int replyLength() { return static_cast<unsigned int>(strnlen(inbuff, sizeof inbuff - 1)); }

// Replies this long (a data file's dump or rendering) are copied out while
// the reply area's pages behind the copy go back to the system, so the text
// is never held twice; the area reads as zeros there until the next line
// writes it.
constexpr unsigned int kLongReply = 1u << 20;

void copyReply(char* dest, unsigned int n) {
    if (n < kLongReply)
        std::memcpy(dest, inbuff, n);
    else
        qvp::copyReleasingSource(dest, inbuff, n);
}

// one port session at a time: the batch of the one that runs
const CCmdResponseList* runningBatch = nullptr;

void closeSession() {
    runningBatch = nullptr;
    clearCallback();
    serial_close();
}

}  // namespace

namespace cui {
bool stop_requested() { return runningBatch && runningBatch->StopRequested(); }
}  // namespace cui

extern "C" {

CUI_API bool serial_open(const char* port, int speed, unsigned int own, unsigned int peer, unsigned int medium) {
    if (bOpened) return true;
    if (!port || std::strlen(port) > kPortNameMax) return false;
    std::string full = port[0] == '\\' ? std::string(port) : std::string("\\\\.\\") + port;
    if (!qvp::acquirePortSession()) return false;
    packet_attach(CUI_PACKET_MEDIUM);
    packet_setaddr(own, peer);
    packet_medium(static_cast<int>(medium));
    if (packet_init(full.c_str(), speed) == 0) {
        bOpened = true;
        // a new session may reach another armband
        cui::crb_cacheclear();
        return true;
    }
    // a failed init leaves nothing open and no thread to wait for
    bOpened = false;
    qvp::releasePortSession();
    return false;
}

CUI_API int serial_close() {
    if (bOpened) {
        packet_destroy();
        bOpened = false;
        qvp::releasePortSession();
    }
    return 1;
}

CUI_API unsigned int serial_getBytesRead() {
    bytesRead = replyLength();
    return bytesRead;
}

CUI_API unsigned int serial_readBytes(char* dest, unsigned int capacity) {
    unsigned int n = 0;
    if (bOpened && dest && bytesRead <= capacity) {
        std::memcpy(dest, inbuff, bytesRead);
        n = bytesRead;
    }
    std::memset(inbuff, 0, 20);
    return n;
}

CUI_API int serial_writeBytes(char* line) {
    if (!bOpened || !line) return 0;
    return cui::run_line(line, inbuff, CUI_INBUFF_SIZE) == -1 ? 0 : 1;
}

CUI_API void set_callback(CUICallback callback) {
    s_pCUICallback = callback;
    s_nCallbackRangeMin = 0;
    s_nCallbackRangeMax = 100;
}

CUI_API void set_callbackrange(int minimum, int maximum) {
    s_nCallbackRangeMin = minimum;
    s_nCallbackRangeMax = maximum;
}

CUI_API CUICallback get_callback() { return s_pCUICallback; }

CUI_API int call_callback(char kind, int percent, const char* text, const char* text2) {
    if (!s_pCUICallback) return 0;
    long long scaled =
        s_nCallbackRangeMin + static_cast<long long>(s_nCallbackRangeMax - s_nCallbackRangeMin) * percent / 100;
    return s_pCUICallback(kind, static_cast<int>(scaled), text, text2);
}

CUI_API int cui_callback(char kind, int percent, const char* text, const char* text2) {
    return pCallback ? pCallback(kind, percent, text, text2) : 0;
}

CUI_API void initCallback(CUICallback callback) {
    pCallback = callback;
    if (callback) set_callback(cui_callback);
}

CUI_API void clearCallback() {
    pCallback = nullptr;
    set_callback(nullptr);
}

CUI_API unsigned int GetCapabilities() {
    if (cui::run_line("get capabilities", inbuff, CUI_INBUFF_SIZE) == -1) return 0;
    unsigned int n = replyLength();
    const char* colon = static_cast<const char*>(std::memchr(inbuff, ':', n));
    if (n > 79 || !colon) return 0;
    const char* p = colon + 1;
    while (*p == ' ') ++p;
    std::uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<unsigned int>(v);
}

CUI_API int SendCommand(const char* port, unsigned int own, unsigned int peer, unsigned int medium,
                        CUICallback callback, char* line, char* out, unsigned int outSize) {
    if (!serial_open(port, CUI_SPEED, own, peer, medium)) return -2;
    initCallback(callback);
    int result = cui::run_line(line, inbuff, CUI_INBUFF_SIZE);
    if (result != -1) {
        qvp::sleepFor(kReplyPause);
        unsigned int n = replyLength();
        if (out && n < outSize) {
            copyReply(out, n);
            out[n] = '\0';
            result = static_cast<int>(n);
        } else {
            result = -4;
        }
    }
    closeSession();
    return result;
}

CUI_API int SendCommands(const char* port, unsigned int own, unsigned int peer, unsigned int medium,
                         CUICallback callback, CCmdResponseList& list) {
    if (!serial_open(port, CUI_SPEED, own, peer, medium)) return -2;
    initCallback(callback);
    runningBatch = &list;
    const std::uint32_t count = list.GetCount();
    int result = static_cast<int>(count);
    bool capsAsked = false;
    unsigned int caps = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        list.SetResponseCode(i, CMD_RESPONSE_FAILED);
        if (list.StopRequested()) {
            // stopped: no line after this one reaches the armband
            list.SetFailedIndex(static_cast<std::int32_t>(i));
            result = -1;
            break;
        }
        const std::uint32_t flags = list.GetCmdFlags(i);
        if (flags & CMD_FLAG_CONDITIONAL) {
            if (!capsAsked) {
                caps = GetCapabilities();
                capsAsked = true;
            }
            if ((caps & list.GetCapability(i)) == 0) {
                list.SetResponseCode(i, CMD_RESPONSE_SKIPPED);
                continue;
            }
        }
        if (cui::run_line(list.GetCmdString(i), inbuff, CUI_INBUFF_SIZE) == -1) {
            if (flags & CMD_FLAG_STOP) {
                result = static_cast<int>(i);
                break;
            }
            if (!(flags & CMD_FLAG_CONTINUE)) {
                list.SetFailedIndex(static_cast<std::int32_t>(i));
                result = -1;
                break;
            }
            continue;
        }
        const unsigned int n = replyLength();
        // Heap memory freed by an earlier long reply goes back first: the
        // list's zeroed allocation then takes fresh pages, which become
        // resident only as the copy writes them.
        if (n >= kLongReply) (void)malloc_trim(0);
        // a reply that cannot be stored is a failed line, never "done"
        // without its text
        char* text = list.AllocResponseString(i, n);
        if (!text) {
            list.SetFailedIndex(static_cast<std::int32_t>(i));
            result = -4;
            break;
        }
        copyReply(text, n);
        list.SetResponseCode(i, CMD_RESPONSE_DONE);
    }
    closeSession();
    return result;
}

CUI_API int DebugArmband(const char* port, unsigned int, unsigned int, CUICallback callback) {
    if (!callback) return -3;
    if (!serial_open(port, CUI_SPEED, srcAddr, dstAddr, 0)) return -2;
    initCallback(callback);
    clearCallback();
    closeSession();
    return -1;
}

CUI_API int DebugStream(unsigned int, unsigned char* buffer, unsigned int, CUICallback callback) {
    if (!buffer || !callback) return -1;
    initCallback(callback);
    clearCallback();
    return 0;
}
}
