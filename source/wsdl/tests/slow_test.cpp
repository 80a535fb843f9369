// The default idle time-out of a call, in real time.
#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace movelyn;

TEST(PartnerSlow, SilentServerEndsTheCallAfterTenSeconds) {
    qvtest::PartnerStandIn server;
    qvtest::PartnerBehaviour silent;
    silent.mode = qvtest::PartnerBehaviour::Mode::Silence;
    server.enqueue("Login", silent);
    auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(server.baseURL() + "/basic");
    // The time-out is only read here, never set, so the wait measured below is the binding's own
    // default.
    EXPECT_EQ(b->defaultTimeout(), 10.0);
    auto start = std::chrono::steady_clock::now();
    auto r = b->LoginUsingParameters(std::make_shared<MovelynService_Login>());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain);
    EXPECT_EQ(r->error()->code(), qvp::kURLErrorTimedOut);
    EXPECT_FALSE(r->bodyParts());
    // The lower bound proves that the call waited out its time-out and did not fail early; the
    // upper one leaves 5 s for a loaded machine.
    EXPECT_GE(took, 9.9);
    EXPECT_LT(took, 15.0);
}
