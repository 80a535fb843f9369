// The Loopback medium: every operation a fixed stub.
#include "../media.h"

namespace {

int lbInit(const char*, int) { return -1; }
int lbSendto(const void*, int, uint32_t, uint32_t) { return -1; }
int lbRecvfrom(void*, int, uint32_t*, uint32_t*) { return -1; }
int lbSetaddr(uint32_t, uint32_t) { return 0; }
int lbGetaddr(uint32_t*, uint32_t*) { return 0; }
int lbDestroy() { return -1; }

}  // namespace

namespace libpacket {

const packet_vector pvec_loopback = {
    "Loopback/Win32", lbInit, nullptr, nullptr, lbSendto, lbRecvfrom, lbSetaddr, lbGetaddr, lbDestroy,
};

}  // namespace libpacket
