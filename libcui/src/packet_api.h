// The packet link as the command library calls it.
#ifndef LIBCUI_PACKET_API_H
#define LIBCUI_PACKET_API_H

#if __has_include(<libpacket/packet.h>)
#include <libpacket/packet.h>
#else
extern "C" {
int packet_attach(unsigned int medium);
int packet_setaddr(unsigned int own, unsigned int peer);
int packet_medium(int selector);
int packet_init(const char* port, int speed);
int packet_sendto(const void* payload, int length, unsigned int a, unsigned int b);
int packet_recvfrom(void* buffer, int length, unsigned int* src, unsigned int* dst);
int packet_destroy(void);
}
#endif

#endif
