// The three media of the packet interface.
#ifndef LIBPACKET_MEDIA_H
#define LIBPACKET_MEDIA_H

#include <libpacket/packet.h>

namespace libpacket {

extern const packet_vector pvec_loopback;
extern const packet_vector pvec_block;
extern const packet_vector pvec_wradio;

}  // namespace libpacket

#endif
