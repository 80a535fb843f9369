// TLS and proxy set-up of the service calls.
#include "ServerFixture.h"

#include <cstdlib>
#include <filesystem>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

std::string pingBody() {
    return el("PingResponse", el("responseCode", "0") + el("responseTime", "1700000000"));
}

// Certificates made once per run in a private directory, removed at exit.
class Certs : public ::testing::Environment {
public:
    static std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/qvcertsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = std::string("bash ") + QVTEST_MAKE_CERTS + " " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};
std::string Certs::dir;
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Certs);

ProcessingStandIn::Tls tlsFiles(const std::string& name) {
    return {Certs::dir + "/" + name + ".pem", Certs::dir + "/" + name + ".key"};
}

}  // namespace

TEST(Tls, CertificateChecks) {
    struct Case {
        const char* cert;
        const char* host;
        int rc;
    } cases[] = {
        {"good", "127.0.0.1", 0},
        {"good", "localhost", 0},
        {"wrongname", "127.0.0.1", 23},
        {"wrongname", "localhost", 23},
        {"expired", "127.0.0.1", 23},
        {"selfsigned", "127.0.0.1", 23},
        {"wildcard", "localhost", 23},
    };
    for (auto& c : cases) {
        auto files = tlsFiles(c.cert);
        ProcessingStandIn server(&files);
        server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
        auto s = makeSession(conf(server.uri(c.host)));
        ASSERT_TRUE(s);
        LogCapture log;
        EXPECT_EQ(WS_TestConnect(s.get(), 0), c.rc) << c.cert << " " << c.host << "\n" << log.all();
        EXPECT_EQ(server.requests().size(), c.rc == 0 ? 1u : 0u) << c.cert;
        s->close();
    }
}

TEST(Tls, PlainServerForHttpsUriFails) {
    ProcessingStandIn plain;
    plain.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    std::string uri = plain.uri();
    uri.replace(0, 4, "https");
    auto s = makeSession(conf(uri));
    qvsdk::setSoapTimeoutOverrideForTests(1);
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 23);
    qvsdk::setSoapTimeoutOverrideForTests(0);
    s->close();
}

TEST(Proxy, PlainRequestCarriesProxyAuthorization) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "s3cret-pw");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=s3cret-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 0) << log.all();
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "POST " + server.uri());
    EXPECT_EQ(seen[0].second, "Basic " + base64("proxyuser:s3cret-pw"));
    EXPECT_TRUE(log.contains("Setting proxy server: 127.0.0.1, port: "));
    EXPECT_TRUE(log.has("Setting proxy server authentication info."));
    EXPECT_FALSE(log.contains("s3cret-pw"));
    s->close();
}

TEST(Proxy, TunnelKeepsCredentialsFromTheService) {
    auto files = tlsFiles("good");
    ProcessingStandIn server(&files);
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "s3cret-pw");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=s3cret-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 0) << log.all();
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first.rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()), 0), 0u) << seen[0].first;
    EXPECT_EQ(seen[0].second, "Basic " + base64("proxyuser:s3cret-pw"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("proxy-authorization"), "");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    s->close();
}

TEST(Proxy, RefusedCredentialsAndNoHost) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) { return okReply(pingBody()); });
    TestProxy proxy;
    proxy.requireBasic("proxyuser", "right");
    auto s = makeSession(conf(server.uri(), "PROXYHOST=127.0.0.1\nPROXYPORT=" + std::to_string(proxy.port()) +
                                                "\nPROXYUSERNAME=proxyuser\nPROXYPASSWORD=wrong-pw\n"));
    LogCapture log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 23);
    EXPECT_TRUE(log.contains("407")) << log.all();
    EXPECT_FALSE(log.contains("wrong-pw"));
    EXPECT_TRUE(server.requests().empty());
    s->close();

    // credentials without a proxy host: a plain direct request
    auto direct = makeSession(conf(server.uri(), "PROXYUSERNAME=proxyuser\nPROXYPASSWORD=pw\n"));
    EXPECT_EQ(direct->proxyHost(), "");
    EXPECT_EQ(direct->proxyPort(), 0);
    EXPECT_EQ(WS_TestConnect(direct.get(), 0), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("proxy-authorization"), "");
    EXPECT_EQ(proxy.seen().size(), 1u);
    direct->close();
}
