// Connects the framework's parts to each other, once per process: the
// registry made with the first session, the session's key and the server's
// clock for the firmware transfer, and the armband model classes. Loads no
// library and starts no thread.
#ifndef QVSDK_FRAMEWORKLINKS_H
#define QVSDK_FRAMEWORKLINKS_H

void linkFrameworkParts();

#endif
