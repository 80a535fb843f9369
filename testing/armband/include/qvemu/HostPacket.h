// The meeting point of the emulated armband's radio link and its model of the
// armband: the link parses host frames and hands each data packet to a
// handler, which answers with the payloads the armband sends back.
#ifndef QVEMU_HOSTPACKET_H
#define QVEMU_HOSTPACKET_H

#include <cstdint>
#include <functional>
#include <vector>

namespace qvemu {

// One data packet from the host, as carried by a host data frame.
struct HostPacket {
    std::uint32_t src = 0;              // source address (the host's own address)
    std::uint32_t dst = 0;              // destination address
    std::vector<std::uint8_t> payload;  // the frame's payload (LEN - 8 bytes)
    bool radioMode = false;             // the frame came between RX disable/enable frames
};

// Answers one host packet: each returned payload goes back to the host as one
// received-packet radio frame from packet.dst to packet.src, in order. An
// empty result sends nothing (the armband stays silent).
using PacketHandler = std::function<std::vector<std::vector<std::uint8_t>>(const HostPacket& packet)>;

}  // namespace qvemu

#endif
