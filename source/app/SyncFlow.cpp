#include "SyncFlow.h"

#include "ControllerLog.h"

#include <quovera/QVErrors.h>
#include <QVKeys.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace movelyn {

SyncHost::~SyncHost() = default;

void SyncHost::log(const std::string& text) { logLine(text); }

void SyncHost::updatePercentDone(double) {}

PartnerCalls::~PartnerCalls() = default;

ArmbandCalls::~ArmbandCalls() = default;

const char* syncStateName(SyncState state) {
    switch (state) {
        case SyncState::Idle: return "idle";
        case SyncState::Finding: return "finding";
        case SyncState::NotFound: return "not found";
        case SyncState::FinishingFirmware: return "finishing the firmware";
        case SyncState::ReadingConfigurations: return "reading the configurations";
        case SyncState::DecidingOwner: return "deciding the owner";
        case SyncState::AskingOwner: return "asking the owner";
        case SyncState::Associating: return "associating";
        case SyncState::WritingSubject: return "writing the subject";
        case SyncState::WritingDisplay: return "writing the display";
        case SyncState::WritingReminders: return "writing the reminders";
        case SyncState::ReadingData: return "reading the data";
        case SyncState::Uploading: return "uploading";
        case SyncState::Clearing: return "clearing";
        case SyncState::CheckingFirmware: return "firmware";
        case SyncState::SettingClock: return "setting the clock";
        case SyncState::Done: return "done";
        case SyncState::Failed: return "failed";
        case SyncState::Quitting: return "quitting";
    }
    return "?";
}

const char* armbandStepName(ArmbandStep step) {
    switch (step) {
        case ArmbandStep::Find: return "find";
        case ArmbandStep::FetchSubjectConfig: return "fetchSubjectConfig";
        case ArmbandStep::FetchArmbandConfig: return "fetchArmbandConfig";
        case ArmbandStep::UpdateUserInfo: return "updateUserInfo";
        case ArmbandStep::UpdateDisplay: return "updateDisplay";
        case ArmbandStep::UpdateReminders: return "updateReminders";
        case ArmbandStep::FetchArmbandData: return "fetchArmbandData";
        case ArmbandStep::ClearData: return "clearData";
        case ArmbandStep::UpgradeFirmware: return "upgradeFirmware";
        case ArmbandStep::SetClock: return "setClock";
        case ArmbandStep::ResumeFirmware: return "resumeFirmware";
    }
    return "?";
}

void runArmbandStep(ArmbandController& c, ArmbandStep step, const qvp::Value& argument) {
    switch (step) {
        case ArmbandStep::Find: return c.find();
        case ArmbandStep::FetchSubjectConfig: return c.fetchSubjectConfig();
        case ArmbandStep::FetchArmbandConfig: return c.fetchArmbandConfig();
        case ArmbandStep::UpdateUserInfo: return c.updateUserInfo(argument.asDict());
        case ArmbandStep::UpdateDisplay: return c.updateDisplay(argument.asDict());
        case ArmbandStep::UpdateReminders: return c.updateReminders(argument.asArray());
        case ArmbandStep::FetchArmbandData: return c.fetchArmbandData();
        case ArmbandStep::ClearData: return c.clearData();
        case ArmbandStep::UpgradeFirmware: return c.upgradeFirmware();
        case ArmbandStep::SetClock: return c.setClock();
        case ArmbandStep::ResumeFirmware: return c.resumeFirmware();
    }
}

Owner decideOwner(const std::optional<std::string>& userId, const std::optional<Association>& answer) {
    // an answer without its boolean is no answer: "not associated" would
    // give the plain question where another member may own the armband
    if (!answer || !answer->associated) return Owner::Unknown;
    if (!*answer->associated) return Owner::Nobody;
    if (userId && !userId->empty() && answer->userName == *userId) return Owner::Member;
    return Owner::Another;
}

bool SyncFailure::has(SyncNote note) const { return std::find(notes.begin(), notes.end(), note) != notes.end(); }

namespace {

// A value as text, for ids that may come as numbers or texts.
std::string idText(const qvp::Value& v) {
    if (v.isString()) return v.asString();
    if (v.isNull()) return {};
    return describe(v);
}

// The key is set on the error, or on the error that led to it.
bool flagged(const qvp::Error& error, const char* key) {
    if (error.userInfo().get(key).asBool()) return true;
    const std::optional<qvp::Error> cause = qvp::underlyingError(error);
    return cause && cause->userInfo().get(key).asBool();
}

// How a processing call failed that got no HTTP answer.
SyncNote noAnswerNote(const qvp::Error& error) {
    if (error.userInfo().contains(kQVHTTPStatus)) return SyncNote::ServerRefused;
    const qvp::Value& kind = error.userInfo().get(kQVNoAnswer);
    const std::string k = kind.isString() ? kind.asString() : std::string();
    if (k == kQVNoAnswerNoReplyInTime) return SyncNote::ServerNoReplyInTime;
    if (k == kQVNoAnswerConnectionLost) return SyncNote::ServerConnectionLost;
    if (k == kQVNoAnswerNotHttp) return SyncNote::ServerAnswerUnreadable;
    if (k == kQVNoAnswerRequestStalled) return SyncNote::ServerTooSlow;
    return SyncNote::ServerUnreachable;
}

}  // namespace

bool SyncFlow::heldElsewhere(const qvp::Error& error) { return flagged(error, kQVArmbandHeldElsewhere); }

bool SyncFlow::tooMuchData(const qvp::Error& error) { return flagged(error, kQVDataTooLarge); }

bool SyncFlow::noAccess(const qvp::Error& error) { return ArmbandController::noAccess(error); }

SyncFlow::SyncFlow(SyncHost& host, PartnerCalls& partner, ArmbandCalls& armband)
    : host_(host), partner_(partner), armband_(armband) {}

std::string SyncFlow::account() const { return partner_.userId().value_or(std::string()); }

std::string SyncFlow::batteryCharge() const {
    return armbandConfig_ ? describe(armbandConfig_->get(kQVBatteryChargedPct)) : std::string("(null)");
}

// --- the states

bool SyncFlow::enter(SyncState next) {
    // after a quit only the clear of an upload the partner confirmed runs:
    // else the next sync would send the same minutes again
    if (quitStops(next == SyncState::Clearing)) {
        running_ = false;
        if (state_ != SyncState::Quitting) {
            state_ = SyncState::Quitting;
            armband_.requestStop();
            host_.syncChanged();
        }
        return false;
    }
    state_ = next;
    host_.syncChanged();
    return true;
}

bool SyncFlow::accept(SyncState expected) { return state_ == expected; }

void SyncFlow::step(ArmbandStep s, const qvp::Value& argument) {
    // a step that follows another within one state: no new one after a quit
    if (quitStops(s == ArmbandStep::ClearData)) {
        (void)enter(SyncState::Quitting);
        return;
    }
    host_.runStep(s, argument);
}

void SyncFlow::requestQuit() {
    if (quitRequested_) return;
    quitRequested_ = true;
    host_.cancelQueuedSteps();
    // The upload's answer decides whether a clear follows, and a clear only
    // runs after a confirmed upload: both go on. Any other step is stopped
    // at its next exchange with the armband (a firmware write that has begun
    // is not: the controller knows).
    if (state_ != SyncState::Uploading && state_ != SyncState::Clearing) armband_.requestStop();
}

void SyncFlow::takeLinkFlag(Flag flag) {
    const char* name = flag == Flag::NoWrite ? "noWrite" : "noClear";
    if (running_) {
        // a sync that runs keeps the flags it started with: a clear skipped
        // in its middle would leave the data for the next sync to send again
        (flag == Flag::NoWrite ? pendingNoWrite_ : pendingNoClear_) = true;
        host_.log(std::string("DEBUG MODE: a sync is running: the ") + name + " flag takes effect from the next sync");
        return;
    }
    (flag == Flag::NoWrite ? noWrite_ : noClear_) = true;
    host_.log(std::string("DEBUG MODE: set the ") + name + " flag");
}

void SyncFlow::start() {
    running_ = false;
    if (std::exchange(pendingNoWrite_, false)) takeLinkFlag(Flag::NoWrite);
    if (std::exchange(pendingNoClear_, false)) takeLinkFlag(Flag::NoClear);
    subjectConfig_.reset();
    armbandConfig_.reset();
    owner_ = Owner::Unknown;
    uploadConfirmed_ = dataCleared_ = firmwareWriting_ = resumeTried_ = moreThanOne_ = inUse_ = false;
    failure_ = SyncFailure();
    running_ = true;
    if (!enter(SyncState::Finding)) return;
    step(ArmbandStep::Find);
}

void SyncFlow::armbandFound() {
    if (accept(SyncState::Finding)) readConfigurations();
}

void SyncFlow::readConfigurations() {
    if (!enter(SyncState::ReadingConfigurations)) return;
    subjectConfig_.reset();
    armbandConfig_.reset();
    // the armband configuration is read once the subject's is in: one read
    // at a time, so that a failed one leaves no other queued behind it
    step(ArmbandStep::FetchSubjectConfig);
}

bool SyncFlow::resumeFirmware(const std::optional<qvp::Error>& stepError) {
    if (resumeTried_ || noWrite_ || !armband_.pendingFirmwareForBootloader(stepError)) return false;
    resumeTried_ = true;
    if (enter(SyncState::FinishingFirmware)) step(ArmbandStep::ResumeFirmware);
    return true;
}

void SyncFlow::firmwareResumed() {
    if (!accept(SyncState::FinishingFirmware)) return;
    firmwareWriting_ = false;
    // the armband runs its new firmware: the sync goes on from the reads
    readConfigurations();
}

void SyncFlow::armbandNotFound() {
    if (!accept(SyncState::Finding)) return;
    moreThanOne_ = armband_.moreThanOneArmband();
    inUse_ = !moreThanOne_ && armband_.armbandInUse();
    if (moreThanOne_) host_.log("Armband not found: more than one armband is connected");
    if (inUse_) {
        const qvp::Error refusal = armband_.noArmbandError();
        host_.log("Armband not found: another program is using the armband (" +
                  describeDescription(std::optional<qvp::Error>(refusal)) + ")");
    }
    // nothing was read or written: "Try Again" starts the sync afresh
    endSync();
    (void)enter(SyncState::NotFound);
}

void SyncFlow::gotSubjectConfig(const qvp::Dict& subjectConfig) {
    if (!accept(SyncState::ReadingConfigurations)) return;
    subjectConfig_ = subjectConfig;
    step(ArmbandStep::FetchArmbandConfig);
}

void SyncFlow::gotArmbandConfig(const qvp::Dict& armbandConfig) {
    if (!accept(SyncState::ReadingConfigurations)) return;
    if (!subjectConfig_) return;
    armbandConfig_ = armbandConfig;
    // an armband that answers: a kept image it runs is confirmed (and
    // removed); another version is left to the firmware step's request
    (void)armband_.pendingFirmwareForArmband(armbandConfig);
    decideOwner();
}

void SyncFlow::decideOwner() {
    if (!enter(SyncState::DecidingOwner)) return;
    // Asked at every sync: the subject the armband keeps (a lossy form of an
    // id, shared by many ids) cannot tell the member's own armband from
    // another member's.
    const std::string serial = idText(armbandConfig_->get(kQVSerialNumberKey));
    std::optional<Association> answer;
    host_.partnerCall([&] { answer = partner_.isAssociated(serial); });
    owner_ = movelyn::decideOwner(partner_.userId(), answer);
    switch (owner_) {
        case Owner::Member: return writeSubject();
        case Owner::Unknown: return failWebService(kQuendraFailedAssociation);
        case Owner::Nobody:
        case Owner::Another: (void)enter(SyncState::AskingOwner); return;
    }
}

void SyncFlow::associate() {
    if (!accept(SyncState::AskingOwner) || !enter(SyncState::Associating)) return;
    const std::string serial = idText(armbandConfig_->get(kQVSerialNumberKey));
    bool ok = false;
    host_.partnerCall([&] { ok = partner_.associate(serial); });
    if (ok)
        writeSubject();
    else
        failWebService(kQuendraFailedAssociation);
}

void SyncFlow::writeSubject() {
    if (!enter(SyncState::WritingSubject)) return;
    // from here on the member's subject, no longer the armband's
    subjectConfig_ = partner_.subjectConfig();
    if (!subjectConfig_) return failWebService(kSubjectConfigNotAvailable);
    if (noWrite_) return host_.post([this] { userInfoDidUpdate(); });
    step(ArmbandStep::UpdateUserInfo, *subjectConfig_);
}

void SyncFlow::userInfoDidUpdate() {
    if (accept(SyncState::WritingSubject)) writeDisplay();
}

void SyncFlow::writeDisplay() {
    if (!enter(SyncState::WritingDisplay)) return;
    const std::optional<qvp::Dict> display = partner_.displayConfig();
    if (!display) return failWebService(kDisplayConfigNotAvailable);
    if (noWrite_) return host_.post([this] { displayDidUpdate(); });
    step(ArmbandStep::UpdateDisplay, *display);
}

void SyncFlow::displayDidUpdate() {
    if (accept(SyncState::WritingDisplay)) writeReminders();
}

void SyncFlow::writeReminders() {
    if (!enter(SyncState::WritingReminders)) return;
    const std::optional<qvp::Array> reminders = partner_.reminders();
    if (reminders && !reminders->empty() && !noWrite_) return step(ArmbandStep::UpdateReminders, *reminders);
    remindersDidUpdate();
}

void SyncFlow::remindersDidUpdate() {
    if (accept(SyncState::WritingReminders)) readData();
}

void SyncFlow::readData() {
    if (enter(SyncState::ReadingData)) step(ArmbandStep::FetchArmbandData);
}

void SyncFlow::gotArmbandData(const qvp::Dict& dataResult) {
    if (!accept(SyncState::ReadingData) || !enter(SyncState::Uploading)) return;
    bool ok = false;
    host_.partnerCall([&] { ok = partner_.uploadData(dataResult); });
    if (!ok) return failWebService(kQuendraUploadFailed);
    // the partner has the data: the clear follows also after a quit
    uploadConfirmed_ = true;
    clear();
}

void SyncFlow::clear() {
    if (!enter(SyncState::Clearing)) return;
    if (noWrite_ || noClear_) return host_.post([this] { dataDidClear(); });
    step(ArmbandStep::ClearData);
}

void SyncFlow::dataDidClear() {
    if (!accept(SyncState::Clearing)) return;
    uploadConfirmed_ = false;
    dataCleared_ = !noWrite_ && !noClear_;
    checkFirmware();
}

void SyncFlow::checkFirmware() {
    if (!enter(SyncState::CheckingFirmware)) return;
    if (noWrite_) return host_.post([this] { firmwareUpgradeNotNeeded(); });
    step(ArmbandStep::UpgradeFirmware);
}

void SyncFlow::firmwareWillUpgrade() {
    // also after a quit: the write goes on, and its warning with it
    if (state_ != SyncState::CheckingFirmware && state_ != SyncState::FinishingFirmware &&
        state_ != SyncState::Quitting)
        return;
    firmwareWriting_ = true;
    host_.syncChanged();
}

void SyncFlow::firmwareUpgraded() {
    if (!accept(SyncState::CheckingFirmware)) return;
    firmwareWriting_ = false;
    // the clock is not set after an upgrade
    done();
}

void SyncFlow::firmwareUpgradeNotNeeded() {
    if (accept(SyncState::CheckingFirmware)) setClock();
}

void SyncFlow::setClock() {
    if (!enter(SyncState::SettingClock)) return;
    if (noWrite_) return host_.post([this] { didSetClock(); });
    step(ArmbandStep::SetClock);
}

void SyncFlow::didSetClock() {
    if (accept(SyncState::SettingClock)) done();
}

void SyncFlow::done() {
    endSync();
    (void)enter(SyncState::Done);
}

// --- failures

void SyncFlow::armbandError(const std::optional<qvp::Error>& error) {
    // a missing error object is still a failure: logged as "(null)"
    host_.log("Armband error: " + describeUserInfo(error));
    // an armband in its bootloader, met at the search or a read: the kept
    // image of its update is written
    const bool meeting = state_ == SyncState::Finding || state_ == SyncState::ReadingConfigurations;
    if (meeting && !quitRequested_ && resumeFirmware(error)) return;
    // it answers as firmware: the firmware step's request decides for it
    if (state_ == SyncState::FinishingFirmware && error && error->domain() == kKeptFirmwareNotForArmband &&
        !quitRequested_) {
        firmwareWriting_ = false;
        return readConfigurations();
    }
    SyncFailure f;
    f.error = error;
    const bool inBootloader = error && error->userInfo().get(kArmbandInBootloader).asBool();
    // the kept image refused before the transfer: none, another model's, or
    // one that fails its checks
    const bool refused = state_ == SyncState::FinishingFirmware && error &&
                         (error->domain() == kNoPendingFirmware || error->code() == QV_ERROR_UNSUPPORTED ||
                          error->code() == QV_ERROR_INVALID_PARAMETER) &&
                         !error->userInfo().contains(kQVFirmwareImageSent);
    if ((meeting && inBootloader) || refused) {
        switch (armband_.keptFirmwareProblem()) {
            case KeptFirmwareProblem::Damaged: f.notes.push_back(SyncNote::KeptFirmwareDamaged); break;
            case KeptFirmwareProblem::AnotherModel: f.notes.push_back(SyncNote::KeptFirmwareForAnotherModel); break;
            case KeptFirmwareProblem::Missing: f.notes.push_back(SyncNote::KeptFirmwareMissing); break;
            // its image is kept, and was refused before the transfer
            case KeptFirmwareProblem::None:
                if (refused) f.notes.push_back(SyncNote::KeptFirmwareDamaged);
                break;
        }
    }
    if (error && noAccess(*error)) f.notes.push_back(SyncNote::NoArmbandAccess);
    if (error && heldElsewhere(*error)) f.notes.push_back(SyncNote::ArmbandInUse);
    if (armband_.armbandDisconnected()) {
        f.notes.push_back(SyncNote::ArmbandDisconnected);
    } else if (error && !uploadConfirmed_) {
        // an answer came (a fault, an HTTP error, a result that is no
        // success): the service was reached
        f.processingService = error->code() == QV_ERROR_SERVER_PROCESSING || error->code() == QV_ERROR_SERVER_COMM;
        if (error->code() == QV_ERROR_SERVER_PROCESSING)
            f.notes.push_back(SyncNote::ServerRefused);
        else if (error->code() == QV_ERROR_SERVER_COMM)
            f.notes.push_back(noAnswerNote(*error));
    }
    if (uploadConfirmed_) f.notes.push_back(SyncNote::NotCleared);
    // the data went up and the armband was cleared before this step failed:
    // nothing is lost
    if (dataCleared_ && state_ == SyncState::CheckingFirmware) f.notes.push_back(SyncNote::ClearedButNoFirmware);
    if (dataCleared_ && state_ == SyncState::SettingClock) f.notes.push_back(SyncNote::ClearedButNoClock);
    if (error && error->domain() == kFirmwareUpdateNotFinished) f.notes.push_back(SyncNote::FirmwareNotFinished);
    if (error && error->domain() == kFirmwareNotKept) f.notes.push_back(SyncNote::FirmwareNotKept);
    if (error && tooMuchData(*error)) f.notes.push_back(SyncNote::TooMuchData);
    fail(std::move(f));
}

void SyncFlow::webServiceFailed(const std::optional<qvp::Error>& error) {
    host_.log("Quendra error: " + describeUserInfo(error));
    SyncFailure f;
    f.webService = true;
    f.error = error;
    if (error && error->domain() == kQuendraUploadFailed) {
        // the request reached the partner, whose confirmation never came
        const std::optional<ServiceFailure>& last = partner_.lastFailure();
        f.notes.push_back(last && last->requestDelivered ? SyncNote::UploadUnconfirmed : SyncNote::UploadFailed);
    }
    fail(std::move(f));
}

void SyncFlow::endSync() {
    running_ = false;
    armband_.closeArmband();
}

void SyncFlow::failWebService(const char* domain) { webServiceFailed(qvp::Error(domain, 0)); }

void SyncFlow::fail(SyncFailure failure) {
    const bool notCleared = failure.has(SyncNote::NotCleared);
    failure_ = std::move(failure);
    endSync();
    // after a quit there is no screen, but the log says what the data became
    if (!enter(SyncState::Failed) && notCleared)
        host_.log(
            "the clear after the confirmed upload failed: the armband keeps its data, which the next sync sends "
            "again");
}

}  // namespace movelyn
