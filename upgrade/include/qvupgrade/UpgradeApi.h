// The upgrade library interface: the entry points that libqvupgradeorvio24,
// libqvupgradeorvio25, libqvupgradeorvio26 and the upgrade dispatcher
// libqvfirmwareorvio5 export, and the function types a host binds them with.
//
// Every entry point runs synchronously on the caller's thread and returns an
// int: 0 on success, negative on failure. One upgrade or restart at a time per
// process (the device maintainer's reconnection mode is process-wide).
//
// Lengths and capacities are unsigned long. A capacity is passed by address:
// on entry the size of the text buffer, on success (libraries only) the
// length of the text written.
#ifndef QVUPGRADE_UPGRADEAPI_H
#define QVUPGRADE_UPGRADEAPI_H

#define QVU_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Progress of a transfer in percent (0..100); called on the caller's thread.
typedef void (*QvUpgradeProgress)(int percent);

// Writes a firmware image into the armband on port ("\\.\COMn").
// key: the session key the image is scrambled with, or null for a plain
// image. image null: the library's built-in image (never unscrambled).
// Results: 0 written and armband back; -1 no valid image (missing, wrong key,
// bad header or body), null port, or port not opened; other negative values
// per library (boot-mode entry or transfer failed). The dispatcher adds -4
// (no library for the port) and -5 (library lacks the entry point).
QVU_API int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
                      QvUpgradeProgress progress);

// doUpgrade with a mode word: bit 0 enters the bootloader with the merge-boot
// frame. libqvupgradeorvio25 and the dispatcher only.
QVU_API int doUpgradeEx(unsigned int mode, const char* key, unsigned char* image, unsigned long length,
                        const char* port, QvUpgradeProgress progress);

// Switches the armband on port to its bootloader and starts its firmware again.
QVU_API int doRestart(const char* port);

// doRestart with a mode word (bit 0: merge-boot frame). libqvupgradeorvio25
// and the dispatcher only.
QVU_API int doRestartEx(unsigned int mode, const char* port);

// Version text of the built-in image. 0 (capacity set to the text's length),
// -1 no built-in image, -2 not an image, -3 text does not fit the capacity.
QVU_API int getDefaultVersion(const char* port, char* text, unsigned long* capacity);

// Version text of image as given (not unscrambled); results as above, -1 for
// a null image. The dispatcher leaves the capacity unchanged.
QVU_API int getImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity);

// Function types for binding the entry points by name.
// The entry points' pointer types, for the hosts that look them up by name:
// the declarations above are the only ones.
typedef __typeof__(&doUpgrade) QvDoUpgradeFn;
typedef __typeof__(&doUpgradeEx) QvDoUpgradeExFn;
typedef __typeof__(&doRestart) QvDoRestartFn;
typedef __typeof__(&doRestartEx) QvDoRestartExFn;
typedef __typeof__(&getDefaultVersion) QvGetDefaultVersionFn;
typedef __typeof__(&getImageVersion) QvGetImageVersionFn;

#ifdef __cplusplus
}
#endif

#endif
