// What the upgrade code uses of the common runtime and of libpacket.
#ifndef QVUPGRADE_RUNTIME_H
#define QVUPGRADE_RUNTIME_H

#include "Confoodler.h"
#include "LibFunctions.h"
#include "Str.h"

#include <libpacket/maintainer.h>
#include <libpacket/serial.h>

#include <qvplatform/Clock.h>
#include <qvupgrade/Validate.h>

#include <chrono>

namespace qvupgrade {

// Every pause goes through the process's clock, so tests can shorten it.
inline void SleepMs(long ms) { qvp::sleepFor(std::chrono::milliseconds(ms)); }

// Logs why an image was refused (who: the calling step); true when it passed.
inline bool Passed(const ImageCheck& check, const char* who) {
    if (!check) {
        AddLogMsg("%s: %s, record %u at offset %lu.\n", who, ImageFaultText(check.fault), check.record, check.offset);
    }
    return static_cast<bool>(check);
}

}  // namespace qvupgrade

#endif
