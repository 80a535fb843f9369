// The registry's default device classes: every class name a device can be
// made under, by its USB product id or by its product code, has a class.
#include "CProductCodes.h"
#include "QVDevice.h"

#include <ArmbandModels.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// ASSERT_NE leaves only this helper and not the calling test, so the caller's loop goes on to the
// next name. The trace puts the name into each failure message.
void expectClass(const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(QVDevice::isDeviceClass(name));
    auto device = QVDevice::makeDeviceOfClass(name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->className(), name);
}

}  // namespace

TEST(DeviceClasses, EveryModelRowHasAClass) {
    for (const qvdll::ArmbandModel& m : qvdll::kArmbandModels) {
        ASSERT_NE(m.className, nullptr) << m.name;
        expectClass(m.className);
    }
    auto com = QVDevice::makeDeviceOfClass(qvdll::model(qvdll::kModelCommunicator).className);
    // The communicator's class must be a QVWirelessCOM and an armband's must not, so the two casts
    // check both sides of that split.
    EXPECT_NE(dynamic_cast<QVWirelessCOM*>(com.get()), nullptr);
    EXPECT_EQ(dynamic_cast<QVWirelessCOM*>(QVDevice::makeDeviceOfClass("QVGR24").get()), nullptr);
}

TEST(DeviceClasses, EveryProductCodeHasAClass) {
    CProductCodes codes;
    std::set<std::string> names;
    for (unsigned i = 0; i < codes.GetCount(); ++i) {
        const char* name = codes.GetClassNameByIndex(i);
        // This has to stop the test before the insert, because building a std::string from a null
        // pointer is undefined.
        ASSERT_NE(name, nullptr) << codes.GetCode(i);
        names.insert(name);
    }
    for (const std::string& name : names) expectClass(name);
}

TEST(DeviceClasses, UnknownNamesHaveNone) {
    // The match is exact: the base class name, another letter case and a trailing space are all
    // refused, and the maker then returns null.
    for (const char* name : {"", "QVDevice", "qvgr24", "QVGR24 "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QVDevice::isDeviceClass(name));
        EXPECT_EQ(QVDevice::makeDeviceOfClass(name), nullptr);
    }
}
