// Visibility of libpacket's interface.
#ifndef LIBPACKET_EXPORT_H
#define LIBPACKET_EXPORT_H

#define LIBPACKET_API __attribute__((visibility("default")))

#endif
