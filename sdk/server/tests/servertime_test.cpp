#include "CServerTime.h"

#include "SdkLog.h"

#include <qvplatform/Clock.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono;

// One process-wide clock: the cases run in order in one test.
TEST(CServerTime, Clock) {
    qvp::ManualClock manual;
    manual.advance(hours(5));  // uptime must never leak into the result
    qvp::ScopedClock scoped(manual);
    CServerTime* st = CServerTime::Instance();

    EXPECT_EQ(st->GetServerTime(), 0);  // unknown until the first reply

    st->SetServerTime(1600000000, 0);
    EXPECT_EQ(st->GetServerTime(), 1600000000);
    manual.advance(seconds(90));
    EXPECT_EQ(st->GetServerTime(), 1600000090);  // exact, not 17 ms per tick
    manual.advance(milliseconds(499));
    EXPECT_EQ(st->GetServerTime(), 1600000090);
    manual.advance(milliseconds(1));
    EXPECT_EQ(st->GetServerTime(), 1600000091);  // rounded to nearest
    manual.advance(hours(24 * 60));              // beyond a 32-bit ms wrap
    EXPECT_EQ(st->GetServerTime(), 1600000091 + 24 * 60 * 3600);

    {
        std::vector<std::string> warnings;
        qvsdk::SdkLogTap tap([&](int level, const std::string& t) {
            if (level == kLogLevelWarning) warnings.push_back(t);
        });
        st->SetServerTime(1000, 0);
        EXPECT_EQ(st->GetServerTime(), 1000);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "Invalid server time: 1000.");
    }

    long before = static_cast<long>(std::time(nullptr));
    st->SetServerTime(0, 0);  // host time
    long got = st->GetServerTime();
    EXPECT_GE(got, before);
    EXPECT_LE(got, static_cast<long>(std::time(nullptr)) + 1);

    // an explicit arrival stamp in milliseconds of the monotonic clock
    auto nowMs = static_cast<unsigned>(duration_cast<milliseconds>(manual.now()).count());
    st->SetServerTime(1700000000, nowMs - 3000);
    EXPECT_EQ(st->GetServerTime(), 1700000003);
}

TEST(CServerTime, OneInstanceAcrossThreads) {
    std::vector<CServerTime*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = CServerTime::Instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, CServerTime::Instance());
}
