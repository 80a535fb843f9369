// Installs the armband API's record conversions into the session operations
// (data and firmware requests, their results, and their release). The
// framework calls it once at start-up, before the first session operation.
#ifndef QVSDK_SESSIONCONVERSIONS_H
#define QVSDK_SESSIONCONVERSIONS_H

void installArmbandSessionConversions();

#endif
