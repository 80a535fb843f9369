/*
 * Checks the armband model table and the lookups built on it. Some tests walk the rows and check
 * rules between them, such as unique ids, single-bit families and agreement between a row and its
 * receiver, and so cover a new row without being edited. Others compare against written-out values
 * for ids, libraries, protocols and loader order, and must change together with the table. A few
 * facts are checked at compile time, which also proves that the lookups work in constant
 * expressions.
 */
#include "ArmbandModels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

using namespace qvdll;

namespace {

bool startsWith(const char* text, const char* prefix) {
    // A null text gives false, so a library without a file name fails its expectation instead of
    // crashing in strncmp.
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The lookups are usable where constant data is built.
static_assert(serialLibraryForUsbType(2, kSecondBuildAddress) == kLibSerialOrvio25);
// The USB port library has to stay the last loader step; a step added after it stops the build.
static_assert(kLoaderSteps.back().library == kLibUsbOrvio5);
static_assert(kAllArmbandFamilies == armbandFamilyMask());

TEST(ArmbandModels, EveryRowNamesLibrariesOfTheNameTable) {
    for (const ArmbandModel& m : kArmbandModels) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(startsWith(LibraryFileName(m.serialLibrary), "libqvserialorvio"));
        EXPECT_TRUE(startsWith(LibraryFileName(m.secondBuildSerialLibrary), "libqvserialorvio"));
        EXPECT_TRUE(startsWith(LibraryFileName(m.upgradeLibrary), "libqvupgradeorvio"));
        ASSERT_NE(m.className, nullptr);
        // Asserted rather than expected, because the next line builds a std::string from the
        // pointer, which must not be null.
        ASSERT_NE(m.arrivalLogText, nullptr);
        EXPECT_NE(std::string(m.arrivalLogText).find("%s"), std::string::npos);
    }
    for (const LoaderStep& s : kLoaderSteps) EXPECT_NE(LibraryFileName(s.library), nullptr) << s.library;
}

TEST(ArmbandModels, RowsAreInTheirIdsOrderAndDoNotClash) {
    std::set<std::uint32_t> families, productIds, usbTypes;
    for (unsigned i = 0; i < kModelCount; ++i) {
        const ArmbandModel& m = kArmbandModels[i];
        SCOPED_TRACE(m.name);
        // Compares addresses: the row at index i must be the very one that the id with value i
        // selects.
        EXPECT_EQ(&model(static_cast<ArmbandModelId>(i)), &m);
        // insert reports false in second when the value is already there, so a duplicate fails at
        // the later row.
        EXPECT_TRUE(families.insert(m.family).second);
        EXPECT_TRUE(productIds.insert(m.productId).second);
        // The communicator is left out, since its family 22 has several bits and its USB type is
        // 0.
        if (m.deviceType == kDeviceTypeArmband) {
            EXPECT_TRUE(usbTypes.insert(m.usbType).second);
            // one bit per model
            EXPECT_EQ(m.family & (m.family - 1), 0u);
            // n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while a value of two bits such as
            // 6 leaves 4.
            EXPECT_EQ(m.usbType & (m.usbType - 1), 0u);
            EXPECT_TRUE(hasOwnWrappers(m));
        }
        // The family a row binds as must lead to a row with wrappers of its own. The assertion
        // protects the dereference on the next line.
        ASSERT_NE(modelForFamily(m.bindsAsFamily), nullptr);
        EXPECT_TRUE(hasOwnWrappers(*modelForFamily(m.bindsAsFamily)));
    }
}

// The communicator's family holds the bits of the families whose receiver it is.
TEST(ArmbandModels, CommunicatorFamilyIsTheFamiliesItReceives) {
    const ArmbandModel& c = model(kModelCommunicator);
    EXPECT_EQ(c.deviceType, kDeviceTypeCommunicator);
    // Rebuilt from the rows that name the communicator as receiver: 2 for GR24, 4 for Wisplet and
    // 16 for RX710 give 22. RX720 has no receiver, so its 8 is absent.
    std::uint32_t bits = 0;
    for (const ArmbandModel& m : kArmbandModels)
        if (m.receiverProductId == c.productId) bits |= m.family;
    EXPECT_EQ(c.family, bits);
    EXPECT_EQ(c.usbType, 0u);
}

TEST(ArmbandModels, KnownIdsAreAllThere) {
    // USB product ids, with the class, family and type made on arrival
    struct Arrival {
        std::uint32_t productId;
        const char* className;
        std::uint32_t family, type;
        const char* logText;
    } arrivals[] = {
        {5, "QVGR24", 2, 1, "%s --- Case GR24"},       {6, "QVWirelessCOM", 22, 2, "%s --- Case Wireless"},
        {7, "QVWisplet", 4, 1, "%s --- Case Wisplet"}, {16, "QVRX720", 8, 1, "%s --- Case RX720"},
        {17, "QVRX710", 16, 1, "%s --- Case RX710"},
    };
    for (const Arrival& a : arrivals) {
        const ArmbandModel* m = modelForProductId(a.productId);
        ASSERT_NE(m, nullptr) << a.productId;
        EXPECT_STREQ(m->className, a.className);
        EXPECT_EQ(m->family, a.family);
        EXPECT_EQ(m->deviceType, a.type);
        EXPECT_STREQ(m->arrivalLogText, a.logText);
        // Both lookups must reach the same row, not just equal values. The communicator's 22 is
        // found here as one whole family.
        ASSERT_EQ(modelForFamily(a.family), m);
    }
    // Ids without a row give null; 8 and 18 lie just past the two runs of known ids, 5 to 7 and 16
    // to 17.
    for (std::uint32_t pid : {0u, 2u, 8u, 18u}) EXPECT_EQ(modelForProductId(pid), nullptr) << pid;

    // USB types: the cable types of the armbands, the receivers' types
    std::set<std::uint32_t> cable, receiver;
    for (const ArmbandModel& m : kArmbandModels) {
        // The communicator's USB type 0 stands for none and would otherwise appear as an extra
        // member of the set.
        if (m.usbType) cable.insert(m.usbType);
        if (m.receiverProductId) receiver.insert(m.receiverUsbType);
    }
    EXPECT_EQ(cable, (std::set<std::uint32_t>{2, 4, 8, 16}));
    // Three rows have a receiver but only two types remain, because Wisplet and RX710 share type
    // 4.
    EXPECT_EQ(receiver, (std::set<std::uint32_t>{1, 4}));

    // board series of the product codes
    struct Series {
        std::uint32_t series, family;
    } series[] = {{14, 2}, {16, 4}, {17, 8}, {18, 16}, {15, 0}, {0, 0}, {19, 0}};
    // A series without a model gives family 0, even 15, which lies between known ones.
    for (const Series& s : series) EXPECT_EQ(familyForBoardSeries(s.series), s.family) << s.series;
}

TEST(ArmbandModels, ReceiverRows) {
    // Product id 0 marks a row without a receiver, and its receiver type is then 0 as well.
    struct Case {
        ArmbandModelId id;
        std::uint32_t productId, type;
    } cases[] = {
        {kModelGR24, 6, 1}, {kModelWisplet, 6, 4}, {kModelRX720, 0, 0}, {kModelRX710, 6, 4}, {kModelCommunicator, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model(c.id).receiverProductId, c.productId) << model(c.id).name;
        EXPECT_EQ(model(c.id).receiverUsbType, c.type) << model(c.id).name;
    }
}

TEST(ArmbandModels, LibrariesByUsbType) {
    struct Case {
        int type, address;
        // The by-port answer uses type and address, the by-type answer the type alone. They differ
        // only for type 2 from kSecondBuildAddress upwards, where the port gives Orvio25 and the
        // type Orvio24; one address lower both give Orvio24.
        int serialByPort, serialByType, upgrade;
    } cases[] = {
        {2, 5000, kLibSerialOrvio24, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {2, -1, kLibSerialOrvio24, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {2, kSecondBuildAddress - 1, kLibSerialOrvio24, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {2, kSecondBuildAddress, kLibSerialOrvio25, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {2, 2147483647, kLibSerialOrvio25, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {4, kSecondBuildAddress, kLibSerialOrvio25, kLibSerialOrvio25, kLibUpgradeOrvio25},
        {4, 0, kLibSerialOrvio25, kLibSerialOrvio25, kLibUpgradeOrvio25},
        {8, kSecondBuildAddress, kLibSerialOrvio26, kLibSerialOrvio26, kLibUpgradeOrvio26},
        {16, 0, kLibSerialOrvio26, kLibSerialOrvio26, kLibUpgradeOrvio26},
        {1, 0, -1, -1, -1},
        {-1, 0, -1, -1, -1},
        {0, 0, -1, -1, -1},
        {6, 0, -1, -1, -1},
        {22, 0, -1, -1, -1},
        {32, kSecondBuildAddress, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " address " << c.address);
        EXPECT_EQ(serialLibraryForUsbType(c.type, c.address), c.serialByPort);
        EXPECT_EQ(serialLibraryForUsbType(c.type), c.serialByType);
        // The upgrade library takes no address, so type 2 stays with Orvio24 even at a second
        // build address. Types that are not exactly one cable type, such as 1 or the combined 6,
        // give -1 in all three lookups.
        EXPECT_EQ(upgradeLibraryForUsbType(c.type), c.upgrade);
    }
}

TEST(ArmbandModels, LibrariesByFamily) {
    struct Case {
        std::uint32_t family;
        ArmbandModelId binding;
        unsigned serial, upgrade;
    } cases[] = {
        {2, kModelGR24, kLibSerialOrvio24, kLibUpgradeOrvio24},
        {4, kModelWisplet, kLibSerialOrvio25, kLibUpgradeOrvio25},
        {8, kModelRX720, kLibSerialOrvio26, kLibUpgradeOrvio26},
        {16, kModelRX710, kLibSerialOrvio26, kLibUpgradeOrvio26},
        {22, kModelWisplet, kLibSerialOrvio25, kLibUpgradeOrvio25},  // the communicator
        {0, kModelWisplet, kLibSerialOrvio25, kLibUpgradeOrvio25},   // no family
        {6, kModelWisplet, kLibSerialOrvio25, kLibUpgradeOrvio25},
        {30, kModelWisplet, kLibSerialOrvio25, kLibUpgradeOrvio25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // The binding lookup returns a reference and so has to name some row: families without
        // wrappers of their own, such as 0, 6, 22 and 30, go to Wisplet.
        EXPECT_EQ(&bindingModelForFamily(c.family), &model(c.binding));
        EXPECT_EQ(serialLibraryForFamily(c.family), c.serial);
        EXPECT_EQ(upgradeLibraryForFamily(c.family), c.upgrade);
    }
    // The plain lookup has no such fallback and gives null for a family that no row holds as a
    // whole.
    EXPECT_EQ(modelForFamily(0), nullptr);
    EXPECT_EQ(modelForFamily(30), nullptr);
}

TEST(ArmbandModels, AllArmbandFamiliesAreTheArmbandRowsBits) {
    // 2, 4, 8 and 16; the communicator's 22 is not an armband's
    EXPECT_EQ(kAllArmbandFamilies, 30u);
    std::uint32_t bits = 0;
    for (const ArmbandModel& m : kArmbandModels)
        if (m.deviceType == kDeviceTypeArmband) {
            EXPECT_EQ(m.family & (m.family - 1), 0u) << m.name << ": one bit";
            // Tested before the row's own bits are added below; afterwards every row would clash
            // with itself.
            EXPECT_EQ(bits & m.family, 0u) << m.name << ": a bit of its own";
            bits |= m.family;
        }
    EXPECT_EQ(bits, kAllArmbandFamilies);
}

// Pins how each model is upgraded and rebooted. GR24 is the only one rebooted by command; the
// other rows go through the upgrade library.
TEST(ArmbandModels, UpgradeProtocolsAndReboots) {
    struct Case {
        ArmbandModelId id;
        UpgradeProtocol protocol;
        RebootPath reboot;
    } cases[] = {
        {kModelGR24, UpgradeProtocol::SRecord, RebootPath::Command},
        {kModelWisplet, UpgradeProtocol::SRecordModeWord, RebootPath::UpgradeLibrary},
        {kModelRX720, UpgradeProtocol::Token, RebootPath::UpgradeLibrary},
        {kModelRX710, UpgradeProtocol::Token, RebootPath::UpgradeLibrary},
        {kModelCommunicator, UpgradeProtocol::SRecordModeWord, RebootPath::UpgradeLibrary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model(c.id).name);
        EXPECT_EQ(model(c.id).protocol, c.protocol);
        EXPECT_EQ(model(c.id).reboot, c.reboot);
    }
    // one protocol per upgrade library
    for (const ArmbandModel& a : kArmbandModels)
        for (const ArmbandModel& b : kArmbandModels)
            if (a.upgradeLibrary == b.upgradeLibrary) {
                // Models that share a library must agree on the protocol: RX720 and RX710 both use
                // Orvio26, so both must say Token. Each row also meets itself, which passes
                // trivially.
                EXPECT_EQ(a.protocol, b.protocol) << a.name << " " << b.name;
            }
}

// Serial libraries, then upgrade libraries, then the USB port library; a
// library shared by two models gets a wrapper for each, in row order.
TEST(ArmbandModels, LoaderSteps) {
    struct Expected {
        unsigned library;
        LibraryRole role;
        // The names of the models served, each followed by a space, in the order of the model
        // table; empty for the USB port library, which serves no model.
        std::string wrappers;
    } expected[] = {
        {kLibSerialOrvio24, LibraryRole::Serial, "GR24 "},
        {kLibSerialOrvio25, LibraryRole::Serial, "Wisplet "},
        {kLibSerialOrvio26, LibraryRole::Serial, "RX720 RX710 "},
        {kLibUpgradeOrvio24, LibraryRole::Upgrade, "GR24 "},
        {kLibUpgradeOrvio25, LibraryRole::Upgrade, "Wisplet "},
        {kLibUpgradeOrvio26, LibraryRole::Upgrade, "RX720 RX710 "},
        {kLibUsbOrvio5, LibraryRole::Usb, ""},
    };
    // Asserted, because the loop runs over the real steps and would read past the expected ones if
    // there were more.
    ASSERT_EQ(kLoaderSteps.size(), std::size(expected));
    for (std::size_t i = 0; i < kLoaderSteps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kLoaderSteps[i].library, expected[i].library);
        EXPECT_EQ(kLoaderSteps[i].role, expected[i].role);
        // Collected by walking the model table, so "RX720 RX710 " checks the row order as well as
        // who is served.
        std::string served;
        for (const ArmbandModel& m : kArmbandModels)
            if (stepServes(kLoaderSteps[i], m)) served += std::string(m.name) + " ";
        EXPECT_EQ(served, expected[i].wrappers);
    }
}
