// The process's one serial port session. The packet link keeps one state per
// process, shared by every library that opens a port through it (the three
// command-library builds among them), so a session runs from port open to
// port close while no other does. Safe from any thread.
#ifndef QVPLATFORM_PORTSESSION_H
#define QVPLATFORM_PORTSESSION_H

#include <qvplatform/Export.h>

namespace qvp {

// Waits until no other session runs, then starts one on this thread. Returns
// false at once when this thread already runs a session (a nested open from
// a callback would otherwise wait for itself).
[[nodiscard]] QVP_API bool acquirePortSession();
// Ends this thread's session; does nothing when it runs none.
QVP_API void releasePortSession();
// True while this thread runs a session.
[[nodiscard]] QVP_API bool threadRunsPortSession();

}  // namespace qvp

#endif
