// The USB port library's logic over device-list snapshots: lists, port types,
// port lists and driver presence.
#include "ArmbandVidPidListV2.h"
#include "DeviceSnapshot.h"
#include "Usb.h"

#include <libpacket/maintainer.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using qvusb::DeviceList;
using qvusb::UsbDevice;

// The two flags say that the COM number and the product id are known; both are set here. The entry
// without a numeric product id is written out by hand in kDevices.
UsbDevice dev(int com, std::uint32_t pid) { return UsbDevice{true, com, true, pid}; }

std::string idText(unsigned pid) {
    char buf[32];
    // Both ids are written as at least four lowercase hex digits with leading zeros, so product 16
    // becomes 0010. The result has 17 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "Vid_%04x&Pid_%04x", static_cast<unsigned>(QV_USB_VENDOR_ID), pid);
    return buf;
}

// Runs f with standard output captured; returns what the library printed.
template <typename F>
std::string printed(F&& f) {
    // Only one capture of standard output can be active at a time, so calls of this helper must
    // not be nested.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(VidPidLists, EightListsInTheirOrderWithOneEntryEach) {
    struct Row {
        const CVidPidList* list;
        int pid;
        int type;
    };
    // Product 6 stands in three receiver lists, with type 4, 1 and 4, so its type depends on which
    // list is searched first. A product of -1 marks the list that must be empty.
    const Row rows[] = {
        {&g_ArmbandVidPidListV24, 5, 2},     {&g_WirelessVidPidListWisplet, 6, 4}, {&g_ArmbandVidPidListWisplet, 7, 4},
        {&g_WirelessVidPidListV24, 6, 1},    {&g_ArmbandVidPidListRX720, 16, 8},   {&g_WirelessVidPidListRX720, -1, -1},
        {&g_ArmbandVidPidListRX710, 17, 16}, {&g_WirelessVidPidListRX710, 6, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pid);
        if (r.pid < 0) {
            // An empty list answers index 0 as any index out of range: -1 for numbers and null for
            // texts.
            EXPECT_EQ(r.list->GetSize(), 0u);
            EXPECT_EQ(r.list->GetTypeValue(0), -1);
            EXPECT_EQ(r.list->GetVidPid(0), nullptr);
            continue;
        }
        ASSERT_EQ(r.list->GetSize(), 1u);
        EXPECT_EQ(r.list->GetPidValue(0), r.pid);
        EXPECT_EQ(r.list->GetTypeValue(0), r.type);
        EXPECT_EQ(r.list->GetVidValue(0), static_cast<int>(QV_USB_VENDOR_ID));
        EXPECT_EQ(std::string(r.list->GetVidPid(0)), idText(r.pid));
        EXPECT_STREQ(r.list->GetDevice(0), "*");
        EXPECT_TRUE(r.list->ContainsPID(r.pid));
        EXPECT_FALSE(r.list->ContainsPID(99));
        // Index 1 is the first one past the single entry, and it must be refused rather than read.
        EXPECT_EQ(r.list->GetPidValue(1), -1);
        EXPECT_EQ(r.list->GetDevice(1), nullptr);
    }
    // product 16 is written 0010
    EXPECT_NE(std::string(g_ArmbandVidPidListRX720.GetVidPid(0)).find("&Pid_0010"), std::string::npos);
}

// Each armband row's two lists hold what the row says; a communicator row
// has none (its product id is in the lists of the families it receives).
TEST(VidPidLists, EveryRowsListsComeFromTheRow) {
    // Walks the model table instead of naming models, so a new row is checked without a change
    // here.
    for (unsigned i = 0; i < qvdll::kModelCount; ++i) {
        const auto id = static_cast<qvdll::ArmbandModelId>(i);
        const qvdll::ArmbandModel& m = qvdll::model(id);
        SCOPED_TRACE(m.name);
        const CVidPidList& cable = qvusb::vidPidList(id, VidPidKind::Armband);
        const CVidPidList& receiver = qvusb::vidPidList(id, VidPidKind::Wireless);
        if (m.deviceType != qvdll::kDeviceTypeArmband) {
            EXPECT_EQ(cable.GetSize(), 0u);
            EXPECT_EQ(receiver.GetSize(), 0u);
            continue;
        }
        ASSERT_EQ(cable.GetSize(), 1u);
        EXPECT_EQ(cable.GetPidValue(0), static_cast<int>(m.productId));
        EXPECT_EQ(cable.GetTypeValue(0), static_cast<int>(m.usbType));
        EXPECT_EQ(std::string(cable.GetVidPid(0)), idText(m.productId));
        // A receiver product id of 0 in the row means that the model has no receiver. Its list
        // then stays empty, and the getters below answer -1.
        EXPECT_EQ(receiver.GetSize(), m.receiverProductId != 0 ? 1u : 0u);
        EXPECT_EQ(receiver.GetPidValue(0), m.receiverProductId != 0 ? static_cast<int>(m.receiverProductId) : -1);
        EXPECT_EQ(receiver.GetTypeValue(0), m.receiverProductId != 0 ? static_cast<int>(m.receiverUsbType) : -1);
    }
    // the named lists are the rows' own
    EXPECT_EQ(&g_ArmbandVidPidListRX710, &qvusb::vidPidList(qvdll::kModelRX710, VidPidKind::Armband));
    // Addresses are compared, not contents: each named list has to be the very object that the
    // lookup returns, not an equal copy.
    EXPECT_EQ(&g_WirelessVidPidListV24, &qvusb::vidPidList(qvdll::kModelGR24, VidPidKind::Wireless));
}

TEST(VidPidLists, UnusedV2ListAndEquality) {
    // Unlike the lists of the table, this one names a device text of its own instead of the
    // asterisk.
    CWirelessVidPidListV2 v2;
    ASSERT_EQ(v2.GetSize(), 1u);
    EXPECT_EQ(v2.GetPidValue(0), 2);
    EXPECT_EQ(v2.GetTypeValue(0), 1);
    EXPECT_STREQ(v2.GetDevice(0), "Wireless_Port");

    // equality ignores the type: the Wisplet and V24 receivers differ only there
    EXPECT_TRUE(g_WirelessVidPidListWisplet == g_WirelessVidPidListV24);
    EXPECT_TRUE(g_WirelessVidPidListWisplet == g_WirelessVidPidListRX710);
    // Products 5 and 7 make these two differ, and in the next line one list is empty while the
    // other has an entry.
    EXPECT_TRUE(g_ArmbandVidPidListV24 != g_ArmbandVidPidListWisplet);
    EXPECT_TRUE(g_WirelessVidPidListRX720 != g_ArmbandVidPidListV24);
    EXPECT_FALSE(v2 == g_WirelessVidPidListV24);
}

TEST(VidPidLists, RowsGrowBeyondSixteen) {
    CWirelessVidPidListRX720 list;  // starts empty
    // Add returns the number of entries after the insertion, so the results run from 1 to 40 and
    // would show a list that stops growing.
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(list.Add("Vid_x", "*", 1, static_cast<unsigned>(i), 4), i);
    EXPECT_EQ(list.GetSize(), 40u);
    EXPECT_EQ(list.GetPidValue(39), 40);
    // The seventeenth entry is the first beyond sixteen, so finding it shows that the search
    // covers the added room too.
    EXPECT_TRUE(list.ContainsPID(17));
    EXPECT_EQ(list.GetPidValue(40), -1);
    list.Init();  // appends its own rows: none
    EXPECT_EQ(list.GetSize(), 40u);
}

// The snapshot shared by the tests below: COM 1 to 5 carry known products, with the receiver at
// COM 2. COM 6 has an unlisted product and COM 7 a product id that is not a number.
const DeviceList kDevices = std::vector<UsbDevice>{
    dev(1, 5), dev(2, 6), dev(3, 7), dev(4, 16), dev(5, 17), dev(6, 99), UsbDevice{true, 7, false, 0},
};

TEST(PortType, TypeAndKindByComNumber) {
    struct Case {
        int com;
        int type;
        int kind;
    };
    const Case cases[] = {
        {1, 2, 1},    // GR24 armband
        {2, 4, 2},    // receiver: Wisplet list first, never 1
        {3, 4, 1},    // Wisplet armband
        {4, 8, 1},    // RX720
        {5, 16, 1},   // RX710
        {6, -1, 0},   // unlisted product
        {7, -1, 0},   // product id not a number
        {8, -1, 0},   // no such COM number
        {-1, -1, 0},  // no COM in the port name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.com);
        EXPECT_EQ(qvusb::portType(kDevices, c.com), c.type);
        // The 77 marks both outputs as untouched. The two functions report differently: portType
        // returns the type itself, portTypeAndDevice returns 0 or -1 and writes the type only on
        // success.
        int type = 77;
        int kind = 77;
        EXPECT_EQ(qvusb::portTypeAndDevice(kDevices, c.com, &type, &kind), c.type < 0 ? -1 : 0);
        EXPECT_EQ(type, c.type < 0 ? 77 : c.type);
        EXPECT_EQ(kind, c.type < 0 ? 77 : c.kind);
    }
    // No list at all, the state without a running maintainer, is answered like an unknown COM
    // number.
    EXPECT_EQ(qvusb::portType(std::nullopt, 1), -1);
    EXPECT_EQ(qvusb::portTypeAndDevice(std::nullopt, 1, nullptr, nullptr), -1);
}

TEST(PortType, NullOutputsAreSkipped) {
    int type = 0;
    int kind = 0;
    EXPECT_EQ(qvusb::portTypeAndDevice(kDevices, 2, nullptr, &kind), 0);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(qvusb::portTypeAndDevice(kDevices, 4, &type, nullptr), 0);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(qvusb::portTypeAndDevice(kDevices, 5, nullptr, nullptr), 0);
}

TEST(PortType, LaterDeviceWithTheSameComNumberIsSearchedAfterAnUnlistedOne) {
    // Two entries claim COM 3. Product 99 has no type, so the search must go on to product 5 and
    // find type 2 instead of giving up at the first entry with that number.
    const DeviceList devices = std::vector<UsbDevice>{dev(3, 99), dev(3, 5)};
    EXPECT_EQ(qvusb::portType(devices, 3), 2);
}

struct PortsCase {
    const char* what;
    unsigned mode;
    bool armband;
    std::vector<int> ports;
};

TEST(PortsByKind, FamiliesAndKinds) {
    // Mode 30 selects all four families. The receiver at COM 2 is in the lists of three of them
    // and still appears once, while 0x20018 is 8 + 16 and gives COM 4 and 5.
    const PortsCase cases[] = {
        {"all armband families", 30, true, {1, 3, 4, 5}},
        {"GR24 armbands only", 2, true, {1}},
        {"Wisplet armbands", 4, true, {3}},
        {"RX720 and RX710 with mode 2", 0x20018, true, {4, 5}},
        {"receivers of GR24", 2, false, {2}},
        {"receivers of every family, each once", 30, false, {2}},
        {"RX720 has no receiver list", 8, false, {}},
        {"no family bit", 0, true, {}},
        {"type 1 is no family", 1, false, {}},
    };
    for (const PortsCase& c : cases) {
        SCOPED_TRACE(c.what);
        int ports[8] = {};
        unsigned count = 8;
        EXPECT_EQ(qvusb::portsByKind(kDevices, c.mode, ports, &count, c.armband), 0);
        EXPECT_EQ(std::vector<int>(ports, ports + count), c.ports);
        // A count of 0 is no error here, because the capacity matters only when there is an array
        // to fill.
        unsigned counted = 0;  // null output: count only
        EXPECT_EQ(qvusb::portsByKind(kDevices, c.mode, nullptr, &counted, c.armband), 0);
        EXPECT_EQ(counted, c.ports.size());
    }
}

TEST(PortsByKind, FailuresAndMessages) {
    // Four ports match and there is room for one. Nothing is written in part: the -7 markers and
    // the count of 1 must survive the failure.
    unsigned count = 1;
    int ports[4] = {-7, -7, -7, -7};
    std::string out = printed([&] { EXPECT_EQ(qvusb::portsByKind(kDevices, 30, ports, &count, true), -1); });
    EXPECT_EQ(out, "GetPorts: insufficient buffer for 4 ports\n");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ports[0], -7);

    out = printed([&] { EXPECT_EQ(qvusb::portsByKind(kDevices, 30, ports, nullptr, true), -1); });
    EXPECT_EQ(out, "GetPorts: invalid parameter, pdwBufSize is NULL\n");

    // an unknown mode is reported and the call goes on
    count = 4;
    // Mode 1 in the high word is unknown, but the low word still selects family 2, so COM 1 is
    // listed after the message.
    out = printed([&] { EXPECT_EQ(qvusb::portsByKind(kDevices, 0x10002, ports, &count, true), 0); });
    EXPECT_EQ(out, "GetDriver: unknown/unsupported driver mode 0x10002\n");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ports[0], 1);

    // Without a device list the call succeeds with no ports, and the 9 must be replaced by 0 so
    // that the caller does not read stale entries.
    count = 9;
    EXPECT_EQ(qvusb::portsByKind(std::nullopt, 30, ports, &count, true), 0);
    EXPECT_EQ(count, 0u);

    // The limit is 256 devices, and it holds even when only a count is asked for. The 256 entries
    // below all share COM 1 and are all counted, so a port is listed once per device, not once per
    // COM number.
    const DeviceList many = std::vector<UsbDevice>(257, dev(1, 5));
    count = 300;
    out = printed([&] { EXPECT_EQ(qvusb::portsByKind(many, 30, nullptr, &count, true), -1); });
    EXPECT_EQ(out, "GetPorts: unexpected/unsupported list size 257\n");
    const DeviceList full = std::vector<UsbDevice>(256, dev(1, 5));
    EXPECT_EQ(qvusb::portsByKind(full, 30, nullptr, &count, true), 0);
    EXPECT_EQ(count, 256u);
}

TEST(PortsAndTypes, EveryDeviceWithTypeZero) {
    int ports[8];
    int types[8];
    // Seven devices fill seven slots, so the marker 55 in the last slot shows that nothing is
    // written past the count.
    for (int& t : types) t = 55;
    unsigned count = 8;
    // The mode does not filter here: all bits set gives the same seven devices as 0 does further
    // down. Unlisted products and entries without a numeric product id are included.
    EXPECT_EQ(qvusb::portsAndTypes(kDevices, 0xFFFFFFFF, ports, types, &count, false), 0);
    EXPECT_EQ(std::vector<int>(ports, ports + count), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    for (unsigned i = 0; i < count; ++i) EXPECT_EQ(types[i], 0);
    EXPECT_EQ(types[7], 55);

    count = 8;
    EXPECT_EQ(qvusb::portsAndTypes(kDevices, 0, ports, types, &count, true), 0);  // GR24 armbands only
    EXPECT_EQ(std::vector<int>(ports, ports + count), std::vector<int>{1});

    count = 0;
    EXPECT_EQ(qvusb::portsAndTypes(kDevices, 0, nullptr, nullptr, &count, false), 0);
    EXPECT_EQ(count, 7u);
}

TEST(PortsAndTypes, FailuresAndMessages) {
    int types[2] = {9, 9};
    unsigned count = 2;
    // One output array is enough to make the capacity count. With only the types wanted, 7 devices
    // still do not fit into 2 slots, whereas with both arrays null the size is ignored.
    std::string out = printed([&] { EXPECT_EQ(qvusb::portsAndTypes(kDevices, 0, nullptr, types, &count, false), -1); });
    EXPECT_EQ(out, "GetPortsAndTypes: insufficient buffer for 7 ports\n");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(types[0], 9);

    out = printed([&] { EXPECT_EQ(qvusb::portsAndTypes(kDevices, 0, nullptr, nullptr, nullptr, false), -1); });
    EXPECT_EQ(out, "GetPortsAndTypes: invalid parameter, pdwBufSize is NULL\n");

    count = 5;
    EXPECT_EQ(qvusb::portsAndTypes(std::nullopt, 0, nullptr, nullptr, &count, false), 0);
    EXPECT_EQ(count, 0u);

    const DeviceList many = std::vector<UsbDevice>(300, dev(1, 6));
    // Product 6 is no GR24 armband, so the filter would leave nothing. The call fails all the
    // same, because the size of the whole device list is checked and not the number of matches.
    out = printed([&] { EXPECT_EQ(qvusb::portsAndTypes(many, 0, nullptr, nullptr, &count, true), -1); });
    EXPECT_EQ(out, "GetPortsAndTypes: unexpected/unsupported list size 300\n");
}

TEST(DriverPresence, ModeAndTypeWords) {
    struct Case {
        unsigned mode;
        bool ftdi;
        bool maker;
        bool result;
        const char* message;
    };
    // The columns are the mode word, whether each driver is present, the result and the text
    // printed. For 0x2001E one missing driver gives false, for 0x1E one present driver gives true,
    // and 0 names no type and gives false.
    const Case cases[] = {
        {0x1001E, true, true, false, "Error unknown Mode [0x1] sent to IsDriverInstalled in Usb.cpp"},
        {1, true, true, false, "Error unknown TYPE [0x1] sent to IsDriverInstalled in Usb.cpp"},
        // the type is checked before the mode
        {0x30021, true, true, false, "Error unknown TYPE [0x21] sent to IsDriverInstalled in Usb.cpp"},
        {0x20000, false, false, true, ""},
        {0, true, true, false, ""},
        {6, true, false, true, ""},
        {0x2001E, true, false, false, ""},
        {0x1E, true, false, true, ""},
        {0x1E, false, true, true, ""},
        {0x1E, false, false, false, ""},
        {0x2001E, true, true, true, ""},
        {0x20018, false, true, true, ""},
        {0x20006, false, true, false, ""},
        {8, true, false, false, ""},
        {16, false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<qvusb::Driver> asked;
        // Stands in for the system's driver lookup and records each question, so the test controls
        // the answers and can see whether any were asked for.
        auto probe = [&](qvusb::Driver d) {
            asked.push_back(d);
            return d == qvusb::Driver::Ftdi ? c.ftdi : c.maker;
        };
        bool result = false;
        std::string out = printed([&] { result = qvusb::isDriverInstalled(c.mode, probe); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.message);
        // A word with an unknown mode or type must be refused before a driver is looked up.
        if (*c.message) {
            EXPECT_TRUE(asked.empty());
        }
    }
}

TEST(DeviceSnapshot, ReadsComPortAndNumericProductId) {
    qvp::Dict good;
    good.set(QV_DEVICE_KEY_COMPORT, qvp::Value(std::int32_t{3}));
    good.set(QV_DEVICE_KEY_PRODUCTID, qvp::Value(std::uint32_t{16}));
    qvp::Dict textPid;
    textPid.set(QV_DEVICE_KEY_COMPORT, qvp::Value(std::int32_t{4}));
    textPid.set(QV_DEVICE_KEY_PRODUCTID, qvp::Value(std::string("0010")));
    // The last entry is not a dictionary. It must still take a place in the result, so that the
    // snapshot has as many entries as the list, but without a COM port.
    qvp::Array list{qvp::Value(good), qvp::Value(textPid), qvp::Value(std::string("not a device"))};

    const DeviceList devices = qvusb::devicesFrom(list);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ(qvusb::portType(devices, 3), 8);
    EXPECT_EQ(qvusb::portType(devices, 4), -1);  // a product id text is not a number
    EXPECT_FALSE((*devices)[2].hasComPort);
    // A missing list stays missing instead of turning into an empty snapshot.
    EXPECT_FALSE(qvusb::devicesFrom(std::nullopt));
}

}  // namespace
