/*
 * Forwards each packet call to the medium attached in packet_softc and keeps the addresses, flags
 * and counters around it. A medium must be attached before init, send or receive can work. Sends
 * pass the stored addresses down; receives are counted, filtered by destination and then reported
 * to the callback. The byte order, checksum and dump helpers at the end do not touch this state.
 */
#include <libpacket/packet.h>

#include "media.h"

#include <cstdio>

using namespace libpacket;

extern "C" {

struct packet_softc packet_softc = {};
int32_t s_verbose = 0;
const struct packet_vector* const pvec[4] = {&pvec_loopback, &pvec_block, &pvec_wradio, &pvec_wradio};

// Only the pointer changes: the previous medium's destroy is not run, so an open medium needs
// packet_destroy before this or packet_detach.
int packet_attach(unsigned int medium) {
    if (medium > 3) return -1;
    packet_softc.medium = pvec[medium];
    packet_softc.callback = nullptr;
    return 0;
}

int packet_detach(void) {
    packet_softc.medium = nullptr;
    packet_softc.callback = nullptr;
    return 0;
}

// The counters are cleared even when the init then fails; addresses, flags and callback are kept.
int packet_init(const char* portName, int speed) {
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    packet_softc.rx_packets = packet_softc.rx_dropped = packet_softc.rx_errors = 0;
    packet_softc.rx_broadcasts = packet_softc.tx_packets = packet_softc.tx_errors = 0;
    return m->init ? m->init(portName, speed) : -1;
}

int packet_promiscuous(int on) {
    const packet_vector* m = packet_softc.medium;
    if (!m || !m->promiscuous) return -1;
    // The flag is kept here because packet_recvfrom filters by it. It changes before the medium is
    // told and stays changed if the medium reports failure.
    if (on)
        packet_softc.flags |= PACKET_FLAG_PROMISCUOUS;
    else
        packet_softc.flags &= ~PACKET_FLAG_PROMISCUOUS;
    return m->promiscuous(on);
}

int packet_medium(int selector) {
    const packet_vector* m = packet_softc.medium;
    if (!m || !m->medium) return -1;
    return m->medium(selector);
}

// Refused arguments touch neither counters nor callback, while a medium without sendto counts as a
// send error. The limit of 247 makes LEN at most 247 + 8 = 255; an empty payload may be null.
int packet_sendto(const void* payload, int length, uint32_t, uint32_t) {
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    // LEN is one byte (payload + 8): longer payloads cannot be framed
    if (length < 0 || length > PACKET_MAX_PAYLOAD || (!payload && length > 0)) return -1;
    const int r = m->sendto ? m->sendto(payload, length, packet_softc.own_addr, packet_softc.peer_addr) : -1;
    if (r < 0)
        ++packet_softc.tx_errors;
    else
        ++packet_softc.tx_packets;
    if (packet_softc.callback) packet_softc.callback(1);
    return r;
}

// The medium gets the buffer before the destination is checked, so the contents mean nothing after
// -1. With own address 5, a packet for 7 raises both rx_packets and rx_dropped, gives -1 and does
// not reach the callback.
int packet_recvfrom(void* buffer, int length, uint32_t*, uint32_t*) {
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    if (!buffer || length < 0) return -1;
    if (!m->recvfrom) return -1;
    uint32_t src = 0;
    uint32_t dst = 0;
    const int r = m->recvfrom(buffer, length, &src, &dst);
    if (r == -1) return -1;
    if (r == -2) {
        ++packet_softc.rx_errors;
        return -1;
    }
    ++packet_softc.rx_packets;
    // Loopback and Block packets skip both the broadcast count and the destination filter.
    if (m != &pvec_loopback && m != &pvec_block) {
        if (dst == PACKET_BROADCAST) ++packet_softc.rx_broadcasts;
        if (!(packet_softc.flags & PACKET_FLAG_PROMISCUOUS) && dst != packet_softc.own_addr &&
            dst != PACKET_BROADCAST) {
            ++packet_softc.rx_dropped;
            return -1;
        }
    }
    if (packet_softc.callback) packet_softc.callback(0);
    return r;
}

int packet_setaddr(uint32_t own, uint32_t peer) {
    if (own) packet_softc.own_addr = own;
    if (peer) packet_softc.peer_addr = peer;
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    // Success even without the operation, since packet_sendto hands the stored addresses to the
    // medium with each send.
    if (!m->setaddr) return 0;
    (void)m->setaddr(own, peer);
    return 0;
}

int packet_getaddr(uint32_t* own, uint32_t* peer) {
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    // The medium is asked first, so the stored addresses overwrite whatever it wrote.
    if (m->getaddr) (void)m->getaddr(own, peer);
    if (own) *own = packet_softc.own_addr;
    if (peer) *peer = packet_softc.peer_addr;
    return 0;
}

int packet_destroy(void) {
    const packet_vector* m = packet_softc.medium;
    if (!m) return -1;
    return m->destroy ? m->destroy() : -1;
}

int packet_setcallback(void (*callback)(int)) {
    packet_softc.callback = callback;
    return 0;
}

// The caller's array must have room for six values.
int packet_getstats(uint32_t* stats) {
    if (!stats) return 0;
    stats[0] = packet_softc.rx_packets;
    stats[1] = packet_softc.rx_dropped;
    stats[2] = packet_softc.rx_errors;
    stats[3] = packet_softc.rx_broadcasts;
    stats[4] = packet_softc.tx_packets;
    stats[5] = packet_softc.tx_errors;
    return 0;
}

// The swap is unconditional and its own inverse, so both directions share it: 0x12345678 becomes
// 0x78563412.
uint32_t xxx_htonl(uint32_t v) { return __builtin_bswap32(v); }
uint32_t xxx_ntohl(uint32_t v) { return __builtin_bswap32(v); }
uint16_t xxx_htons(uint16_t v) { return __builtin_bswap16(v); }
uint16_t xxx_ntohs(uint16_t v) { return __builtin_bswap16(v); }

// The table, built on the first call, holds the effect of eight shift steps for each byte value;
// entry 1 is 0x1189, so fcs(0, {1}, 1) gives 0x1189. The result can serve as start for the next
// piece of a split message.
uint16_t fcs(uint16_t start, const uint8_t* bytes, int length) {
    static const auto table = [] {
        struct T {
            uint16_t v[256];
        } t{};
        for (unsigned b = 0; b < 256; ++b) {
            unsigned v = b;
            for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
            t.v[b] = static_cast<uint16_t>(v);
        }
        return t;
    }();
    if (!bytes || length <= 0) return start;
    uint16_t f = start;
    for (int i = 0; i < length; ++i) f = static_cast<uint16_t>((f >> 8) ^ table.v[(f ^ bytes[i]) & 0xFF]);
    return f;
}

// A short last line is padded with three blanks per absent byte to keep the text column aligned:
// 20 bytes give a full line and one with 4 bytes and 12 pads. Null or a negative length prints
// just the closing empty line.
void dumpbytes(const void* bytes, int length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (!p || length < 0) length = 0;
    for (int line = 0; line < length; line += 16) {
        for (int i = 0; i < 16; ++i) {
            if (line + i < length)
                std::printf("%02x ", p[line + i]);
            else
                std::printf("   ");
        }
        std::printf("    ");
        for (int i = 0; i < 16 && line + i < length; ++i) {
            const unsigned char c = p[line + i];
            std::putchar(c >= 0x20 && c <= 0x7E ? c : '.');
        }
        std::printf("\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

void syserr(const char*) {}

}  // extern "C"
