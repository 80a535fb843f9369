// The packet interface of libpacket: a datagram service over exchangeable
// media (Loopback, Block, WRadio). One interface state per process.
//
// Results are 0 for success and -1 for failure unless said otherwise. No
// function raises. The interface is not locked: call it from one thread at a
// time (the WRadio receive thread runs beside it on its own).
#ifndef LIBPACKET_PACKET_H
#define LIBPACKET_PACKET_H

#include <libpacket/export.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One medium: a name and its operations; an absent operation is null.
struct packet_vector {
    const char* name;
    int (*init)(const char* portName, int speed);
    int (*promiscuous)(int on);
    int (*medium)(int selector);
    int (*sendto)(const void* payload, int length, uint32_t own, uint32_t peer);
    int (*recvfrom)(void* buffer, int length, uint32_t* src, uint32_t* dst);
    int (*setaddr)(uint32_t own, uint32_t peer);
    int (*getaddr)(uint32_t* own, uint32_t* peer);
    int (*destroy)(void);
};

// Interface state, fields in this order.
struct packet_softc {
    uint32_t own_addr;                   // the host's address, 0 until set
    uint32_t peer_addr;                  // the armband's address
    uint32_t flags;                      // bit 0: promiscuous
    uint32_t rx_packets;                 // packets the medium delivered, before the destination filter
    uint32_t rx_dropped;                 // received packets dropped for a foreign destination
    uint32_t rx_errors;                  // receives the medium reported as errors (-2)
    uint32_t rx_broadcasts;              // received packets addressed to 0xFFFFFFFF
    uint32_t tx_packets;                 // sends the medium reported as successful
    uint32_t tx_errors;                  // sends the medium reported as failed
    const struct packet_vector* medium;  // the attached medium, or null
    void (*callback)(int);               // activity: 1 after every send, 0 after every accepted receive
};

#define PACKET_FLAG_PROMISCUOUS 0x1u
#define PACKET_BROADCAST 0xFFFFFFFFu
// Largest payload one host frame carries (LEN is one byte: payload + 8).
#define PACKET_MAX_PAYLOAD 247
// Payload of every received radio packet.
#define PACKET_RX_PAYLOAD 52

LIBPACKET_API extern struct packet_softc packet_softc;
// Media by number: 0 Loopback, 1 Block, 2 and 3 WRadio.
LIBPACKET_API extern const struct packet_vector* const pvec[4];
// Trace switch, 0 at start; every medium init sets it back to 0.
LIBPACKET_API extern int32_t s_verbose;

// Attaches medium number (0..3; above gives -1) and clears the callback.
LIBPACKET_API int packet_attach(unsigned int medium);
// No medium, no callback; 0.
LIBPACKET_API int packet_detach(void);
// Clears the six counters and returns the medium's init (-1 without medium).
LIBPACKET_API int packet_init(const char* portName, int speed);
// Sets or clears the promiscuous flag; -1 when the medium lacks the operation.
LIBPACKET_API int packet_promiscuous(int on);
// WRadio: 0 cable, 1 radio, other -1 (mode unchanged). Call before packet_init.
LIBPACKET_API int packet_medium(int selector);
// Sends one payload from the stored own to the stored peer address. A length
// below 0 or above 247 is refused with -1 and nothing written. The last two
// arguments are ignored. WRadio always returns 0.
LIBPACKET_API int packet_sendto(const void* payload, int length, uint32_t unused1, uint32_t unused2);
// Receives one packet into buffer, copying at most length and at most 52
// bytes; 0 for a packet, -1 for none (WRadio waits up to 0.8 s), a foreign
// destination (counted as dropped) or a receive error. The last two
// arguments are ignored.
LIBPACKET_API int packet_recvfrom(void* buffer, int length, uint32_t* unused1, uint32_t* unused2);
// Nonzero values replace the stored addresses (stored even without a medium,
// which gives -1); the medium gets the arguments unchanged; 0.
LIBPACKET_API int packet_setaddr(uint32_t own, uint32_t peer);
// Writes the stored addresses to the non-null outputs; -1 without medium.
LIBPACKET_API int packet_getaddr(uint32_t* own, uint32_t* peer);
// The medium's destroy (WRadio: stops and joins the receive thread, closes
// the port). The medium stays attached. -1 without medium.
LIBPACKET_API int packet_destroy(void);
// Stores the activity callback (null clears it); 0.
LIBPACKET_API int packet_setcallback(void (*callback)(int));
// Copies received, dropped, receive errors, broadcasts, sent, send failures;
// null writes nothing. 0.
LIBPACKET_API int packet_getstats(uint32_t* stats);

// Byte order: the host is little-endian, the wire big-endian.
LIBPACKET_API uint32_t xxx_htonl(uint32_t v);
LIBPACKET_API uint32_t xxx_ntohl(uint32_t v);
LIBPACKET_API uint16_t xxx_htons(uint16_t v);
LIBPACKET_API uint16_t xxx_ntohs(uint16_t v);
// PPP frame check sequence (reflected 0x8408) updated over bytes, without the
// initial or final complement. A null or negative length returns start.
LIBPACKET_API uint16_t fcs(uint16_t start, const uint8_t* bytes, int length);
// Hex dump on standard output, 16 bytes a line.
LIBPACKET_API void dumpbytes(const void* bytes, int length);
// Does nothing.
LIBPACKET_API void syserr(const char* text);

#ifdef __cplusplus
}
#endif

#endif
