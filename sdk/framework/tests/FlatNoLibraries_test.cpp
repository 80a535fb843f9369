// Neither this program's folder nor a loaded framework library holds the
// device libraries: every first use that makes the registry fails, the
// failure comes back as 22 (or the missing-library exception) with nothing
// written, and the next use tries again.
#include "DeviceList.h"
#include "QVFlatAPI.h"
#include "QVSessionManager.h"

#include <qvplatform/Error.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <fstream>
#include <string>

namespace {

TEST(NoLibraries, EveryFirstUseGives22) {
    bool answer = true;
    EXPECT_EQ(QV_IsDriverInstalled(30, &answer), QV_ERROR_LIBRARY);
    EXPECT_TRUE(answer);
    EXPECT_EQ(QV_IsDriverLoaded(30, 3, &answer), QV_ERROR_LIBRARY);
    EXPECT_TRUE(answer);

    qvtest::TempDir dir("qvflatconf");
    const std::string path = dir.file("session.conf");
    std::ofstream(path) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
    void* instance = reinterpret_cast<void*>(0x3);
    EXPECT_EQ(QV_Initialize("0123456789ABCDEF", path.c_str(), 0, &instance), QV_ERROR_LIBRARY);
    EXPECT_EQ(instance, reinterpret_cast<void*>(0x3));

    // the session manager's own creation: no session is made
    auto* manager = QVSessionManager::sharedQVSessionManager();
    const size_t before = manager->sessions().size();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)manager->sessionWithKey("0123456789ABCDEF", path, 0, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const qvp::NamedException& e) {
            EXPECT_EQ(e.name(), "QVMissingLibraryException");
        }
        EXPECT_EQ(manager->sessions().size(), before);
    }
    EXPECT_EQ(DeviceList::existingDeviceList(), nullptr);
}

}  // namespace
