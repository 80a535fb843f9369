// The packet link as the command library calls it.
#ifndef LIBCUI_PACKET_API_H
#define LIBCUI_PACKET_API_H

#include <libpacket/packet.h>

// The radio frame medium's slot in the medium table.
constexpr unsigned int CUI_PACKET_MEDIUM = 3;

#endif
