// Without libssl (this check's forwarders look for a library that is not
// there) an https request fails as a TLS set-up failure and plain http still
// works; the forwarders fail the way OpenSSL does, with an error to read.
#include "ServerFixture.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <string>

namespace {

qvtest::HttpReply ping(const qvtest::HttpRequest&) {
    return qvtest::okReply(
        qvtest::el("PingResponse", qvtest::el("responseCode", "0") + qvtest::el("responseTime", "1700000000")));
}

}  // namespace

TEST(MissingOpenSsl, HttpsFailsAsATlsSetUpFailureAndHttpWorks) {
    qvtest::ProcessingStandIn server;
    server.setResponder(ping);
    std::string https = server.uri();
    https.replace(0, 4, "https");
    auto s = qvtest::makeSession(qvtest::conf(https));
    ASSERT_TRUE(s);
    qvtest::LogCapture log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 23);
    EXPECT_TRUE(log.contains("Could not initialize for https")) << log.all();
    EXPECT_TRUE(server.requests().empty());
    s->close();

    auto plain = qvtest::makeSession(qvtest::conf(server.uri()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(WS_TestConnect(plain.get(), 0), 0) << log.all();
    EXPECT_EQ(server.requests().size(), 1u);
    plain->close();
}

TEST(MissingOpenSsl, CallsFailWithAnErrorOnTheQueue) {
    ERR_clear_error();
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(TLS_method(), nullptr);
    EXPECT_EQ(SSL_CTX_new(nullptr), nullptr);
    EXPECT_EQ(RAND_load_file("/dev/urandom", 1024), -1);
    EXPECT_EQ(SSL_connect(nullptr), -1);
    EXPECT_EQ(SSL_get_error(nullptr, -1), SSL_ERROR_SSL);
    const unsigned long e = ERR_peek_error();
    EXPECT_NE(e, 0u);
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    EXPECT_NE(std::string(text).find("could not be loaded"), std::string::npos) << text;
    EXPECT_EQ(std::string(ERR_error_string(e, nullptr)), text);
    EXPECT_EQ(ERR_get_error(), e);
    EXPECT_EQ(ERR_get_error(), 0u);
    // releases are no failures
    SSL_CTX_free(nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(BIO_new_socket(0, 0), nullptr);
    ERR_clear_error();
    EXPECT_EQ(ERR_get_error(), 0u);
}
