// The association query that times out (the binding waits 10 seconds
// without traffic): a web service error, never "not associated".
#include "QuendraBackendController.h"

#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <gtest/gtest.h>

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
