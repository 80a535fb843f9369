// USB vendor/product id lists, one per armband model and kind (armband on its
// cable, or wireless receiver), made from the rows of the model table: a new
// row brings its lists. The list objects are built when the library is
// loaded and never change afterwards, so they may be read from any thread.
#ifndef QVUSB_ARMBANDVIDPIDLISTV2_H
#define QVUSB_ARMBANDVIDPIDLISTV2_H

#include <ArmbandModels.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

// One row of a list. The texts are constants of the library, never copied.
struct VidPidEntry {
    const char* vidPid;  // "Vid_xxxx&Pid_xxxx"
    const char* device;  // "*": any device
    std::uint32_t vid;
    std::uint32_t pid;
    std::uint32_t type;
};

class CVidPidList {
public:
    virtual ~CVidPidList();
    CVidPidList(const CVidPidList&) = delete;
    CVidPidList& operator=(const CVidPidList&) = delete;

    // Appends its own rows; the constructors do the appending, nothing calls it.
    virtual void Init() = 0;

    // Appends a row; the new count, or -1 when the rows cannot grow (they grow
    // by 16 at a time).
    int Add(const char* vidPid, const char* device, std::uint32_t vid, std::uint32_t pid, std::uint32_t type);

    [[nodiscard]] bool ContainsPID(std::uint32_t pid) const;
    // The row's field, or -1 (null for the texts) for an index not below the count.
    [[nodiscard]] int GetTypeValue(std::uint32_t index) const;
    [[nodiscard]] int GetVidValue(std::uint32_t index) const;
    [[nodiscard]] int GetPidValue(std::uint32_t index) const;
    [[nodiscard]] const char* GetVidPid(std::uint32_t index) const;
    [[nodiscard]] const char* GetDevice(std::uint32_t index) const;
    [[nodiscard]] std::uint32_t GetSize() const { return count_; }

    // Counts and, row by row, both texts, the vendor and the product id (the
    // type is not compared).
    bool operator==(const CVidPidList& other) const;
    bool operator!=(const CVidPidList& other) const { return !(*this == other); }

protected:
    CVidPidList() = default;

private:
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
    VidPidEntry* entries_ = nullptr;
};

// Which of a model row's two lists: its armband on its cable, or its
// wireless receiver.
enum class VidPidKind : unsigned { Armband, Wireless };

// Appends the row of that model and kind (the row's product id and USB type
// on its cable, or its receiver's); none when the model has no device of
// that kind, or is not an armband.
void appendModelRow(CVidPidList& list, qvdll::ArmbandModelId id, VidPidKind kind);

// The list of one model row and kind: what it holds comes from the row.
template <qvdll::ArmbandModelId Id, VidPidKind Kind>
class CModelVidPidList final : public CVidPidList {
public:
    CModelVidPidList() { appendModelRow(*this, Id, Kind); }
    void Init() override { appendModelRow(*this, Id, Kind); }
};

using CArmbandVidPidListV24 = CModelVidPidList<qvdll::kModelGR24, VidPidKind::Armband>;
using CWirelessVidPidListV24 = CModelVidPidList<qvdll::kModelGR24, VidPidKind::Wireless>;
using CArmbandVidPidListWisplet = CModelVidPidList<qvdll::kModelWisplet, VidPidKind::Armband>;
using CWirelessVidPidListWisplet = CModelVidPidList<qvdll::kModelWisplet, VidPidKind::Wireless>;
using CArmbandVidPidListRX720 = CModelVidPidList<qvdll::kModelRX720, VidPidKind::Armband>;
using CWirelessVidPidListRX720 = CModelVidPidList<qvdll::kModelRX720, VidPidKind::Wireless>;
using CArmbandVidPidListRX710 = CModelVidPidList<qvdll::kModelRX710, VidPidKind::Armband>;
using CWirelessVidPidListRX710 = CModelVidPidList<qvdll::kModelRX710, VidPidKind::Wireless>;

// Product 2, type 1, device "Wireless_Port": no object of it exists.
class CWirelessVidPidListV2 final : public CVidPidList {
public:
    CWirelessVidPidListV2();
    void Init() override;
};

namespace qvusb {

namespace detail {

template <std::size_t... I>
struct ModelVidPidLists {
    std::tuple<CModelVidPidList<static_cast<qvdll::ArmbandModelId>(I), VidPidKind::Armband>...> armband;
    std::tuple<CModelVidPidList<static_cast<qvdll::ArmbandModelId>(I), VidPidKind::Wireless>...> wireless;
};

template <std::size_t... I>
ModelVidPidLists<I...> modelVidPidLists(std::index_sequence<I...>);

}  // namespace detail

// Both lists of every row of the model table (a communicator's are empty),
// built when the library is loaded and never changed afterwards.
using ModelVidPidLists = decltype(detail::modelVidPidLists(std::make_index_sequence<qvdll::kModelCount>{}));

// The list of a row and kind.
[[nodiscard]] const CVidPidList& vidPidList(qvdll::ArmbandModelId id, VidPidKind kind);

}  // namespace qvusb

extern qvusb::ModelVidPidLists g_ModelVidPidLists;

// The eight lists of the four armband models, by their names.
extern CArmbandVidPidListV24& g_ArmbandVidPidListV24;
extern CWirelessVidPidListWisplet& g_WirelessVidPidListWisplet;
extern CArmbandVidPidListWisplet& g_ArmbandVidPidListWisplet;
extern CWirelessVidPidListV24& g_WirelessVidPidListV24;
extern CArmbandVidPidListRX720& g_ArmbandVidPidListRX720;
extern CWirelessVidPidListRX720& g_WirelessVidPidListRX720;
extern CArmbandVidPidListRX710& g_ArmbandVidPidListRX710;
extern CWirelessVidPidListRX710& g_WirelessVidPidListRX710;

#endif
