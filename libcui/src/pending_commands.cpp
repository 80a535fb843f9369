// Handlers of the maintenance, status, feedback, sensor-setup and retrieval
// commands. Their rows exist in the command table so that lookup and help are
// complete; until each command is implemented its line fails.
#include "Reply.h"
#include "cui_private.h"

namespace cui {
namespace {

int notAvailable(char* area, unsigned int capacity) {
    Reply reply(area, capacity);
    return -1;
}

}  // namespace

#define PENDING(fn) \
    int fn(int, char**, char* area, unsigned int capacity) { return notAvailable(area, capacity); }

PENDING(cui_channel)
PENDING(cui_record)
PENDING(cui_diagnostic)
PENDING(cui_remind)
PENDING(cui_discover)
PENDING(cui_system)
PENDING(cui_log)
PENDING(cui_file)
PENDING(cui_reboot)
PENDING(cui_bootmode)
PENDING(cui_value)
PENDING(cui_audible)
PENDING(cui_visual)
PENDING(cui_noop)
PENDING(cui_calibrate)
PENDING(cui_bin)
PENDING(cui_mem)

#undef PENDING

}  // namespace cui
