/* The records header must compile as C11 with the same layout checks. */
#include "QVRecords.h"

_Static_assert(sizeof(tagQVARMBANDDATA) == 688, "armband data size in C");
_Static_assert(offsetof(tagQVDISPLAYCONFIG, device) == 148, "display union in C");

int qvRecordsCheckedInC(void) { return (int)sizeof(tagQVFIRMWAREREQUEST); }
