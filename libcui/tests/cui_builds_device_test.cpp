// The three builds in one process: each with its own state, one port session
// at a time, each answering with its own parameter table.
#include "CuiDeviceFixture.h"

#include <thread>

using namespace cuitest;

// First in this program: no build has exchanged anything yet.
TEST_F(CuiDeviceTest, EachBuildCountsItsOwnIdsFromOne) {
    attach(qvemu::ArmbandKind::RX720);
    for (int build : {24, 25, 26}) EXPECT_EQ(send(build, "get version").second, "Version: 8.01.05\r\n");
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 3u);
    // Byte 1 of a request is its id. One counter shared by the builds would give 1, 2, 3 here
    // instead of three ones.
    for (const auto& r : reqs) EXPECT_EQ(r[1], 1);
    EXPECT_NE(library(24).exchangeTimeout, library(25).exchangeTimeout);
    EXPECT_NE(library(25).exchangeTimeout, library(26).exchangeTimeout);
    EXPECT_NE(library(24).cmdinterpError, library(26).cmdinterpError);
    EXPECT_NE(library(24).sendCommands, library(26).sendCommands);
}

TEST_F(CuiDeviceTest, OnlyTheThirdBuildHasBluetoothRows) {
    attach(qvemu::ArmbandKind::RX720);
    for (int build : {24, 25}) {
        // The list is built by hand, without send(), because the test also needs the failed index.
        // Here that is 0, the first and only line, so the whole batch returns -1.
        CCmdResponseList list;
        ASSERT_EQ(list.AddCmd("get bluetoothname", 0, 0, 0), 0);
        EXPECT_EQ(library(build).sendCommands(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list), -1);
        EXPECT_EQ(list.GetFailedIndex(), 0);
    }
    EXPECT_EQ(send(26, "get bluetoothname").second, "Bluetooth name: RX720-117\r\n");
    EXPECT_EQ(send(26, "set bluetoothname Trail Band").first, 0);
    EXPECT_EQ(send(26, "get bluetoothname").second, "Bluetooth name: Trail Band\r\n");
    // The blank after the command word matters: what follows it is the new name, here nothing, and
    // the next read shows an empty name.
    EXPECT_EQ(send(26, "set bluetoothname ").first, 0);
    EXPECT_EQ(send(26, "get bluetoothname").second, "Bluetooth name: \r\n");
}

TEST_F(CuiDeviceTest, SessionsOfTwoBuildsNeverInterleave) {
    attach(qvemu::ArmbandKind::RX720);
    constexpr int kLines = 25;
    // Runs a batch of kLines equal lines on one build. ok ends as 1 only if sendCommands counts
    // kLines answers and no reply is missing or different. The thread writes it and the test reads
    // it after join, so it needs no lock.
    auto run = [this](int build, const char* line, const char* reply, int* ok) {
        CCmdResponseList list;
        for (int i = 0; i < kLines; ++i) (void)list.AddCmd(line, i, 0, 0);
        *ok = library(build).sendCommands(port.c_str(), 14, 0xFFFFFFFFu, 0, nullptr, list) == kLines;
        for (std::uint32_t i = 0; i < list.GetCount(); ++i)
            if (!list.GetResponseString(i) || std::string(list.GetResponseString(i)) != reply) *ok = 0;
    };
    int ok24 = 0, ok26 = 0;
    std::thread a(run, 24, "get age", "Age: 34 years \r\n", &ok24);
    std::thread b(run, 26, "get height", "Height: 70 inches\r\n", &ok26);
    a.join();
    b.join();
    EXPECT_TRUE(ok24);
    EXPECT_TRUE(ok26);
    // one batch's requests, then the other's
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 2u * kLines);
    int changes = 0;
    // Byte 2 differs between the age and the height request. Two unbroken blocks of 25 give one
    // change, whichever thread got the port first; an order such as age, height, age would give
    // two.
    for (std::size_t i = 1; i < reqs.size(); ++i) changes += reqs[i][2] != reqs[i - 1][2];
    EXPECT_EQ(changes, 1);
}
