// The partner client behind proxies of the environment: a loopback proxy
// stand-in relays plain http, tunnels https through CONNECT and is passed
// by for the hosts of no_proxy.
#include "MovelynService.h"
#include "PartnerStandIn.h"
#include "ProcessingStandIn.h"

#include <qvplatform/HTTPCookie.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace movelyn;
using qvtest::PartnerBehaviour;
using qvtest::PartnerStandIn;
using qvtest::TestProxy;

namespace {

const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for one test and puts the old ones back.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* v : kProxyVars) {
            if (const char* old = std::getenv(v)) saved_[v] = old;
            unsetenv(v);
        }
    }
    ~ProxyEnvironment() {
        for (const char* v : kProxyVars) unsetenv(v);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    void set(const std::map<std::string, std::string>& vars) {
        for (const char* v : kProxyVars) unsetenv(v);
        for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

PartnerBehaviour loginReply() {
    PartnerBehaviour b;
    b.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><LoginResponse/></s:Body></s:Envelope>";
    return b;
}

std::shared_ptr<MovelynBindingResponse> login(const std::string& address) {
    auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(address);
    b->setDefaultTimeout(3);
    b->setLogXMLInOut(true);
    qvp::HTTPCookie cookie;
    cookie.name = "session";
    cookie.value = "c00kie";
    b->addCookie(cookie);
    auto r = std::make_shared<MovelynService_Login>();
    r->setA_Username("member");
    r->setA_Password("pw");
    return b->LoginUsingParameters(r);
}

// A plain and a TLS partner stand-in, trusted through the test CA, and a
// proxy that wants credentials.
class PartnerProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qvtest::makeTestCertificates(certs));
        tls = std::make_unique<PartnerStandIn>(PartnerStandIn::Options{true, certs.certFile, certs.keyFile});
        proxy.requireBasic("proxyuser", "pr0xy-pw");
        setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    ProxyEnvironment env;
    qvtest::TestCertificates certs;
    PartnerStandIn plain;
    std::unique_ptr<PartnerStandIn> tls;
    TestProxy proxy;
};

}  // namespace

TEST_F(PartnerProxy, EnvironmentChoosesTheRoute) {
    const std::string viaProxy = "http://proxyuser:pr0xy-pw@127.0.0.1:" + std::to_string(proxy.port());

    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool https;
        const char* proxyLine;  // start of the request line the proxy sees; "" for a direct load
    };
    const Case cases[] = {
        {"http_proxy", {{"http_proxy", viaProxy}}, false, "POST http://127.0.0.1:"},
        {"upper-case HTTP_PROXY is ignored", {{"HTTP_PROXY", viaProxy}}, false, ""},
        {"https_proxy tunnels", {{"https_proxy", viaProxy}}, true, "CONNECT 127.0.0.1:"},
        {"HTTPS_PROXY tunnels", {{"HTTPS_PROXY", viaProxy}}, true, "CONNECT 127.0.0.1:"},
        {"https_proxy is not for http", {{"https_proxy", viaProxy}}, false, ""},
        {"all_proxy", {{"all_proxy", viaProxy}}, false, "POST http://127.0.0.1:"},
        {"no_proxy 127.0.0.1", {{"http_proxy", viaProxy}, {"no_proxy", "127.0.0.1"}}, false, ""},
        {"no_proxy for https", {{"https_proxy", viaProxy}, {"no_proxy", "localhost,127.0.0.1"}}, true, ""},
        {"NO_PROXY range", {{"http_proxy", viaProxy}, {"NO_PROXY", "127.0.0.0/8"}}, false, ""},
        {"no_proxy of another host",
         {{"http_proxy", viaProxy}, {"no_proxy", "partner.example"}},
         false,
         "POST http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(c.vars);
        PartnerStandIn& origin = c.https ? *tls : plain;
        origin.clearRequests();
        origin.enqueue("Login", loginReply());
        const std::size_t before = proxy.requests().size();
        qvp::LogCapture log;
        auto r = login(origin.baseURL() + "/basic");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
        ASSERT_TRUE(r->bodyParts());
        EXPECT_EQ(r->bodyParts()->size(), 1u);

        auto seen = proxy.requests();
        auto reqs = origin.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // the server never sees the proxy's credentials
        EXPECT_FALSE(reqs[0].header("Proxy-Authorization"));
        EXPECT_FALSE(reqs[0].header("Authorization"));
        EXPECT_EQ(reqs[0].header("Cookie").value_or(""), "session=c00kie");
        if (*c.proxyLine == '\0') {
            EXPECT_EQ(seen.size(), before);
        } else {
            ASSERT_EQ(seen.size(), before + 1);
            const auto& at = seen.back();
            EXPECT_EQ((at.method + " " + at.target).rfind(c.proxyLine, 0), 0u) << at.method << " " << at.target;
            EXPECT_EQ(at.header("proxy-authorization"), "Basic " + qvtest::partner::base64("proxyuser:pr0xy-pw"));
            if (c.https) {
                // the request's own fields stay inside the tunnel
                for (const char* field : {"cookie", "soapaction", "authorization", "content-type"})
                    EXPECT_EQ(at.header(field), "") << field;
            }
        }
        for (const auto& rec : log.records()) {
            EXPECT_EQ(rec.text.find("pr0xy-pw"), std::string::npos) << rec.text;
            EXPECT_EQ(rec.text.find(qvtest::partner::base64("proxyuser:pr0xy-pw")), std::string::npos) << rec.text;
        }
    }
}

// A proxy that refuses the client ends the call with its status, plain and
// tunnelled alike, and the log tells a refused tunnel from a dropped line.
// Credentials that the proxy refuses never reach the log.
TEST_F(PartnerProxy, RefusedByTheProxy) {
    TestProxy denying;
    denying.deny();
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char* name;
        std::string proxyURL;
        long status;
        const char* description;
    };
    const Case cases[] = {
        {"no credentials", "http://" + at, 407, "Proxy Authentication Required"},
        {"wrong credentials", "http://proxyuser:wr0ng-pw@" + at, 407, "Proxy Authentication Required"},
        {"denying proxy", "http://127.0.0.1:" + std::to_string(denying.port()), 403, "Forbidden"},
    };
    for (const auto& c : cases) {
        env.set({{"http_proxy", c.proxyURL}, {"https_proxy", c.proxyURL}});
        for (PartnerStandIn* origin : {&plain, tls.get()}) {
            const bool tunnel = origin == tls.get();
            SCOPED_TRACE(std::string(c.name) + (tunnel ? ", tunnelled" : ", plain"));
            qvp::LogCapture log;
            auto r = login(origin->baseURL() + "/basic");
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->domain(), "BasicHttpBinding_IMovelynServiceBindingResponseHTTP");
            EXPECT_EQ(r->error()->code(), c.status);
            EXPECT_EQ(r->error()->localizedDescription(), c.description);
            EXPECT_FALSE(r->bodyParts());
            if (tunnel) {
                const std::string where = "Connection to 127.0.0.1:" + std::to_string(tls->port()) + " failed: ";
                EXPECT_TRUE(log.contains(where + "CONNECT tunnel failed, response " + std::to_string(c.status)))
                    << "libcurl's reason is not logged";
            }
            for (const auto& rec : log.records()) EXPECT_EQ(rec.text.find("wr0ng-pw"), std::string::npos) << rec.text;
        }
    }
    EXPECT_EQ(proxy.requests().back().header("proxy-authorization"),
              "Basic " + qvtest::partner::base64("proxyuser:wr0ng-pw"));
    EXPECT_EQ(denying.requests().size(), 2u);
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(tls->requests().empty());
}

// A proxy takes the request whole (its kernel reads it at once) and feeds it
// to the partner at 10 KiB a second, longer than the idle time-out: the
// answer is awaited for the far link, plain and through a tunnel. A proxy
// that feeds it a byte a second ends the call once the far link's allowance
// is over, with the load's time-out.
TEST_F(PartnerProxy, AnAnswerBehindAProxyStillFeedingThePartnerIsAwaited) {
    TestProxy pacing;
    const std::string via = "http://127.0.0.1:" + std::to_string(pacing.port());
    // 3 s at 10 KiB a second: past the idle time-out of 1 s, within its
    // allowance of min(30 s at the floor of 1 KiB a second, the limit of 4 s)
    const std::string name(30 * 1024, 'm');
    struct Case {
        const char* name;
        bool https;
        std::size_t pace;
        bool answered;
    } cases[] = {
        {"http, 10 KiB a second", false, 10 * 1024, true},
        {"tunnel, 10 KiB a second", true, 10 * 1024, true},
        {"http, a byte a second", false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set({{"http_proxy", via}, {"https_proxy", via}});
        pacing.paceUpstream(c.pace);
        PartnerStandIn& origin = c.https ? *tls : plain;
        origin.clearRequests();
        origin.enqueue("Login", loginReply());
        auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(origin.baseURL() + "/basic");
        b->setDefaultTimeout(1);
        b->setCallTimeLimit(4);
        auto request = std::make_shared<MovelynService_Login>();
        request->setA_Username(name);
        request->setA_Password("pw");
        const auto t0 = std::chrono::steady_clock::now();
        auto r = b->LoginUsingParameters(request);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r);
        if (c.answered) {
            EXPECT_FALSE(r->error()) << r->error()->localizedDescription() << " "
                                     << r->error()->localizedFailureReason();
            ASSERT_EQ(origin.requests().size(), 1u);
            EXPECT_GT(origin.requests()[0].body.size(), name.size());
            EXPECT_GT(took, std::chrono::seconds(1));
        } else {
            ASSERT_TRUE(r->error());
            EXPECT_EQ(r->error()->code(), qvp::kURLErrorTimedOut);
            EXPECT_EQ(r->error()->localizedFailureReason(), "nothing moved for 5.0 s");
            EXPECT_LT(took, std::chrono::seconds(8));
        }
    }
}
