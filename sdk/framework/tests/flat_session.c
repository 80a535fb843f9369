/* A C11 caller that drives one whole session through the plain interface:
   initialise, list and open the armband, read its configurations, read its
   data, clear it, write firmware, close and release. Its test bed (an
   emulated armband, a local processing service) is made before main. */
#include "QVFlatAPI.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

/* Walks one session in the order a real caller must follow: the instance first, then a device
   opened from it, then the reads, the clear and the firmware write, and last the two handles given
   back in reverse. The callbacks leave what they saw in file-level variables, which main compares
   after the calls return. A failed CHECK is counted and the run goes on, while REQUIRE ends it
   where later steps would have nothing to work with. The bed's own checks run after main has
   returned. */
static int failures = 0;
#define CHECK(c)                                                            \
    do {                                                                    \
        if (!(c)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #c); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)
/* Returns from the enclosing function, so it belongs in main only. It leaves without closing the
   device or releasing the instance. */
#define REQUIRE(c)                                                          \
    do {                                                                    \
        if (!(c)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #c); \
            return 1;                                                       \
        }                                                                   \
    } while (0)

/* Starts at -1 so that a read which never reports progress fails the check for 100. */
static int lastPercent = -1;
static uint64_t progressID = 0;
/* Keeps only the latest call. The data read and the firmware write both use it, and the id, 99 or
   5, tells which of them called last. */
static void progress(uint64_t callbackID, int32_t percent) {
    progressID = callbackID;
    lastPercent = percent;
}

static int connects = 0;
static void notified(uint64_t callbackID, bool connect, tagQVDEVICEINFO* info) {
    (void)callbackID;
    if (connect && info != NULL && info->lStructSize == 16) ++connects;
}

/* 10 * 1000 * 1000 nanoseconds are 10 ms. Waking early does no harm, as the caller just polls
   again. */
static void pause10ms(void) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    thrd_sleep(&ts, NULL);
}

int main(void) {
    const char* conf = getenv("QV_SESSION_CONF");
    const char* key = getenv("QV_SESSION_KEY");
    const char* serial = getenv("QV_SESSION_SERIAL");
    REQUIRE(conf != NULL && key != NULL && serial != NULL);

    /* failures are explained on standard output */
    CHECK(QV_SetLogging(1, 40000, NULL) == QV_SUCCESS);

    void* instance = NULL;
    REQUIRE(QV_Initialize(key, conf, 0, &instance) == QV_SUCCESS);
    REQUIRE(instance != NULL);
    CHECK(QV_SetNotificationCallback(instance, 0, 7, notified) == QV_SUCCESS);
    CHECK(QV_SetNotificationCallback(instance, 0, 7, NULL) == QV_SUCCESS); /* no callback */
    CHECK(QV_TestConnect(instance, 0) == QV_SUCCESS);

    /* the armband attached before the start is listed (bounded wait) */
    tagQVDEVICEINFO devices[4];
    uint32_t count = 4;
    /* At most 300 rounds of 10 ms, about 3 seconds plus the calls. The count is set back to 4 each
       time because an empty listing leaves 0, which the next call would take as the capacity. */
    for (int i = 0; i < 300; ++i) {
        count = 4;
        REQUIRE(QV_EnumerateDevices(instance, 30, 3, devices, &count) == QV_SUCCESS);
        if (count == 1) break;
        pause10ms();
    }
    REQUIRE(count == 1);
    CHECK(devices[0].lStructSize == 16 && devices[0].type == 1 && devices[0].family == 2);
    /* With a device present, a capacity of 0 is an error and not an empty list, and the count
       stays 0. */
    uint32_t none = 0;
    CHECK(QV_EnumerateDevices(instance, 30, 3, devices, &none) == QV_ERROR_INSUFFICIENT_BUFFER);
    CHECK(none == 0);

    void* device = NULL;
    /* A serial number with a stray letter is refused before a device is opened; the null one on
       the next line opens the device by its id alone. */
    CHECK(QV_OpenDevice(instance, devices[0].deviceID, "42x", &device) == QV_ERROR_INVALID_PARAMETER);
    REQUIRE(QV_OpenDevice(instance, devices[0].deviceID, NULL, &device) == QV_SUCCESS);
    REQUIRE(device != NULL);

    tagQVDEVICEINFO info;
    CHECK(QV_GetDeviceInfo(device, &info) == QV_SUCCESS);
    CHECK(info.deviceID == devices[0].deviceID && info.family == 2);

    tagQVARMBANDCONFIG armband;
    /* Zeroed so that the string comparison below meets a terminator even if the read fails. The
       record is used again for the firmware request. */
    memset(&armband, 0, sizeof armband);
    CHECK(QV_ReadArmbandConfig(device, &armband) == QV_SUCCESS);
    CHECK(armband.lStructSize == 88);
    CHECK(strcmp(armband.szSerialNumber, serial) == 0);

    tagQVSUBJECTCONFIG subject;
    CHECK(QV_ReadSubjectConfig(device, &subject) == QV_SUCCESS);
    CHECK(subject.lStructSize == 48);
    tagQVDISPLAYCONFIG display;
    CHECK(QV_ReadDisplayConfig(device, &display) == QV_SUCCESS);
    CHECK(display.lStructSize == 304);
    tagQVREMINDERS reminders;
    CHECK(QV_ReadReminders(device, &reminders) == QV_SUCCESS);
    CHECK(reminders.lStructSize == 196);
    /* The handle is good here, so the missing record is what gets reported. */
    CHECK(QV_ReadArmbandConfig(device, NULL) == QV_ERROR_INVALID_PARAMETER);

    tagQVARMBANDDATA* data = NULL;
    QVERROR readResult = QV_ReadArmbandData(device, 99, progress, &data);
    if (readResult != QV_SUCCESS) fprintf(stderr, "data read: %d\n", (int)readResult);
    CHECK(readResult == QV_SUCCESS);
    /* CHECK does not stop the run, so each look into the data has to test the pointer again. */
    CHECK(data != NULL && data->lStructSize == 688);
    CHECK(data != NULL && strcmp(data->armbandConfig.szSerialNumber, serial) == 0);
    CHECK(lastPercent == 100 && progressID == 99);
    /* Also right after a failed read, since freeing null succeeds. */
    CHECK(QV_Free(data) == QV_SUCCESS);

    /* Comes after the read because it wipes what was read; the bed looks at the emulated armband's
       data once main is done. */
    CHECK(QV_ClearArmbandData(device, 0) == QV_SUCCESS);

    tagQVFIRMWAREREQUEST request;
    memset(&request, 0, sizeof request);
    /* The caller states the record's size itself, and the configuration read earlier tells the
       service which armband the image is for. */
    request.lStructSize = 100;
    request.armbandConfig = armband;
    tagQVFIRMWARE* firmware = NULL;
    CHECK(QV_SendFirmwareRequest(instance, &request, &firmware) == QV_SUCCESS);
    /* Null when the request failed; the write is then skipped, and the failure is already counted. */
    if (firmware != NULL) {
        QVERROR rc = QV_WriteFirmware(device, 0, 5, progress, firmware);
        if (rc != QV_SUCCESS) fprintf(stderr, "firmware write: %d\n", (int)rc);
        CHECK(rc == QV_SUCCESS);
        CHECK(progressID == 5);
        /* Writing does not take over the image, so the caller still has to free it. */
        CHECK(QV_FreeQVFirmware(firmware) == QV_SUCCESS);
    }

    CHECK(QV_CloseDevice(device) == QV_SUCCESS);
    /* A closed handle is forgotten: closing it again is an invalid parameter, while using it in a
       read is an invalid handle. The instance behaves the same way after its release. */
    CHECK(QV_CloseDevice(device) == QV_ERROR_INVALID_PARAMETER);
    CHECK(QV_ReadArmbandConfig(device, &armband) == QV_ERROR_INVALID_HANDLE);
    CHECK(QV_Release(instance) == QV_SUCCESS);
    CHECK(QV_Release(instance) == QV_ERROR_INVALID_PARAMETER);
    /* A capacity of 4 rules out the buffer error, so the released instance is the only thing left
       to refuse. */
    count = 4;
    CHECK(QV_EnumerateDevices(instance, 30, 3, devices, &count) == QV_ERROR_INVALID_HANDLE);
    CHECK(QV_OpenDevice(instance, 1, NULL, &device) == QV_ERROR_INVALID_HANDLE);
    (void)connects;
    return failures == 0 ? 0 : 1;
}
