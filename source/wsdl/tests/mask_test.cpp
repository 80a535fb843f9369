// Masks of logged traffic.
#include "SoapLogMask.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

using namespace movelyn;

TEST(Masks, RepliesTextually) {
    struct Case { std::string in, out; };
    const std::string m = kLogMask;
    const Case cases[] = {
        {"<a:_x003C_SecurityToken_x003E_k__BackingField>secret</a:_x003C_SecurityToken_x003E_k__BackingField>",
         "<a:_x003C_SecurityToken_x003E_k__BackingField>" + m + "</a:_x003C_SecurityToken_x003E_k__BackingField>"},
        {"<x><a_Password attr=\"a>b\"><![CDATA[sec</a_Password>ret]]></a_Password><y>keep</y></x>",
         "<x><a_Password attr=\"a>b\">" + m + "</a_Password><y>keep</y></x>"},
        {"<a_SecurityToken>t<!-- </a_SecurityToken> -->u</a_SecurityToken>", "<a_SecurityToken>" + m + "</a_SecurityToken>"},
        {"<!-- <a_Password>in comment</a_Password> -->", "<!-- <a_Password>" + m + "</a_Password> -->"},
        {"<x a=\"<a_Password>quoted</a_Password>", "<x a=\"<a_Password>" + m + "</a_Password>"},
        {"<a_SecurityToken/><a_SecurityTokenX>v</a_SecurityTokenX>", "<a_SecurityToken/><a_SecurityTokenX>v</a_SecurityTokenX>"},
        {"<Minutes>AAAAzz==</Minutes><MinutesX>1</MinutesX>", "<Minutes>" + m + "</Minutes><MinutesX>1</MinutesX>"},
        {"<broken><a_Password>never closed", "<broken><a_Password>" + m},
        {"<a_Password", "<a_Password" + m},  // an unfinished tag masks the rest
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskXmlText(c.in), c.out) << c.in;
}

TEST(Masks, RequestsOnTheTree) {
    std::string env = "<?xml version=\"1.0\"?>\n<s:E xmlns:s=\"urn:s\" xmlns:M=\"urn:m\"><M:a_Password>p&amp;w</M:a_Password><M:a_Username>u</M:a_Username>"
                      "<M:a_Result><t:Minutes xmlns:t=\"urn:t\">QUJD</t:Minutes><t:EndTime xmlns:t=\"urn:t\">2001</t:EndTime></M:a_Result></s:E>\n";
    std::string out = maskEnvelopeTree(env);
    EXPECT_EQ(out.find("p&amp;w"), std::string::npos);
    EXPECT_EQ(out.find("QUJD"), std::string::npos);
    EXPECT_NE(out.find("<M:a_Password>" + std::string(kLogMask) + "</M:a_Password>"), std::string::npos) << out;
    EXPECT_NE(out.find("<M:a_Username>u</M:a_Username>"), std::string::npos);
    EXPECT_NE(out.find("2001"), std::string::npos);
}

TEST(Masks, HeaderFields) {
    qvp::HeaderFields f = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Cookie", "c=3"}, {"Authorization", "Basic eA=="}, {"Host", "h"}};
    std::string m = kLogMask;
    EXPECT_EQ(maskedHeaderText(f), "Set-Cookie: " + m + "\nset-cookie: " + m + "\nCookie: " + m + "\nAuthorization: " + m + "\nHost: h\n");
}

TEST(Masks, ArbitraryTextNeverCrashesAndKeepsNoSecret) {
    std::mt19937 rng(99);
    const std::string pieces[] = {"<", ">", "</", "/>", "a_Password", "x:", "<![CDATA[", "]]>", "<!--", "-->", "\"", "'", "value", " ", "<?", "?>"};
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
        std::string out = maskXmlText(s);
        (void)maskEnvelopeTree(s);
        // a well-formed secret element never survives
        std::string wrapped = "<r>" + s + "<a_Password>s3cr3t</a_Password></r>";
        EXPECT_EQ(maskXmlText(wrapped).find("s3cr3t"), std::string::npos) << wrapped;
    }
}
