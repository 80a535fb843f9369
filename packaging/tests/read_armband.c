/* An integrator's program: built only with pkg-config's flags for
   quovera-sdk, it lists the armbands attached by cable and reads the first
   one's configuration. Arguments: the SDK key and a session configuration
   file. */
#define _POSIX_C_SOURCE 200809L

#include <quovera/QVFlatAPI.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

static void pause_briefly(void) {
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    void* instance = NULL;
    void* device = NULL;
    tagQVDEVICEINFO devices[4];
    tagQVARMBANDCONFIG config;
    uint32_t count = 0;
    int tries;
    QVERROR rc;
    if (argc != 3) {
        fprintf(stderr, "usage: %s <sdk key> <qvserver.conf>\n", argv[0]);
        return 2;
    }
    rc = QV_Initialize(argv[1], argv[2], 0, &instance);
    if (rc != QV_SUCCESS) {
        printf("QV_Initialize: %d\n", (int)rc);
        return 1;
    }
    /* the armband arrives on the maintainer's thread: give it a moment */
    for (tries = 0; tries < 100; ++tries) {
        count = 4;
        rc = QV_EnumerateDevices(instance, 0xFFFFFFFFu, 0xFFFFFFFFu, devices, &count);
        if (rc == QV_SUCCESS && count > 0) break;
        pause_briefly();
    }
    printf("devices: %u\n", (unsigned)count);
    if (count == 0) {
        QV_Release(instance);
        return 1;
    }
    rc = QV_OpenDevice(instance, devices[0].deviceID, NULL, &device);
    if (rc != QV_SUCCESS) {
        printf("QV_OpenDevice: %d\n", (int)rc);
        QV_Release(instance);
        return 1;
    }
    memset(&config, 0, sizeof config);
    config.lStructSize = sizeof config;
    rc = QV_ReadArmbandConfig(device, &config);
    if (rc == QV_SUCCESS)
        printf("serial %s version %s battery %u%%\n", config.szSerialNumber, config.szVersion,
               (unsigned)config.uBatteryPct);
    else
        printf("QV_ReadArmbandConfig: %d\n", (int)rc);
    QV_CloseDevice(device);
    QV_Release(instance);
    return rc == QV_SUCCESS ? 0 : 1;
}
