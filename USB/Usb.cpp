#include "Usb.h"

#include "ArmbandVidPidListV2.h"

#include <cstdarg>
#include <cstdio>

namespace qvusb {

namespace {

constexpr std::size_t kMaxDevices = 256;

struct SearchedList {
    const CVidPidList* list;
    int kind;
};

constexpr bool isArmband(const qvdll::ArmbandModel& m) { return m.deviceType == qvdll::kDeviceTypeArmband; }

// True when type is the cable type of an armband row (one a command library serves).
constexpr bool isCableType(std::uint32_t type) {
    for (const qvdll::ArmbandModel& m : qvdll::kArmbandModels)
        if (isArmband(m) && m.usbType == type) return true;
    return false;
}

// The search order of the port type, from the model rows: each armband row's
// cable list, then its receiver list, in row order; a receiver list whose
// type is no armband's cable type (the GR24 receiver's, 1) comes after all
// of them, so a receiver that several families share (product 6) reports
// the type a command library serves, 4, never 1.
constexpr std::size_t kMaxSearched = 2 * qvdll::kModelCount;

struct SearchOrder {
    SearchedList lists[kMaxSearched];
    std::size_t count = 0;
};

const SearchOrder& searchOrder() {
    static const SearchOrder order = [] {
        SearchOrder o{};
        auto add = [&o](qvdll::ArmbandModelId id, VidPidKind kind) {
            o.lists[o.count++] = {&vidPidList(id, kind), kind == VidPidKind::Armband ? kKindArmband : kKindWireless};
        };
        for (bool late : {false, true}) {
            for (unsigned i = 0; i < qvdll::kModelCount; ++i) {
                const auto id = static_cast<qvdll::ArmbandModelId>(i);
                const qvdll::ArmbandModel& m = qvdll::model(id);
                if (!isArmband(m)) continue;
                const bool receiverLate = !isCableType(m.receiverUsbType) && m.receiverProductId != 0;
                if (!late) add(id, VidPidKind::Armband);
                if (late == receiverLate) add(id, VidPidKind::Wireless);
            }
        }
        return o;
    }();
    return order;
}

// Type and kind of the device with that COM number; false when none matches.
bool findType(const DeviceList& devices, int comNumber, int& type, int& kind) {
    if (!devices) return false;
    const SearchOrder& order = searchOrder();
    for (const UsbDevice& d : *devices) {
        if (!d.hasComPort || d.comPort != comNumber) continue;
        if (!d.hasProductId) return false;
        for (std::size_t i = 0; i < order.count; ++i) {
            const SearchedList& s = order.lists[i];
            if (s.list->ContainsPID(d.productId)) {
                type = s.list->GetTypeValue(0);
                kind = s.kind;
                return true;
            }
        }
    }
    return false;
}

bool pidIn(const UsbDevice& d, const CVidPidList& list) { return d.hasProductId && list.ContainsPID(d.productId); }

}  // namespace

int portType(const DeviceList& devices, int comNumber) {
    int type = -1;
    int kind = 0;
    return findType(devices, comNumber, type, kind) ? type : -1;
}

int portTypeAndDevice(const DeviceList& devices, int comNumber, int* type, int* kind) {
    int t = 0;
    int k = 0;
    if (!findType(devices, comNumber, t, k)) return -1;
    if (type) *type = t;
    if (kind) *kind = k;
    return 0;
}

int portsAndTypes(const DeviceList& devices, std::uint32_t /*mode*/, int* ports, int* types, std::uint32_t* count,
                  bool armbandOnly) {
    if (!count) {
        AddLogMsg("GetPortsAndTypes: invalid parameter, pdwBufSize is NULL\n");
        return -1;
    }
    if (!devices) {
        *count = 0;
        return 0;
    }
    if (devices->size() > kMaxDevices) {
        AddLogMsg("GetPortsAndTypes: unexpected/unsupported list size %u\n", static_cast<unsigned>(devices->size()));
        return -1;
    }
    std::vector<int> taken;
    for (const UsbDevice& d : *devices) {
        if (armbandOnly && !pidIn(d, g_ArmbandVidPidListV24)) continue;
        taken.push_back(d.hasComPort ? d.comPort : 0);
    }
    if ((ports || types) && *count < taken.size()) {
        AddLogMsg("GetPortsAndTypes: insufficient buffer for %u ports\n", static_cast<unsigned>(taken.size()));
        return -1;
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (ports) ports[i] = taken[i];
        if (types) types[i] = 0;
    }
    *count = static_cast<std::uint32_t>(taken.size());
    return 0;
}

int portsByKind(const DeviceList& devices, std::uint32_t mode, int* ports, std::uint32_t* count, bool armband) {
    std::uint32_t modeHalf = mode >> 16;
    if (modeHalf != 0 && modeHalf != 2) {
        // reported, not refused
        AddLogMsg("GetDriver: unknown/unsupported driver mode 0x%X\n", mode);
    }
    if (!count) {
        AddLogMsg("GetPorts: invalid parameter, pdwBufSize is NULL\n");
        return -1;
    }
    if (!devices) {
        *count = 0;
        return 0;
    }
    if (devices->size() > kMaxDevices) {
        AddLogMsg("GetPorts: unexpected/unsupported list size %u\n", static_cast<unsigned>(devices->size()));
        return -1;
    }
    // the list of the asked kind of every armband row whose family bit is set
    const VidPidKind kind = armband ? VidPidKind::Armband : VidPidKind::Wireless;
    std::vector<int> taken;
    for (const UsbDevice& d : *devices) {
        for (unsigned i = 0; i < qvdll::kModelCount; ++i) {
            const auto id = static_cast<qvdll::ArmbandModelId>(i);
            const qvdll::ArmbandModel& m = qvdll::model(id);
            if (!isArmband(m) || !(mode & m.family)) continue;
            if (pidIn(d, vidPidList(id, kind))) {
                taken.push_back(d.hasComPort ? d.comPort : 0);
                break;  // each device once
            }
        }
    }
    if (ports && *count < taken.size()) {
        AddLogMsg("GetPorts: insufficient buffer for %u ports\n", static_cast<unsigned>(taken.size()));
        return -1;
    }
    if (ports) {
        for (std::size_t i = 0; i < taken.size(); ++i) ports[i] = taken[i];
    }
    *count = static_cast<std::uint32_t>(taken.size());
    return 0;
}

bool isDriverInstalled(std::uint32_t mode, const DriverProbe& present) {
    std::uint32_t typeHalf = mode & 0xFFFFu;
    std::uint32_t modeHalf = mode >> 16;
    // the type is checked before the mode: only armband families are known
    if (typeHalf & ~qvdll::kAllArmbandFamilies & 0xFFFFu) {
        AddLogMsg("Error unknown TYPE [0x%x] sent to %s in %s", typeHalf, "IsDriverInstalled", __FILE_NAME__);
        return false;
    }
    if (modeHalf != 0 && modeHalf != 2) {
        AddLogMsg("Error unknown Mode [0x%x] sent to %s in %s", modeHalf, "IsDriverInstalled", __FILE_NAME__);
        return false;
    }
    const bool all = modeHalf == 2;
    bool result = all;
    // each driver that the armband rows of the type bits need, tested once
    for (Driver driver : {Driver::Ftdi, Driver::Maker}) {
        bool needed = false;
        for (const qvdll::ArmbandModel& m : qvdll::kArmbandModels)
            needed = needed || (isArmband(m) && (typeHalf & m.usbType) && m.usbDriver == driver);
        if (needed) {
            const bool p = present(driver);
            result = all ? (result && p) : (result || p);
        }
    }
    return result;
}

void AddLogMsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace qvusb
