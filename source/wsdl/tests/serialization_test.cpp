// Writing and reading of messages and data contracts, the enumerations, the
// envelope and the plain value forms.
#include "MovelynService.h"

#include <qv_settings.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <clocale>
#include <cmath>

using namespace movelyn;

namespace {

// Both namespaces come from the settings header, so the expected texts below follow the configured
// values instead of repeating them.
const std::string kNs = QV_PARTNER_SERVICE_NAMESPACE;
const std::string kDc = QV_PARTNER_DATACONTRACT_NAMESPACE;

// Stops short of the closing bracket of the root tag, so that a caller can finish it either way:
// "/>" for an envelope without content, ">" for one with a body. The comparisons are on whole
// strings, so the order of the declarations counts too.
std::string envelopeHead() {
    return "<?xml version=\"1.0\"?>\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:MovelynService=\"" +
           kNs +
           "\" "
           "xmlns:ns1=\"" +
           kNs +
           "/Imports\" "
           "xmlns:tns1=\"" +
           kDc +
           "\" "
           "xmlns:tns2=\"http://schemas.microsoft.com/2003/10/Serialization/\" "
           "xmlns:tns3=\"http://schemas.microsoft.com/2003/10/Serialization/Arrays\" xsl:version=\"1.0\"";
}

// A null request leaves the body table empty. A request without fields is still entered under its
// operation name and so gets an element of its own.
std::string body(const std::string& op, std::shared_ptr<Serializable> request) {
    SoapElementTable header, bodyTable;
    if (request) bodyTable.emplace_back(op, request);
    return BasicHttpBinding_IMovelynServiceBinding_envelope::sharedInstance().serializedFormUsingHeaderElements(
        &header, &bodyTable);
}

// The element of one object as text (no envelope).
std::string nodeText(const Serializable& o, const std::string& name, const std::string& prefix = {}) {
    // Once set as the root, the node belongs to the document, and xmlFreeDoc releases both. The
    // buffer is separate and has its own free, after its content has been copied into the string.
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr n = o.xmlNodeForDoc(doc, name, prefix);
    xmlDocSetRootElement(doc, n);
    xmlBufferPtr buf = xmlBufferCreate();
    // Level 0 and format 0 write no indentation or line breaks, so the expected markup is one
    // unbroken line. The prefixes appear without declarations, since those stand on the envelope,
    // which is absent here.
    xmlNodeDump(buf, doc, n, 0, 0);
    std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)));
    xmlBufferFree(buf);
    xmlFreeDoc(doc);
    return s;
}

// Reads an object of T from markup (namespaces declared by the caller).
template <class T>
std::shared_ptr<T> readFrom(const std::string& xml) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    // An ASSERT macro returns without a value and cannot be used in a function that returns one,
    // so the failure is recorded here and the next line leaves by hand.
    EXPECT_NE(doc, nullptr) << xml;
    if (!doc) return nullptr;
    auto o = Serializable::deserializeNode<T>(xmlDocGetRootElement(doc));
    // The tree is freed before the caller looks at the object, so whatever was read must not point
    // into the document.
    xmlFreeDoc(doc);
    return o;
}

// Starts with a space so that it can directly follow a tag name. The prefix a stands for the data
// contracts, i for the schema instance attributes, and x for a namespace that belongs to neither.
const std::string kDecl = " xmlns:a=\"" + std::string(QV_PARTNER_DATACONTRACT_NAMESPACE) +
                          "\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:x=\"urn:other\"";

}  // namespace

// Null tables and empty tables must give the same self-closed root, and both bindings' envelopes
// must write the same text.
TEST(Envelope, EmptyTablesGiveNoHeaderAndNoBody) {
    const std::string want = envelopeHead() + "/>\n";
    EXPECT_EQ(BasicHttpBinding_IMovelynServiceBinding_envelope::sharedInstance().serializedFormUsingHeaderElements(
                  nullptr, nullptr),
              want);
    SoapElementTable empty;
    EXPECT_EQ(WSHttpBinding_IMovelynServiceBinding_envelope::sharedInstance().serializedFormUsingHeaderElements(&empty,
                                                                                                                &empty),
              want);
}

// The password is set first yet written second: the order comes from the message type, not from
// the calls. Text is escaped exactly once, so an ampersand that already begins "&amp;" becomes
// "&amp;amp;", while quotes stay as they are. The two UTF-8 bytes c3 b6 come out as the character
// reference &#xF6;.
TEST(Envelope, LoginRequestWithEscapedText) {
    auto login = std::make_shared<MovelynService_Login>();
    login->setA_Password(std::string("p&amp;<'\">"));
    login->setA_Username(std::string("b\xc3\xb6"));
    const std::string want = envelopeHead() +
                             ">\n"
                             "  <soap:Body>\n"
                             "    <MovelynService:Login>\n"
                             "      <MovelynService:a_Username>b&#xF6;</MovelynService:a_Username>\n"
                             "      <MovelynService:a_Password>p&amp;amp;&lt;'\"&gt;</MovelynService:a_Password>\n"
                             "    </MovelynService:Login>\n"
                             "  </soap:Body>\n"
                             "</soap:Envelope>\n";
    EXPECT_EQ(body("Login", login), want);
    // The envelope is a shared instance, so writing the same request again must not show traces of
    // the previous call.
    EXPECT_EQ(body("Login", login), body("Login", login));
}

// An operation without arguments still has to name itself in the body. With one field set, only
// that field appears; the unset serial number leaves no element.
TEST(Envelope, RequestWithoutFieldsIsEmptyElement) {
    auto t = body("GetServerTimeUTC", std::make_shared<MovelynService_GetServerTimeUTC>());
    EXPECT_NE(t.find("<soap:Body>\n    <MovelynService:GetServerTimeUTC/>\n  </soap:Body>"), std::string::npos) << t;
    auto token = std::make_shared<MovelynService_IsAssociated>();
    token->setA_SecurityToken(std::string("T"));
    t = body("IsAssociated", token);
    EXPECT_NE(
        t.find(
            "<MovelynService:IsAssociated>\n      <MovelynService:a_SecurityToken>T</MovelynService:a_SecurityToken>\n    </MovelynService:IsAssociated>"),
        std::string::npos)
        << t;
}

TEST(Contracts, WireOrderAndPrefixes) {
    tns1_DataSession s;
    // 86400.75 s is one day and three quarters of a second; the written form has whole seconds, so
    // the fraction is dropped and 1970-01-02T00:00:00Z remains.
    s.setStartTime(DateTime{86400.75});
    s.setMinutes(std::string("AAAA"));
    s.setEndTime(DateTime{0});
    EXPECT_EQ(nodeText(s, "DataSession"),
              "<tns1:DataSession><tns1:EndTime>1970-01-01T00:00:00Z</tns1:EndTime><tns1:Minutes>AAAA</tns1:Minutes>"
              "<tns1:StartTime>1970-01-02T00:00:00Z</tns1:StartTime></tns1:DataSession>");

    // Contract fields are written in character order of their full element names, whatever the
    // order of the setters. TimeZoneOffset therefore precedes Time: after the common "Time", 'Z'
    // (0x5A) sorts before the '_' (0x5F) of the escaped bracket.
    tns1_ArmbandConfig a;
    a.setTime(DateTime{0});
    a.setTimeZoneOffset(DateTime{3600});
    a.setCapabilities(tns1_Capabilities_Display);
    EXPECT_EQ(
        nodeText(a, "c"),
        "<tns1:c><tns1:_x003C_Capabilities_x003E_k__BackingField>Display</tns1:_x003C_Capabilities_x003E_k__BackingField>"
        "<tns1:_x003C_TimeZoneOffset_x003E_k__BackingField>1970-01-01T01:00:00Z</tns1:_x003C_TimeZoneOffset_x003E_k__BackingField>"
        "<tns1:_x003C_Time_x003E_k__BackingField>1970-01-01T00:00:00Z</tns1:_x003C_Time_x003E_k__BackingField></tns1:c>");

    tns1_DisplayConfig d;
    // An entry without a value is left out of the list, so three additions give two elements.
    // Whole numbers are written without a decimal point.
    auto bins = std::make_shared<tns3_ArrayOfint>();
    bins->addInt_(3.0);
    bins->addInt_(std::nullopt);
    bins->addInt_(-7.0);
    d.setBinValue(bins);
    d.setWelcomeMessage(std::string("hi"));
    // An empty string is a value and writes an empty element, unlike a field that was never set,
    // which writes nothing.
    d.setCalorieTargetMessage(std::string(""));
    EXPECT_EQ(nodeText(d, "d"),
              "<tns1:d><tns1:_CalorieTargetMessage/><tns1:_WelcomeMessage>hi</tns1:_WelcomeMessage>"
              "<tns1:_x003C_BinValue_x003E_k__BackingField><tns3:int>3</tns3:int><tns3:int>-7</tns3:int>"
              "</tns1:_x003C_BinValue_x003E_k__BackingField></tns1:d>");

    tns1_UserInfo u;
    EXPECT_EQ(nodeText(u, "u"), "<tns1:u/>");
    // 6 is not a known level and has no text. The field counts as set because it is not 0, so its
    // element is written, but empty.
    u.setLogLevel(static_cast<tns1_LogLevel>(6));
    EXPECT_EQ(nodeText(u, "u"), "<tns1:u><tns1:_x003C_LogLevel_x003E_k__BackingField/></tns1:u>");

    MovelynService_UploadData up;
    auto pkg = std::make_shared<tns1_DataPackage>();
    // A list object without entries still writes its element; setting the field to null further
    // down removes it. The field elements take the prefix of the type that declares them:
    // MovelynService for the message, tns1 for the package inside it.
    pkg->setSessions(std::make_shared<tns1_ArrayOfDataSession>());
    up.setA_Result(pkg);
    up.setA_SecurityToken(std::string("tok"));
    EXPECT_EQ(nodeText(up, "UploadData"),
              "<MovelynService:UploadData><MovelynService:a_SecurityToken>tok</MovelynService:a_SecurityToken>"
              "<MovelynService:a_Result><tns1:_x003C_Sessions_x003E_k__BackingField/></MovelynService:a_Result>"
              "</MovelynService:UploadData>");
    pkg->setSessions(nullptr);
    EXPECT_EQ(nodeText(*pkg, "p"), "<tns1:p/>");
}

TEST(Contracts, NumbersAndDatesIgnoreTheProcessLocale) {
    // the decimal-comma locale is installed by the set-up script
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The string returned by setlocale may be overwritten by the next call, so the name is copied
    // before the locale changes.
    std::string saved = old ? old : "C";
    bool haveLocale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    tns1_SubjectConfig s;
    s.setWeight(72.5);
    // Large numbers are written out in full digits, never with an exponent: 1e21 is a 1 and 21
    // zeros.
    s.setHeight(1e21);
    EXPECT_EQ(
        nodeText(s, "s"),
        "<tns1:s><tns1:_x003C_Height_x003E_k__BackingField>1000000000000000000000</tns1:_x003C_Height_x003E_k__BackingField>"
        "<tns1:_x003C_Weight_x003E_k__BackingField>72.5</tns1:_x003C_Weight_x003E_k__BackingField></tns1:s>");
    EXPECT_EQ(soapReadNumber(" 3.25kg"), 3.25);
    // The comma ends the number even where the locale uses it as the decimal sign, so "3,25" gives
    // 3 and not 3.25.
    EXPECT_EQ(soapReadNumber("3,25"), 3.0);
    // The old locale is put back before the missing one is reported, so later tests in this
    // process do not inherit the change. EXPECT macros do not return early, so this line is
    // reached after a mismatch above.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(haveLocale) << "de_DE.UTF-8 missing: run scripts/setup.sh";
}

TEST(Values, NumberTexts) {
    struct Case {
        double v;
        std::optional<std::string> text;
    };
    // Negative zero loses its sign and small values are written without an exponent. NaN and
    // infinity have no text at all, which a caller has to handle as an absent value.
    const Case cases[] = {{0, "0"},
                          {-0.0, "0"},
                          {12, "12"},
                          {-3.5, "-3.5"},
                          {0.1, "0.1"},
                          {1e-7, "0.0000001"},
                          {123456789012.0, "123456789012"},
                          {NAN, std::nullopt},
                          {INFINITY, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(soapNumberText(c.v), c.text) << c.v;
    // Exact equality is meant: the text must carry enough digits to give back the very same
    // double, from 1e-300 up to 6e23.
    for (double v : {0.1, 1.0 / 3, 2.5e-10, 6.02214076e23, -1e-300}) EXPECT_EQ(soapReadNumber(*soapNumberText(v)), v);
}

TEST(Values, NumberReading) {
    struct Case {
        const char* text;
        std::optional<double> v;
    };
    // Reading skips leading spaces and takes the longest decimal prefix, so "12abc" is 12, "1e" is
    // 1 and "0x10" stops at the x with 0. No digits at all also gives 0, even for "inf" and "nan".
    // Only overflow is absent; underflow gives 0.
    const Case cases[] = {
        {"12abc", 12}, {"", 0},    {"abc", 0}, {"  -4.5e2", -450},      {"+7", 7},    {".5", 0.5}, {"5.", 5}, {"1e", 1},
        {"0x10", 0},   {"inf", 0}, {"nan", 0}, {"1e999", std::nullopt}, {"1e-999", 0}};
    for (const auto& c : cases) EXPECT_EQ(soapReadNumber(c.text), c.v) << c.text;
}

TEST(Values, DateReading) {
    struct Case {
        const char* text;
        std::optional<double> v;
    };
    // An offset is subtracted to reach UTC: 01:30:10 at +0130 is 00:00:10, or 10 s. It may be
    // written with or without the colon. A date without a time, a month 13 or an unknown zone
    // letter gives no value.
    const Case cases[] = {{"1970-01-01T00:00:10Z", 10},           {"1970-01-01T02:00:10+02:00", 10},
                          {"1970-01-01T00:00:10.5Z", 10.5},       {"1969-12-31T23:00:10-01:00", 10},
                          {"1970-01-01T01:30:10+0130", 10},       {"yesterday", std::nullopt},
                          {"1970-13-01T00:00:00Z", std::nullopt}, {"1970-01-01", std::nullopt},
                          {"1970-01-01T00:00:00Q", std::nullopt}};
    for (const auto& c : cases) {
        auto d = soapReadDate(c.text);
        if (c.v)
            EXPECT_EQ(d, DateTime{*c.v}) << c.text;
        else
            EXPECT_FALSE(d) << c.text;
    }
    // A text without a zone is read as local time. POSIX counts offsets westward, so UTC+3 lies
    // three hours behind UTC and 00:00:10 there is 03:00:10 UTC, or 10810 s.
    setenv("TZ", "UTC+3", 1);
    tzset();
    EXPECT_EQ(soapReadDate("1970-01-01T00:00:10"), DateTime{10 + 3 * 3600});
    // The C library keeps the zone it last read, so tzset has to follow the removal as well;
    // otherwise later tests would still run in UTC+3.
    unsetenv("TZ");
    tzset();
    // The fraction is cut off, not rounded: .999 s still gives second 30.
    EXPECT_EQ(soapDateText(DateTime{1234567890.999}), "2009-02-13T23:31:30Z");
}

TEST(Enumerations, TextsAndValues) {
    EXPECT_EQ(tns1_LogLevel_fromText(std::string("Informational")), 2);
    EXPECT_EQ(tns1_LogLevel_fromText(std::string("Fatal")), 5);
    // Texts match exactly, case included, and the number of a value is not accepted as its text.
    // Whatever does not match, a missing text among it, gives 0, and 0 has no text in return.
    EXPECT_EQ(tns1_LogLevel_fromText(std::string("fatal")), 0);
    EXPECT_EQ(tns1_LogLevel_fromText(std::string("2")), 0);
    EXPECT_EQ(tns1_LogLevel_fromText(std::nullopt), 0);
    EXPECT_EQ(tns1_LogLevel_toText(tns1_LogLevel_Critical), "Critical");
    EXPECT_EQ(tns1_LogLevel_toText(static_cast<tns1_LogLevel>(0)), "");
    EXPECT_EQ(tns1_LogLevel_toText(static_cast<tns1_LogLevel>(6)), "");
    EXPECT_EQ(tns1_Capabilities_fromText(std::string("Diagnostics")), 3);
    EXPECT_EQ(tns1_Capabilities_fromText(std::string("Display")), 2);
    // Each enumeration knows only its own texts: "Display" is 2 as a capability but unknown, and
    // so 0, as a diagnostics value.
    EXPECT_EQ(tns1_Diagnostics_fromText(std::string("Display")), 0);
    EXPECT_EQ(tns1_DisplayTime_fromText(std::string("Clock12Hour")), 1);
    EXPECT_EQ(tns1_DisplayTime_fromText(std::string("Clock24Hour")), 2);
    EXPECT_EQ(tns1_DisplayTime_fromText(std::string("None")), 0);
    EXPECT_EQ(tns1_DisplayMode_fromText(std::string("Mets")), 3);
    // "Unknown" is a real value sent by name, here 1, and must stay distinct from 0, which stands
    // for absent.
    EXPECT_EQ(tns1_Gender_fromText(std::string("Unknown")), 1);
    EXPECT_EQ(tns1_Handed_fromText(std::string("Left")), 3);
    EXPECT_EQ(tns1_Smoker_fromText(std::string("Nonsmoker")), 2);
    EXPECT_EQ(tns1_EventId_fromText(std::string("Unknown")), 1);
    EXPECT_EQ(tns1_EventId_fromText(std::string(" Unknown")), 0);
    EXPECT_EQ(tns1_ActivityId_fromText(std::string("Unknown")), 1);
    EXPECT_EQ(tns1_ActivityId_toText(tns1_ActivityId_Unknown), "Unknown");
    EXPECT_EQ(tns1_EventId_toText(static_cast<tns1_EventId>(2)), "");
}

// Elements are matched by local name under any prefix or none, and case matters. Of the three hour
// elements, 7 is read first, _hour is ignored, and 8 replaces 7.
TEST(Reading, FieldsByLocalNameLastOneWins) {
    auto t = readFrom<tns1_ReminderTime>(
        "<a:t" + kDecl + "><x:_Minute>5</x:_Minute><a:_Hour>7</a:_Hour><_hour>9</_hour><_Hour>8</_Hour></a:t>");
    EXPECT_EQ(t->Hour(), 8.0);
    EXPECT_EQ(t->Minute(), 5.0);
    // integer fields: a number beyond 32 bits reads as absent
    t = readFrom<tns1_ReminderTime>("<t><_Hour>1e300</_Hour><_Minute>-2147483648</_Minute></t>");
    // 1e300 does not fit, while -2147483648 is the lowest 32-bit value and is kept.
    EXPECT_FALSE(t->Hour());
    EXPECT_EQ(t->Minute(), -2147483648.0);
    auto s = readFrom<tns1_SubjectConfig>(
        "<a:s" + kDecl +
        "><a:_x003C_Gender_x003E_k__BackingField>Unknown</a:_x003C_Gender_x003E_k__BackingField>"
        "<a:_Id>1</a:_Id><a:_Id/></a:s>");
    EXPECT_EQ(s->Gender(), tns1_Gender_Unknown);
    // The last element wins even when it is empty: the second _Id wipes the 1 read before it, and
    // the field is then left out when the object is written again.
    EXPECT_FALSE(s->Id());
    EXPECT_EQ(
        nodeText(*s, "s"),
        "<tns1:s><tns1:_x003C_Gender_x003E_k__BackingField>Unknown</tns1:_x003C_Gender_x003E_k__BackingField></tns1:s>");
    auto none = readFrom<tns1_SubjectConfig>("<s/>");
    // An enumeration never read stays 0, and 0 is not written, so an empty record comes back as an
    // empty element.
    EXPECT_EQ(none->Gender(), 0);
    EXPECT_EQ(nodeText(*none, "s"), "<tns1:s/>");
}

TEST(Reading, ValueKinds) {
    struct Case {
        const char* markup;
        std::optional<bool> b;
        std::optional<std::string> name;
    };
    // Only the exact texts "true" and "false" are booleans; "1", "True" and a leading space all
    // read as absent. String content is unescaped once, CDATA and text are joined, and comments
    // are skipped. An empty string element, or one that carries an xs:string type attribute, reads
    // as absent.
    const Case cases[] = {
        {"<IsAssociated>true</IsAssociated><UserName>a&amp;amp;b</UserName>", true, "a&amp;b"},
        {"<IsAssociated>false</IsAssociated><UserName><![CDATA[<x>]]>y</UserName>", false, "<x>y"},
        {"<IsAssociated>1</IsAssociated><UserName></UserName>", std::nullopt, std::nullopt},
        {"<IsAssociated>True</IsAssociated><UserName i:type=\"xs:string\">z</UserName>", std::nullopt, std::nullopt},
        {"<IsAssociated> true</IsAssociated><!-- c --><UserName>a<!-- c -->b</UserName>", std::nullopt, "ab"},
    };
    for (const auto& c : cases) {
        auto a = readFrom<tns1_Associated>("<a:r" + kDecl + " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">" +
                                           c.markup + "</a:r>");
        EXPECT_EQ(a->IsAssociated(), c.b) << c.markup;
        EXPECT_EQ(a->UserName(), c.name) << c.markup;
    }
    auto e = readFrom<tns1_LogEntry>(
        "<r><_x003C_EventId_x003E_k__BackingField>Unknown</_x003C_EventId_x003E_k__BackingField></r>");
    EXPECT_EQ(e->EventId(), 1);
    e = readFrom<tns1_LogEntry>("<r><_x003C_EventId_x003E_k__BackingField/></r>");
    EXPECT_EQ(e->EventId(), 0);
    auto v = readFrom<tns1_Version>(
        "<r><_x003C_Major_x003E_k__BackingField/><_x003C_Minor_x003E_k__BackingField>2x</_x003C_Minor_x003E_k__BackingField>"
        "<_x003C_Revision_x003E_k__BackingField>1e999</_x003C_Revision_x003E_k__BackingField></r>");
    // An empty number element gives 0, unlike an empty string element, which is absent. The text
    // "2x" gives its leading 2, and the overflowing 1e999 is absent.
    EXPECT_EQ(v->Major(), 0.0);
    EXPECT_EQ(v->Minor(), 2.0);
    EXPECT_FALSE(v->Revision());
}

TEST(Reading, ContractsAndTypeNames) {
    auto r = readFrom<MovelynService_LoginResponse>(
        "<x:LoginResponse" + kDecl +
        "><x:LoginResult i:type=\"a:UserInfo\"><a:_x003C_UserName_x003E_k__BackingField>m</a:_x003C_UserName_x003E_k__BackingField>"
        "<a:_x003C_SubjectConfig_x003E_k__BackingField i:nil=\"true\"/></x:LoginResult></x:LoginResponse>");
    ASSERT_TRUE(r->LoginResult());
    EXPECT_EQ(r->LoginResult()->UserName(), "m");
    // The nil attribute is not honoured: the element still produces an object, merely one without
    // any field set.
    ASSERT_TRUE(r->LoginResult()->SubjectConfig());
    EXPECT_FALSE(r->LoginResult()->SubjectConfig()->Weight());

    // A type attribute must name the expected contract. Each of these fails in its own way: right
    // name in a foreign namespace, a different contract, an undeclared prefix, and an unknown bare
    // name. The field is then absent, not an empty object.
    const char* absent[] = {"i:type=\"x:UserInfo\"", "i:type=\"a:Associated\"", "i:type=\"q:UserInfo\"",
                            "i:type=\"Nothing\""};
    for (const char* t : absent) {
        auto o = readFrom<MovelynService_LoginResponse>("<LoginResponse" + kDecl + "><LoginResult " + t +
                                                        "/></LoginResponse>");
        EXPECT_FALSE(o->LoginResult()) << t;
    }
    // Without a prefix, the name is accepted in the form of the C++ class, tns1_UserInfo.
    auto plain = readFrom<MovelynService_LoginResponse>("<LoginResponse" + kDecl +
                                                        "><LoginResult i:type=\"tns1_UserInfo\"/></LoginResponse>");
    EXPECT_TRUE(plain->LoginResult());

    auto list = readFrom<tns1_ArrayOfReminder>(
        "<a:l" + kDecl +
        "><a:Reminder><a:_Message>one</a:_Message></a:Reminder><a:Other/>"
        "<a:Reminder i:type=\"x:Reminder\"><a:_Message>dropped</a:_Message></a:Reminder>"
        "<x:Reminder><a:_Message>two</a:_Message><a:_x003C_Time_x003E_k__BackingField><a:_Hour>7</a:_Hour></a:_x003C_Time_x003E_k__BackingField></x:Reminder></a:l>");
    auto items = list->Reminder();
    // Four children leave two entries: the element with another name is skipped, and the one whose
    // type does not match is dropped without leaving a null in its place. The foreign prefix on
    // the last one does no harm, since entries go by local name.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->Message(), "one");
    EXPECT_EQ(items[1]->Message(), "two");
    EXPECT_EQ(items[1]->Time()->Hour(), 7.0);

    auto ints = readFrom<tns3_ArrayOfint>("<l><int>1</int><int>x</int><int>3e10</int><int i:type=\"xs:int\" " + kDecl +
                                          ">4</int><int>-2</int></l>");
    // "x" reads as 0 and stays in the list, while 3e10 exceeds 32 bits and is dropped, as is the
    // entry that carries a type attribute. Five elements thus give three numbers.
    EXPECT_EQ(ints->int_(), (std::vector<double>{1, 0, -2}));
}

TEST(Messages, ResponsesWithoutResults) {
    auto a = readFrom<MovelynService_AssociateResponse>(
        "<AssociateResponse><AssociateResult>true</AssociateResult></AssociateResponse>");
    EXPECT_EQ(a->AssociateResult(), true);
    a = readFrom<MovelynService_AssociateResponse>(
        "<AssociateResponse><AssociateResult>yes</AssociateResult></AssociateResponse>");
    // Absent, not false: a caller can tell an unreadable answer from a refusal.
    EXPECT_FALSE(a->AssociateResult());
    a = readFrom<MovelynService_AssociateResponse>("<AssociateResponse/>");
    EXPECT_FALSE(a->AssociateResult());
    auto l = readFrom<MovelynService_LogoutResponse>("<LogoutResponse><anything>1</anything></LogoutResponse>");
    // This response type declares no fields, so an unexpected child is ignored without an error.
    EXPECT_TRUE(l->fields().empty());
}

TEST(Messages, RoundTripOfAUserRecord) {
    auto u = std::make_shared<tns1_UserInfo>();
    u->setSecurityToken(std::string("tok&<"));
    u->setHasDisplay(true);
    auto reminders = std::make_shared<tns1_ArrayOfReminder>();
    auto r = std::make_shared<tns1_Reminder>();
    r->setMessage(std::string("walk"));
    reminders->addReminder(r);
    // A null entry is accepted here but not written, which is why one reminder, not two, is
    // expected after reading.
    reminders->addReminder(nullptr);
    u->setReminders(reminders);
    auto resp = std::make_shared<MovelynService_GetUserInfoResponse>();
    resp->setGetUserInfoResult(u);
    std::string text = nodeText(*resp, "GetUserInfoResponse");
    std::string declared = text;
    // The written node uses prefixes it does not declare, so declarations are put in before the
    // first '>', the end of the root's start tag. The made-up URIs suffice because fields are
    // matched by local name.
    declared.insert(declared.find(' ') == std::string::npos ? declared.find('>') : declared.find('>'),
                    " xmlns:MovelynService=\"urn:m\" xmlns:tns1=\"urn:t\"");
    auto back = readFrom<MovelynService_GetUserInfoResponse>(declared);
    ASSERT_TRUE(back->GetUserInfoResult());
    EXPECT_EQ(back->GetUserInfoResult()->SecurityToken(), "tok&<");
    EXPECT_EQ(back->GetUserInfoResult()->HasDisplay(), true);
    ASSERT_EQ(back->GetUserInfoResult()->Reminders()->Reminder().size(), 1u);
}
