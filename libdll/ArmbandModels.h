// The armband-model table: a row per model with its family, USB ids, the
// libraries that serve it, its upgrade protocol and its device class. Every
// part of the system that tells models apart reads it here; adding a model is
// adding a row. Constant data only (no initialisers run at load), so the USB
// port library can build its id lists from it before anything else starts.
#ifndef QVDLL_ARMBANDMODELS_H
#define QVDLL_ARMBANDMODELS_H

#include "LibNames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace qvdll {

// How the model's upgrade library writes firmware.
enum class UpgradeProtocol : unsigned {
    SRecord,          // S-record lines through the bootloader
    SRecordModeWord,  // the same, with the extended entry points' mode word
    Token,            // token protocol
};

// How the registry restarts an armband of the model reached on its cable.
enum class RebootPath : unsigned {
    Command,         // the "reboot" command through the serial library
    UpgradeLibrary,  // the upgrade library's restart
};

// The USB serial driver a model's cable needs (the USB port library's
// driver presence).
enum class UsbDriver : unsigned {
    Ftdi,   // the FTDI USB-serial driver
    Maker,  // the maker's USB driver
};

// Device types of the registry.
inline constexpr std::uint32_t kDeviceTypeArmband = 1;
inline constexpr std::uint32_t kDeviceTypeCommunicator = 2;

// The serial command library's second build serves type 2 from this peer
// address on (signed comparison).
inline constexpr int kSecondBuildAddress = 100000000;

// Row ids, in the table's order: each row names its own (a row out of its
// place does not compile).
enum ArmbandModelId : unsigned {
    kModelGR24,
    kModelWisplet,
    kModelRX720,
    kModelRX710,
    kModelCommunicator,
    kModelCount,
};

// A field that every row gives: it has no default, so a row that leaves it
// out does not compile.
template <class T>
struct Required {
    constexpr Required(T v) : value(v) {}
    constexpr operator T() const { return value; }
    T value;
};

template <class T>
using Plain = T;

// The fields of a row, over Field: Required in the rows as they are written
// (ArmbandRow), plain in the table that everything reads (ArmbandModel).
template <template <class> class Field>
struct ArmbandFields {
    Field<ArmbandModelId> id;
    Field<const char*> name;
    Field<const char*> className;       // device class made when it arrives on USB
    Field<const char*> arrivalLogText;  // the registry's line on its arrival ("%s": the method)
    Field<std::uint32_t> family;        // family bit; the communicator's holds those it reaches
    Field<std::uint32_t> deviceType;    // kDeviceTypeArmband or kDeviceTypeCommunicator
    Field<std::uint32_t> productId;     // USB product id
    // USB type bit of the product id; 0 for the communicator, which reports
    // the type of the receiver list that holds it
    Field<std::uint32_t> usbType;
    Field<std::uint32_t> receiverProductId = 0;  // the family's wireless receiver; 0: none
    Field<std::uint32_t> receiverUsbType = 0;    // the type its receiver list gives; 0: none
    Field<UsbDriver> usbDriver;                  // the driver its cable (a communicator: its receiver) needs
    Field<std::uint32_t> boardSeries;            // board series of its product codes; 0: none
    Field<QVLibraryId> serialLibrary;
    Field<QVLibraryId> secondBuildSerialLibrary;  // from kSecondBuildAddress on
    Field<QVLibraryId> upgradeLibrary;
    Field<UpgradeProtocol> protocol;
    Field<RebootPath> reboot;            // on its cable; through a communicator always by command
    Field<std::uint32_t> bindsAsFamily;  // the family whose serial and upgrade wrappers it uses
};

using ArmbandRow = ArmbandFields<Required>;
using ArmbandModel = ArmbandFields<Plain>;

namespace detail {

constexpr ArmbandModel fromRow(const ArmbandRow& r) {
    // a field added above and not here fails the binding
    const auto& [id, name, className, arrivalLogText, family, deviceType, productId, usbType, receiverProductId,
                 receiverUsbType, usbDriver, boardSeries, serialLibrary, secondBuildSerialLibrary, upgradeLibrary,
                 protocol, reboot, bindsAsFamily] = r;
    return {id,         name,        className,     arrivalLogText,           family,
            deviceType, productId,   usbType,       receiverProductId,        receiverUsbType,
            usbDriver,  boardSeries, serialLibrary, secondBuildSerialLibrary, upgradeLibrary,
            protocol,   reboot,      bindsAsFamily};
}

}  // namespace detail

// The order of the rows is the order in which the serial and the upgrade
// libraries are loaded and their wrappers made.
inline constexpr ArmbandRow kArmbandRows[] = {
    {
        .id = kModelGR24,
        .name = "GR24",
        .className = "QVGR24",
        .arrivalLogText = "%s --- Case GR24",
        .family = 2,
        .deviceType = kDeviceTypeArmband,
        .productId = 5,
        .usbType = 2,
        .receiverProductId = 6,
        .receiverUsbType = 1,
        .usbDriver = UsbDriver::Ftdi,
        .boardSeries = 14,
        .serialLibrary = kLibSerialOrvio24,
        .secondBuildSerialLibrary = kLibSerialOrvio25,
        .upgradeLibrary = kLibUpgradeOrvio24,
        .protocol = UpgradeProtocol::SRecord,
        .reboot = RebootPath::Command,
        .bindsAsFamily = 2,
    },
    {
        .id = kModelWisplet,
        .name = "Wisplet",
        .className = "QVWisplet",
        .arrivalLogText = "%s --- Case Wisplet",
        .family = 4,
        .deviceType = kDeviceTypeArmband,
        .productId = 7,
        .usbType = 4,
        .receiverProductId = 6,
        .receiverUsbType = 4,
        .usbDriver = UsbDriver::Ftdi,
        .boardSeries = 16,
        .serialLibrary = kLibSerialOrvio25,
        .secondBuildSerialLibrary = kLibSerialOrvio25,
        .upgradeLibrary = kLibUpgradeOrvio25,
        .protocol = UpgradeProtocol::SRecordModeWord,
        .reboot = RebootPath::UpgradeLibrary,
        .bindsAsFamily = 4,
    },
    {
        .id = kModelRX720,
        .name = "RX720",
        .className = "QVRX720",
        .arrivalLogText = "%s --- Case RX720",
        .family = 8,
        .deviceType = kDeviceTypeArmband,
        .productId = 16,
        .usbType = 8,
        .receiverProductId = 0,
        .receiverUsbType = 0,
        .usbDriver = UsbDriver::Maker,
        .boardSeries = 17,
        .serialLibrary = kLibSerialOrvio26,
        .secondBuildSerialLibrary = kLibSerialOrvio26,
        .upgradeLibrary = kLibUpgradeOrvio26,
        .protocol = UpgradeProtocol::Token,
        .reboot = RebootPath::UpgradeLibrary,
        .bindsAsFamily = 8,
    },
    {
        .id = kModelRX710,
        .name = "RX710",
        .className = "QVRX710",
        .arrivalLogText = "%s --- Case RX710",
        .family = 16,
        .deviceType = kDeviceTypeArmband,
        .productId = 17,
        .usbType = 16,
        .receiverProductId = 6,
        .receiverUsbType = 4,
        .usbDriver = UsbDriver::Maker,
        .boardSeries = 18,
        .serialLibrary = kLibSerialOrvio26,
        .secondBuildSerialLibrary = kLibSerialOrvio26,
        .upgradeLibrary = kLibUpgradeOrvio26,
        .protocol = UpgradeProtocol::Token,
        .reboot = RebootPath::UpgradeLibrary,
        .bindsAsFamily = 16,
    },
    {
        .id = kModelCommunicator,
        .name = "Wireless",
        .className = "QVWirelessCOM",
        .arrivalLogText = "%s --- Case Wireless",
        .family = 22,
        .deviceType = kDeviceTypeCommunicator,
        .productId = 6,
        .usbType = 0,
        .receiverProductId = 0,
        .receiverUsbType = 0,
        .usbDriver = UsbDriver::Ftdi,
        .boardSeries = 0,
        .serialLibrary = kLibSerialOrvio25,
        .secondBuildSerialLibrary = kLibSerialOrvio25,
        .upgradeLibrary = kLibUpgradeOrvio25,
        .protocol = UpgradeProtocol::SRecordModeWord,
        .reboot = RebootPath::UpgradeLibrary,
        .bindsAsFamily = 4,
    },
};
static_assert(std::size(kArmbandRows) == kModelCount, "a row for every id");

namespace detail {
constexpr bool rowsStandAtTheirIds() {
    for (std::size_t i = 0; i < kModelCount; ++i)
        if (kArmbandRows[i].id != i) return false;
    return true;
}
}  // namespace detail
static_assert(detail::rowsStandAtTheirIds(), "each row stands at the place of its id");

// The rows as everything reads them.
inline constexpr std::array<ArmbandModel, kModelCount> kArmbandModels = [] {
    std::array<ArmbandModel, kModelCount> models{};
    for (std::size_t i = 0; i < kModelCount; ++i) models[i] = detail::fromRow(kArmbandRows[i]);
    return models;
}();

// The model whose wrappers serve a family that has no row (or none of its own).
inline constexpr ArmbandModelId kFallbackModel = kModelWisplet;

constexpr const ArmbandModel& model(ArmbandModelId id) { return kArmbandModels[id]; }

// The family bits of the armband rows (the communicator's is not one of them).
constexpr std::uint32_t armbandFamilyMask() {
    std::uint32_t mask = 0;
    for (const ArmbandModel& m : kArmbandModels)
        if (m.deviceType == kDeviceTypeArmband) mask |= m.family;
    return mask;
}

// Every armband family: the registry's driver mode and device listing, the
// USB library's known types, and Movelyn's driver check and search.
inline constexpr std::uint32_t kAllArmbandFamilies = armbandFamilyMask();

// --- by family ---

namespace detail {

// The index of the first row that pred accepts, or -1. Lookups at compile
// time go by index: a pointer compared with null is not a constant
// expression in a sanitized build.
template <class Pred>
constexpr int findRow(Pred pred) {
    for (int i = 0; i < static_cast<int>(kModelCount); ++i)
        if (pred(kArmbandModels[i])) return i;
    return -1;
}

constexpr const ArmbandModel* rowOrNull(int i) { return i < 0 ? nullptr : &kArmbandModels[i]; }

constexpr int rowForFamily(std::uint32_t family) {
    return findRow([family](const ArmbandModel& m) { return m.family == family; });
}

}  // namespace detail

// The row of that family, or null.
constexpr const ArmbandModel* modelForFamily(std::uint32_t family) {
    return detail::rowOrNull(detail::rowForFamily(family));
}

// The armband model whose serial and upgrade wrappers serve a device of that
// family: 22 (the communicator) and any family without a row give the fallback.
constexpr const ArmbandModel& bindingModelForFamily(std::uint32_t family) {
    int i = detail::rowForFamily(family);
    if (i >= 0 && kArmbandModels[i].bindsAsFamily != family) i = detail::rowForFamily(kArmbandModels[i].bindsAsFamily);
    return i >= 0 ? kArmbandModels[i] : model(kFallbackModel);
}

constexpr QVLibraryId serialLibraryForFamily(std::uint32_t family) {
    return bindingModelForFamily(family).serialLibrary;
}
constexpr QVLibraryId upgradeLibraryForFamily(std::uint32_t family) {
    return bindingModelForFamily(family).upgradeLibrary;
}

// True when the model has wrappers of its own (it binds as itself).
constexpr bool hasOwnWrappers(const ArmbandModel& m) { return m.bindsAsFamily == m.family; }

// --- by USB type (a port's type, as the USB port library answers it) ---

namespace detail {

constexpr int rowForUsbType(int type) {
    return findRow([type](const ArmbandModel& m) {
        return m.deviceType == kDeviceTypeArmband && type > 0 && m.usbType == static_cast<std::uint32_t>(type);
    });
}

}  // namespace detail

// The armband model of a USB type on its cable (2, 4, 8, 16), or null (1, -1, ...).
constexpr const ArmbandModel* modelForUsbType(int type) { return detail::rowOrNull(detail::rowForUsbType(type)); }

// The serial command library id of a USB type, or -1.
constexpr int serialLibraryForUsbType(int type) {
    const int i = detail::rowForUsbType(type);
    return i < 0 ? -1 : static_cast<int>(kArmbandModels[i].serialLibrary);
}
// The same with the second-build address rule.
constexpr int serialLibraryForUsbType(int type, int address) {
    const int i = detail::rowForUsbType(type);
    if (i < 0) return -1;
    const ArmbandModel& m = kArmbandModels[i];
    return static_cast<int>(address >= kSecondBuildAddress ? m.secondBuildSerialLibrary : m.serialLibrary);
}
// The upgrade library id of a USB type, or -1.
constexpr int upgradeLibraryForUsbType(int type) {
    const int i = detail::rowForUsbType(type);
    return i < 0 ? -1 : static_cast<int>(kArmbandModels[i].upgradeLibrary);
}

// --- by USB product id and board series ---

// The row of a USB product id (the communicator's for a receiver), or null.
constexpr const ArmbandModel* modelForProductId(std::uint32_t productId) {
    return detail::rowOrNull(detail::findRow([productId](const ArmbandModel& m) { return m.productId == productId; }));
}

// The family of a board series, 0 for a series of no model.
constexpr std::uint32_t familyForBoardSeries(std::uint32_t series) {
    for (const ArmbandModel& m : kArmbandModels)
        if (m.boardSeries != 0 && m.boardSeries == series) return m.family;
    return 0;
}

// --- the registry's loader ---

enum class LibraryRole : unsigned { Serial, Upgrade, Usb };

struct LoaderStep {
    QVLibraryId library;
    LibraryRole role;
};

namespace detail {

template <class F>
constexpr std::size_t distinctLibraries(F library, QVLibraryId* out) {
    std::size_t n = 0;
    for (const ArmbandModel& m : kArmbandModels) {
        const QVLibraryId id = library(m);
        bool seen = false;
        for (std::size_t i = 0; i < n; ++i) seen = seen || out[i] == id;
        if (!seen) out[n++] = id;
    }
    return n;
}

constexpr QVLibraryId serialOf(const ArmbandModel& m) { return m.serialLibrary; }
constexpr QVLibraryId upgradeOf(const ArmbandModel& m) { return m.upgradeLibrary; }

constexpr std::size_t loaderStepCount() {
    QVLibraryId ids[kModelCount] = {};
    return distinctLibraries(serialOf, ids) + distinctLibraries(upgradeOf, ids) + 1;
}

}  // namespace detail

inline constexpr std::size_t kLoaderStepCount = detail::loaderStepCount();

// The libraries the registry loads, in order: each serial command library
// once in row order, each upgrade library likewise, last the USB port library
// (its load starts the device maintainer).
inline constexpr std::array<LoaderStep, kLoaderStepCount> kLoaderSteps = [] {
    std::array<LoaderStep, kLoaderStepCount> steps{};
    QVLibraryId ids[kModelCount] = {};
    std::size_t k = 0;
    for (std::size_t i = 0, n = detail::distinctLibraries(detail::serialOf, ids); i < n; ++i)
        steps[k++] = {ids[i], LibraryRole::Serial};
    for (std::size_t i = 0, n = detail::distinctLibraries(detail::upgradeOf, ids); i < n; ++i)
        steps[k++] = {ids[i], LibraryRole::Upgrade};
    steps[k] = {kLibUsbOrvio5, LibraryRole::Usb};
    return steps;
}();

// True when a step's library gets a wrapper for the model: the models with
// wrappers of their own, in row order, on their serial or upgrade library.
constexpr bool stepServes(const LoaderStep& step, const ArmbandModel& m) {
    if (!hasOwnWrappers(m)) return false;
    switch (step.role) {
        case LibraryRole::Serial: return m.serialLibrary == step.library;
        case LibraryRole::Upgrade: return m.upgradeLibrary == step.library;
        default: return false;
    }
}

}  // namespace qvdll

#endif
