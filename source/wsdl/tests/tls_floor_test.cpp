// The partner client's TLS floor is its own: TLS 1.2, also where the system's
// OpenSSL policy goes lower. CTest runs this program under a permissive policy
// (tls-permissive.cnf: TLS 1.0 and security level 0), so every refusal below
// comes from the client, not from the policy.
#include "MovelynService.h"
#include "PartnerStandIn.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace movelyn;
using qvtest::PartnerBehaviour;
using qvtest::PartnerStandIn;

namespace {

// The version a plain OpenSSL client under the process's policy agrees on
// with the server at port; 0 when the handshake fails.
int negotiatedVersion(int port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return 0;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    int version = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) version = SSL_version(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
    return version;
}

std::shared_ptr<MovelynBindingResponse> login(const PartnerStandIn& server) {
    auto b = BasicHttpBinding_IMovelynServiceBinding::createWithAddress(server.baseURL() + "/basic");
    b->setDefaultTimeout(3);
    auto r = std::make_shared<MovelynService_Login>();
    r->setA_Username(std::string("member"));
    r->setA_Password(std::string("Secret-Pw-1"));
    return b->LoginUsingParameters(r);
}

}  // namespace

TEST(PartnerTls, FloorIsTls12WhateverThePolicyAllows) {
    qvtest::TestCertificates certs;
    ASSERT_TRUE(qvtest::makeTestCertificates(certs));
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    const char* conf = std::getenv("OPENSSL_CONF");
    const std::string policy = conf ? conf : "unset";
    PartnerBehaviour ok;
    ok.body = qvtest::soapEnvelope("<LoginResponse/>");
    struct Case {
        const char* name;
        int maxVersion;  // the server's highest; 0 for OpenSSL's own
        bool refused;
    };
    const Case cases[] = {
        {"TLS 1.0", TLS1_VERSION, true},
        {"TLS 1.1", TLS1_1_VERSION, true},
        {"TLS 1.2", TLS1_2_VERSION, false},
        {"TLS 1.3", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerStandIn::Options options;
        options.tls = true;
        options.certFile = certs.certFile;
        options.keyFile = certs.keyFile;
        options.maxTlsVersion = c.maxVersion;
        PartnerStandIn server(options);
        if (c.maxVersion) {
            ASSERT_EQ(negotiatedVersion(server.port()), c.maxVersion)
                << "the policy of this run (OPENSSL_CONF=" << policy << ") does not let OpenSSL itself speak " << c.name
                << ", so a refusal would prove nothing";
        }
        server.clearRequests();
        server.enqueue("Login", ok);
        qvp::LogCapture log;
        auto r = login(server);
        if (!c.refused) {
            EXPECT_FALSE(r->error()) << r->error()->localizedFailureReason();
            EXPECT_EQ(server.requests().size(), 1u);
            continue;
        }
        ASSERT_TRUE(r->error());
        EXPECT_EQ(r->error()->domain(), qvp::kURLErrorDomain);
        EXPECT_EQ(r->error()->code(), qvp::kURLErrorSecureConnectionFailed);
        EXPECT_TRUE(server.requests().empty());
        // the TLS layer's own words, in the error and in the log
        const std::string reason = r->error()->localizedFailureReason();
        EXPECT_NE(reason.find("version"), std::string::npos) << reason;
        EXPECT_TRUE(log.contains("TLS connection to 127.0.0.1:" + std::to_string(server.port()) +
                                 " refused: " + qvp::loggable(reason)));
        for (const auto& rec : log.records()) EXPECT_EQ(rec.text.find("Secret-Pw-1"), std::string::npos);
    }
    // an untrusted certificate names its own reason
    unsetenv("SSL_CERT_FILE");
    PartnerStandIn::Options options;
    options.tls = true;
    options.certFile = certs.selfSignedCertFile;
    options.keyFile = certs.selfSignedKeyFile;
    PartnerStandIn self(options);
    qvp::LogCapture log;
    auto r = login(self);
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), qvp::kURLErrorServerCertificateUntrusted);
    EXPECT_NE(r->error()->localizedFailureReason().find("certificate"), std::string::npos)
        << r->error()->localizedFailureReason();
    EXPECT_TRUE(log.contains("TLS connection to 127.0.0.1:" + std::to_string(self.port()) + " refused: "));
    EXPECT_FALSE(r->error()->userInfo().contains(qvp::kURLErrorCertificateOutOfDateKey));

    // a trusted certificate outside its validity period says so: this
    // computer's clock may be wrong
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    options.certFile = certs.expiredCertFile;
    options.keyFile = certs.keyFile;
    PartnerStandIn expired(options);
    auto late = login(expired);
    ASSERT_TRUE(late->error());
    EXPECT_EQ(late->error()->code(), qvp::kURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(late->error()->userInfo().get(qvp::kURLErrorCertificateOutOfDateKey).asBool());
    unsetenv("SSL_CERT_FILE");
}
