/*
 * Supplies an empty function body so that callers still link.
 */
#include "FrameworkLinks.h"

void linkFrameworkParts() {}
