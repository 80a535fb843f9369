// Partner calls that time out (the binding waits 10 seconds without
// traffic): the association query is a web service error, never "not
// associated"; an upload taken whole and never answered is told apart.
#include "QuendraBackendController.h"

#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace movelyn;

TEST(PartnerSlow, TimedOutAssociationQueryHasNoAnswer) {
    qvtest::PartnerStandIn server;
    MovelynService::setEndpointProvider([&] { return std::optional<std::string>(server.baseURL()); });
    qvtest::PartnerBehaviour silent;
    silent.mode = qvtest::PartnerBehaviour::Mode::Silence;
    server.enqueue("IsAssociated", silent);
    QuendraBackendController q;
    q.setSecurityToken(std::string("T"));
    EXPECT_EQ(q.isAssociated("4200117"), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);
    MovelynService::setEndpointProvider(nullptr);
}

// An upload that the partner took whole and never answered (it may have
// stored it): no answer, with the request delivered; a partner that could
// not be reached had none delivered.
TEST(PartnerSlow, AnUploadTakenWholeAndNeverAnsweredWasDelivered) {
    // one session of one minute, a series of each calculation
    qvp::Array series;
    for (int code : {1, 2, 4, 8, 16})
        series.push_back(qvp::Dict{{"QVDSSessionNum", 0},
                                   {"QVDSCalculation", code},
                                   {"QVDSStartTime", 1768478400.0},
                                   {"QVDSEndTime", 1768478460.0},
                                   {"QVDSPeriod", 60},
                                   {"QVDSSize", 1},
                                   {"QVDSValues", qvp::Array{1.0}}});
    const qvp::Dict data{{"QVDRRequestId", 0},          {"QVDRStartTime", 1768478400.0},
                         {"QVDREndTime", 1768478460.0}, {"QVDRCalculations", 31},
                         {"QVDRSessions", 1},           {"QVDRSize", 5},
                         {"QVDRDataSeries", series}};
    qvtest::PartnerStandIn server;
    qvtest::PartnerBehaviour silent;
    silent.mode = qvtest::PartnerBehaviour::Mode::Silence;
    server.enqueue("UploadData", silent);
    QuendraBackendController q;
    q.setSecurityToken(std::string("T"));
    MovelynService::setEndpointProvider([&] { return std::optional<std::string>(server.baseURL()); });
    EXPECT_FALSE(q.uploadData(data));
    ASSERT_TRUE(q.lastFailure());
    EXPECT_EQ(q.lastFailure()->kind, ServiceFailure::Kind::NoAnswer);
    EXPECT_TRUE(q.lastFailure()->requestDelivered);
    EXPECT_EQ(server.requests().size(), 1u);

    // taken whole and dropped at once, before any look of the sampling
    qvtest::PartnerBehaviour dropped;
    dropped.mode = qvtest::PartnerBehaviour::Mode::DropBeforeHead;
    server.enqueue("UploadData", dropped);
    EXPECT_FALSE(q.uploadData(data));
    ASSERT_TRUE(q.lastFailure());
    EXPECT_EQ(q.lastFailure()->kind, ServiceFailure::Kind::NoAnswer);
    EXPECT_TRUE(q.lastFailure()->requestDelivered);
    EXPECT_EQ(server.requests().size(), 2u);

    // a loopback port that was just free and is closed again
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(taken);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/basic";
    MovelynService::setEndpointProvider([&] { return std::optional<std::string>(refused); });
    EXPECT_FALSE(q.uploadData(data));
    ASSERT_TRUE(q.lastFailure());
    EXPECT_EQ(q.lastFailure()->kind, ServiceFailure::Kind::NoAnswer);
    EXPECT_FALSE(q.lastFailure()->requestDelivered);
    MovelynService::setEndpointProvider(nullptr);
}
