/*
 * Checks the error texts of the SOAP helper and the values read from the example configuration.
 * The log test collects lines through a tap, so the exact wording and number of error lines are
 * part of what is pinned.
 */
#include "CSoapUtil.h"
#include "ConfigFile.h"

#include "SdkLog.h"

#include <soapH.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A code without a name gives an empty string, not null: 48, just past the last named code here,
// and -1 both do.
TEST(CSoapUtil, ErrorNames) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "SOAP_OK"},
        {1, "SOAP_CLI_FAULT"},
        {2, "SOAP_SVR_FAULT"},
        {3, "SOAP_TAG_MISMATCH"},
        {6, "SOAP_NO_TAG"},
        {12, "SOAP_FAULT"},
        {28, "SOAP_TCP_ERROR"},
        {29, "SOAP_HTTP_ERROR"},
        {30, "SOAP_SSL_ERROR"},
        {44, "SOAP_OCCURS"},
        {47, "SOAP_FD_EXCEEDED"},
        {48, ""},
        {404, ""},
        {-1, ""},
    };
    for (auto& c : cases) EXPECT_STREQ(CSoapUtil::GetErrorString(c.code), c.name) << c.code;
}

TEST(CSoapUtil, LogErrorLines) {
    std::vector<std::string> lines;
    qvsdk::SdkLogTap tap([&](int level, const std::string& t) {
        if (level == kLogLevelError) lines.push_back(t);
    });
    // With no message, "Error encountered" takes its place; the null context adds the second line.
    CSoapUtil::LogError(nullptr, 28, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error encountered - gSOAP error code 28 (SOAP_TCP_ERROR)");
    EXPECT_EQ(lines[1], "Error: soap struct state not initialized");

    // The tap still appends to this vector, so the first call's lines must go before counting
    // again.
    lines.clear();
    struct soap soap;
    soap_init(&soap);
    soap.error = SOAP_OK;
    // 503 has no name, so the line ends at the number, without parentheses.
    CSoapUtil::LogError(&soap, 503, "Could not ping server");
    ASSERT_EQ(lines.size(), 1u);  // no error in the context: one line
    EXPECT_EQ(lines[0], "Could not ping server - gSOAP error code 503");
    soap_done(&soap);
}

TEST(ExampleConfiguration, ReadsAndUsesHttps) {
    ConfigFile cfg(QVSDK_EXAMPLE_CONF);
    std::string uri, host, user, password;
    int speed = -1, port = 0;
    EXPECT_EQ(cfg.getURI(&uri), 0);
    // Searching back from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(uri.rfind("https://", 0), 0u);
    EXPECT_EQ(cfg.getNetworkSpeed(&speed), 0);
    EXPECT_EQ(speed, 2);
    // An empty proxy host still reads as success.
    EXPECT_EQ(cfg.getProxyServer(&host, &port), 0);
    EXPECT_EQ(host, "");
    EXPECT_EQ(cfg.getProxyAuth(&user, &password), 0);
}
