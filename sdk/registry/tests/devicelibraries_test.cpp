// The loaded libraries on their own: the test stubs' folder as the library
// directory, with one library missing at a time.
#include "DeviceLibraries.h"
#include "LibNames.h"
#include "LogDriver.h"

#include <qvplatform/Error.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kLib = std::string(QVSTUB_DIR) + "/lib/";

std::string path(unsigned id) { return kLib + LibraryFileName(id); }

// the paths of the library directory, but for one that is not there
DeviceLibraries::PathSource without(unsigned missing) {
    // The missing id is captured by value, so the returned function stays valid after this one has
    // returned. The "absent-" prefix keeps the real file name readable in the messages.
    return [missing](unsigned id) { return id == missing ? kLib + "absent-" + LibraryFileName(id) : path(id); };
}

// The order in which load opens the libraries. An entry's index is therefore the number of
// libraries opened before it, which the table of missing libraries below relies on.
const std::vector<unsigned> kOrder = {kLibSerialOrvio24,  kLibSerialOrvio25,  kLibSerialOrvio26, kLibUpgradeOrvio24,
                                      kLibUpgradeOrvio25, kLibUpgradeOrvio26, kLibUsbOrvio5};

class DeviceLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override { (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr); }
};

}  // namespace

// Families are single bits (2, 4, 8, 16), and each has its own serial and upgrade wrapper.
// Together with the USB one that makes nine wrappers over seven paths, as 8 and 16 share their
// files.
TEST_F(DeviceLibrariesTest, OpensAllInOrderWithTheWrappersOfEachModel) {
    DeviceLibraries libs;
    ASSERT_NO_THROW(libs.load(path));
    std::vector<std::string> expected;
    for (unsigned id : kOrder) expected.push_back(path(id));
    EXPECT_EQ(libs.loadedPaths(), expected);
    EXPECT_EQ(libs.serialWrapperForFamily(2)->moduleName(), path(kLibSerialOrvio24));
    EXPECT_EQ(libs.serialWrapperForFamily(4)->moduleName(), path(kLibSerialOrvio25));
    EXPECT_EQ(libs.upgradeWrapperForFamily(2)->moduleName(), path(kLibUpgradeOrvio24));
    // the RX720 and the RX710 wrappers of a kind share one path
    for (auto* w : {static_cast<DllWrapper*>(libs.serialWrapperForFamily(8)),
                    static_cast<DllWrapper*>(libs.serialWrapperForFamily(16))})
        EXPECT_EQ(w->moduleName(), path(kLibSerialOrvio26));
    // The paths are equal but the objects are not: each of the two families keeps a wrapper of its
    // own.
    EXPECT_NE(libs.serialWrapperForFamily(8), libs.serialWrapperForFamily(16));
    EXPECT_EQ(libs.upgradeWrapperForFamily(8)->moduleName(), libs.upgradeWrapperForFamily(16)->moduleName());
    EXPECT_NE(libs.upgradeWrapperForFamily(8), libs.upgradeWrapperForFamily(16));
    // the communicator and families without a model use the Wisplet's
    for (uint32_t family : {22u, 0u, 6u}) {
        // Compares pointers, so the fallback is the very wrapper of family 4 and not a second one
        // on the same path. Mixed masks such as 6 (2 + 4) fall back as well.
        EXPECT_EQ(libs.serialWrapperForFamily(family), libs.serialWrapperForFamily(4)) << family;
        EXPECT_EQ(libs.upgradeWrapperForFamily(family), libs.upgradeWrapperForFamily(4)) << family;
    }
    ASSERT_NE(libs.usbWrapper(), nullptr);
    EXPECT_EQ(libs.usbWrapper()->moduleName(), path(kLibUsbOrvio5));
    EXPECT_EQ(libs.usbWrapper()->DriverMode(), 30u);
    libs.clear();
    // After clear the getters return null, so callers have to ask again after a new load.
    EXPECT_TRUE(libs.loadedPaths().empty());
    EXPECT_EQ(libs.serialWrapperForFamily(2), nullptr);
    EXPECT_EQ(libs.usbWrapper(), nullptr);
}

TEST_F(DeviceLibrariesTest, MissingLibraryStopsTheLoadThere) {
    const struct {
        unsigned missing;
        size_t opened;  // before the missing one
        const char* line;
    } cases[] = {
        {kLibSerialOrvio24, 0, "Can_t load lib: "},
        {kLibSerialOrvio25, 1, "Can_t load lib: "},
        {kLibSerialOrvio26, 2, "Can't load lib: "},
        {kLibUsbOrvio5, 6, "Can't load lib: "},
    };
    for (const auto& c : cases) {
        qvp::LogCapture log;
        DeviceLibraries libs;
        // Asking the source for the id it lacks yields the path that load will try and fail on.
        const std::string absent = without(c.missing)(c.missing);
        try {
            libs.load(without(c.missing));
            ADD_FAILURE() << "no exception for " << absent;
        } catch (const qvp::NamedException& e) {
            EXPECT_EQ(e.name(), "QVMissingLibraryException");
            EXPECT_EQ(e.reason(), "Unable to load " + absent);
        }
        // The failing library is not listed: with the second one missing, only the first remains,
        // so the size is 1.
        EXPECT_EQ(libs.loadedPaths().size(), c.opened) << absent;
        EXPECT_TRUE(log.contains("Attempting open on {" + absent + "}")) << absent;
        EXPECT_TRUE(log.contains(c.line + absent)) << absent;
        // nothing after it is tried
        if (c.opened + 1 < kOrder.size()) {
            // The entry at index opened is the missing one, so the next is at opened + 1. For the
            // USB library that would be 7, past the end of the seven entries, and the check is
            // left out.
            EXPECT_FALSE(log.contains(path(kOrder[c.opened + 1]))) << absent;
        }
        // the rows loaded before keep their wrappers until cleared
        EXPECT_EQ(libs.usbWrapper(), nullptr);
        if (c.opened > 0) {
            EXPECT_NE(libs.serialWrapperForFamily(2), nullptr);
        }
        // Clearing must work after a partial load too, because the exception leaves the earlier
        // libraries open.
        libs.clear();
        EXPECT_TRUE(libs.loadedPaths().empty());
    }
}
