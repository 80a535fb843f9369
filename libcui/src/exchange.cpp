// The request/reply exchange and the parameter cache.
#include "cui_private.h"
#include "packet_api.h"

#include <libpacket/timing.h>
#include <qvplatform/Clock.h>

#include <cstdio>
#include <cstring>

extern "C" {
// Sends one record at a time over the packet link and waits for the reply whose code and sequence
// number match, sending again under a new number when none comes. On top of that sits a
// three-entry parameter cache: the first crb_paramget fills it through exchange, and later calls
// answer from memory until crb_cacheclear empties it. The sequence counter, the cache and its
// filled flag are shared by all calls.
CUI_API int exchange_timeout = 0;
}

namespace cui {
namespace {

namespace timing = libpacket::timing;

int id = 0;  // sequence counter, modulo 256

struct CacheEntry {
    std::uint8_t value[CRB_PARAMGET_VALUE_SIZE];
    std::uint8_t zero[4];
    std::uint32_t id;
    std::uint32_t valid;
    std::uint32_t uses;
};

CacheEntry cache[3] = {{{}, {}, 13, 0, 0}, {{}, {}, 14, 0, 0}, {{}, {}, 17, 0, 0}};
std::uint32_t init = 0;

}  // namespace

// At most kExchangeSends sends of kExchangeFailedReceives failed receives
// each: the worst case is in <libpacket/timing.h>.
int exchange(crbstruct* request, crbstruct* reply) {
    // Cleared first, so that after a -1 the flag separates running out of sends (1) from a stop
    // request or a failed send (0).
    exchange_timeout = 0;
    const std::uint8_t want = crb_reply_code(request->code);
    for (int send = 0; send < timing::kExchangeSends; ++send) {
        if (stop_requested()) return -1;
        // Each send takes a fresh number, so a late reply to an earlier send no longer matches.
        // After 255 comes 0.
        id = (id + 1) % 256;
        request->id = static_cast<std::uint8_t>(id);
        if (packet_sendto(request, static_cast<int>(CRB_SIZE), 0, 0) < 0) return -1;
        if (send > 0) std::printf("exchange transmit retries:%d \n", send);
        std::memset(reply, 0, CRB_SIZE);
        int failed = 0;
        while (failed < timing::kExchangeFailedReceives) {
            if (packet_recvfrom(reply, static_cast<int>(CRB_SIZE), nullptr, nullptr) < 0) {
                ++failed;
                qvp::sleepFor(timing::kExchangeReceivePause);
                continue;
            }
            if (reply->code == want && reply->id == request->id) return 0;
            std::fprintf(stderr, "cmd: cd/id 0x%x/%d\r\n", request->code, request->id);
            std::fprintf(stderr, "rep: cd/id 0x%x/%d\r\n", reply->code, reply->id);
            std::fflush(stderr);
            // A reply that does not match uses up a receive just as a failed one does, though
            // without the pause, so stray records cannot keep this loop going for ever.
            ++failed;
        }
    }
    exchange_timeout = 1;
    return -1;
}

int crb_send_noreply(crbstruct* request) {
    request->id = 0;
    return packet_sendto(request, static_cast<int>(CRB_SIZE), 0, 0) < 0 ? -1 : 0;
}

crbstruct* crb_hton(crbstruct* r) { return r; }
crbstruct* crb_ntoh(crbstruct* r) { return r; }
int crb_hton_inplace(crbstruct*) { return 0; }
int crb_ntoh_inplace(crbstruct*) { return 0; }
std::uint16_t au_htons(std::uint16_t v) { return v; }
std::uint32_t au_htonl(std::uint32_t v) { return v; }
std::uint16_t au_ntohs(std::uint16_t v) { return v; }
std::uint32_t au_ntohl(std::uint32_t v) { return v; }

int crb_cacheinit() {
    for (CacheEntry& e : cache) {
        // Dropped before asking, so a failed exchange or a negative status leaves the entry
        // invalid. The loop still tries the others, and the result is 0 either way.
        e.valid = 0;
        std::memset(e.value, 0, sizeof e.value);
        crbstruct req = crb_request(CRB_PARAMGET);
        crb_put_u16(&req, CRB_PARAMGET_ID, static_cast<std::uint16_t>(e.id));
        crbstruct rep;
        crb_hton(&req);
        if (exchange(&req, &rep) == 0 && crb_get_s8(crb_ntoh(&rep), CRB_PARAMGET_STATUS) >= 0) {
            std::memcpy(e.value, crb_bytes(&rep) + CRB_PARAMGET_VALUE, sizeof e.value);
            e.valid = 1;
            e.uses = 0;
        }
    }
    return 0;
}

// The cache belongs to one port session: another armband may be attached at
// the next open, and a failed fill is never served as a value.
void crb_cacheclear() {
    for (CacheEntry& e : cache) {
        std::memset(e.value, 0, sizeof e.value);
        e.valid = 0;
        e.uses = 0;
    }
    init = 0;
}

int crb_paramget(unsigned int pid, std::uint8_t* out48) {
    if (init == 0) {
        crb_cacheinit();
        // Set even when entries failed to fill: those answer -1 without a new exchange until
        // crb_cacheclear resets init.
        init = 1;
    }
    for (CacheEntry& e : cache) {
        if (e.id != pid) continue;
        if (!e.valid) return -1;
        std::memcpy(out48, e.value, sizeof e.value);
        // The caller's buffer must hold 48 bytes: the value, then four zero bytes. On -1 it is
        // left untouched.
        std::memset(out48 + sizeof e.value, 0, sizeof e.zero);
        ++e.uses;
        return 0;
    }
    return -1;
}

}  // namespace cui
