// Exchanges that take the full receive windows: an absent armband, replies
// later than one send's wait.
#include "CuiDeviceFixture.h"

using namespace cuitest;
using testing::HasSubstr;

TEST_F(CuiDeviceTest, AbsentArmbandFailsAfterThreeSends) {
    attach(qvemu::ArmbandKind::GR24);
    // Far more than the three requests that will be sent, so none is answered until clearFaults.
    model->dropNext(1000);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(24, "get led").first, -1);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("exchange transmit retries:1 \n"));
    EXPECT_THAT(out, HasSubstr("exchange transmit retries:2 \n"));
    // The flag stays up after the failed call until another exchange succeeds, as the last check
    // of this test shows.
    EXPECT_EQ(*library(24).exchangeTimeout, 1);
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1][1], static_cast<std::uint8_t>(reqs[0][1] + 1));
    EXPECT_EQ(reqs[2][1], static_cast<std::uint8_t>(reqs[1][1] + 1));
    // Three sends in more than 11 seconds means that each waited over 3.6 seconds. The upper bound
    // leaves room for a slow machine.
    EXPECT_GT(took, std::chrono::seconds(11));
    EXPECT_LT(took, std::chrono::seconds(40));
    model->clearFaults();
    EXPECT_EQ(send(24, "get led").second, "LED: 0\r\n");
    EXPECT_EQ(*library(24).exchangeTimeout, 0);
}

// The first send runs through its whole wait before the second goes out, and the second is
// answered.
TEST_F(CuiDeviceTest, OneDroppedRequestCostsOneSend) {
    attach(qvemu::ArmbandKind::GR24);
    model->dropNext(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(25, "get led").second, "LED: 0\r\n");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("exchange transmit retries:1 \n"));
    EXPECT_EQ(requestsOf(CRB_PARAMGET).size(), 2u);
}

TEST_F(CuiDeviceTest, ReplyLaterThanOneSendIsStaleForTheRetry) {
    attach(qvemu::ArmbandKind::GR24);
    // 4.3 seconds is longer than one send waits, so the reply arrives while the retry is
    // listening. It carries the first request's id and is dropped, and the retry's own reply
    // supplies the text.
    model->delayNext(std::chrono::milliseconds(4300));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(send(24, "get age").second, "Age: 34 years \r\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("exchange transmit retries:1 \n"));
    auto reqs = requestsOf(CRB_PARAMGET);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_THAT(err, HasSubstr("rep: cd/id 0x7/" + std::to_string(reqs[0][1])));
}
