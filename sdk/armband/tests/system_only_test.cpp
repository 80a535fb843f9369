// A program that uses QVSystem and nothing else of the armband API (no
// armband class named in its code) still gets the armband classes: the
// linker keeps their registration.
#include "QVDevice.h"
#include "QVSystem.h"

#include <ArmbandModels.h>

#include <gtest/gtest.h>

#include <typeinfo>

TEST(SystemOnly, ArmbandRowsMakeTheirModelClasses) {
    uint32_t major = 0;
    qvp::Error error;
    ASSERT_TRUE(QVSystem::GetVersionMajor(&major, nullptr, nullptr, &error));
    EXPECT_TRUE(QVDevice::isDeviceClass("QVArmband"));
    for (const qvdll::ArmbandModel& m : qvdll::kArmbandModels) {
        if (m.deviceType != qvdll::kDeviceTypeArmband) continue;
        auto device = QVDevice::makeDeviceOfClass(m.className);
        ASSERT_NE(device, nullptr) << m.className;
        const QVDevice& made = *device;
        // an armband class, not the registry's plain device of that name
        EXPECT_NE(typeid(made), typeid(QVDevice)) << m.className;
        EXPECT_EQ(device->className(), m.className);
    }
}
