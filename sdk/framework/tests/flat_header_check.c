/* A C11 caller of the plain interface: only the public header, every record
   checked at compile time, then the calls that need no armband. */
#include "QVFlatAPI.h"

#include <stdio.h>
#include <string.h>

/* Proves that the public header compiles as plain C and that its records have the sizes the
   library writes into their first field. A changed member or padding stops the build at these
   lines, before anything runs. The calls in main then count their failures through CHECK, and one
   or more of them make the exit code 1. */
_Static_assert(sizeof(tagQVARMBANDCONFIG) == 88, "armband config");
_Static_assert(sizeof(tagQVSUBJECTCONFIG) == 48, "subject config");
_Static_assert(sizeof(tagQVDISPLAYCONFIG) == 304, "display config");
_Static_assert(sizeof(tagQVREMINDERS) == 196, "reminders");
_Static_assert(sizeof(tagQVBLUETOOTHCONFIG) == 44, "bluetooth config");
_Static_assert(sizeof(tagQVDEVICEINFO) == 16, "device info");
_Static_assert(sizeof(tagQVCALIBRATION) == 24, "calibration");
/* The header alone: calibrations, sensor text and diagnostics follow it in the same block and come
   on top of the 64. */
_Static_assert(sizeof(tagQVDATADUMP) == 64, "data dump header");
_Static_assert(sizeof(tagQVARMBANDDATA) == 688, "armband data");
_Static_assert(sizeof(tagQVDATAREQUEST) == 24, "data request");
_Static_assert(sizeof(tagQVDATASERIES) == 32, "data series");
_Static_assert(sizeof(tagQVDATARESULT) == 32, "data result");
_Static_assert(sizeof(tagQVFIRMWAREIMAGE) == 16, "firmware image");
_Static_assert(sizeof(tagQVFIRMWARE) == 48, "firmware");
_Static_assert(sizeof(tagQVFIRMWAREREQUEST) == 100, "firmware request");

static int failures = 0;
#define CHECK(c)                                                            \
    do {                                                                    \
        if (!(c)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #c); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

int main(void) {
    int32_t major = 0, minor = 1, revision = 1;
    CHECK(QV_GetVersion(&major, &minor, &revision) == QV_SUCCESS);
    /* Minor and revision start at 1, so the zeros must have been written by the call. */
    CHECK(major == 3 && minor == 0 && revision == 0);

    char name[64];
    uint8_t length = sizeof name;
    CHECK(QV_GetErrorName(QV_ERROR_BUSY, 0, &length, name) == QV_SUCCESS);
    CHECK(strcmp(name, "(21) - QV_ERROR_BUSY") == 0);
    CHECK(length == strlen(name));

    void* instance = NULL;
    CHECK(QV_Initialize(NULL, NULL, 0, &instance) == QV_ERROR_INVALID_PARAMETER);
    CHECK(instance == NULL);
    /* The failed start left the handle null, and releasing null is an error, whereas freeing null
       below is a success. */
    CHECK(QV_Release(instance) == QV_ERROR_INVALID_PARAMETER);
    CHECK(QV_Free(NULL) == QV_SUCCESS);
    return failures == 0 ? 0 : 1;
}
