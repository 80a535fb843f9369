// The synchronisation's rules with no window, no socket and no armband:
// whose armband it is, the order of the steps, what a quit still lets run,
// what a failure says. The armband steps go to a host of the test's own, the
// partner calls and the armband calls to plain fakes.
#include "SyncFlow.h"

#include <quovera/QVErrors.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

using namespace movelyn;

// --- whose armband it is

TEST(DecideOwner, OnlyTheServiceNamingTheMembersIdIsTheMembersArmband) {
    // Two layers of optional are kept apart: the outer one is empty when the service gave no
    // answer, the inner boolean is empty when an answer came without it. This helper always makes
    // an answer, so the "no answer" case passes nullopt itself.
    auto said = [](std::optional<bool> associated, std::optional<std::string> name) {
        return std::optional<Association>(Association{associated, std::move(name)});
    };
    const std::string zoe = "Zo\u00eb M\u00fcller";
    const std::string longId = "alexandra.konstantinopoulos@example.org";
    const std::string prefix = "alexandra.konstantinopou";  // 24 characters: the armband form of longId
    const std::string yamada = "\u5c71\u7530 \u82b1\u5b50";
    // The ids have to match whole and exactly. The accented and the plain spelling differ in both
    // directions, and so do the 24-character prefix and the full id. Two empty ids are equal as
    // strings and still give Another, because a member without an id owns nothing. The boolean is
    // weighed before the name: false gives Nobody even when the member is named.
    const struct {
        const char* name;
        std::optional<std::string> member;
        std::optional<Association> answer;
        Owner owner;
    } cases[] = {
        {"named the member", zoe, said(true, zoe), Owner::Member},
        {"named the member beyond ASCII", yamada, said(true, yamada), Owner::Member},
        // another account whose id the armband keeps in the same form
        {"the lossy form of another's name", std::string("Zoe Muller"), said(true, zoe), Owner::Another},
        {"the accented name of another's", zoe, said(true, std::string("Zoe Muller")), Owner::Another},
        {"the 24-character prefix of another's", prefix, said(true, longId), Owner::Another},
        {"the longer id of a 24-character one's", longId, said(true, prefix), Owner::Another},
        {"another CJK name", std::string("\u4f50\u85e4 \u592a\u90ce"), said(true, yamada), Owner::Another},
        {"associated, naming no one", zoe, said(true, std::nullopt), Owner::Another},
        {"associated, and the member has no id", std::string(), said(true, std::string()), Owner::Another},
        {"associated, no member", std::nullopt, said(true, zoe), Owner::Another},
        {"not associated", zoe, said(false, std::nullopt), Owner::Nobody},
        {"not associated, though it names the member", zoe, said(false, zoe), Owner::Nobody},
        // no answer, or one without its boolean: not "not associated"
        {"no answer", zoe, std::nullopt, Owner::Unknown},
        {"no boolean", zoe, said(std::nullopt, std::nullopt), Owner::Unknown},
        {"a name and no boolean", zoe, said(std::nullopt, zoe), Owner::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(decideOwner(c.member, c.answer), c.owner) << c.name;
}

// --- the flow

namespace {

// The partner service as the flow sees it: what each call answers.
class FakePartner : public PartnerCalls {
public:
    std::optional<std::string> userId() const override { return member; }
    // The calls that ask or change something at the service are written down with their serial, so
    // a test can check their number and order. The plain getters below leave no trace.
    std::optional<Association> isAssociated(const std::string& serial) override {
        calls.push_back("IsAssociated " + serial);
        return association;
    }
    bool associate(const std::string& serial) override {
        calls.push_back("Associate " + serial);
        return associates;
    }
    bool uploadData(const qvp::Dict&) override {
        calls.push_back("UploadData");
        if (duringUpload) duringUpload();
        return uploads;
    }
    std::optional<qvp::Dict> subjectConfig() const override { return subject; }
    std::optional<qvp::Dict> displayConfig() const override { return display; }
    std::optional<qvp::Array> reminders() const override { return reminderList; }
    const std::optional<ServiceFailure>& lastFailure() const override { return failure; }

    // The defaults describe a sync in which everything goes well: the armband is the member's, the
    // upload is confirmed and every record is there. A test changes only the answer it is about.
    std::optional<std::string> member = std::string("member");
    std::optional<Association> association = Association{true, std::string("member")};
    bool associates = true;
    bool uploads = true;
    std::function<void()> duringUpload;
    std::optional<qvp::Dict> subject = qvp::Dict{{"QVSubject", "member"}};
    std::optional<qvp::Dict> display = qvp::Dict{{"QVDisplayStepGoal", 9000}};
    std::optional<qvp::Array> reminderList = qvp::Array{qvp::Dict{{"QVReminderTime", 705}}};
    std::optional<ServiceFailure> failure;
    std::vector<std::string> calls;
};

// The armband's side beside its steps: what the last search found, and the
// stops and closes asked for.
class FakeArmband : public ArmbandCalls {
public:
    // Stops and closes are counted apart, because a quit has to stop the armband while an end
    // screen has to close it without a stop.
    void requestStop() override { ++stops; }
    void closeArmband() override { ++closes; }
    bool moreThanOneArmband() const override { return moreThanOne; }
    bool armbandInUse() const override { return inUse; }
    qvp::Error noArmbandError() const override { return qvp::Error("QVErrorDomain", QV_ERROR_INVALID_HANDLE); }
    bool armbandDisconnected() const override { return disconnected; }
    // Gives no image for an armband that answers normally, so a sync in these tests never turns to
    // a kept image after its configuration read. Only the bootloader call below can offer one.
    std::optional<PendingImage> pendingFirmwareForArmband(const qvp::Dict&) override { return std::nullopt; }
    // The error is not looked at. The image set by the test is given each time, so whether to ask
    // at all is left to the flow.
    std::optional<PendingImage> pendingFirmwareForBootloader(const std::optional<qvp::Error>&) override {
        return bootloaderImage;
    }
    KeptFirmwareProblem keptFirmwareProblem() override { return problem; }

    int stops = 0;
    int closes = 0;
    bool moreThanOne = false;
    bool inUse = false;
    bool disconnected = false;
    std::optional<PendingImage> bootloaderImage;
    KeptFirmwareProblem problem = KeptFirmwareProblem::Missing;
};

class Host : public SyncHost {
public:
    // The state is read at the moment of the notice, so the list holds the states in the order a
    // window would be told of them.
    void syncChanged() override { states.push_back(flow->state()); }
    // Nothing is run. The step is only written down, and the test plays the armband by calling the
    // flow's result methods itself. Both lists grow together, so arguments[3] belongs to steps[3].
    void runStep(ArmbandStep step, const qvp::Value& argument) override {
        steps.push_back(armbandStepName(step));
        arguments.push_back(argument);
    }
    void cancelQueuedSteps() override { ++cancels; }
    // Held back until runPosted, so a test can look at the flow between a posting and its effect.
    void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void log(const std::string& text) override { logged.push_back(text); }
    void updatePercentDone(double percent) override { percents.push_back(percent); }
    // Each function is taken off the queue before it runs, because it may post another one. The
    // loop goes on until those have run too.
    void runPosted() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }

    // Not owned, and null until the fixture sets it. The flow needs its host when it is built, so
    // the way back can only be filled in afterwards.
    SyncFlow* flow = nullptr;
    std::vector<SyncState> states;
    std::vector<std::string> steps;
    std::vector<qvp::Value> arguments;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> logged;
    std::vector<double> percents;
    int cancels = 0;
};

class Flow : public ::testing::Test {
protected:
    void SetUp() override { host.flow = &flow; }

    // from the start to both configurations, the armband's subject given
    void toOwner(const std::string& subject = "member") {
        // Each call plays one answer, and the next is valid only because the flow has asked for
        // it: find, then the subject, then the armband's configuration. The last one asks the
        // partner before it returns, so the state afterwards depends on the fake's association:
        // WritingSubject, AskingOwner or Failed.
        flow.start();
        flow.armbandFound();
        flow.gotSubjectConfig(qvp::Dict{{"QVSubject", subject}});
        flow.gotArmbandConfig(qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    }
    // the member's own armband, to the data read
    void toData() {
        toOwner();
        flow.userInfoDidUpdate();
        flow.displayDidUpdate();
        flow.remindersDidUpdate();
        // A fatal check in a helper leaves only the helper. Callers therefore wrap it in
        // ASSERT_NO_FATAL_FAILURE, or the test would go on from the wrong state.
        ASSERT_EQ(flow.state(), SyncState::ReadingData);
    }
    // on to the clear of a confirmed upload
    void toClear() {
        ASSERT_NO_FATAL_FAILURE(toData());
        // The upload happens inside this call, and the fake's confirmation moves the flow to
        // Clearing. With partner.uploads false it would end in Failed instead.
        flow.gotArmbandData(qvp::Dict{{"QVDRSessions", std::uint32_t(1)}});
        ASSERT_EQ(flow.state(), SyncState::Clearing);
    }

    // These three stand before the flow because it is built on references to them. Members are
    // built in this order and destroyed in reverse, so the flow never outlives what it refers to.
    FakePartner partner;
    FakeArmband armband;
    Host host;
    SyncFlow flow{host, partner, armband};
};

}  // namespace

TEST_F(Flow, TheStepsFollowInTheirOrderAndTheServiceIsAskedEveryTime) {
    // the armband keeps the member's own id: still the service decides
    toOwner("member");
    EXPECT_EQ(partner.calls, std::vector<std::string>{"IsAssociated 4200117"});
    flow.userInfoDidUpdate();
    flow.displayDidUpdate();
    flow.remindersDidUpdate();
    // An empty result is uploaded like any other: UploadData is in the calls checked below.
    flow.gotArmbandData(qvp::Dict{});
    flow.dataDidClear();
    flow.firmwareUpgradeNotNeeded();
    flow.didSetClock();
    // Ten steps against twelve states: deciding the owner and uploading are work with the partner
    // and not armband steps, Done asks for nothing, and ReadingConfigurations alone covers two
    // steps.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"find", "fetchSubjectConfig", "fetchArmbandConfig",
                                                    "updateUserInfo", "updateDisplay", "updateReminders",
                                                    "fetchArmbandData", "clearData", "upgradeFirmware", "setClock"}));
    // the subject written is the member's record's, not the armband's
    EXPECT_EQ(host.arguments[3].asDict().get("QVSubject").asString(), "member");
    // Index 4 is updateDisplay, whose goal of 9000 comes from the partner's display record.
    EXPECT_EQ(host.arguments[4].asDict().get("QVDisplayStepGoal").asInt64(), 9000);
    EXPECT_EQ(partner.calls, (std::vector<std::string>{"IsAssociated 4200117", "UploadData"}));
    EXPECT_EQ(host.states,
              (std::vector<SyncState>{SyncState::Finding, SyncState::ReadingConfigurations, SyncState::DecidingOwner,
                                      SyncState::WritingSubject, SyncState::WritingDisplay, SyncState::WritingReminders,
                                      SyncState::ReadingData, SyncState::Uploading, SyncState::Clearing,
                                      SyncState::CheckingFirmware, SyncState::SettingClock, SyncState::Done}));
    // The charge arrives as the number 87 in the armband's configuration and is given out as text
    // for display.
    EXPECT_EQ(flow.batteryCharge(), "87");
    EXPECT_FALSE(flow.running());
    EXPECT_EQ(armband.stops, 0);
    // a result that is not the running step's moves nothing
    flow.dataDidClear();
    flow.didSetClock();
    EXPECT_EQ(flow.state(), SyncState::Done);
    EXPECT_EQ(host.steps.size(), 10u);
}

// The end screen lets the armband go, so that a program of another session
// can take it; the next sync's search opens it again.
TEST_F(Flow, TheArmbandIsClosedAtEveryEndScreenAndOnlyThere) {
    const qvp::Error failed("QVErrorDomain", 15);
    const struct {
        const char* name;
        // Each function takes the flow from Clearing, where toClear leaves it, to an end. Together
        // they cover both ways to succeed and a failure from either side.
        std::function<void(SyncFlow&)> toEnd;
        SyncState end;
    } cases[] = {
        {"success",
         [](SyncFlow& f) {
             f.dataDidClear();
             f.firmwareUpgradeNotNeeded();
             f.didSetClock();
         },
         SyncState::Done},
        {"success after an upgrade",
         [](SyncFlow& f) {
             f.dataDidClear();
             f.firmwareWillUpgrade();
             f.firmwareUpgraded();
         },
         SyncState::Done},
        {"an armband error", [&](SyncFlow& f) { f.armbandError(failed); }, SyncState::Failed},
        {"a partner-service error", [](SyncFlow& f) { f.webServiceFailed(std::nullopt); }, SyncState::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all the cases, so the count starts again for each. Every round
        // also starts a new sync from the end the last one reached, Failed as well as Done.
        armband.closes = 0;
        ASSERT_NO_FATAL_FAILURE(toClear());
        // held from the search to the end screen
        EXPECT_EQ(armband.closes, 0);
        c.toEnd(flow);
        EXPECT_EQ(flow.state(), c.end);
        EXPECT_EQ(armband.closes, 1);
    }
    // not found: nothing is held, and nothing stays held
    armband.closes = 0;
    // Even when another program holds the armband and none was taken, the end screen asks for the
    // close, once.
    armband.inUse = true;
    flow.start();
    flow.armbandNotFound();
    EXPECT_EQ(armband.closes, 1);
    // "Try Again" searches again; the closes were not stops
    flow.start();
    EXPECT_EQ(host.steps.back(), "find");
    EXPECT_EQ(armband.stops, 0);
}

TEST_F(Flow, AfterAnUpgradeTheClockIsNotSet) {
    ASSERT_NO_FATAL_FAILURE(toClear());
    flow.dataDidClear();
    // Tells the flow that an image is really being written. From here until firmwareUpgraded,
    // firmwareWriting is true, and the percentage is passed on to the host.
    flow.firmwareWillUpgrade();
    EXPECT_TRUE(flow.firmwareWriting());
    flow.updatePercentDone(43);
    EXPECT_EQ(host.percents, std::vector<double>{43});
    flow.firmwareUpgraded();
    EXPECT_EQ(flow.state(), SyncState::Done);
    EXPECT_FALSE(flow.firmwareWriting());
    // The last step is still upgradeFirmware: the flow went straight to Done and asked for no
    // setClock.
    EXPECT_EQ(host.steps.back(), "upgradeFirmware");
}

TEST_F(Flow, AnArmbandNobodyOwnsIsAskedAboutAndAssociatedOnYes) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "refused");
        partner.association = Association{false, std::nullopt};
        partner.associates = confirmed;
        // Both rounds use one partner, so its calls are emptied to keep the exact list below to
        // this round.
        partner.calls.clear();
        toOwner("someone");
        EXPECT_EQ(flow.state(), SyncState::AskingOwner);
        EXPECT_EQ(flow.owner(), Owner::Nobody);
        // The member's yes. Until it comes no Associate call is made, and the flow waits in
        // AskingOwner without asking for a further step.
        flow.associate();
        EXPECT_EQ(partner.calls, (std::vector<std::string>{"IsAssociated 4200117", "Associate 4200117"}));
        if (confirmed) {
            EXPECT_EQ(flow.state(), SyncState::WritingSubject);
            EXPECT_EQ(host.steps.back(), "updateUserInfo");
        } else {
            EXPECT_EQ(flow.state(), SyncState::Failed);
            // A refused association counts as the partner's failure and not the armband's, which
            // decides how the failure is headed.
            EXPECT_TRUE(flow.failure().webService);
            ASSERT_TRUE(flow.failure().error);
            EXPECT_EQ(flow.failure().error->domain(), kQuendraFailedAssociation);
        }
    }
}

TEST_F(Flow, AnotherAccountsArmbandIsAskedAboutAndNothingOfItIsRead) {
    partner.association = Association{true, std::string("newowner")};
    toOwner("member");
    EXPECT_EQ(flow.state(), SyncState::AskingOwner);
    EXPECT_EQ(flow.owner(), Owner::Another);
    // The signed-in member's id, not "newowner", the account the service named.
    EXPECT_EQ(flow.account(), "member");
    // The search and the two configuration reads, and nothing after them: no write and no data
    // read before the owner is settled.
    EXPECT_EQ(host.steps.size(), 3u);
    // "No" quits: nothing more
    flow.requestQuit();
    EXPECT_EQ(host.steps.size(), 3u);
    // A yes that comes after the quit has no effect, and the calls checked below show no
    // Associate.
    flow.associate();
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_EQ(partner.calls, std::vector<std::string>{"IsAssociated 4200117"});
}

TEST_F(Flow, NoAnswerOrOneWithoutItsBooleanIsAPartnerServiceError) {
    // The second answer names the member and still does not count, because a name does not stand
    // in for the missing boolean. Treating either as "not associated" would offer the member an
    // armband that may be somebody else's.
    for (const std::optional<Association>& answer :
         {std::optional<Association>(), std::optional<Association>(Association{std::nullopt, std::string("member")})}) {
        partner.association = answer;
        toOwner("someone");
        EXPECT_EQ(flow.state(), SyncState::Failed);
        EXPECT_TRUE(flow.failure().webService);
        ASSERT_TRUE(flow.failure().error);
        EXPECT_EQ(flow.failure().error->domain(), kQuendraFailedAssociation);
        EXPECT_EQ(host.steps.back(), "fetchArmbandConfig");
        EXPECT_FALSE(flow.running());
    }
}

TEST_F(Flow, ARecordWithoutSubjectOrDisplayIsAPartnerServiceError) {
    // The missing record is noticed when its write is due. Without a subject the flow fails before
    // updateUserInfo is asked for; without a display, further down, it fails only after the
    // subject has been written.
    partner.subject.reset();
    toOwner();
    ASSERT_TRUE(flow.failure().error);
    EXPECT_EQ(flow.failure().error->domain(), kSubjectConfigNotAvailable);
    EXPECT_EQ(host.steps.back(), "fetchArmbandConfig");

    partner.subject = qvp::Dict{{"QVSubject", "member"}};
    partner.display.reset();
    toOwner();
    flow.userInfoDidUpdate();
    ASSERT_TRUE(flow.failure().error);
    EXPECT_EQ(flow.failure().error->domain(), kDisplayConfigNotAvailable);
    EXPECT_EQ(host.steps.back(), "updateUserInfo");
    EXPECT_TRUE(flow.failure().webService);
}

TEST_F(Flow, AQuitDuringAStepStopsTheArmbandAndLetsNothingFollowIt) {
    toData();
    flow.requestQuit();
    // A quit works in two places: the host drops the steps still waiting in its queue, and the
    // armband is told to stop the one that runs.
    EXPECT_EQ(host.cancels, 1);
    EXPECT_EQ(armband.stops, 1);
    EXPECT_TRUE(flow.quitRequested());
    // the step's result, should one still come, moves on to nothing
    flow.gotArmbandData(qvp::Dict{});
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_EQ(host.steps.back(), "fetchArmbandData");
    // The data that came after the quit was not uploaded, as no UploadData follows the first
    // question.
    EXPECT_EQ(partner.calls, std::vector<std::string>{"IsAssociated 4200117"});
    // nor does a failure give a screen
    flow.armbandError(qvp::Error("QVErrorDomain", 15));
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    // A quit is final for this flow: a new start asks for no search.
    flow.start();
    EXPECT_EQ(host.steps.back(), "fetchArmbandData");
}

TEST_F(Flow, TheConfigurationsAreReadOneAtATimeAndNoneAfterAQuit) {
    flow.start();
    flow.armbandFound();
    // The second read waits for the first one's result. Had both been asked for at once, a quit
    // between them could not have held the second back.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"find", "fetchSubjectConfig"}));
    flow.requestQuit();
    EXPECT_EQ(armband.stops, 1);
    flow.gotSubjectConfig(qvp::Dict{{"QVSubject", "member"}});
    EXPECT_EQ(host.steps, (std::vector<std::string>{"find", "fetchSubjectConfig"}));
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_FALSE(flow.running());
}

TEST_F(Flow, AQuitDuringTheClearOfAConfirmedUploadLetsTheClearEndAndNothingElse) {
    ASSERT_NO_FATAL_FAILURE(toClear());
    EXPECT_EQ(host.steps.back(), "clearData");
    // The one step that a quit does not interrupt. The request is remembered, and the stop is put
    // off until the clear has given its result.
    flow.requestQuit();
    // stopped, the clear would leave the uploaded minutes for the next sync
    EXPECT_EQ(armband.stops, 0);
    EXPECT_EQ(flow.state(), SyncState::Clearing);
    flow.dataDidClear();
    // cleared: nothing follows, and now the armband is stopped
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_EQ(host.steps.back(), "clearData");
    EXPECT_EQ(armband.stops, 1);
    EXPECT_FALSE(flow.running());
}

// A host that asks for the quit while a partner call waits for its answer.
class QuitDuringCall : public Host {
public:
    // The call runs to its end first, then the quit comes in while the flow is still inside
    // partnerCall. The flow thus gets the partner's answer and the quit together and has to weigh
    // both when this returns.
    void partnerCall(const std::function<void()>& call) override {
        call();
        if (quitInCall) flow->requestQuit();
    }
    bool quitInCall = false;
};

TEST_F(Flow, AQuitDuringTheUploadClearsWhatThePartnerConfirmedAndNothingFollows) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "refused");
        // A quit cannot be taken back, so each round builds its own host, armband and flow. Only
        // the partner is shared, and its upload answer is set again below.
        QuitDuringCall quitting;
        FakeArmband band;
        SyncFlow f(quitting, partner, band);
        quitting.flow = &f;
        f.start();
        f.armbandFound();
        f.gotSubjectConfig(qvp::Dict{{"QVSubject", "member"}});
        f.gotArmbandConfig(qvp::Dict{{"QVSerialNumber", "4200117"}});
        f.userInfoDidUpdate();
        f.displayDidUpdate();
        f.remindersDidUpdate();
        // Switched on only now, because the question about the owner is a partner call too, and a
        // quit there would end the sync before any upload.
        quitting.quitInCall = true;
        partner.uploads = confirmed;
        f.gotArmbandData(qvp::Dict{});
        if (confirmed) {
            // else the next sync would send the same minutes again
            EXPECT_EQ(f.state(), SyncState::Clearing);
            EXPECT_EQ(quitting.steps.back(), "clearData");
            EXPECT_EQ(band.stops, 0);
            f.dataDidClear();
        }
        // Both rounds end alike, with one stop. They differ only in the clear: a refused upload
        // leaves the data on the armband, so there is nothing to finish first.
        EXPECT_EQ(f.state(), SyncState::Quitting);
        EXPECT_EQ(quitting.steps.back(), confirmed ? "clearData" : "fetchArmbandData");
        EXPECT_EQ(band.stops, 1);
        EXPECT_FALSE(f.running());
    }
}

TEST_F(Flow, DebugFlagsSkipTheWritesAndTheClear) {
    // No sync is running yet, so the flag counts for the one that starts next.
    flow.takeLinkFlag(SyncFlow::Flag::NoWrite);
    toOwner();
    // A skipped step asks the host for nothing, and its completion comes as a posted function.
    // Without this call the flow would stay at the first skipped write.
    host.runPosted();  // subject and display skipped; no reminder write with noWrite
    EXPECT_EQ(flow.state(), SyncState::ReadingData);
    EXPECT_EQ(host.steps,
              (std::vector<std::string>{"find", "fetchSubjectConfig", "fetchArmbandConfig", "fetchArmbandData"}));
    // a flag that comes while a sync runs waits for the next one
    flow.takeLinkFlag(SyncFlow::Flag::NoClear);
    EXPECT_FALSE(flow.noClear());
    // Any end will do here. What matters is that the sync is over, so that the next start can take
    // up the waiting flag.
    flow.armbandError(qvp::Error("QVErrorDomain", 15));
    EXPECT_FALSE(flow.running());
    flow.start();
    EXPECT_TRUE(flow.noClear());
}

TEST_F(Flow, TheNotFoundScreenKnowsWhyNoArmbandWasTaken) {
    const struct {
        const char* name;
        bool moreThanOne, inUse;
    } cases[] = {{"none", false, false}, {"two", true, false}, {"held elsewhere", false, true}};
    // Both answers are set before the search fails, and the flow has to hand them on unchanged, as
    // they tell the screen which of the three reasons to give.
    for (const auto& c : cases) {
        armband.moreThanOne = c.moreThanOne;
        armband.inUse = c.inUse;
        flow.start();
        flow.armbandNotFound();
        EXPECT_EQ(flow.state(), SyncState::NotFound) << c.name;
        EXPECT_EQ(flow.moreThanOneArmband(), c.moreThanOne) << c.name;
        EXPECT_EQ(flow.armbandInUse(), c.inUse) << c.name;
        EXPECT_FALSE(flow.running()) << c.name;
    }
}

TEST_F(Flow, WhatAFailureSaysDependsOnTheError) {
    // Most of these errors share a domain and a code. What sets them apart is the user
    // information, so the notes must come from its keys and not from the code alone.
    const qvp::Error held("QVErrorDomain", 15, qvp::Dict{{kQVArmbandHeldElsewhere, true}});
    const qvp::Error tooLarge("QVErrorDomain", 15, qvp::Dict{{kQVDataTooLarge, true}});
    const qvp::Error unreachable("QVErrorDomain", QV_ERROR_SERVER_COMM);
    const qvp::Error answered("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVHTTPStatus, 503}});
    auto noAnswer = [](const char* kind) {
        return qvp::Error("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVNoAnswer, kind}});
    };
    // A communication error with an HTTP status was answered, so it reads as refused. One with a
    // known no-answer kind gets that kind's note. With no kind or an unknown one it falls back to
    // unreachable. "Permission denied" in the description is recognised, while the sentence about
    // another program in the failure reason gives no note, since that case goes by its own key.
    const struct {
        const char* name;
        qvp::Error error;
        std::vector<SyncNote> notes;
    } cases[] = {
        {"held elsewhere", held, {SyncNote::ArmbandInUse}},
        {"too much data", tooLarge, {SyncNote::TooMuchData}},
        {"unreachable", unreachable, {SyncNote::ServerUnreachable}},
        {"answered", answered, {SyncNote::ServerRefused}},
        {"no answer in time", noAnswer(kQVNoAnswerNoReplyInTime), {SyncNote::ServerNoReplyInTime}},
        {"connection lost", noAnswer(kQVNoAnswerConnectionLost), {SyncNote::ServerConnectionLost}},
        {"no HTTP answer", noAnswer(kQVNoAnswerNotHttp), {SyncNote::ServerAnswerUnreadable}},
        {"too slow to send", noAnswer(kQVNoAnswerRequestStalled), {SyncNote::ServerTooSlow}},
        {"no connection", noAnswer(kQVNoAnswerNoConnection), {SyncNote::ServerUnreachable}},
        {"a kind this program does not know", noAnswer("somethingElse"), {SyncNote::ServerUnreachable}},
        {"a transfer that stopped", qvp::Error(kFirmwareUpdateNotFinished, 15), {SyncNote::FirmwareNotFinished}},
        {"an image that cannot be kept", qvp::Error(kFirmwareNotKept, 0), {SyncNote::FirmwareNotKept}},
        {"no access to the node",
         qvp::Error("QVErrorDomain", 15, qvp::Dict{{qvp::kLocalizedDescriptionKey, "open: Permission denied"}}),
         {SyncNote::NoArmbandAccess}},
        {"the English text alone",
         qvp::Error("QVErrorDomain", 15,
                    qvp::Dict{{qvp::kLocalizedFailureReasonKey, "/dev/ttyACM0: another program holds it"}}),
         {}},
    };
    for (const auto& c : cases) {
        // The error comes during the search, before any upload or clear, so no note about the
        // minutes can mix with the expected ones.
        flow.start();
        flow.armbandError(c.error);
        EXPECT_EQ(flow.state(), SyncState::Failed) << c.name;
        EXPECT_FALSE(flow.failure().webService) << c.name;
        EXPECT_EQ(flow.failure().notes, c.notes) << c.name;
        // the processing service's own failures are headed as its
        EXPECT_EQ(flow.failure().processingService, c.error.code() == QV_ERROR_SERVER_COMM) << c.name;
    }
}

// An armband met in its bootloader at the search or a configuration read
// gets the kept image; one that then answers as firmware goes on to the
// reads; where no kept image fits, the member is told why.
TEST_F(Flow, AnArmbandInItsBootloaderGetsItsKeptImageOrIsToldWhyNot) {
    // The key in the user information marks the bootloader. The last check of this test uses the
    // same domain and code without it and gets no note.
    const qvp::Error inBootloader("NSCocoaErrorDomain", 15, qvp::Dict{{kArmbandInBootloader, true}});
    PendingImage kept;
    kept.serial = "4200117";
    kept.boardSeries = 14;
    armband.bootloaderImage = kept;

    flow.start();
    // The search itself failed, yet the flow asks for resumeFirmware and shows no failure, because
    // a kept image was found for the armband.
    flow.armbandError(inBootloader);
    EXPECT_EQ(flow.state(), SyncState::FinishingFirmware);
    EXPECT_EQ(host.steps.back(), "resumeFirmware");
    // it answers its settings read after all: the sync goes on from the reads
    flow.armbandError(qvp::Error(kKeptFirmwareNotForArmband, 0));
    EXPECT_EQ(flow.state(), SyncState::ReadingConfigurations);
    EXPECT_EQ(host.steps.back(), "fetchSubjectConfig");
    // once a sync: a read that fails again is told as it is
    flow.armbandError(inBootloader);
    EXPECT_EQ(flow.state(), SyncState::Failed);

    // A new start allows the resume again, so the limit of one holds for a sync and not for the
    // life of the flow.
    flow.start();
    flow.armbandFound();
    flow.armbandError(inBootloader);
    EXPECT_EQ(flow.state(), SyncState::FinishingFirmware) << "at a configuration read as well";

    // Without an image the flow cannot resume. It then asks why none fits, and each of the three
    // reasons has its own note.
    armband.bootloaderImage.reset();
    const struct {
        KeptFirmwareProblem problem;
        SyncNote note;
    } cases[] = {{KeptFirmwareProblem::Missing, SyncNote::KeptFirmwareMissing},
                 {KeptFirmwareProblem::Damaged, SyncNote::KeptFirmwareDamaged},
                 {KeptFirmwareProblem::AnotherModel, SyncNote::KeptFirmwareForAnotherModel}};
    for (const auto& c : cases) {
        armband.problem = c.problem;
        flow.start();
        flow.armbandError(inBootloader);
        EXPECT_EQ(flow.state(), SyncState::Failed);
        EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{c.note});
    }
    // a failure that met no bootloader says nothing of it
    flow.start();
    flow.armbandError(qvp::Error("NSCocoaErrorDomain", 15));
    EXPECT_TRUE(flow.failure().notes.empty());
}

// What the minutes became: the same error says another thing after the
// upload, after the clear, or with the armband gone.
TEST_F(Flow, WhatAFailureSaysOfTheMinutesDependsOnWhatRanBeforeIt) {
    const qvp::Error failed("QVErrorDomain", 15);
    const qvp::Error unreachable("QVErrorDomain", QV_ERROR_SERVER_COMM);

    // the clear after a confirmed upload: the data goes again
    ASSERT_NO_FATAL_FAILURE(toClear());
    // The same error during the search gives ServerUnreachable and is headed as the processing
    // service's. After a confirmed upload the uncleared data matters more, so NotCleared stands
    // alone and the heading goes.
    flow.armbandError(unreachable);
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{SyncNote::NotCleared});
    EXPECT_FALSE(flow.failure().processingService);

    // after the clear: only the firmware, or only the clock, failed
    ASSERT_NO_FATAL_FAILURE(toClear());
    flow.dataDidClear();
    // The flow is in CheckingFirmware here. The minutes are uploaded and cleared, so the note
    // tells the member that only the firmware part is missing.
    flow.armbandError(failed);
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{SyncNote::ClearedButNoFirmware});
    ASSERT_NO_FATAL_FAILURE(toClear());
    flow.dataDidClear();
    flow.firmwareUpgradeNotNeeded();
    flow.armbandError(failed);
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{SyncNote::ClearedButNoClock});

    // a clear the debug flag skipped cleared nothing
    flow.takeLinkFlag(SyncFlow::Flag::NoClear);
    ASSERT_NO_FATAL_FAILURE(toClear());
    // toClear stops in Clearing here too, but no clearData was asked for. The posted function
    // stands in for its result and takes the flow on to the firmware check.
    host.runPosted();
    flow.firmwareUpgradeNotNeeded();
    flow.armbandError(failed);
    // The failure comes at the clock, as in the case before, but a note beginning "cleared" would
    // be untrue, so there is none.
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{});

    // unplugged: said in place of the server's part
    armband.disconnected = true;
    ASSERT_NO_FATAL_FAILURE(toData());
    // Reading the data needs the processing service, so this error would otherwise blame the
    // server. The armband's absence is the nearer cause and replaces that note.
    flow.armbandError(unreachable);
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{SyncNote::ArmbandDisconnected});
}

TEST_F(Flow, AnUploadThatFailedSaysWhetherItReachedThePartner) {
    // The partner answers false both times, and only requestDelivered in its last failure differs.
    // A request that never arrived has surely failed; one that was delivered may have been stored,
    // so the flow says no more than that it is unconfirmed.
    for (const bool delivered : {false, true}) {
        SCOPED_TRACE(delivered ? "delivered" : "not delivered");
        partner.uploads = false;
        ServiceFailure last;
        last.requestDelivered = delivered;
        partner.failure = last;
        ASSERT_NO_FATAL_FAILURE(toData());
        flow.gotArmbandData(qvp::Dict{});
        EXPECT_EQ(flow.state(), SyncState::Failed);
        EXPECT_TRUE(flow.failure().webService);
        ASSERT_TRUE(flow.failure().error);
        EXPECT_EQ(flow.failure().error->domain(), kQuendraUploadFailed);
        EXPECT_EQ(flow.failure().notes,
                  std::vector<SyncNote>{delivered ? SyncNote::UploadUnconfirmed : SyncNote::UploadFailed});
        // nothing is cleared
        EXPECT_EQ(host.steps.back(), "fetchArmbandData");
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The result is nonzero when a test failed, and it becomes the exit status by which a test
    // runner judges the program.
    return RUN_ALL_TESTS();
}
