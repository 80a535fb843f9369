/* The SDK's error codes: the public header. */
#ifndef QVDLL_QVERRORS_FORWARD_H
#define QVDLL_QVERRORS_FORWARD_H
#include <quovera/QVErrors.h>
#endif
