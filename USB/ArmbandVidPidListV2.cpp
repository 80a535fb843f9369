/*
 * Builds one list of USB ids for each model row and kind when the library is loaded, and hands the
 * lists out by model and kind. The id texts are computed at compile time into constant arrays, so
 * a list row only points into them and the destructor frees no text. A list's constructor goes
 * through appendModelRow, which reads the model row and adds at most one entry with Add. The
 * function vidPidList and the named references at the end lead to the same objects, those held in
 * g_ModelVidPidLists.
 */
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

// The text takes 4 + 4 + 5 + 4 = 17 characters and the terminator fills the 18th. Digits are taken
// from the highest nibble down (shifts 12, 8, 4, 0), so product 6 ends in "&Pid_0006". Bits above
// the low 16 of either id do not appear in the text.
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
        // The bool is the second index, false 0 for the cable and true 1 for the receiver. A row
        // with product id 0 gets a text too, but appendModelRow returns before using it.
        for (bool wireless : {false, true}) texts[i][wireless] = makeIdText(kVendorId, productIdOf(m, wireless));
    }
    return texts;
}();

constexpr IdText kIdPid2 = makeIdText(kVendorId, 2);

constexpr const char* kAnyDevice = "*";
constexpr const char* kWirelessPort = "Wireless_Port";

}  // namespace

// The block comes from realloc, so it must go back through free and not delete[].
CVidPidList::~CVidPidList() { std::free(entries_); }

int CVidPidList::Add(const char* vidPid, const char* device, std::uint32_t vid, std::uint32_t pid, std::uint32_t type) {
    if (count_ >= capacity_) {
        std::uint32_t capacity = capacity_ + kGrowBy;
        // On the first call entries_ is null and realloc allocates 16 rows; the 17th Add grows the
        // block to 32. The result goes to a separate pointer because a failed realloc leaves the
        // old block allocated, and the list must keep it with its rows intact.
        auto* grown = static_cast<VidPidEntry*>(std::realloc(entries_, capacity * sizeof(VidPidEntry)));
        if (!grown) return -1;
        entries_ = grown;
        capacity_ = capacity;
    }
    entries_[count_] = VidPidEntry{vidPid, device, vid, pid, type};
    // The new row's index is the returned count minus one: the first Add returns 1 for row 0.
    return static_cast<int>(++count_);
}

bool CVidPidList::ContainsPID(std::uint32_t pid) const {
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].pid == pid) return true;
    }
    return false;
}

int CVidPidList::GetTypeValue(std::uint32_t index) const {
    // An empty list gives -1 even for index 0, so a caller that wants the first row's type must
    // know that there is one, as after a successful ContainsPID.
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

// Rows are compared by position, so the same rows in another order make the lists unequal; two
// empty lists are equal.
bool CVidPidList::operator==(const CVidPidList& other) const {
    if (count_ != other.count_) return false;
    auto sameText = [](const char* a, const char* b) {
        // A null text equals only another null, and strcmp is reached with two real strings.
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

void appendModelRow(CVidPidList& list, qvdll::ArmbandModelId id, VidPidKind kind) {
    const qvdll::ArmbandModel& m = qvdll::model(id);
    if (m.deviceType != qvdll::kDeviceTypeArmband) return;
    const bool wireless = kind == VidPidKind::Wireless;
    const std::uint32_t pid = productIdOf(m, wireless);
    // Product id 0 means that the model has no device of this kind. Without this return the list
    // would hold product 0 and ContainsPID(0) would match.
    if (pid == 0) return;
    list.Add(kModelIdTexts[id][wireless].data(), kAnyDevice, kVendorId, pid, wireless ? m.receiverUsbType : m.usbType);
}

// Its constructor appends its row; Init would append it again, and nothing
// calls it.
CWirelessVidPidListV2::CWirelessVidPidListV2() { Init(); }
void CWirelessVidPidListV2::Init() {
    // The product is fixed at 2 here, while the type follows the receiver type in the GR24 row.
    Add(kIdPid2.data(), kWirelessPort, kVendorId, 2, qvdll::model(qvdll::kModelGR24).receiverUsbType);
}

namespace qvusb {

namespace {

// Both lists of every row, [row][wireless].
template <std::size_t... I>
std::array<std::array<const CVidPidList*, 2>, sizeof...(I)> listsByRow(std::index_sequence<I...>) {
    // Each row yields a pair with the armband list first, which must agree with the index in
    // vidPidList, where Wireless is 1.
    return {{{&std::get<I>(g_ModelVidPidLists.armband), &std::get<I>(g_ModelVidPidLists.wireless)}...}};
}

}  // namespace

const CVidPidList& vidPidList(qvdll::ArmbandModelId id, VidPidKind kind) {
    // std::get needs an index known at compile time, but id arrives at run time, so this table of
    // pointers bridges the two. It is filled once, on the first call, even when several threads
    // call together.
    static const auto lists = listsByRow(std::make_index_sequence<qvdll::kModelCount>{});
    // The index is not checked: id must be below kModelCount.
    return *lists[id][kind == VidPidKind::Wireless];
}

}  // namespace qvusb

// Built before the library's initialiser starts the device maintainer
// (USBAPI.cpp runs at a later priority).
__attribute__((init_priority(200))) qvusb::ModelVidPidLists g_ModelVidPidLists;

// The model constant doubles as the tuple index, so tuple order and model numbering must stay the
// same.
CArmbandVidPidListV24& g_ArmbandVidPidListV24 = std::get<qvdll::kModelGR24>(g_ModelVidPidLists.armband);
CWirelessVidPidListWisplet& g_WirelessVidPidListWisplet = std::get<qvdll::kModelWisplet>(g_ModelVidPidLists.wireless);
CArmbandVidPidListWisplet& g_ArmbandVidPidListWisplet = std::get<qvdll::kModelWisplet>(g_ModelVidPidLists.armband);
CWirelessVidPidListV24& g_WirelessVidPidListV24 = std::get<qvdll::kModelGR24>(g_ModelVidPidLists.wireless);
CArmbandVidPidListRX720& g_ArmbandVidPidListRX720 = std::get<qvdll::kModelRX720>(g_ModelVidPidLists.armband);
CWirelessVidPidListRX720& g_WirelessVidPidListRX720 = std::get<qvdll::kModelRX720>(g_ModelVidPidLists.wireless);
CArmbandVidPidListRX710& g_ArmbandVidPidListRX710 = std::get<qvdll::kModelRX710>(g_ModelVidPidLists.armband);
CWirelessVidPidListRX710& g_WirelessVidPidListRX710 = std::get<qvdll::kModelRX710>(g_ModelVidPidLists.wireless);
