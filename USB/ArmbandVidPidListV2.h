// USB vendor/product id lists, one per armband model family and kind (armband
// on its cable, or wireless receiver). The eight list objects are built when
// the library is loaded and never change afterwards, so they may be read from
// any thread.
#ifndef QVUSB_ARMBANDVIDPIDLISTV2_H
#define QVUSB_ARMBANDVIDPIDLISTV2_H

#include <ArmbandModels.h>

#include <cstdint>

// USB type bits: one per model and kind, as the model table gives them.
enum : std::uint32_t {
    kUsbTypeGR24Wireless = qvdll::model(qvdll::kModelGR24).receiverUsbType,  // GR24 wireless receiver
    kUsbTypeGR24 = qvdll::model(qvdll::kModelGR24).usbType,                  // GR24 armband on its cable
    kUsbTypeWisplet = qvdll::model(qvdll::kModelWisplet).usbType,  // Wisplet armband, and the Wisplet/RX710 receiver
    kUsbTypeRX720 = qvdll::model(qvdll::kModelRX720).usbType,      // RX720 armband on its cable
    kUsbTypeRX710 = qvdll::model(qvdll::kModelRX710).usbType,      // RX710 armband on its cable
};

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

#define QVUSB_DECLARE_LIST(Name)            \
    class Name final : public CVidPidList { \
    public:                                 \
        Name();                             \
        void Init() override;               \
    };

QVUSB_DECLARE_LIST(CArmbandVidPidListV24)
QVUSB_DECLARE_LIST(CWirelessVidPidListWisplet)
QVUSB_DECLARE_LIST(CArmbandVidPidListWisplet)
QVUSB_DECLARE_LIST(CWirelessVidPidListV24)
QVUSB_DECLARE_LIST(CArmbandVidPidListRX720)
QVUSB_DECLARE_LIST(CWirelessVidPidListRX720)
QVUSB_DECLARE_LIST(CArmbandVidPidListRX710)
QVUSB_DECLARE_LIST(CWirelessVidPidListRX710)
// Product 2, type 1, device "Wireless_Port": no object of it exists.
QVUSB_DECLARE_LIST(CWirelessVidPidListV2)

#undef QVUSB_DECLARE_LIST

// The eight lists, built in this order when the library is loaded.
extern CArmbandVidPidListV24 g_ArmbandVidPidListV24;
extern CWirelessVidPidListWisplet g_WirelessVidPidListWisplet;
extern CArmbandVidPidListWisplet g_ArmbandVidPidListWisplet;
extern CWirelessVidPidListV24 g_WirelessVidPidListV24;
extern CArmbandVidPidListRX720 g_ArmbandVidPidListRX720;
extern CWirelessVidPidListRX720 g_WirelessVidPidListRX720;
extern CArmbandVidPidListRX710 g_ArmbandVidPidListRX710;
extern CWirelessVidPidListRX710 g_WirelessVidPidListRX710;

#endif
