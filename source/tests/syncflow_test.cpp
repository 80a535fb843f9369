// The synchronisation's rules with no window: whose armband it is, the order
// of the steps, what a quit still lets run. The armband steps go to a host of
// the test's own; the partner calls go to the partner stand-in on 127.0.0.1.
#include "SyncFlow.h"

#include "MovelynService.h"
#include "MovelynServices.h"

#include <QVErrors.h>
#include <qv_settings.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

using namespace movelyn;
using movelyntest::answer;
using movelyntest::Member;

// --- whose armband it is

TEST(DecideOwner, OnlyTheServiceNamingTheMembersIdIsTheMembersArmband) {
    auto said = [](std::optional<bool> associated, std::optional<std::string> name) {
        return std::optional<Association>(Association{associated, std::move(name)});
    };
    const std::string zoe = "Zo\u00eb M\u00fcller";
    const std::string longId = "alexandra.konstantinopoulos@example.org";
    const std::string prefix = "alexandra.konstantinopou";  // 24 characters: the armband form of longId
    const std::string yamada = "\u5c71\u7530 \u82b1\u5b50";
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

class Host : public SyncHost {
public:
    void syncChanged() override { states.push_back(flow->state()); }
    void runStep(ArmbandStep step, const qvp::Value& argument) override {
        steps.push_back(armbandStepName(step));
        arguments.push_back(argument);
    }
    void cancelQueuedSteps() override { ++cancels; }
    void post(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void runPosted() {
        while (!posted.empty()) {
            auto fn = std::move(posted.front());
            posted.pop_front();
            fn();
        }
    }

    SyncFlow* flow = nullptr;
    std::vector<SyncState> states;
    std::vector<std::string> steps;
    std::vector<qvp::Value> arguments;
    std::deque<std::function<void()>> posted;
    int cancels = 0;
};

class Flow : public ::testing::Test {
protected:
    void SetUp() override {
        MovelynService::setEndpointProvider([this] { return std::optional<std::string>(partner.baseURL()); });
        host.flow = &flow;
        partner.enqueue("Login", answer(movelyntest::loginReply(Member())));
        ASSERT_TRUE(quendra.attemptLogin("member", "secret"));
        partner.clearRequests();
    }
    void TearDown() override { MovelynService::setEndpointProvider(nullptr); }

    // from the start to both configurations, the armband's subject given
    void toOwner(const std::string& subject = "member") {
        flow.start();
        flow.armbandFound();
        flow.gotSubjectConfig(qvp::Dict{{"QVSubject", subject}});
        flow.gotArmbandConfig(qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    }
    // the member's own armband, to the data read
    void toData() {
        partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("member"))));
        toOwner();
        flow.userInfoDidUpdate();
        flow.displayDidUpdate();
        flow.remindersDidUpdate();
        ASSERT_EQ(flow.state(), SyncState::ReadingData);
    }
    // three minutes of one session, all five calculations
    static qvp::Dict dataResult() {
        qvp::Array series;
        for (std::uint32_t c : {1u, 2u, 4u, 8u, 16u}) {
            qvp::Array values;
            for (int i = 0; i < 3; ++i) values.push_back(c == 1 ? 1.25 + i : c == 8 ? 10.0 * i : double(i % 2));
            series.push_back(qvp::Dict{{"QVDSCalculation", c},
                                       {"QVDSSessionNum", std::uint32_t(0)},
                                       {"QVDSStartTime", 1765000000.0},
                                       {"QVDSEndTime", 1765000180.0},
                                       {"QVDSValues", values}});
        }
        return qvp::Dict{
            {"QVDRStartTime", 1765000000.0}, {"QVDRSessions", std::uint32_t(1)}, {"QVDRDataSeries", series}};
    }
    std::vector<std::string> partnerOperations() {
        std::vector<std::string> ops;
        for (const auto& r : partner.requests()) ops.push_back(r.operation);
        return ops;
    }

    qvtest::PartnerStandIn partner;
    QuendraBackendController quendra;
    ArmbandController armband;
    Host host;
    SyncFlow flow{host, quendra, armband};
};

}  // namespace

TEST_F(Flow, TheStepsFollowInTheirOrderAndTheServiceIsAskedEveryTime) {
    partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("member"))));
    // the armband keeps the member's own id: still the service decides
    toOwner("member");
    EXPECT_EQ(partnerOperations(), std::vector<std::string>{"IsAssociated"});
    flow.userInfoDidUpdate();
    flow.displayDidUpdate();
    flow.remindersDidUpdate();
    EXPECT_EQ(host.steps,
              (std::vector<std::string>{"find", "fetchSubjectConfig", "fetchArmbandConfig", "updateUserInfo",
                                        "updateDisplay", "updateReminders", "fetchArmbandData"}));
    // the subject written is the member's, not the armband's
    EXPECT_EQ(host.arguments[3].asDict().get("QVSubject").asString(), "member");
    EXPECT_EQ(host.states,
              (std::vector<SyncState>{SyncState::Finding, SyncState::ReadingConfigurations, SyncState::DecidingOwner,
                                      SyncState::WritingSubject, SyncState::WritingDisplay, SyncState::WritingReminders,
                                      SyncState::ReadingData}));
    // a result that is not the running step's moves nothing
    flow.dataDidClear();
    flow.didSetClock();
    EXPECT_EQ(flow.state(), SyncState::ReadingData);
    EXPECT_TRUE(flow.running());
}

TEST_F(Flow, AnotherAccountsArmbandIsAskedAboutAndNothingOfItIsRead) {
    partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("newowner"))));
    toOwner("member");
    EXPECT_EQ(flow.state(), SyncState::AskingOwner);
    EXPECT_EQ(flow.owner(), Owner::Another);
    EXPECT_EQ(flow.account(), "member");
    EXPECT_EQ(host.steps.size(), 3u);
    // "No" quits: nothing more
    flow.requestQuit();
    EXPECT_EQ(host.steps.size(), 3u);
    flow.associate();
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_EQ(partnerOperations(), std::vector<std::string>{"IsAssociated"});
}

TEST_F(Flow, AnAnswerWithoutItsBooleanIsAPartnerServiceError) {
    partner.enqueue("IsAssociated", answer(movelyntest::envelope("<IsAssociatedResponse xmlns=\"" +
                                                                 std::string(QV_PARTNER_SERVICE_NAMESPACE) + "\"/>")));
    toOwner("someone");
    EXPECT_EQ(flow.state(), SyncState::Failed);
    EXPECT_TRUE(flow.failure().webService);
    ASSERT_TRUE(flow.failure().error);
    EXPECT_EQ(flow.failure().error->domain(), kQuendraFailedAssociation);
    EXPECT_EQ(host.steps.size(), 3u);
    EXPECT_FALSE(flow.running());
}

TEST_F(Flow, AQuitDuringAStepLetsNothingFollowIt) {
    toData();
    flow.requestQuit();
    EXPECT_EQ(host.cancels, 1);
    EXPECT_TRUE(flow.quitRequested());
    // the step's result, should one still come, moves on to nothing
    flow.gotArmbandData(qvp::Dict{});
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_EQ(host.steps.back(), "fetchArmbandData");
    EXPECT_TRUE(partnerOperations() == std::vector<std::string>{"IsAssociated"});
    // nor does a failure give a screen
    flow.armbandError(qvp::Error("QVErrorDomain", 15));
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    flow.start();
    EXPECT_EQ(host.steps.back(), "fetchArmbandData");
}

TEST_F(Flow, TheConfigurationsAreReadOneAtATimeAndNoneAfterAQuit) {
    flow.start();
    flow.armbandFound();
    EXPECT_EQ(host.steps, (std::vector<std::string>{"find", "fetchSubjectConfig"}));
    flow.requestQuit();
    flow.gotSubjectConfig(qvp::Dict{{"QVSubject", "member"}});
    EXPECT_EQ(host.steps, (std::vector<std::string>{"find", "fetchSubjectConfig"}));
    EXPECT_EQ(flow.state(), SyncState::Quitting);
    EXPECT_FALSE(flow.running());
}

// A host that asks for the quit while a partner call waits for its answer.
class QuitDuringCall : public Host {
public:
    void partnerCall(const std::function<void()>& call) override {
        call();
        if (quitInCall) flow->requestQuit();
    }
    bool quitInCall = false;
};

TEST_F(Flow, AQuitDuringTheUploadClearsWhatThePartnerConfirmedAndNothingFollows) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "refused");
        QuitDuringCall quitting;
        SyncFlow f(quitting, quendra, armband);
        quitting.flow = &f;
        partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("member"))));
        f.start();
        f.armbandFound();
        f.gotSubjectConfig(qvp::Dict{{"QVSubject", "member"}});
        f.gotArmbandConfig(qvp::Dict{{"QVSerialNumber", "4200117"}});
        f.userInfoDidUpdate();
        f.displayDidUpdate();
        f.remindersDidUpdate();
        quitting.quitInCall = true;
        partner.enqueue("UploadData", answer(confirmed ? movelyntest::uploadDataReply()
                                                       : movelyntest::faultReply("not now", "s:Server")));
        f.gotArmbandData(dataResult());
        if (confirmed) {
            // else the next sync would send the same minutes again
            EXPECT_EQ(f.state(), SyncState::Clearing);
            EXPECT_EQ(quitting.steps.back(), "clearData");
            f.dataDidClear();
        }
        EXPECT_EQ(f.state(), SyncState::Quitting);
        EXPECT_EQ(quitting.steps.back(), confirmed ? "clearData" : "fetchArmbandData");
        EXPECT_FALSE(f.running());
    }
}

TEST_F(Flow, DebugFlagsSkipTheWritesAndTheClear) {
    flow.takeLinkFlag(SyncFlow::Flag::NoWrite);
    partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("member"))));
    toOwner();
    host.runPosted();  // subject and display skipped; no reminder write with noWrite
    EXPECT_EQ(flow.state(), SyncState::ReadingData);
    EXPECT_EQ(host.steps,
              (std::vector<std::string>{"find", "fetchSubjectConfig", "fetchArmbandConfig", "fetchArmbandData"}));
    // a flag that comes while a sync runs waits for the next one
    flow.takeLinkFlag(SyncFlow::Flag::NoClear);
    EXPECT_FALSE(flow.noClear());
    flow.armbandError(qvp::Error("QVErrorDomain", 15));
    EXPECT_FALSE(flow.running());
    flow.start();
    EXPECT_TRUE(flow.noClear());
}

TEST_F(Flow, WhatAFailureSaysDependsOnWhatRanBeforeIt) {
    const qvp::Error held("QVErrorDomain", 15, qvp::Dict{{kQVArmbandHeldElsewhere, true}});
    const qvp::Error tooLarge("QVErrorDomain", 15, qvp::Dict{{kQVDataTooLarge, true}});
    const qvp::Error unreachable("QVErrorDomain", QV_ERROR_SERVER_COMM);
    const qvp::Error answered("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVHTTPStatus, 503}});
    auto noAnswer = [](const char* kind) {
        return qvp::Error("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVNoAnswer, kind}});
    };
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
        // a success read to its end that holds no data reply refused nothing
        {"an unreadable success",
         qvp::Error("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVHTTPStatus, 200}}),
         {SyncNote::ServerAnswerUnreadable}},
        {"the proxy's refusal", noAnswer(kQVNoAnswerProxyRefused), {SyncNote::ServerProxyRefused}},
        {"a certificate out of date", noAnswer(kQVNoAnswerCertificateOutOfDate), {SyncNote::ServerIdentityClock}},
        {"a certificate refused", noAnswer(kQVNoAnswerCertificateRefused), {SyncNote::ServerIdentity}},
        {"a kind this program does not know", noAnswer("somethingElse"), {SyncNote::ServerUnreachable}},
        {"a transfer that stopped", qvp::Error(kFirmwareUpdateNotFinished, 15), {SyncNote::FirmwareNotFinished}},
        {"the English text alone",
         qvp::Error("QVErrorDomain", 15,
                    qvp::Dict{{qvp::kLocalizedFailureReasonKey, "/dev/ttyACM0: another program holds it"}}),
         {}},
    };
    for (const auto& c : cases) {
        flow.start();
        flow.armbandError(c.error);
        EXPECT_EQ(flow.state(), SyncState::Failed) << c.name;
        EXPECT_FALSE(flow.failure().webService) << c.name;
        EXPECT_EQ(flow.failure().notes, c.notes) << c.name;
        // the processing service's own failures are headed as its
        EXPECT_EQ(flow.failure().processingService, c.error.code() == QV_ERROR_SERVER_COMM) << c.name;
    }
}

// After the upload: the clear's report that the processing service answered
// late is its failure, not the armband's; a firmware transfer that stopped
// after the clear leaves the data safe and the update unfinished.
TEST_F(Flow, FailuresAfterTheUploadAreHeadedAsWhatFailed) {
    const qvp::Error late("QVErrorDomain", QV_ERROR_SERVER_COMM, qvp::Dict{{kQVNoAnswer, kQVNoAnswerNoReplyInTime}});
    const qvp::Error stopped(kFirmwareUpdateNotFinished, 15);
    const qvp::Error armbandFailure("QVErrorDomain", 15);
    const struct {
        const char* name;
        SyncState at;
        qvp::Error error;
        bool processingService;
        std::vector<SyncNote> notes;
    } cases[] = {
        {"the clear's report answered late", SyncState::Clearing, late, true, {SyncNote::NotCleared}},
        {"the armband's clear", SyncState::Clearing, armbandFailure, false, {SyncNote::NotCleared}},
        {"a transfer that stopped",
         SyncState::CheckingFirmware,
         stopped,
         false,
         {SyncNote::ClearedFirmwareNotFinished, SyncNote::FirmwareNotFinished}},
        {"another firmware failure",
         SyncState::CheckingFirmware,
         armbandFailure,
         false,
         {SyncNote::ClearedButNoFirmware}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toData();
        partner.enqueue("UploadData", answer(movelyntest::uploadDataReply()));
        flow.gotArmbandData(dataResult());
        ASSERT_EQ(flow.state(), SyncState::Clearing);
        if (c.at == SyncState::CheckingFirmware) flow.dataDidClear();
        ASSERT_EQ(flow.state(), c.at);
        flow.armbandError(c.error);
        EXPECT_EQ(flow.state(), SyncState::Failed);
        EXPECT_EQ(flow.failure().processingService, c.processingService);
        EXPECT_EQ(flow.failure().notes, c.notes);
    }
}

// The owner not decided or the association refused: the armband keeps its
// data; a proxy's refusal or a refused certificate of the partner is said.
TEST_F(Flow, AnUndecidedOwnerLeavesTheArmbandAsItWas) {
    qvtest::PartnerBehaviour proxyRefusal;
    proxyRefusal.status = 407;
    proxyRefusal.contentType = "text/html";
    proxyRefusal.body = "<html>login</html>";
    proxyRefusal.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
    const struct {
        const char* name;
        qvtest::PartnerBehaviour isAssociated;
        std::vector<SyncNote> notes;
    } cases[] = {
        {"a fault", answer(movelyntest::faultReply("not now", "s:Server")), {SyncNote::ArmbandUntouched}},
        {"the proxy's refusal", proxyRefusal, {SyncNote::ArmbandUntouched, SyncNote::QuendraProxyRefused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        partner.enqueue("IsAssociated", c.isAssociated);
        toOwner("someone");
        EXPECT_EQ(flow.state(), SyncState::Failed);
        EXPECT_TRUE(flow.failure().webService);
        EXPECT_EQ(flow.failure().notes, c.notes);
        EXPECT_EQ(host.steps.back(), "fetchArmbandConfig");
    }
    // "Yes", and the association refused
    partner.enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("newowner"))));
    toOwner("member");
    partner.enqueue("Associate", answer(movelyntest::faultReply("no", "s:Client")));
    flow.associate();
    EXPECT_EQ(flow.state(), SyncState::Failed);
    EXPECT_EQ(flow.failure().notes, std::vector<SyncNote>{SyncNote::ArmbandUntouched});
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
