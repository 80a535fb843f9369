#include "ArmbandVidPidListV2.h"

#include <ArmbandModels.h>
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

// The armband model's product id on its cable, or its wireless receiver's.
constexpr std::uint32_t productIdOf(const qvdll::ArmbandModel& m, bool wireless) {
    return wireless ? m.receiverProductId : m.productId;
}

// The id texts of every model's two rows, [model][wireless].
constexpr auto kModelIdTexts = [] {
    std::array<std::array<IdText, 2>, qvdll::kModelCount> texts{};
    for (unsigned i = 0; i < qvdll::kModelCount; ++i) {
        const qvdll::ArmbandModel& m = qvdll::model(static_cast<qvdll::ArmbandModelId>(i));
        for (bool wireless : {false, true}) texts[i][wireless] = makeIdText(kVendorId, productIdOf(m, wireless));
    }
    return texts;
}();

constexpr IdText kIdPid2 = makeIdText(kVendorId, 2);

constexpr const char* kAnyDevice = "*";
constexpr const char* kWirelessPort = "Wireless_Port";

// Appends the model's row of one kind; none when the model has no device of that kind.
void addModelRow(CVidPidList& list, qvdll::ArmbandModelId id, bool wireless) {
    const qvdll::ArmbandModel& m = qvdll::model(id);
    const std::uint32_t pid = productIdOf(m, wireless);
    if (pid == 0) return;
    list.Add(kModelIdTexts[id][wireless].data(), kAnyDevice, kVendorId, pid, wireless ? m.receiverUsbType : m.usbType);
}

constexpr bool kArmband = false;
constexpr bool kWireless = true;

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

QVUSB_DEFINE_LIST(CArmbandVidPidListV24, addModelRow(*this, qvdll::kModelGR24, kArmband);)
QVUSB_DEFINE_LIST(CWirelessVidPidListWisplet, addModelRow(*this, qvdll::kModelWisplet, kWireless);)
QVUSB_DEFINE_LIST(CArmbandVidPidListWisplet, addModelRow(*this, qvdll::kModelWisplet, kArmband);)
QVUSB_DEFINE_LIST(CWirelessVidPidListV24, addModelRow(*this, qvdll::kModelGR24, kWireless);)
QVUSB_DEFINE_LIST(CArmbandVidPidListRX720, addModelRow(*this, qvdll::kModelRX720, kArmband);)
QVUSB_DEFINE_LIST(CWirelessVidPidListRX720, addModelRow(*this, qvdll::kModelRX720, kWireless);)
QVUSB_DEFINE_LIST(CArmbandVidPidListRX710, addModelRow(*this, qvdll::kModelRX710, kArmband);)
QVUSB_DEFINE_LIST(CWirelessVidPidListRX710, addModelRow(*this, qvdll::kModelRX710, kWireless);)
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
