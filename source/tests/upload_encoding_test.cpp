/*
 * Checks the encoding of an upload from its smallest step to the whole: Base64, gzip, the text
 * line of one minute, and the package that buildUploadPackage makes from a result dictionary. The
 * helpers series, addSession and result build the input dictionaries, decodeMinutes undoes the
 * encoding so that tests compare plain text, and exceptionName turns a failure into a string.
 * Tests share no data, but the process-wide locale is shared, so tests that change it do so
 * through LocaleScope.
 */
#include "DataBase64.h"
#include "DataGzip.h"
#include "DataSeriesValue.h"
#include "UploadPackage.h"

#include <qvplatform/Error.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <string>

using namespace movelyn;

namespace {

qvp::Bytes bytesOf(const std::string& s) { return qvp::Bytes(s.begin(), s.end()); }

// Undoes encodeMinutes: Base64 first, then a four-byte length, then a gzip stream whose inflated
// size must equal that length. Input that holds just the prefix gives an empty text, and its
// length is not compared here; a caller that cares about it passes lengthOut.
std::string decodeMinutes(const std::string& minutes, std::uint32_t* lengthOut = nullptr) {
    qvp::Bytes raw = dataWithBase64EncodedString(minutes);
    EXPECT_GE(raw.size(), 4u);
    if (raw.size() < 4) return {};
    // Lowest byte first. The top byte is widened to unsigned before the shift, since a value of
    // 128 or more moved up by 24 would not fit a signed int.
    const std::uint32_t len = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
    if (lengthOut) *lengthOut = len;
    qvp::Bytes gz(raw.begin() + 4, raw.end());
    if (gz.empty()) return {};
    auto text = gzipInflate(gz);
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    EXPECT_EQ(text->size(), len);
    return std::string(text->begin(), text->end());
}

// One series as the package builder reads it: a session number, a calculation code, a time span
// and one value per minute.
qvp::Value series(int session, int code, qvp::Array values, double start = 1000, double end = 2000) {
    return qvp::Dict{{"QVDSSessionNum", session},
                     {"QVDSCalculation", code},
                     {"QVDSStartTime", start},
                     {"QVDSEndTime", end},
                     {"QVDSValues", std::move(values)}};
}

// all five series of one session
void addSession(qvp::Array& out, int session, qvp::Array ee, qvp::Array mets, qvp::Array lying, qvp::Array sleep,
                qvp::Array steps, double start = 1000, double end = 2000) {
    // The parameters follow the column order of the minute text, while the codes are 1 for ee, 16
    // for mets, 4 for lying, 2 for sleep and 8 for steps. Steps must stay last, because
    // FailuresTable drops that series with pop_back.
    out.push_back(series(session, 1, std::move(ee), start, end));
    out.push_back(series(session, 16, std::move(mets), start, end));
    out.push_back(series(session, 4, std::move(lying), start, end));
    out.push_back(series(session, 2, std::move(sleep), start, end));
    out.push_back(series(session, 8, std::move(steps), start, end));
}

qvp::Dict result(int sessions, qvp::Array list) {
    return qvp::Dict{{"QVDRStartTime", 1700000000.0}, {"QVDRSessions", sessions}, {"QVDRDataSeries", std::move(list)}};
}

// Gives "name: reason" for a NamedException and an empty string when the build succeeds. An
// exception of another type passes through and fails the calling test.
std::string exceptionName(const qvp::Dict& r) {
    try {
        (void)buildUploadPackage(r);
    } catch (const qvp::NamedException& e) {
        return e.name() + ": " + e.what();
    }
    return "";
}

// Switches the C and C++ global locales for one test; restores them after.
class LocaleScope {
public:
    // Both old locales are taken before the body changes anything. The C name is copied into a
    // string because a later setlocale call may overwrite the buffer it returns.
    explicit LocaleScope(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)), savedCxx_() {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
        if (ok_) {
            // The std::locale constructor throws for a name it does not know. By then the C locale
            // has already changed, so ok() turns false and the destructor still restores both.
            try {
                std::locale::global(std::locale(name));
            } catch (const std::exception&) {
                ok_ = false;
            }
        }
    }
    ~LocaleScope() {
        std::setlocale(LC_ALL, saved_.c_str());
        std::locale::global(savedCxx_);
    }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    std::locale savedCxx_;
    bool ok_ = false;
};

}  // namespace

TEST(Base64, EncodesAndDecodesTable) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    // Each row is checked in both directions. The plain texts grow from 0 to 6 bytes, so every
    // remainder of a division by three occurs: one byte left over gives two padding signs, two
    // bytes give one.
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encoding(bytesOf(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(dataWithBase64EncodedString(c.encoded), bytesOf(c.plain)) << c.encoded;
    }
}

TEST(Base64, LineLengthAndSkippedCharacters) {
    // The 12 bytes become 16 characters, and a full last line gets its newline too.
    EXPECT_EQ(base64Encoding(bytesOf("foobarfoobar"), 8), "Zm9vYmFy\nZm9vYmFy\n");
    // A line breaks only after a whole group of four, so a limit of 6 gives a first line of 8
    // characters. The short last line ends without a newline.
    EXPECT_EQ(base64Encoding(bytesOf("foobarf"), 6), "Zm9vYmFy\nZg==");
    EXPECT_EQ(dataWithBase64EncodedString("Zm9v\nYm Fy\r\n"), bytesOf("foobar"));
    // Decoding ends at the padding, so the group after it adds nothing.
    EXPECT_EQ(dataWithBase64EncodedString("Zg==Zm9v"), bytesOf("f"));
    // All 256 byte values go through once, including zero and those above 127.
    qvp::Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(dataWithBase64EncodedString(base64Encoding(all)), all);
}

TEST(Base64, PrefixAndSuffix) {
    const qvp::Bytes d = bytesOf("abcdef");
    EXPECT_TRUE(hasPrefixBytes(d, "abc", 3));
    EXPECT_FALSE(hasPrefixBytes(d, "abd", 3));
    EXPECT_TRUE(hasSuffixBytes(d, "def", 3));
    // The suffix has 7 bytes and the data 6, so the length has to be checked before any
    // comparison.
    EXPECT_FALSE(hasSuffixBytes(d, "abcdefg", 7));
    // A null pointer or a zero length counts as no match, not as a match with nothing.
    EXPECT_FALSE(hasPrefixBytes(d, nullptr, 3));
    EXPECT_FALSE(hasSuffixBytes(d, "a", 0));
}

TEST(Gzip, RoundTripsAndWritesGzipHeader) {
    // Empty input succeeds with empty output in both directions: no gzip header is written for it
    // and none is demanded.
    EXPECT_EQ(gzipDeflate({}), qvp::Bytes{});
    EXPECT_EQ(gzipInflate({}), qvp::Bytes{});
    std::string big;
    // Makes more than 200 000 characters. The product stays below 400 million, so it fits a 32-bit
    // int.
    for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 10007) + "|";
    for (const std::string& s : {std::string("x"), std::string("1.500|1.250|False|True|12"), big}) {
        auto gz = gzipDeflate(bytesOf(s));
        ASSERT_TRUE(gz);
        // A gzip stream has at least a 10-byte header and an 8-byte trailer; the two bytes checked
        // next are its magic number.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ((*gz)[0], 0x1f);
        EXPECT_EQ((*gz)[1], 0x8b);
        auto back = gzipInflate(*gz);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytesOf(s));
    }
}

TEST(Gzip, DamagedStreamGivesNothing) {
    auto gz = gzipDeflate(bytesOf("some text that compresses some text that compresses"));
    ASSERT_TRUE(gz);
    // The first half keeps a valid header but lacks the end of the stream, while the second case
    // has no header at all. Both must give an empty optional, not partial text.
    qvp::Bytes cut(gz->begin(), gz->begin() + static_cast<long>(gz->size() / 2));
    EXPECT_FALSE(gzipInflate(cut));
    EXPECT_FALSE(gzipInflate(bytesOf("not a stream at all")));
}

// Columns are ee, mets, lying, sleep and steps. The first two get three decimals, any nonzero flag
// is True (2 in the third row), and steps are rounded to a whole number, 7.6 to 8. A value that
// rounds to zero loses its minus sign: -0.0001 becomes 0.000.
TEST(DataSeriesValue, MinuteTextTable) {
    struct Case {
        double ee, mets, lying, sleep, steps;
        const char* text;
    } cases[] = {
        {1.5, 1.25, 0, 1, 12, "1.500|1.250|False|True|12"},
        {0, 0, 0, 0, 0, "0.000|0.000|False|False|0"},
        {1234567.125, 0.0005, 2, 0, 123456, "1234567.125|0.001|True|False|123456"},
        {-0.0001, 3.9999, 1, 1, 7.6, "0.000|4.000|True|True|8"},
    };
    // a large finite value is written in full, never as a placeholder
    {
        DataSeriesValue v;
        v.setEe(1e70);
        v.setSteps(-1e300);
        const std::string text = v.stringValue();
        EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
        const std::size_t first = text.find('|'), last = text.rfind('|');
        ASSERT_NE(first, std::string::npos);
        // 71 integer digits and three fraction digits; a sign and 301 digits
        EXPECT_EQ(first, 75u);
        EXPECT_EQ(text.compare(71, 5, ".000|"), 0);
        // The three fields left unset print as zero and False.
        EXPECT_EQ(text.substr(first, last + 1 - first), "|0.000|False|False|");
        EXPECT_EQ(text.size() - last - 1, 302u);
        EXPECT_EQ(text[last + 1], '-');
    }
    for (const Case& c : cases) {
        DataSeriesValue v;
        v.setEe(c.ee);
        v.setMets(c.mets);
        v.setLyingDown(c.lying);
        v.setSleeping(c.sleep);
        v.setSteps(c.steps);
        EXPECT_EQ(v.stringValue(), c.text);
        EXPECT_EQ(v.description(), std::string("DataSeriesValue: ") + c.text);
    }
}

TEST(DataSeriesValue, DotAndPlainDigitsInDecimalCommaLocale) {
    // Formatting that followed this locale would write 1234,500 for ee, or 12.345 for steps where
    // digits are grouped.
    LocaleScope de("de_DE.UTF-8");
    if (!de.ok()) GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup.sh makes it)";
    DataSeriesValue v;
    v.setEe(1234.5);
    v.setMets(1.25);
    v.setSleeping(1);
    v.setSteps(12345);
    EXPECT_EQ(v.stringValue(), "1234.500|1.250|False|True|12345");
}

TEST(DataSeriesValue, NonFiniteIsReported) {
    DataSeriesValue v;
    EXPECT_TRUE(v.isFinite());
    v.setMets(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(v.isFinite());
    // Puts mets back to a finite number, so that the last check depends on steps alone.
    v.setMets(1);
    v.setSteps(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(v.isFinite());
}

TEST(UploadPackage, EmptySessionIsFourZeroBytes) {
    qvp::Array list;
    // All five series are present but hold no minutes. The text is then empty, and the result is
    // the zero length alone with no gzip stream behind it; AAAAAA== is the Base64 form of four
    // zero bytes.
    addSession(list, 0, {}, {}, {}, {}, {});
    auto pkg = buildUploadPackage(result(1, list));
    ASSERT_TRUE(pkg->Sessions());
    auto sessions = pkg->Sessions()->DataSession();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->Minutes().value_or(""), "AAAAAA==");
}

TEST(UploadPackage, TwoSessionsWithTimesAndTexts) {
    qvp::Array list;
    addSession(list, 0, {1.5, 2.0}, {1.25, 3.0}, {0, 1}, {1, 0}, {12, 0}, 100, 220);
    addSession(list, 1, {0.5}, {1.0}, {0}, {0}, {3}, 300, 360);
    auto pkg = buildUploadPackage(result(2, list));
    EXPECT_EQ(pkg->StartTime()->secondsSince1970, 1700000000.0);
    auto sessions = pkg->Sessions()->DataSession();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->StartTime()->secondsSince1970, 100);
    EXPECT_EQ(sessions[0]->EndTime()->secondsSince1970, 220);
    EXPECT_EQ(sessions[1]->StartTime()->secondsSince1970, 300);
    // Minute i takes element i of each series, and minutes are joined with a question mark. The
    // second minute here is 2.0, 3.0, lying 1, sleep 0 and steps 0.
    EXPECT_EQ(decodeMinutes(*sessions[0]->Minutes()), "1.500|1.250|False|True|12?2.000|3.000|True|False|0");
    EXPECT_EQ(decodeMinutes(*sessions[1]->Minutes()), "0.500|1.000|False|False|3");
}

TEST(UploadPackage, DecimalCommaLocaleStillWritesDots) {
    LocaleScope de("de_DE.UTF-8");
    if (!de.ok()) GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup.sh makes it)";
    qvp::Array list;
    addSession(list, 0, {1.5}, {1.25}, {0}, {1}, {12});
    auto pkg = buildUploadPackage(result(1, list));
    // Repeats the locale check through the whole package path, so that no step after the minute
    // text brings a comma back.
    EXPECT_EQ(decodeMinutes(*pkg->Sessions()->DataSession()[0]->Minutes()), "1.500|1.250|False|True|12");
}

TEST(UploadPackage, LengthPrefixOfLongText) {
    // 70 000 bytes: 0x00011170
    std::string text(70000, 'a');
    std::uint32_t len = 0;
    // The length is above 65535, so the third prefix byte is in use. Stored lowest byte first, it
    // reads 70 11 01 00.
    qvp::Bytes raw = dataWithBase64EncodedString(encodeMinutes(text));
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw[0], 0x70);
    EXPECT_EQ(raw[1], 0x11);
    EXPECT_EQ(raw[2], 0x01);
    EXPECT_EQ(raw[3], 0x00);
    EXPECT_EQ(decodeMinutes(encodeMinutes(text), &len), text);
    EXPECT_EQ(len, 70000u);
}

TEST(UploadPackage, FailuresTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        qvp::Dict input;
        const char* expected;  // name and reason prefix
    };
    // A valid list of two sessions. It serves the count case, is the base of the unknown-code
    // case, and is built without error at the end.
    qvp::Array twoSessions;
    addSession(twoSessions, 0, {1}, {1}, {0}, {0}, {1});
    addSession(twoSessions, 1, {1}, {1}, {0}, {0}, {1});
    qvp::Array unknown = twoSessions;
    unknown.push_back(series(1, 32, {1}));
    qvp::Array missing;
    addSession(missing, 0, {1}, {1}, {0}, {0}, {1});
    // Removes the steps series, the last one that addSession appends.
    missing.pop_back();
    qvp::Array shortSeries;
    // Lying has one value where the other four series have two.
    addSession(shortSeries, 0, {1, 2}, {1, 2}, {0}, {0, 0}, {1, 2});
    qvp::Array gap;
    // Sessions 0 and 2 with a declared count of 3: the hole at 1 is reported as inconsistent data,
    // not as a wrong count.
    addSession(gap, 0, {1}, {1}, {0}, {0}, {1});
    addSession(gap, 2, {1}, {1}, {0}, {0}, {1});
    qvp::Array notFinite;
    addSession(notFinite, 0, {1, nan}, {1, 1}, {0, 0}, {0, 0}, {1, 1});
    qvp::Array negative;
    addSession(negative, -1, {1}, {1}, {0}, {0}, {1});

    Case cases[] = {
        {"count", result(3, twoSessions), "SessionCountMismatch: Processed 2 sessions, but was expecting 3"},
        {"unknown code", result(2, unknown), "UnknownCalculationType: QV Calculation type 32 is unknown!"},
        {"missing series", result(1, missing), "InconsistentDataSeries"},
        {"short series", result(1, shortSeries), "InconsistentDataSeries"},
        {"session gap", result(3, gap), "InconsistentDataSeries"},
        {"not finite", result(1, notFinite), "InconsistentDataSeries"},
        {"negative session", result(1, negative), "InconsistentDataSeries"},
    };
    for (const Case& c : cases) {
        const std::string got = exceptionName(c.input);
        // rfind from position 0 matches only at the start, so a row may give just the exception
        // name and leave the reason open.
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.what << ": " << got;
    }
    // The same list with the right count builds, which ties the first failure to the count alone.
    EXPECT_NO_THROW((void)buildUploadPackage(result(2, twoSessions)));
}

TEST(UploadPackage, LaterSeriesOfSameNameReplacesEarlier) {
    qvp::Array list;
    addSession(list, 0, {1}, {1}, {0}, {0}, {1});
    // A second series with code 1 for session 0. The later value 9 must win, without an error and
    // without a second minute.
    list.push_back(series(0, 1, {9}));
    auto pkg = buildUploadPackage(result(1, list));
    EXPECT_EQ(decodeMinutes(*pkg->Sessions()->DataSession()[0]->Minutes()), "9.000|1.000|False|False|1");
}
