// Masks of logged traffic.
#include "SoapLogMask.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

using namespace movelyn;

TEST(Masks, RepliesTextually) {
    struct Case {
        std::string in, out;
    };
    const std::string m = kLogMask;
    const Case cases[] = {
        {"<a:_x003C_SecurityToken_x003E_k__BackingField>secret</a:_x003C_SecurityToken_x003E_k__BackingField>",
         "<a:_x003C_SecurityToken_x003E_k__BackingField>" + m + "</a:_x003C_SecurityToken_x003E_k__BackingField>"},
        {"<x><a_Password attr=\"a>b\"><![CDATA[sec</a_Password>ret]]></a_Password><y>keep</y></x>",
         "<x><a_Password attr=\"a>b\">" + m + "</a_Password><y>keep</y></x>"},
        {"<a_SecurityToken>t<!-- </a_SecurityToken> -->u</a_SecurityToken>",
         "<a_SecurityToken>" + m + "</a_SecurityToken>"},
        {"<!-- <a_Password>in comment</a_Password> -->", "<!-- <a_Password>" + m + "</a_Password> -->"},
        {"<x a=\"<a_Password>quoted</a_Password>", "<x a=\"<a_Password>" + m + "</a_Password>"},
        {"<a_SecurityToken/><a_SecurityTokenX>v</a_SecurityTokenX>",
         "<a_SecurityToken/><a_SecurityTokenX>v</a_SecurityTokenX>"},
        {"<Minutes>AAAAzz==</Minutes><MinutesX>1</MinutesX>", "<Minutes>" + m + "</Minutes><MinutesX>1</MinutesX>"},
        {"<broken><a_Password>never closed", "<broken><a_Password>" + m},
        {"<a_Password", "<a_Password" + m},  // an unfinished tag masks the rest
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskXmlText(c.in), c.out) << c.in;
}

// Start tags of masked names inside broken text: each one loses its content,
// wherever it stands.
TEST(Masks, BrokenTextKeepsNoSecret) {
    const std::string m = kLogMask;
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // inside the quoted attribute of an earlier masked start tag
        {"<a_Password\n\"<a:a_Password>SECRET</a:a_Password>\">", "<a_Password\n\"<a:a_Password>" + m},
        {"<a_Password x='<a_SecurityToken>SECRET'>", "<a_Password x='<a_SecurityToken>" + m},
        {"<x y=\"<a_Password z='<b:a_Password>SECRET</b:a_Password>'>\">", "<x y=\"<a_Password z='<b:a_Password>" + m},
        // the inner element's content runs past the outer one's end tag
        {"<a_Password \"<b:a_Password>SEC</a_Password>RET</b:a_Password>",
         "<a_Password \"<b:a_Password>" + m + "</b:a_Password>"},
        // unterminated quote, unfinished tag, quote right after the name
        {"<a_Password x=\">SECRET", "<a_Password x=\">" + m},
        {"<a_Password SECRET", "<a_Password" + m},
        {"<a_Password\"x>SECRET</a_Password>", "<a_Password\"x>" + m + "</a_Password>"},
        // a "/>" inside quotes is no empty element; a "<" in the tag makes it broken
        {"<a_Password x=\"/>\">SECRET</a_Password>", "<a_Password x=\"/>\">" + m + "</a_Password>"},
        {"<a_Password x=\"a<b\"/>SECRET", "<a_Password x=\"a<b\"/>" + m},
        // inside comments and CDATA
        {"<!--<a_Password>SECRET-->", "<!--<a_Password>" + m},
        {"<![CDATA[<a_SecurityToken>SECRET]]>", "<![CDATA[<a_SecurityToken>" + m},
        {"<r><a:_x003C_SecurityToken_x003E_k__BackingField\t>SECRET<",
         "<r><a:_x003C_SecurityToken_x003E_k__BackingField\t>" + m},
        // a prefix with control bytes or quotes still carries its masked local name
        {std::string("<b\0\0:a_Password>SECRET</b\0\0:a_Password>", 39),
         std::string("<b\0\0:a_Password>", 16) + m + std::string("</b\0\0:a_Password>", 17)},
        {"<b\x01:a_SecurityToken>SECRET", "<b\x01:a_SecurityToken>" + m},
        {"<x\"a:a_Password>SECRET", "<x\"a:a_Password>" + m},
        // the end tag of another name or prefix ends nothing
        {"<a:a_Password>SEC</b:a_Password>RET</a:a_Password><k>keep</k>",
         "<a:a_Password>" + m + "</a:a_Password><k>keep</k>"},
    };
    for (const auto& c : cases) {
        std::string out = maskXmlText(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        for (const char* secret : {"SECRET", "SEC", "RET"})
            EXPECT_EQ(out.find(secret), std::string::npos) << c.in << " -> " << out;
        EXPECT_EQ(maskEnvelopeTree(c.in).find("SEC"), std::string::npos) << c.in;
    }
}

// A hundred thousand masked start tags before their end tags: one mask, and
// no search per tag over the rest of the text.
TEST(Masks, ManyOpenTagsStayLinear) {
    std::string open, close;
    for (int i = 0; i < 100000; ++i) {
        open += "<p" + std::to_string(i) + ":a_Password>s" + std::to_string(i);
        close += "</p" + std::to_string(i) + ":a_Password>";
    }
    std::string out = maskXmlText("<r>" + open + "<a_Password>x" + close + "</a_Password><k>tail</k>");
    EXPECT_EQ(out, "<r><p0:a_Password>" + std::string(kLogMask) + "</a_Password><k>tail</k>");
    // as many broken start tags nested in one another's quotes
    std::string broken;
    for (int i = 0; i < 100000; ++i) broken += "<a_Password x=\"'";
    out = maskXmlText(broken + ">SECRET");
    EXPECT_EQ(out, broken + ">" + std::string(kLogMask));
}

TEST(Masks, RequestsOnTheTree) {
    std::string env =
        "<?xml version=\"1.0\"?>\n<s:E xmlns:s=\"urn:s\" xmlns:M=\"urn:m\"><M:a_Password>p&amp;w</M:a_Password><M:a_Username>u</M:a_Username>"
        "<M:a_Result><t:Minutes xmlns:t=\"urn:t\">QUJD</t:Minutes><t:EndTime xmlns:t=\"urn:t\">2001</t:EndTime></M:a_Result></s:E>\n";
    std::string out = maskEnvelopeTree(env);
    EXPECT_EQ(out.find("p&amp;w"), std::string::npos);
    EXPECT_EQ(out.find("QUJD"), std::string::npos);
    EXPECT_NE(out.find("<M:a_Password>" + std::string(kLogMask) + "</M:a_Password>"), std::string::npos) << out;
    EXPECT_NE(out.find("<M:a_Username>u</M:a_Username>"), std::string::npos);
    EXPECT_NE(out.find("2001"), std::string::npos);
}

TEST(Masks, HeaderFields) {
    qvp::HeaderFields f = {{"Set-Cookie", "a=1"},
                           {"set-cookie", "b=2"},
                           {"Cookie", "c=3"},
                           {"Authorization", "Basic eA=="},
                           {"Host", "h"}};
    std::string m = kLogMask;
    EXPECT_EQ(maskedHeaderText(f),
              "Set-Cookie: " + m + "\nset-cookie: " + m + "\nCookie: " + m + "\nAuthorization: " + m + "\nHost: h\n");
    // a broken name with white space around it is still the secret header
    qvp::HeaderFields broken = {{"Authorization ", "Basic eA=="}, {"\tCookie", "c=3"}};
    EXPECT_EQ(maskedHeaderText(broken), "Authorization : " + m + "\n\\tCookie: " + m + "\n");
    // a peer's names and values cannot start a line of their own
    qvp::HeaderFields forged = {{"X-A", "1\r\nSet-Cookie: x\x1b[31m"}, {"X\nB", "\xff"}};
    EXPECT_EQ(maskedHeaderText(forged), "X-A: 1\\r\\nSet-Cookie: x\\x1b[31m\nX\\nB: \\xff\n");
}

TEST(Masks, ArbitraryTextNeverCrashesAndKeepsNoSecret) {
    std::mt19937 rng(99);
    const std::string pieces[] = {"<",    ">",   "</", "/>", "a_Password", "x:", "<![CDATA[", "]]>",
                                  "<!--", "-->", "\"", "'",  "value",      " ",  "<?",        "?>"};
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
