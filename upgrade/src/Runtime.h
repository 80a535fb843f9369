// What the upgrade code uses of the common runtime and of libpacket.
#ifndef QVUPGRADE_RUNTIME_H
#define QVUPGRADE_RUNTIME_H

#include "Confoodler.h"
#include "LibFunctions.h"
#include "Str.h"

#include <libpacket/maintainer.h>
#include <libpacket/serial.h>

#include <qvplatform/Clock.h>

#include <chrono>

namespace qvupgrade {

// Every pause goes through the process's clock, so tests can shorten it.
inline void SleepMs(long ms)
{
    qvp::sleepFor(std::chrono::milliseconds(ms));
}

}  // namespace qvupgrade

#endif
