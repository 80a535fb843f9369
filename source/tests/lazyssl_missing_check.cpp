// Without libssl (this check's forwarders look for a library that is not
// there) an https request fails as a TLS set-up failure and plain http still
// works; the forwarders fail the way OpenSSL does, with an error to read.
#include "ProcessingStandIn.h"
#include "QVSessionManager.h"
#include "WebServices.h"

#include "common/SdkLog.h"

#include <qvplatform/Error.h>
#include <qvtest/TempDir.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fstream>
#include <mutex>
#include <string>

namespace {

struct Log {
    std::mutex mutex;
    std::string text;
    qvsdk::SdkLogTap tap{[this](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        text += line + "\n";
    }};
};

std::shared_ptr<QVSession> session(const qvtest::TempDir& dir, const std::string& uri) {
    const std::string path = dir.path() + "/qvserver.conf";
    std::ofstream(path) << "[Server]\nURI=" << uri << "\n";
    qvp::Error error;
    auto s =
        QVSessionManager::sharedQVSessionManager()->sessionWithKey("0123456789ABCDEF0123456789ABCDEF", path, 0, &error);
    EXPECT_TRUE(s) << error.localizedFailureReason();
    return s;
}

qvtest::HttpReply ping(const qvtest::HttpRequest&) {
    qvtest::HttpReply reply;
    reply.body = qvtest::soapEnvelope(
        "<ns2:PingResponse><ns2:responseCode>0</ns2:responseCode>"
        "<ns2:responseTime>1700000000</ns2:responseTime></ns2:PingResponse>");
    return reply;
}

}  // namespace

TEST(MissingOpenSsl, HttpsFailsAsATlsSetUpFailureAndHttpWorks) {
    qvtest::TempDir dir("qvnossl");
    qvtest::ProcessingStandIn server;
    server.setResponder(ping);
    std::string https = server.uri();
    https.replace(0, 4, "https");
    auto s = session(dir, https);
    ASSERT_TRUE(s);
    Log log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 23);
    EXPECT_NE(log.text.find("Could not initialize for https"), std::string::npos) << log.text;
    EXPECT_TRUE(server.requests().empty());
    s->close();

    auto plain = session(dir, server.uri());
    ASSERT_TRUE(plain);
    EXPECT_EQ(WS_TestConnect(plain.get(), 0), 0) << log.text;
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
