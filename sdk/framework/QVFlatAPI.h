/* The framework's plain function interface: the public header. */
#ifndef QVSDK_QVFLATAPI_FORWARD_H
#define QVSDK_QVFLATAPI_FORWARD_H
#include <quovera/QVFlatAPI.h>
#endif
