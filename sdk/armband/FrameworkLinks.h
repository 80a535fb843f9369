// Nothing is left to connect at run time: the registry is made with the
// first session (or driver query), the firmware transfer reads the session's
// key and the server clock itself, and the armband classes join the class
// table as the armband API is loaded. linkFrameworkParts() stays only for
// the program's armband controller until it goes through the session's
// device manager; it does nothing.
#ifndef QVSDK_FRAMEWORKLINKS_H
#define QVSDK_FRAMEWORKLINKS_H

void linkFrameworkParts();

#endif
