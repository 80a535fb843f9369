// The serial command library's entry points, also those of the command
// dispatcher (libqvcommorvio5), which forwards them.
//
// The library is built three times from one source (libqvserialorvio24,
// libqvserialorvio25 and libqvserialorvio26); each build has its own state and
// exports the same names. Every call is one port session: it opens the
// armband's serial port, runs its command lines and closes the port before
// it returns. One session runs at a time per process: a call that starts
// while another build's session runs waits for it to end.
#ifndef LIBCUI_CUI_H
#define LIBCUI_CUI_H

#include "CuiCallback.h"

#include <cstdint>

class CCmdResponseList;

extern "C" {

// Runs one command line (at most 127 characters up to its first CR or LF;
// the caller's text is never changed) and copies the reply text with its NUL
// into out. Returns the reply length; -2 when the port cannot be opened (name
// null or longer than 15 characters, or the link fails); -1 when the line
// failed; -4 when the reply with its NUL does not fit outSize (out untouched).
int SendCommand(const char* port, unsigned int ownAddress, unsigned int peerAddress, unsigned int medium,
                CUICallback callback, char* line, char* out, unsigned int outSize);

// Runs the batch's lines in order and stores each reply and code in it.
// Returns the count when every reached line completed or was skipped; the
// index of a failed line that carries flag 2; -1 when a line without flags 1
// and 2 failed (its index in the failed index); -4 when a reply could not be
// stored (index in the failed index); -2 when the port cannot be opened.
int SendCommands(const char* port, unsigned int ownAddress, unsigned int peerAddress, unsigned int medium,
                 CUICallback callback, CCmdResponseList& list);

// -3 for a null callback; -2 when the port cannot be opened; otherwise opens
// and closes the port and returns -1.
int DebugArmband(const char* port, unsigned int ownAddress, unsigned int peerAddress, CUICallback callback);

// -1 for a null buffer or callback, else 0; touches no port.
int DebugStream(unsigned int portType, unsigned char* buffer, unsigned int size, CUICallback callback);
}

// The entry points' pointer types, for the callers that look them up by name
// (the registry, the command dispatcher): the declarations above are the only
// ones, and a definition of another type does not compile beside them.
using CuiSendCommandFn = decltype(&SendCommand);
using CuiSendCommandsFn = decltype(&SendCommands);
using CuiDebugArmbandFn = decltype(&DebugArmband);
using CuiDebugStreamFn = decltype(&DebugStream);

#endif
