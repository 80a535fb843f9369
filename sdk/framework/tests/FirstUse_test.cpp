// Whichever call of the interfaces comes first, the registry it makes lists
// an armband attached at start as its model's armband. Each test needs a
// process of its own (one test entry each): the registry is made once.
#include "DeviceList.h"
#include "ArmbandModelClasses.h"
#include "QVArmband.h"
#include "QVFlatAPI.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "QVSystem.h"

#include <qvplatform/Error.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

class FirstUse : public ::testing::Test {
protected:
    void SetUp() override {
        if (DeviceList::existingDeviceList()) GTEST_SKIP() << "the registry is made: run each test on its own";
        // a GR24, reported by the USB library as it is loaded
        setenv("QVSTUB_ATTACHED", "5:4096:1", 1);
    }
    static void expectAGR24() {
        DeviceList* list = DeviceList::existingDeviceList();
        ASSERT_NE(list, nullptr);
        auto all = list->allDevices();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]->className(), "QVGR24");
        EXPECT_NE(std::dynamic_pointer_cast<QVGR24>(all[0]), nullptr);
    }
    std::string conf() {
        const std::string path = dir_.file("session.conf");
        std::ofstream(path) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
        return path;
    }
    qvtest::TempDir dir_{"qvfirstuse"};
};

TEST_F(FirstUse, SystemDriverQuery) {
    qvp::Error error;
    EXPECT_TRUE(QVSystem::isDriverInstalled(30, &error));
    expectAGR24();
}

TEST_F(FirstUse, Session) {
    qvp::Error error;
    auto session = QVSessionManager::sharedQVSessionManager()->sessionWithKey("0A1B", conf(), 0, &error);
    ASSERT_TRUE(session) << error.localizedFailureReason();
    expectAGR24();
    session->close();
}

TEST_F(FirstUse, Registry) {
    ASSERT_NE(DeviceList::sharedDeviceList(), nullptr);
    expectAGR24();
}

TEST_F(FirstUse, PlainDriverQuery) {
    bool answer = false;
    EXPECT_EQ(QV_IsDriverInstalled(30, &answer), QV_SUCCESS);
    EXPECT_TRUE(answer);
    expectAGR24();
}

TEST_F(FirstUse, PlainInitialize) {
    void* instance = nullptr;
    ASSERT_EQ(QV_Initialize("0123456789ABCDEF", conf().c_str(), 0, &instance), QV_SUCCESS);
    expectAGR24();
    EXPECT_EQ(QV_Release(instance), QV_SUCCESS);
}

}  // namespace
