// The radio frame link: frames one payload into a host frame, writes it, and
// turns the bytes from the radio into received packets. Cable mode (1) or
// radio mode (2: RTS/CTS, wake byte, RX disable/enable brackets).
#ifndef LIBPACKET_RADIO_H
#define LIBPACKET_RADIO_H

#include <libpacket/export.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PACKET_MODE_CABLE 1
#define PACKET_MODE_RADIO 2

// Link state, fields in this order.
typedef struct PacketHandle {
    int32_t port;         // open port, -1 when none
    int32_t trace;        // 0 silent; >0 receiver traces; >1 frame dumps
    uint32_t own_addr;    // source of every sent frame
    uint32_t peer_addr;   // destination of every sent frame
    uint32_t last_src;    // source of the last delivered packet
    uint32_t last_dst;    // destination of the last delivered packet
    uint8_t promiscuous;  // nonzero: deliver whatever the destination
    int32_t mode;         // 1 cable, 2 radio; other values behave as cable
} PacketHandle;

// Opens the port named by portName (any text with "COM" and the number)
// through the device list, unconfigured and exclusive, in raw mode; wakes a
// radio whose CTS is low with 0x55 at 57600 baud; sets speed (and RTS/CTS in
// radio mode). 0, or -4 when the port cannot be opened.
LIBPACKET_API int WInitPacketComm(PacketHandle* link, int speed, const char* portName);
// Sends one host data frame (bracketed in radio mode). Returns what the data
// frame's write gave (its byte count or -1); -1 with nothing written for a
// null link or payload or a length above 247.
LIBPACKET_API int WSendPacket(PacketHandle* link, const uint8_t* payload, unsigned int length);
// One receive step: 52 when a packet was copied into out (52 bytes), 0 when a
// complete packet for another destination was dropped, -1 when no packet was
// completed or the frame was malformed. *reserved is set to 0 whenever a
// frame completed. A complete frame already buffered is delivered at once.
LIBPACKET_API int WReceivePacket(PacketHandle* link, uint8_t* out, uint16_t* reserved, void* unused);
// Closes the port with CloseSerialPort and returns its result.
LIBPACKET_API int WFinalizePacketComm(int fd);
// Writes the bytes (completing partial writes) and drains; the write result.
LIBPACKET_API int transmit(PacketHandle* link, const uint8_t* bytes, int length);
// Trace dump to standard error.
LIBPACKET_API void print_pkt(const char* label, const uint8_t* bytes, int length);

#ifdef __cplusplus
}
#endif

#endif
