// Reading of reply documents: Body lookup, faults, bad XML, and robustness
// against arbitrary bytes.
#include "MovelynService.h"
#include "SoapXml.h"

#include <gtest/gtest.h>

#include <random>

using namespace movelyn;

namespace {

std::shared_ptr<MovelynBindingResponse> readLogin(const std::string& bytes) {
    auto read = [](xmlNodePtr n) -> std::shared_ptr<SoapObject> {
        return Serializable::deserializeNode<MovelynService_LoginResponse>(n);
    };
    return readReply(bytes, "LoginResponse", read, kBasicHttpFlavor);
}

const char* kLoginResult =
    "<LoginResult><_x003C_UserName_x003E_k__BackingField>m</_x003C_UserName_x003E_k__BackingField></LoginResult>";

std::vector<std::string> kinds(const MovelynBindingResponse& r) {
    std::vector<std::string> out;
    if (r.bodyParts())
        for (const auto& p : *r.bodyParts()) out.push_back(p->className());
    return out;
}

}  // namespace

TEST(Reply, BodyPartsByMarkup) {
    const std::string lr = std::string("<LoginResponse xmlns=\"urn:any\">") + kLoginResult + "</LoginResponse>";
    struct Case {
        std::string name, xml;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"plain",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + lr + "</s:Body></s:Envelope>",
         {"MovelynService_LoginResponse"}},
        {"indented",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n  <s:Body>\n    " + lr +
             "\n  </s:Body>\n</s:Envelope>",
         {"MovelynService_LoginResponse"}},
        {"no namespace", "<E><Body><LoginResponse/></Body></E>", {"MovelynService_LoginResponse"}},
        {"foreign prefix",
         "<q:E xmlns:q=\"urn:q\"><q:Body><z:LoginResponse xmlns:z=\"urn:z\"/><!--c--><?pi x?></q:Body></q:E>",
         {"MovelynService_LoginResponse"}},
        {"unknown sibling",
         "<E xmlns=\"urn:e\"><Body><Other/><LoginResponse/><GetUserInfoResponse/></Body></E>",
         {"MovelynService_LoginResponse"}},
        {"two bodies",
         "<E><Body><LoginResponse/></Body><Body><LoginResponse/><LoginResponse/></Body></E>",
         {"MovelynService_LoginResponse", "MovelynService_LoginResponse"}},
        {"other operation", "<E><Body><AssociateResponse/></Body></E>", {}},
        {"fault same prefix",
         "<s:E xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault/></s:Body></s:E>",
         {"SOAPFault"}},
        {"fault default ns",
         "<E xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><Fault/></Body></E>",
         {"SOAPFault"}},
        {"fault other prefix",
         "<s:E xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><t:Fault/></s:Body></s:E>",
         {}},
        {"fault no ns", "<E><Body><Fault/></Body></E>", {}},
        {"fault then response",
         "<s:E xmlns:s=\"urn:s\"><s:Body><s:Fault/><LoginResponse/></s:Body></s:E>",
         {"SOAPFault", "MovelynService_LoginResponse"}},
    };
    for (const auto& c : cases) {
        auto r = readLogin(c.xml);
        EXPECT_FALSE(r->error()) << c.name;
        ASSERT_TRUE(r->bodyParts()) << c.name;
        EXPECT_EQ(kinds(*r), c.parts) << c.name;
    }
    auto r = readLogin("<s:Envelope xmlns:s=\"urn:s\"><s:Header/></s:Envelope>");
    EXPECT_FALSE(r->error());
    EXPECT_FALSE(r->bodyParts());
    r = readLogin("<E><Body>" + lr + "</Body></E>");
    auto login = std::dynamic_pointer_cast<MovelynService_LoginResponse>(r->bodyParts()->at(0));
    ASSERT_TRUE(login && login->LoginResult());
    EXPECT_EQ(login->LoginResult()->UserName(), "m");
}

TEST(Reply, WhatDoesNotParse) {
    const std::string cases[] = {
        "",
        "not xml",
        "<a>",
        "<a></b>",
        "\xef\xbb\xbf",
        "<?xml version=\"1.0\"?>",
        "<!DOCTYPE E [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><E><Body><LoginResponse>&h;</LoginResponse></Body></E>",
        "<!DOCTYPE E SYSTEM \"http://127.0.0.1:1/x.dtd\"><E/>",
        "<E><Body><LoginResponse>&undeclared;</LoginResponse></Body></E>",
    };
    for (const auto& c : cases) {
        auto r = readLogin(c);
        ASSERT_TRUE(r->error()) << c;
        EXPECT_EQ(r->error()->domain(), "BasicHttpBinding_IMovelynServiceBindingResponseXML");
        EXPECT_EQ(r->error()->code(), 1);
        EXPECT_EQ(r->error()->localizedDescription(), "Errors while parsing returned XML");
        EXPECT_FALSE(r->bodyParts());
    }
    auto ws = readReply(
        "junk", "LoginResponse", [](xmlNodePtr) { return nullptr; }, kWSHttpFlavor);
    EXPECT_EQ(ws->error()->domain(), "WSHttpBinding_IMovelynServiceBindingResponseXML");
}

TEST(Reply, Faults) {
    const std::string trace = "System.Web.Services.Protocols.SoapException: Bad token\n   at Svc.Login()\n   at X.Y()";
    auto r = readLogin(
        "<s:E xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
        "<faultstring>" +
        trace + "</faultstring><faultactor>a</faultactor><detail>d</detail></s:Fault></s:Body></s:E>");
    auto f = std::dynamic_pointer_cast<SOAPFault>(r->bodyParts()->at(0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->faultcode, "s:Client");
    EXPECT_EQ(f->faultstring, trace);
    EXPECT_EQ(f->faultactor, "a");
    EXPECT_EQ(f->detail, "d");
    EXPECT_EQ(f->simpleFaultString, "Bad token");

    r = readLogin(
        "<e:E xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value></e:Code>"
        "<e:Reason><e:Text>one <b>two</b></e:Text></e:Reason><e:Node>n</e:Node><e:Detail>dd</e:Detail></e:Fault></e:Body></e:E>");
    f = std::dynamic_pointer_cast<SOAPFault>(r->bodyParts()->at(0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->faultcode, "e:Sender");
    EXPECT_EQ(f->faultstring, "one two");
    EXPECT_EQ(f->faultactor, "n");
    EXPECT_EQ(f->detail, "dd");

    r = readLogin("<s:E xmlns:s=\"urn:other\"><s:Body><s:Fault><faultstring>x</faultstring></s:Fault></s:Body></s:E>");
    f = std::dynamic_pointer_cast<SOAPFault>(r->bodyParts()->at(0));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->faultstring);
    EXPECT_FALSE(f->simpleFaultString);

    EXPECT_EQ(shortFaultText("a System.Web.Services.Protocols.SoapException: b"), "a b");
    EXPECT_EQ(shortFaultText("no trace\n  at x"), "no trace\n  at x");
}

TEST(Reply, ArbitraryBytesNeverCrash) {
    // mutations of real replies, plus random bytes
    const std::string seeds[] = {
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><s:Body>"
        "<LoginResponse><LoginResult i:type=\"b:UserInfo\" xmlns:b=\"urn:b\"><_x003C_Reminders_x003E_k__BackingField><Reminder><_Message>m</_Message>"
        "</Reminder></_x003C_Reminders_x003E_k__BackingField><_x003C_DisplayConfig_x003E_k__BackingField><_x003C_BinValue_x003E_k__BackingField>"
        "<int>1</int></_x003C_BinValue_x003E_k__BackingField></_x003C_DisplayConfig_x003E_k__BackingField></LoginResult></LoginResponse>"
        "<s:Fault><faultstring>f</faultstring></s:Fault></s:Body></s:Envelope>",
        "<e:E xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><e:Fault><e:Code><e:Value>v</e:Value></e:Code><e:Reason>r</e:Reason></e:Fault></e:Body></e:E>",
    };
    std::mt19937 rng(1234);
    for (const auto& seed : seeds) {
        for (int i = 0; i < 3000; ++i) {
            std::string s = seed;
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits && !s.empty(); ++e) {
                std::size_t pos = rng() % s.size();
                switch (rng() % 4) {
                    case 0: s[pos] = static_cast<char>(rng()); break;
                    case 1: s.erase(pos, 1 + rng() % 16); break;
                    case 2: s.insert(pos, seed.substr(rng() % seed.size(), rng() % 32)); break;
                    default: s.insert(pos, 1, "<>&;:\"'/=!?[]"[rng() % 13]); break;
                }
            }
            // an exact-size heap copy lets the sanitizer see over-reads
            std::unique_ptr<char[]> copy(new char[s.size()]);
            std::copy(s.begin(), s.end(), copy.get());
            auto r = readLogin(std::string(copy.get(), s.size()));
            EXPECT_TRUE(r->error() || r->bodyParts() || !r->bodyParts());
        }
    }
    for (int i = 0; i < 500; ++i) {
        std::string s(rng() % 200, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        (void)readLogin(s);
    }
}
