/*
 * Exercises the static helpers of QVArmband without opening an armband: the builders of "set"
 * command lines, the date checks, the subject clean-up and the error factory. Tables of cases
 * drive most tests, and in those for command lines a null expected line stands for a refusal. The
 * reason for a refusal is read from the log, which a Lines object captures for as long as it
 * lives. Ages depend on the current day, so a HostAt object holds the host clock still while they
 * are computed.
 */
#include "QVArmband.h"

#include "LogDriver.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

// every framework log line, all levels, through the system log
struct Lines {
    // The capture member is constructed before this body runs, so it already exists when the log
    // settings change.
    Lines() { (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr); }
    qvp::LogCapture capture;
    bool has(const std::string& s) const { return capture.contains(s); }
};

// local noon of y-m-d as the host clock
int64_t localNoon(int y, int m, int d) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 2026-6-15 is stored as 126, 5, 15.
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    // A negative value makes mktime work out whether daylight saving applies on that date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Holds the host clock at one instant for the life of the object. The destructor takes the fixed
// source away again, so it does not leak into later tests.
struct HostAt {
    explicit HostAt(int64_t t) {
        // The time is captured by value, since the callback outlives the constructor's parameter.
        QVArmband::setHostTimeSource([t] { return t; });
    }
    ~HostAt() { QVArmband::setHostTimeSource(nullptr); }
};

}  // namespace

TEST(Builders, CodedSettings) {
    struct Case {
        bool (*fn)(uint32_t, std::string*);
        uint32_t value;
        const char* line;  // null: refused
        const char* log;
    };
    // Smoker and handed codes are swapped on the way to the armband: 1 is sent as 2 and 2 as 1.
    // Sex and display codes go out unchanged.
    const std::vector<Case> cases = {
        {QVArmband::buildSmokerCmd, 0, "set smoker 0", nullptr},
        {QVArmband::buildSmokerCmd, 1, "set smoker 2", nullptr},
        {QVArmband::buildSmokerCmd, 2, "set smoker 1", nullptr},
        {QVArmband::buildSmokerCmd, 3, nullptr, "Invalid uSmokerStatus value: 3"},
        {QVArmband::buildHandedCmd, 1, "set handed 2", nullptr},
        {QVArmband::buildHandedCmd, 2, "set handed 1", nullptr},
        {QVArmband::buildHandedCmd, 3, nullptr, "Invalid uHanded value: 3"},
        {QVArmband::buildGenderCmd, 1, "set sex 1", nullptr},
        {QVArmband::buildGenderCmd, 2, "set sex 2", nullptr},
        {QVArmband::buildGenderCmd, 3, nullptr, "Invalid uGender value: 3"},
        {QVArmband::buildDisplayTimeCmd, 0, "set display1224 0", nullptr},
        {QVArmband::buildDisplayTimeCmd, 1, "set display1224 1", nullptr},
        {QVArmband::buildDisplayTimeCmd, 2, nullptr, "Invalid uDisplayTime value: 2"},
    };
    for (const auto& c : cases) {
        Lines log;
        // The marker text shows that a refused value leaves the caller's string as it was.
        std::string line = "untouched";
        EXPECT_EQ(c.fn(c.value, &line), c.line != nullptr);
        if (c.line) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_EQ(line, "untouched");
            EXPECT_TRUE(log.has(c.log)) << c.log;
        }
    }
}

TEST(Builders, Dates) {
    struct Case {
        uint32_t y, m, d;
        bool valid;
    };
    // 2000 is divisible by 400 and has a 29 February; 1900 is divisible by 100 only and has none.
    // A zero day is accepted with a month or with a zero month, but a zero month with a real day,
    // as in 2001/0/5, is not.
    for (const auto& c : std::vector<Case>{{2000, 2, 29, true},
                                           {2004, 2, 29, true},
                                           {1900, 2, 29, false},
                                           {2001, 4, 31, false},
                                           {1899, 12, 31, false},
                                           {1900, 1, 1, true},
                                           {2048, 0, 0, true},
                                           {0, 0, 0, true},
                                           {2012, 4, 0, true},
                                           {2001, 13, 1, false},
                                           {2001, 0, 5, false},
                                           {1900, 2, 28, true}})
        EXPECT_EQ(QVArmband::isValidDate(c.y, c.m, c.d), c.valid) << c.y << "/" << c.m << "/" << c.d;
    EXPECT_TRUE(QVArmband::isLeapYear(2000));
    EXPECT_FALSE(QVArmband::isLeapYear(2100));
}

TEST(Builders, DayOfBirthAndAge) {
    HostAt now(localNoon(2026, 6, 15));
    struct Case {
        // Packed as year * 10000 + month * 100 + day, so 19700315 is 15 March 1970; the birth line
        // puts the month first.
        uint32_t dob;
        const char* birth;  // null: refused
        const char* age;
    };
    // The builder is stricter than isValidDate: 19700400 has a zero day, which isValidDate accepts
    // for 2012/4/0, yet it is refused here.
    const std::vector<Case> cases = {
        {19700315, "set birth 3 15 1970", "set age 56"},
        {19700615, "set birth 6 15 1970", "set age 56"},  // birthday today
        {19700616, "set birth 6 16 1970", "set age 55"},  // tomorrow
        {0, "set birth 0 0 2048", "set age 0"},           // the unset form
        {20480000, nullptr, nullptr},                     // valid, but in the future
        {19700400, nullptr, nullptr},                     // day 0 of a month
        {19000229, nullptr, nullptr},
        {20270101, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Lines log;
        std::string birth, age;
        EXPECT_EQ(QVArmband::buildDayOfBirthCmd(c.dob, &birth, &age), c.birth != nullptr) << c.dob;
        if (c.birth) {
            EXPECT_EQ(birth, c.birth);
            EXPECT_EQ(age, c.age);
        } else {
            EXPECT_TRUE(log.has("Invalid or out of range DOB: " + std::to_string(c.dob)));
        }
    }
}

TEST(Builders, TextLines) {
    std::string empty, blank = "   ", text = "Hi there";
    // A null setting name gives an empty optional; the calls below dereference the result, so they
    // rely on a line being returned.
    EXPECT_FALSE(QVArmband::buildStringCmd(nullptr, &text).has_value());
    EXPECT_EQ(*QVArmband::buildStringCmd("welcomemsg", &text), "set welcomemsg Hi there");
    // Empty, blank and null texts are all sent as the single character \x01, so the line still
    // carries a value.
    EXPECT_EQ(*QVArmband::buildStringCmd("welcomemsg", &empty), std::string("set welcomemsg \x01"));
    EXPECT_EQ(*QVArmband::buildStringCmd("welcomemsg", &blank), std::string("set welcomemsg \x01"));
    EXPECT_EQ(*QVArmband::buildStringCmd("subject", nullptr), std::string("set subject \x01"));
}

TEST(Builders, TheSubjectAsTheArmbandKeepsIt) {
    // At most 24 characters are kept, counted after blanks are collapsed and accented letters
    // reduced to plain ones. A character with no plain form becomes one question mark, not one for
    // each of its bytes.
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {
        {"member", "member"},
        {"Zo\u00eb \u00d8deg\u00e5rd-M\u00fcller", "Zoe Odegard-Muller"},
        {"alexandra.konstantinopoulou@example.org", "alexandra.konstantinopou"},
        {"\u5c71\u7530 \u82b1\u5b50", "?? ??"},
        {"exactly twenty-four char", "exactly twenty-four char"},
        // a blank at the cut is not kept, nor are runs of blanks or controls
        {"twenty-three characters and more", "twenty-three characters"},
        {"  two   blanks\tand\ra line\nbreak  ", "two blanks and a line br"},
        {"   ", ""},
        {"\\0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QVArmband::armbandSubject(c.given), c.kept) << c.given;
}

TEST(Builders, CanonicalDates) {
    // 2026-03-08 10:00 UTC and 04:30 UTC around a -5 to -4 change
    const int64_t ten = 1772964000;   // 2026-03-08T10:00:00Z
    const int64_t half = 1772944200;  // 2026-03-08T04:30:00Z
    EXPECT_EQ(QVArmband::canonicalDateGMT(ten, -5), 20260308u);
    EXPECT_EQ(QVArmband::canonicalDateGMT(ten, -4), 20260308u);
    // 04:30 UTC is 23:30 of the previous day at -5 but 00:30 of the same day at -4, so one hour of
    // offset changes the date.
    EXPECT_EQ(QVArmband::canonicalDateGMT(half, -5), 20260307u);
    EXPECT_EQ(QVArmband::canonicalDateGMT(half, -4), 20260308u);
    EXPECT_EQ(QVArmband::canonicalDateGMT(0, 0), 19700101u);
}

TEST(Builders, SubjectValidity) {
    qvp::Dict d;
    EXPECT_FALSE(QVArmband::isValidSubjectConfig(nullptr));
    EXPECT_FALSE(QVArmband::isValidSubjectConfig(&d));
    d.set("QVDob", uint32_t{19700315});
    d.set("QVHeight", uint32_t{70});
    d.set("QVWeight", uint32_t{150});
    d.set("QVGender", uint32_t{1});
    d.set("QVHanded", uint32_t{2});
    d.set("QVSmoker", uint32_t{1});
    EXPECT_TRUE(QVArmband::isValidSubjectConfig(&d));
    // A smoker value of 0 makes the whole configuration invalid, although buildSmokerCmd accepts 0
    // by itself.
    d.set("QVSmoker", uint32_t{0});
    EXPECT_FALSE(QVArmband::isValidSubjectConfig(&d));
}

TEST(Builders, ErrorObjects) {
    qvp::Error e = QVArmband::errorWithCode(15, "Error while querying armband: 21, busy");
    EXPECT_EQ(e.domain(), qvp::kGeneralErrorDomain);
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(e.localizedDescription(), "Error while querying armband: 21, busy");
}
