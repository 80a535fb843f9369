// libqvcommorvio5: the command dispatcher. Its four entry points take the
// arguments of the serial command libraries' functions of the same names and
// forward each call to the library that serves the port's USB type:
//
//   type 2       libqvserialorvio24, or libqvserialorvio25 when the peer
//                address is 100000000 or more (signed comparison)
//   type 4       libqvserialorvio25
//   types 8, 16  libqvserialorvio26
//
// The port's type comes from libqvusborvio5, which the first type question
// loads (its load starts the device maintainer, which numbers the attached
// devices as COM ports) and which stays loaded until the dispatcher is
// unloaded; the libraries come from the library directory. Each call loads
// the serial library, calls its function, closes it and returns its result
// unchanged; -3 when the type is not one of the above (a port name without
// "COM" and a number included), the library does not load or lacks the
// function. Failures go to the system log.
//
// Besides that library the entry points keep no state; they may run on any
// thread.
#ifndef QVCOMM_COMMDISPATCHER_H
#define QVCOMM_COMMDISPATCHER_H

// The entry points are the serial command libraries' own declarations.
#include <libcui/cui.h>

#endif
