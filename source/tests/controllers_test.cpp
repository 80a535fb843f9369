// The controllers' own rules: clock offsets, display kind, reminder lists,
// and the dictionaries built from the member's record.
#include "ArmbandController.h"
#include "QuendraBackendController.h"

#include <qvtest/ScopedZone.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

using namespace movelyn;

// The table covers both signs and the edges around a half. 19800 s is 5.5 h and gives 6, while
// -12600 s is -3.5 h and gives -4, where adding a half and flooring would give -3. 1799 s stays at
// 0 and 1800 s already gives 1.
TEST(ArmbandClock, OffsetRoundsHalvesAwayFromZero) {
    const struct {
        long seconds;
        std::int32_t hours;
    } cases[] = {{0, 0},      {3600, 1}, {-3600, -1}, {19800, 6},  {-12600, -4}, {20700, 6},
                 {-9000, -3}, {1799, 0}, {1800, 1},   {-1800, -1}, {50400, 14},  {-43200, -12}};
    for (const auto& c : cases) EXPECT_EQ(ArmbandController::hoursFromOffset(c.seconds), c.hours) << c.seconds;
}

// The system zone at fixed instants: the offset sent with the time, the
// next change and the offset after it.
TEST(ArmbandClock, SystemZonesAtFixedInstants) {
    // A fixed instant keeps the expected transitions stable, since "next" depends on where the
    // search starts.
    const std::int64_t jan15 = 1768478400;  // 2026-01-15 12:00 UTC
    // hoursAfter is read only when a transition is found, so the 0 in the rows with nullopt is a
    // filler and not an expected offset.
    const struct {
        const char* zone;
        std::int32_t hoursNow;
        std::optional<std::int64_t> next;
        std::int32_t hoursAfter;
    } cases[] = {
        {"Europe/Berlin", 1, 1774746000, 2},
        {"America/St_Johns", -4, 1772947800, -3},    // -3:30, then -2:30
        {"Australia/Adelaide", 11, 1775320200, 10},  // +10:30, then +9:30
        {"Asia/Kolkata", 6, std::nullopt, 0},        // +5:30, no transitions
        {"UTC", 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The zone is set before the clock is made and stays in force until the end of the pass,
        // because the offset and transition queries below must both run under it.
        qvtest::ScopedZone zone(c.zone);
        const auto clock = ArmbandController::systemClock();
        EXPECT_EQ(ArmbandController::hoursFromOffset(clock.utcOffsetAt(jan15)), c.hoursNow) << c.zone;
        const auto next = clock.nextTransitionAfter(jan15);
        EXPECT_EQ(next, c.next) << c.zone;
        // A failed EXPECT does not end the test, so next may be empty even where a transition was
        // expected. The check keeps *next valid.
        if (next) {
            // The transition instant itself must already count as the new period. For Berlin the
            // offset at 1774746000 is 2 h, not the 1 h that held one second earlier.
            EXPECT_EQ(ArmbandController::hoursFromOffset(clock.utcOffsetAt(*next)), c.hoursAfter) << c.zone;
        }
    }
}

// Bit 2 gives kind 1 and bit 32 gives kind 2. With both set (34) bit 2 wins, so it has to be
// tested first. Bits 8 and 16 neither give a kind nor disturb one: 8 | 16 yields none, 32 | 8
// still yields 2.
TEST(ArmbandDisplay, KindFromCapabilities) {
    const struct {
        std::uint32_t caps;
        std::optional<std::uint32_t> kind;
    } cases[] = {{0, std::nullopt}, {2, 1u}, {32, 2u}, {34, 1u}, {8 | 16, std::nullopt}, {2 | 8, 1u}, {32 | 8, 2u}};
    for (const auto& c : cases) EXPECT_EQ(ArmbandController::displayKindForCapabilities(c.caps), c.kind) << c.caps;
}

TEST(ArmbandReminders, PaddedToSixAndReadInBaseTen) {
    // A null msg leaves the message key out of the dictionary altogether, so the test can tell an
    // absent message from a present one.
    auto entry = [](const char* time, const char* msg) {
        qvp::Dict d{{kQVReminderTime, qvp::Value(time)}};
        if (msg) d.set(kQVReminderMsg, msg);
        return qvp::Value(d);
    };
    // The sizes cover an empty list, partly filled ones, an exact fit and an overfull one. With 8
    // entries the last two are dropped, as the result always has six.
    for (std::size_t n : {0u, 1u, 4u, 6u, 8u}) {
        qvp::Array in;
        // Entries at odd positions carry a message, so the check below also shows that messages
        // stay with their own entry.
        for (std::size_t i = 0; i < n; ++i) in.push_back(entry("0705", i % 2 ? "walk" : nullptr));
        const qvp::Array out = ArmbandController::armbandReminders(in);
        // This has to be an ASSERT: the loop below indexes six elements and would read past the
        // end of a shorter result.
        ASSERT_EQ(out.size(), 6u) << n;
        for (std::size_t i = 0; i < 6; ++i) {
            const qvp::Dict& e = out[i].asDict();
            if (i < n) {
                EXPECT_TRUE(e.get(kQVReminderTime).isNumber());
                EXPECT_EQ(e.get(kQVReminderTime).asInt32(), 705);  // never octal 453
                EXPECT_EQ(e.contains(kQVReminderMsg), i % 2 == 1);
            } else {
                // A slot without a reminder holds the number -1 and no message. Zero would not do
                // as the mark, because "0000" is midnight and a real reminder time.
                EXPECT_EQ(e.get(kQVReminderTime).asInt32(), -1) << n << " " << i;
                EXPECT_FALSE(e.contains(kQVReminderMsg));
            }
        }
    }
    // a number stays as it is, a text that is no time is left for the framework
    qvp::Array odd{qvp::Dict{{kQVReminderTime, 1330}}, entry("7:05", nullptr)};
    // Only a text of digits such as "0705" is turned into a number. 1330 is already one, and
    // "7:05" comes through as the same string rather than being cut to 7 or replaced by -1.
    const qvp::Array out = ArmbandController::armbandReminders(odd);
    EXPECT_EQ(out[0].asDict().get(kQVReminderTime).asInt32(), 1330);
    EXPECT_EQ(out[1].asDict().get(kQVReminderTime).asString(), "7:05");
}

// --- the member's record

namespace {

// Builds a complete record that yields both a subject and a display dictionary. Each call makes
// new objects, so a test can spoil one field and know that this field alone caused the result.
std::shared_ptr<tns1_UserInfo> member() {
    auto info = std::make_shared<tns1_UserInfo>();
    info->setUserName(std::string("member1"));
    info->setSecurityToken(std::string("tok"));
    auto s = std::make_shared<tns1_SubjectConfig>();
    // Differs from the user name on purpose, so a test can see which of the two ended up in a
    // dictionary or was returned as an id.
    s->setId(std::string("other-id"));
    s->setHeight(181.0);
    s->setWeight(77.5);
    s->setDateOfBirth(DateTime{652579200});  // 1990-09-06 00:00 UTC
    s->setGender(tns1_Gender_Male);
    s->setHanded(tns1_Handed_Left);
    s->setSmoker(tns1_Smoker_Nonsmoker);
    info->setSubjectConfig(s);
    auto d = std::make_shared<tns1_DisplayConfig>();
    d->setCalorieTarget(2500.0);
    d->setStepsTarget(10000.0);
    d->setModerateTarget(30.0);
    d->setModerateThreshold(3.0);
    d->setVigorousTarget(20.0);
    d->setVigorousThreshold(6.5);
    d->setDisplayTime(tns1_DisplayTime_Clock12Hour);
    d->setDisplayMode(tns1_DisplayMode_Mets);
    d->setWelcomeMessage(std::string("Hi"));
    d->setStepsTargetMessage(std::string("Steps!"));
    auto bins = std::make_shared<tns3_ArrayOfint>();
    // The bins run 0, 10, 20 up to 230, so a value also tells its position.
    for (int i = 0; i < 24; ++i) bins->addInt_(i * 10.0);
    d->setBinValue(bins);
    d->setBinValuesValid(true);
    info->setDisplayConfig(d);
    return info;
}

// Without an hour and a minute the reminder gets no time object at all, which is a different case
// from a time object with one part unset. A null msg leaves the message unset.
std::shared_ptr<tns1_Reminder> reminder(std::optional<double> hour, std::optional<double> minute, const char* msg) {
    auto r = std::make_shared<tns1_Reminder>();
    if (hour || minute) {
        auto t = std::make_shared<tns1_ReminderTime>();
        t->setHour(hour);
        t->setMinute(minute);
        r->setTime(t);
    }
    if (msg) r->setMessage(std::string(msg));
    return r;
}

}  // namespace

TEST(MemberRecord, SubjectFromTheRecord) {
    // The birth date is written as a local day, so the zone must be fixed for "19900906" to hold
    // on any machine.
    qvtest::ScopedZone zone("UTC");
    QuendraBackendController q;
    EXPECT_FALSE(q.subjectConfig());  // no record yet
    q.setUserInfo(member());
    auto s = q.subjectConfig();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get(kQVSubject).asString(), "member1");  // the user name, not the subject's id
    EXPECT_EQ(s->get(kQVHeight).asDouble(), 181.0);
    EXPECT_EQ(s->get(kQVWeight).asDouble(), 77.5);
    EXPECT_EQ(s->get(kQVDob).asString(), "19900906");
    EXPECT_EQ(s->get(kQVGender).asUInt32(), 1u);
    EXPECT_EQ(s->get(kQVHanded).asUInt32(), 2u);
    EXPECT_EQ(s->get(kQVSmoker).asUInt32(), 1u);
}

// The account's id is the subject configuration's, apart from its user
// name, which a rename changes; none without one.
TEST(MemberRecord, TheAccountsIdIsTheSubjectsOwn) {
    QuendraBackendController q;
    EXPECT_FALSE(q.accountId());  // no record yet
    q.setUserInfo(member());
    EXPECT_EQ(q.accountId(), std::optional<std::string>("other-id"));
    EXPECT_EQ(q.userId(), std::optional<std::string>("member1"));
    // Both forms of a missing id must give no account id, and the user name must not step in for
    // it.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto info = member();
        info->SubjectConfig()->setId(none);
        q.setUserInfo(info);
        EXPECT_FALSE(q.accountId());
    }
    // Here the whole subject configuration is gone, so the lookup has to cope with a null pointer
    // before it gets to the id.
    auto bare = member();
    bare->setSubjectConfig(nullptr);
    q.setUserInfo(bare);
    EXPECT_FALSE(q.accountId());
}

// New York is four hours behind UTC on that date, so 1990-09-06 00:00 UTC is 20:00 on 5 September
// there and the text becomes "19900905".
TEST(MemberRecord, DateOfBirthIsTheLocalDay) {
    qvtest::ScopedZone zone("America/New_York");
    auto info = member();
    const auto d = QuendraBackendController::buildSubjectConfig(*info);
    EXPECT_EQ(d.get(kQVDob).asString(), "19900905");  // midnight UTC is the evening before
}

// One missing or unknown field is enough to withhold the whole subject. NaN has its own row
// because it is a value that is set, so a test for presence alone would let it through.
TEST(MemberRecord, IncompleteSubjectIsNotAvailable) {
    qvtest::ScopedZone zone("UTC");
    struct Case {
        const char* name;
        std::function<void(tns1_SubjectConfig&)> change;
    };
    const Case cases[] = {
        {"gender unknown", [](tns1_SubjectConfig& s) { s.setGender(tns1_Gender_Unknown); }},
        {"handed unset", [](tns1_SubjectConfig& s) { s.setHanded(tns1_Handed_unset); }},
        {"smoker unknown", [](tns1_SubjectConfig& s) { s.setSmoker(tns1_Smoker_Unknown); }},
        {"no birth date", [](tns1_SubjectConfig& s) { s.setDateOfBirth(std::nullopt); }},
        {"no height", [](tns1_SubjectConfig& s) { s.setHeight(std::nullopt); }},
        {"no weight", [](tns1_SubjectConfig& s) { s.setWeight(std::nullopt); }},
        {"weight NaN", [](tns1_SubjectConfig& s) { s.setWeight(std::nan("")); }},
    };
    for (const auto& c : cases) {
        auto info = member();
        // The change is made before the record is handed over, and each case has its own
        // controller, so nothing carries over from the case before.
        c.change(*info->SubjectConfig());
        QuendraBackendController q;
        q.setUserInfo(info);
        EXPECT_FALSE(q.subjectConfig()) << c.name;
    }
    // unknown and unset give 0 in the dictionary itself
    auto info = member();
    info->SubjectConfig()->setGender(tns1_Gender_Unknown);
    info->SubjectConfig()->setHanded(tns1_Handed_unset);
    info->SubjectConfig()->setSmoker(tns1_Smoker_unset);
    // The builder itself does not refuse an incomplete record: it writes 0 for these fields.
    // Withholding the result is left to subjectConfig(), so a direct caller of the builder has to
    // check for zeros.
    const auto d = QuendraBackendController::buildSubjectConfig(*info);
    EXPECT_EQ(d.get(kQVGender).asUInt32(), 0u);
    EXPECT_EQ(d.get(kQVHanded).asUInt32(), 0u);
    EXPECT_EQ(d.get(kQVSmoker).asUInt32(), 0u);
    // no subject configuration, no user name
    QuendraBackendController q;
    // A fresh record is needed here, as the one above has had its gender, hand and smoker fields
    // changed and would be refused for those.
    info = member();
    info->setSubjectConfig(nullptr);
    q.setUserInfo(info);
    EXPECT_FALSE(q.subjectConfig());
    info = member();
    // The user name fills the subject key, so without it the dictionary would have no identity
    // even though the subject configuration is complete.
    info->setUserName(std::nullopt);
    q.setUserInfo(info);
    EXPECT_FALSE(q.subjectConfig());
}

TEST(MemberRecord, DisplayFromTheRecord) {
    QuendraBackendController q;
    EXPECT_FALSE(q.displayConfig());
    q.setUserInfo(member());
    auto d = q.displayConfig();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get(kQVEETarget).asDouble(), 2500.0);
    EXPECT_EQ(d->get(kQVStepsTarget).asDouble(), 10000.0);
    EXPECT_EQ(d->get(kQVModTarget).asDouble(), 30.0);
    EXPECT_EQ(d->get(kQVModThreshold).asDouble(), 3.0);
    EXPECT_EQ(d->get(kQVVigTarget).asDouble(), 20.0);
    EXPECT_EQ(d->get(kQVVigThreshold).asDouble(), 6.5);  // the record's vigorous threshold
    EXPECT_EQ(d->get(kQVDisplayTime).asUInt32(), 0u);
    EXPECT_EQ(d->get(kQVDisplayMode).asUInt32(), 2u);
    EXPECT_EQ(d->get(kQVWelcomeMsg).asString(), "Hi");
    EXPECT_EQ(d->get(kQVStepsGoalMsg).asString(), "Steps!");
    // The record sets no calorie message, and an unset message leaves its key out instead of
    // storing an empty text.
    EXPECT_FALSE(d->contains(kQVEEGoalMsg));
    EXPECT_FALSE(d->contains(kQVnDeviceKey));  // the armband step adds the kind
    ASSERT_EQ(d->get(kQVBinValues).asArray().size(), 24u);
    EXPECT_EQ(d->get(kQVBinValues).asArray()[23].asDouble(), 230.0);
    EXPECT_TRUE(d->get(kQVBinValuesValid).asBool());
}

// Unset enumerations fall back to a default here: the time to 1, as for the 24-hour clock, and the
// mode to 0, as for none. Unlike an unset gender or hand, they do not make the dictionary
// unavailable.
TEST(MemberRecord, DisplayEnumerations) {
    const struct {
        tns1_DisplayTime time;
        std::uint32_t timeValue;
        tns1_DisplayMode mode;
        std::uint32_t modeValue;
    } cases[] = {
        {tns1_DisplayTime_Clock12Hour, 0, tns1_DisplayMode_None, 0},
        {tns1_DisplayTime_Clock24Hour, 1, tns1_DisplayMode_Vigorous, 1},
        {tns1_DisplayTime_unset, 1, tns1_DisplayMode_Mets, 2},
        {tns1_DisplayTime_unset, 1, tns1_DisplayMode_unset, 0},
    };
    for (const auto& c : cases) {
        auto info = member();
        info->DisplayConfig()->setDisplayTime(c.time);
        info->DisplayConfig()->setDisplayMode(c.mode);
        QuendraBackendController q;
        q.setUserInfo(info);
        auto d = q.displayConfig();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->get(kQVDisplayTime).asUInt32(), c.timeValue);
        EXPECT_EQ(d->get(kQVDisplayMode).asUInt32(), c.modeValue);
    }
}

// The valid flag in the dictionary is true only if the record's flag is true, there are exactly 24
// bins and all are finite. Bad bins merely clear the flag; the display configuration as a whole
// stays available.
TEST(MemberRecord, BinsValidOnlyWithTwentyFourFiniteOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> bins;
        std::optional<bool> flag;
        bool valid;
    };
    std::vector<double> ok(24, 5.0), shortList(23, 5.0), longList(25, 5.0), withNan(24, 5.0), withInf(24, 5.0);
    // One bad value in an otherwise full list is enough, and the two sit at different positions so
    // that a check of the first bin alone would fail.
    withNan[3] = nan;
    withInf[20] = inf;
    const Case cases[] = {
        {"24 finite", ok, true, true},           {"23", shortList, true, false}, {"25", longList, true, false},
        {"NaN", withNan, true, false},           {"inf", withInf, true, false},  {"flag false", ok, false, false},
        {"flag unset", ok, std::nullopt, false}, {"none", {}, true, false},
    };
    for (const auto& c : cases) {
        auto info = member();
        auto bins = std::make_shared<tns3_ArrayOfint>();
        for (double v : c.bins) bins->addInt_(v);
        // The "none" case passes a null list rather than an empty one, so the count must not be
        // taken without checking the pointer.
        info->DisplayConfig()->setBinValue(c.bins.empty() ? nullptr : bins);
        info->DisplayConfig()->setBinValuesValid(c.flag);
        QuendraBackendController q;
        q.setUserInfo(info);
        auto d = q.displayConfig();
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->get(kQVBinValuesValid).asBool(), c.valid) << c.name;
    }
}

// Targets and thresholds are required numbers: one that is absent or NaN withholds the whole
// display dictionary, in contrast to bad bins.
TEST(MemberRecord, DisplayWithoutATargetIsNotAvailable) {
    const std::function<void(tns1_DisplayConfig&)> changes[] = {
        [](tns1_DisplayConfig& d) { d.setCalorieTarget(std::nullopt); },
        [](tns1_DisplayConfig& d) { d.setStepsTarget(std::nullopt); },
        [](tns1_DisplayConfig& d) { d.setModerateThreshold(std::nan("")); },
        [](tns1_DisplayConfig& d) { d.setVigorousThreshold(std::nullopt); },
    };
    for (const auto& change : changes) {
        auto info = member();
        change(*info->DisplayConfig());
        QuendraBackendController q;
        q.setUserInfo(info);
        EXPECT_FALSE(q.displayConfig());
    }
    auto info = member();
    info->setDisplayConfig(nullptr);
    QuendraBackendController q;
    q.setUserInfo(info);
    EXPECT_FALSE(q.displayConfig());
}

TEST(MemberRecord, Reminders) {
    auto info = member();
    QuendraBackendController q;
    q.setUserInfo(info);
    // A record without a reminder list gives an empty array, not an absent result, so callers can
    // tell "no reminders" from "no record".
    auto none = q.reminders();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto list = std::make_shared<tns1_ArrayOfReminder>();
    list->addReminder(reminder(7, 5, "walk"));
    list->addReminder(reminder(13, 30, nullptr));
    // A minute of -1 marks the reminder as unset, and it is dropped even though it has a valid
    // hour and a message.
    list->addReminder(reminder(9, -1, "unset"));
    list->addReminder(reminder(std::nullopt, std::nullopt, "midnight"));  // absent counts as 0
    list->addReminder(reminder(22, -1, nullptr));
    list->addReminder(reminder(0, 59, "late"));
    // The list is added after setUserInfo() and the record is not set again. The controller must
    // therefore share this object and read it on each call; a copy or a cached array would still
    // be empty.
    info->setReminders(list);
    auto r = q.reminders();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 4u);  // six of which two are unset
    const std::pair<const char*, const char*> expected[] = {
        {"0705", "walk"}, {"1330", nullptr}, {"0000", "midnight"}, {"0059", "late"}};
    // The kept reminders stay in their original order, with hour and minute each padded to two
    // digits: 7 and 5 become "0705", 0 and 59 become "0059".
    for (std::size_t i = 0; i < 4; ++i) {
        const qvp::Dict& e = (*r)[i].asDict();
        EXPECT_EQ(e.get(kQVReminderTime).asString(), expected[i].first);
        if (expected[i].second)
            EXPECT_EQ(e.get(kQVReminderMsg).asString(), expected[i].second);
        else
            EXPECT_FALSE(e.contains(kQVReminderMsg));
    }
    // the armband's list: padded, in base 10
    const qvp::Array armband = ArmbandController::armbandReminders(*r);
    // Four reminders survive, so slots 4 and 5 are padding. "0059" becomes 59, the leading zeros
    // being lost once the time is a number.
    ASSERT_EQ(armband.size(), 6u);
    EXPECT_EQ(armband[0].asDict().get(kQVReminderTime).asInt32(), 705);
    EXPECT_EQ(armband[3].asDict().get(kQVReminderTime).asInt32(), 59);
    EXPECT_EQ(armband[5].asDict().get(kQVReminderTime).asInt32(), -1);
}

// The short fault text becomes the description shown, while the full one with its stack trace is
// kept unchanged under "faultstring". The fault's unset parts leave no keys behind, and the code
// is 0 because the fault code is text and is kept under its own key.
TEST(MemberRecord, ErrorFromSoapFault) {
    SOAPFault f;
    f.faultcode = "s:Client";
    f.faultstring = "System.Web.Services.Protocols.SoapException: Bad token\n   at X.Y()";
    f.simpleFaultString = "Bad token";
    qvp::Error e = QuendraBackendController::errorFromSoapFault(f);
    EXPECT_EQ(e.domain(), "SOAPFault");
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.userInfo().get("faultcode").asString(), "s:Client");
    EXPECT_EQ(e.userInfo().get("faultstring").asString(), *f.faultstring);
    EXPECT_FALSE(e.userInfo().contains("faultactor"));
    EXPECT_FALSE(e.userInfo().contains("detail"));
    EXPECT_EQ(e.localizedDescription(), "Bad token");
}
