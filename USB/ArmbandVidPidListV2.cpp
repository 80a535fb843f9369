#include "ArmbandVidPidListV2.h"

#include <qv_settings.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kVendorId = QV_USB_VENDOR_ID;
constexpr std::uint32_t kGrowBy = 16;

// "Vid_" + four lower-case hex digits of the vendor, "&Pid_" + four of the product.
using IdText = std::array<char, 18>;

constexpr IdText makeIdText(std::uint32_t vid, std::uint32_t pid) {
    constexpr char digits[] = "0123456789abcdef";
    IdText t{};
    const char* vidPrefix = "Vid_";
    const char* pidPrefix = "&Pid_";
    std::size_t n = 0;
    for (const char* p = vidPrefix; *p; ++p) t[n++] = *p;
    for (int shift = 12; shift >= 0; shift -= 4) t[n++] = digits[(vid >> shift) & 0xF];
    for (const char* p = pidPrefix; *p; ++p) t[n++] = *p;
    for (int shift = 12; shift >= 0; shift -= 4) t[n++] = digits[(pid >> shift) & 0xF];
    t[n] = '\0';
    return t;
}

constexpr IdText kIdPid2 = makeIdText(kVendorId, 2);
constexpr IdText kIdPid5 = makeIdText(kVendorId, 5);
constexpr IdText kIdPid6 = makeIdText(kVendorId, 6);
constexpr IdText kIdPid7 = makeIdText(kVendorId, 7);
constexpr IdText kIdPid16 = makeIdText(kVendorId, 16);
constexpr IdText kIdPid17 = makeIdText(kVendorId, 17);

constexpr const char* kAnyDevice = "*";
constexpr const char* kWirelessPort = "Wireless_Port";

}  // namespace

CVidPidList::~CVidPidList() { std::free(entries_); }

int CVidPidList::Add(const char* vidPid, const char* device, std::uint32_t vid, std::uint32_t pid, std::uint32_t type) {
    if (count_ >= capacity_) {
        std::uint32_t capacity = capacity_ + kGrowBy;
        auto* grown = static_cast<VidPidEntry*>(std::realloc(entries_, capacity * sizeof(VidPidEntry)));
        if (!grown) return -1;
        entries_ = grown;
        capacity_ = capacity;
    }
    entries_[count_] = VidPidEntry{vidPid, device, vid, pid, type};
    return static_cast<int>(++count_);
}

bool CVidPidList::ContainsPID(std::uint32_t pid) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].pid == pid) return true;
    }
    return false;
}

int CVidPidList::GetTypeValue(std::uint32_t index) const {
    return index < count_ ? static_cast<int>(entries_[index].type) : -1;
}

int CVidPidList::GetVidValue(std::uint32_t index) const {
    return index < count_ ? static_cast<int>(entries_[index].vid) : -1;
}

int CVidPidList::GetPidValue(std::uint32_t index) const {
    return index < count_ ? static_cast<int>(entries_[index].pid) : -1;
}

const char* CVidPidList::GetVidPid(std::uint32_t index) const {
    return index < count_ ? entries_[index].vidPid : nullptr;
}

const char* CVidPidList::GetDevice(std::uint32_t index) const {
    return index < count_ ? entries_[index].device : nullptr;
}

bool CVidPidList::operator==(const CVidPidList& other) const {
    if (count_ != other.count_) return false;
    auto sameText = [](const char* a, const char* b) {
        if (!a || !b) return a == b;
        return std::strcmp(a, b) == 0;
    };
    for (std::uint32_t i = 0; i < count_; ++i) {
        const VidPidEntry& a = entries_[i];
        const VidPidEntry& b = other.entries_[i];
        if (!sameText(a.vidPid, b.vidPid) || !sameText(a.device, b.device) || a.vid != b.vid || a.pid != b.pid) {
            return false;
        }
    }
    return true;
}

// Each list's constructor appends its rows; Init would append them again, and
// nothing calls it.
#define QVUSB_DEFINE_LIST(Name, body) \
    Name::Name() { body }             \
    void Name::Init() { body }

QVUSB_DEFINE_LIST(CArmbandVidPidListV24, Add(kIdPid5.data(), kAnyDevice, kVendorId, 5, kUsbTypeGR24);)
QVUSB_DEFINE_LIST(CWirelessVidPidListWisplet, Add(kIdPid6.data(), kAnyDevice, kVendorId, 6, kUsbTypeWisplet);)
QVUSB_DEFINE_LIST(CArmbandVidPidListWisplet, Add(kIdPid7.data(), kAnyDevice, kVendorId, 7, kUsbTypeWisplet);)
QVUSB_DEFINE_LIST(CWirelessVidPidListV24, Add(kIdPid6.data(), kAnyDevice, kVendorId, 6, kUsbTypeGR24Wireless);)
QVUSB_DEFINE_LIST(CArmbandVidPidListRX720, Add(kIdPid16.data(), kAnyDevice, kVendorId, 16, kUsbTypeRX720);)
QVUSB_DEFINE_LIST(CWirelessVidPidListRX720, )
QVUSB_DEFINE_LIST(CArmbandVidPidListRX710, Add(kIdPid17.data(), kAnyDevice, kVendorId, 17, kUsbTypeRX710);)
QVUSB_DEFINE_LIST(CWirelessVidPidListRX710, Add(kIdPid6.data(), kAnyDevice, kVendorId, 6, kUsbTypeWisplet);)
QVUSB_DEFINE_LIST(CWirelessVidPidListV2, Add(kIdPid2.data(), kWirelessPort, kVendorId, 2, kUsbTypeGR24Wireless);)

#undef QVUSB_DEFINE_LIST

// Built before the library's initialiser starts the device maintainer
// (USBAPI.cpp runs at a later priority), in the order of their use table.
__attribute__((init_priority(200))) CArmbandVidPidListV24 g_ArmbandVidPidListV24;
__attribute__((init_priority(200))) CWirelessVidPidListWisplet g_WirelessVidPidListWisplet;
__attribute__((init_priority(200))) CArmbandVidPidListWisplet g_ArmbandVidPidListWisplet;
__attribute__((init_priority(200))) CWirelessVidPidListV24 g_WirelessVidPidListV24;
__attribute__((init_priority(200))) CArmbandVidPidListRX720 g_ArmbandVidPidListRX720;
__attribute__((init_priority(200))) CWirelessVidPidListRX720 g_WirelessVidPidListRX720;
__attribute__((init_priority(200))) CArmbandVidPidListRX710 g_ArmbandVidPidListRX710;
__attribute__((init_priority(200))) CWirelessVidPidListRX710 g_WirelessVidPidListRX710;
