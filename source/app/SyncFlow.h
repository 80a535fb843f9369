// SyncFlow: one synchronisation as an operation of named states, with no
// window. It owns the order of the steps (find, the two configurations, the
// owner, the association, the member's settings, the data read, the upload,
// the clear, then the firmware or the clock), the rules the member's data
// depends on (whose armband it is, that a confirmed upload is cleared, what
// may still run after a quit) and what is known of a failure. Its host (the
// window) runs the armband steps on its queue and the partner calls on its
// thread, and is told each state; it shows the screens. The flow is the
// armband controller's delegate: the steps' results come straight here. It
// reaches the partner and the armband only through PartnerCalls and
// ArmbandCalls (SyncCalls.h).
//
// Thread rules: everything here runs on the host's thread (the main thread).
// The armband steps' results come back to it there; a partner call runs on it
// and keeps the host's event loop turning, so a quit can arrive during one.
//
// Quitting: what may still run after a quit is one rule, quitStops(): only
// the clear of an upload the partner confirmed. Both ways on from a state
// apply it: enter() (a new state: nothing but Quitting once it stops) and
// step() (a second step within one state). requestQuit() stops the running
// armband step at its next exchange, except while the upload's answer is
// awaited (it decides whether a clear follows) and during that clear; a
// firmware write that has begun is left to run by the controller itself.
#ifndef MOVELYN_SYNCFLOW_H
#define MOVELYN_SYNCFLOW_H

#include "ArmbandController.h"
#include "QuendraBackendController.h"
#include "SyncCalls.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace movelyn {

enum class SyncState {
    Idle,                   // no sync yet (Welcome)
    Finding,                // the search for the armband
    NotFound,               // no armband taken: "Try Again" searches again
    FinishingFirmware,      // the kept image of an update that did not finish is written
    ReadingConfigurations,  // the subject and armband configurations
    DecidingOwner,          // the service is asked whose armband it is
    AskingOwner,            // the member is asked to associate it
    Associating,
    WritingSubject,
    WritingDisplay,
    WritingReminders,
    ReadingData,
    Uploading,
    Clearing,
    CheckingFirmware,  // the service is asked for newer firmware (then written)
    SettingClock,
    Done,
    Failed,
    Quitting,
};
const char* syncStateName(SyncState state);

// The armband steps (ArmbandController's operations), run by the host.
enum class ArmbandStep {
    Find,
    FetchSubjectConfig,
    FetchArmbandConfig,
    UpdateUserInfo,
    UpdateDisplay,
    UpdateReminders,
    FetchArmbandData,
    ClearData,
    UpgradeFirmware,
    SetClock,
    ResumeFirmware,
};
// its operation's name: "find", "fetchSubjectConfig", ...
const char* armbandStepName(ArmbandStep step);
// Runs the step on the controller (the queue's thread).
void runArmbandStep(ArmbandController& controller, ArmbandStep step, const qvp::Value& argument);

// Whose armband it is.
enum class Owner {
    Member,   // the service names the member's own account: straight on
    Nobody,   // not associated: the member is asked
    Another,  // associated, and not (or not provably) with the member: asked, with the warning
    Unknown,  // no answer, or one without its boolean: the partner-service error
};
// The service decides, every time: only its naming the member's user id
// (non-empty) as the owner is the member's own armband. What the armband
// itself keeps (a lossy form of an id) never decides.
Owner decideOwner(const std::optional<std::string>& userId, const std::optional<Association>& answer);

// What is known of a failure, beyond the error: one fact each, which the
// window says in a sentence before the support text.
enum class SyncNote {
    NoArmbandAccess,         // the system gives no access to the armband's node
    ArmbandInUse,            // another program holds the armband
    ArmbandDisconnected,     // unplugged during the step
    ServerRefused,           // the processing service answered that it could not take the data
    ServerUnreachable,       // it could not be reached
    ServerNoReplyInTime,     // the data left, and no answer came in time
    ServerConnectionLost,    // it ended the connection without an answer
    ServerAnswerUnreadable,  // what came back was no HTTP answer
    ServerTooSlow,           // the connection was too slow for the data to leave
    NotCleared,              // the upload went up, the clear failed: the data goes again
    ClearedButNoFirmware,    // the data is safe: only the firmware failed
    ClearedButNoClock,       // the data is safe: only the clock failed
    UploadFailed,            // the upload did not go through: the armband keeps the data
    UploadUnconfirmed,       // the upload left, the partner confirmed nothing: the data goes again
    TooMuchData,             // more data than one read takes: trying again cannot help
    FirmwareNotFinished,     // the firmware transfer stopped: the next sync writes it again
    FirmwareNotKept,         // the new firmware could not be kept on this computer: not written
    // the armband waits in its bootloader, and the firmware kept here ...
    KeptFirmwareMissing,          // ... is none meant for it
    KeptFirmwareDamaged,          // ... cannot be used
    KeptFirmwareForAnotherModel,  // ... is for another model
};

struct SyncFailure {
    // the partner-service error screen, else the armband's
    bool webService = false;
    // an armband error of the data-processing service's call
    bool processingService = false;
    std::optional<qvp::Error> error;
    std::vector<SyncNote> notes;
    bool has(SyncNote note) const;
};

// The window's side of the flow.
class SyncHost {
public:
    virtual ~SyncHost();
    // The flow entered a state, or the firmware write began.
    virtual void syncChanged() = 0;
    // Queues an armband step; its result comes back through the flow.
    virtual void runStep(ArmbandStep step, const qvp::Value& argument) = 0;
    // Drops the steps that have not started.
    virtual void cancelQueuedSteps() = 0;
    // Runs a partner call (synchronous; the host's loop turns meanwhile).
    virtual void partnerCall(const std::function<void()>& call) { call(); }
    // Runs fn once the current handler has returned (a skipped step's result).
    virtual void post(std::function<void()> fn) = 0;
    // One line of the sync's own log (the system log by default).
    virtual void log(const std::string& text);
    // The armband's progress during the data read and the firmware write.
    virtual void updatePercentDone(double percent);
};

class SyncFlow : public ArmbandDelegate {
public:
    SyncFlow(SyncHost& host, PartnerCalls& partner, ArmbandCalls& armband);
    SyncFlow(const SyncFlow&) = delete;
    SyncFlow& operator=(const SyncFlow&) = delete;

    // --- what the member does
    // "Sync Armband", "Try Again": a sync from the search on.
    void start();
    // "Yes" to the association question.
    void associate();
    // Any quit; see the header's note. The state stays until the running
    // step or call has ended.
    void requestQuit();
    // A link's debug flag: at once, or from the next sync while one runs.
    enum class Flag { NoWrite, NoClear };
    void takeLinkFlag(Flag flag);

    // --- the armband steps' results (ArmbandDelegate; the host's thread)
    void armbandFound() override;
    void armbandNotFound() override;
    void gotSubjectConfig(const qvp::Dict& subjectConfig) override;
    void gotArmbandConfig(const qvp::Dict& armbandConfig) override;
    void userInfoDidUpdate() override;
    void displayDidUpdate() override;
    void remindersDidUpdate() override;
    void gotArmbandData(const qvp::Dict& dataResult) override;
    void dataDidClear() override;
    void firmwareWillUpgrade() override;
    void firmwareUpgraded() override;
    void firmwareUpgradeNotNeeded() override;
    void firmwareResumed() override;
    void didSetClock() override;
    void armbandError(const std::optional<qvp::Error>& error) override;
    // relayed to the host
    bool respondsToUpdatePercentDone() const override { return true; }
    void updatePercentDone(double percent) override { host_.updatePercentDone(percent); }

    // A partner-service failure (its error, none without one).
    void webServiceFailed(const std::optional<qvp::Error>& error);

    // --- what the window shows
    SyncState state() const { return state_; }
    // From the start to the screen that ends the sync.
    bool running() const { return running_; }
    bool quitRequested() const { return quitRequested_; }
    // The firmware write has begun (its warning is shown).
    bool firmwareWriting() const { return firmwareWriting_; }
    // AskingOwner: whom the service names (Another), and the member's account.
    Owner owner() const { return owner_; }
    std::string account() const;
    // Failed: what failed and what is known of it.
    const SyncFailure& failure() const { return failure_; }
    // NotFound: why no armband was taken.
    bool moreThanOneArmband() const { return moreThanOne_; }
    bool armbandInUse() const { return inUse_; }
    // Done: the battery charge read at the start, as text ("(null)" without).
    std::string batteryCharge() const;
    bool noWrite() const { return noWrite_; }
    bool noClear() const { return noClear_; }

    // Rules of the failure screen, exposed for the tests: the facts an armband
    // error says, given what ran before it.
    static bool heldElsewhere(const qvp::Error& error);
    static bool noAccess(const qvp::Error& error);
    static bool tooMuchData(const qvp::Error& error);

private:
    // Where the state changes: false (and Quitting) once a quit was asked
    // for, unless the next state may still run after it (quitStops).
    bool enter(SyncState next);
    // The quit's rule: after a quit only the clear of an upload the partner
    // confirmed runs.
    bool quitStops(bool clearing) const { return quitRequested_ && !(clearing && uploadConfirmed_); }
    // A step's result: false when the flow is no longer where that result
    // leads on from (a quit, a stale result).
    bool accept(SyncState expected);
    void step(ArmbandStep step, const qvp::Value& argument = {});
    // An armband met in its bootloader (at the search or a configuration
    // read) whose update did not finish: its kept image is written, once a
    // sync.
    bool resumeFirmware(const std::optional<qvp::Error>& stepError);
    void readConfigurations();
    void decideOwner();
    void writeSubject();
    void writeDisplay();
    void writeReminders();
    void readData();
    void clear();
    void checkFirmware();
    void setClock();
    void done();
    void fail(SyncFailure failure);
    void failWebService(const char* domain);
    // The end screen (done, failed, not found): the armband is let go, so
    // that a program of another session can take it; "Try Again" or a new
    // sync opens it again.
    void endSync();

    SyncHost& host_;
    PartnerCalls& partner_;
    ArmbandCalls& armband_;

    SyncState state_ = SyncState::Idle;
    bool running_ = false;
    bool quitRequested_ = false;
    std::optional<qvp::Dict> subjectConfig_;
    std::optional<qvp::Dict> armbandConfig_;
    Owner owner_ = Owner::Unknown;
    // the partner has the data and the armband was not cleared yet
    bool uploadConfirmed_ = false;
    // the armband's clear really ran (no debug flag skipped it)
    bool dataCleared_ = false;
    bool firmwareWriting_ = false;
    bool resumeTried_ = false;
    bool moreThanOne_ = false;
    bool inUse_ = false;
    SyncFailure failure_;
    bool noWrite_ = false;
    bool noClear_ = false;
    // flags of links that came while a sync ran, for the next one
    bool pendingNoWrite_ = false;
    bool pendingNoClear_ = false;
};

}  // namespace movelyn

#endif
