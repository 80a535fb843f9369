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

// The fixed search order of the port type: a receiver (product 6) is found in
// the Wisplet wireless list first, so it reports type 4, never 1.
const SearchedList* searchOrder(std::size_t& n) {
    static const SearchedList order[] = {
        {&g_ArmbandVidPidListV24, kKindArmband},       {&g_ArmbandVidPidListWisplet, kKindArmband},
        {&g_WirelessVidPidListWisplet, kKindWireless}, {&g_ArmbandVidPidListRX720, kKindArmband},
        {&g_WirelessVidPidListRX720, kKindWireless},   {&g_ArmbandVidPidListRX710, kKindArmband},
        {&g_WirelessVidPidListRX710, kKindWireless},   {&g_WirelessVidPidListV24, kKindWireless},
    };
    n = sizeof(order) / sizeof(order[0]);
    return order;
}

// Type and kind of the device with that COM number; false when none matches.
bool findType(const DeviceList& devices, int comNumber, int& type, int& kind) {
    if (!devices) return false;
    std::size_t n = 0;
    const SearchedList* order = searchOrder(n);
    for (const UsbDevice& d : *devices) {
        if (!d.hasComPort || d.comPort != comNumber) continue;
        if (!d.hasProductId) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (order[i].list->ContainsPID(d.productId)) {
                type = order[i].list->GetTypeValue(0);
                kind = order[i].kind;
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
    struct Family {
        std::uint32_t bit;
        const CVidPidList* armbandList;
        const CVidPidList* wirelessList;
    };
    const Family families[] = {
        {kUsbTypeGR24, &g_ArmbandVidPidListV24, &g_WirelessVidPidListV24},
        {kUsbTypeWisplet, &g_ArmbandVidPidListWisplet, &g_WirelessVidPidListWisplet},
        {kUsbTypeRX720, &g_ArmbandVidPidListRX720, &g_WirelessVidPidListRX720},
        {kUsbTypeRX710, &g_ArmbandVidPidListRX710, &g_WirelessVidPidListRX710},
    };
    std::vector<int> taken;
    for (const UsbDevice& d : *devices) {
        for (const Family& f : families) {
            if (!(mode & f.bit)) continue;
            if (pidIn(d, armband ? *f.armbandList : *f.wirelessList)) {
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
    auto combine = [&](bool p) { result = all ? (result && p) : (result || p); };
    if (typeHalf & (kUsbTypeGR24 | kUsbTypeWisplet)) combine(present(Driver::Ftdi));
    if (typeHalf & (kUsbTypeRX720 | kUsbTypeRX710)) combine(present(Driver::Maker));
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
