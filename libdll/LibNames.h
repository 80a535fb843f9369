// The library-name table: library id to file name. The only place that
// spells the file names of the system's libraries.
#ifndef QVDLL_LIBNAMES_H
#define QVDLL_LIBNAMES_H

#include <cstddef>

// Library ids.
enum QVLibraryId : unsigned {
    kLibUsbOrvio5 = 0,  // USB port library
    kLibOrvio = 1,
    kLibSerialOrvio24 = 2,  // serial command library, USB type 2
    kLibSerialOrvio25 = 3,  // serial command library, USB type 4
    kLibSerialOrvio26 = 4,  // serial command library, USB types 8 and 16
    kLibCommOrvio4 = 5,
    kLibCommOrvio5 = 6,  // command dispatcher
    kLibUpgradeOrvio = 7,
    kLibUpgradeOrvio24 = 8,   // upgrade library, USB type 2
    kLibUpgradeOrvio25 = 9,   // upgrade library, USB type 4
    kLibUpgradeOrvio26 = 10,  // upgrade library, USB types 8 and 16
    kLibFirmwareOrvio4 = 11,
    kLibFirmwareOrvio5 = 12,  // upgrade dispatcher
};

inline constexpr unsigned kLibraryCount = 13;

inline constexpr const char* staticStringTable[kLibraryCount] = {
    "libqvusborvio5.so",      "libqvorvio.so",          "libqvserialorvio24.so",  "libqvserialorvio25.so",
    "libqvserialorvio26.so",  "libqvcommorvio4.so",     "libqvcommorvio5.so",     "libqvupgradeorvio.so",
    "libqvupgradeorvio24.so", "libqvupgradeorvio25.so", "libqvupgradeorvio26.so", "libqvfirmwareorvio4.so",
    "libqvfirmwareorvio5.so",
};

// The file of the framework library itself; the library directory search
// looks for the loaded image of that name.
inline constexpr const char* kFrameworkLibraryName = "libQuoveraSDKembedded.so";

// A directory is the library directory when it holds these three, tested in
// this order.
inline constexpr unsigned kLibraryMarkers[3] = {kLibCommOrvio5, kLibFirmwareOrvio5, kLibUsbOrvio5};

// The file name of a library id; nullptr for an id out of range.
inline constexpr const char* LibraryFileName(unsigned id) {
    return id < kLibraryCount ? staticStringTable[id] : nullptr;
}

#endif
