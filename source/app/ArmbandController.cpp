/*
 * Runs the steps of a sync with one armband: finding it, reading and writing its settings,
 * fetching and clearing its data, setting its clock and writing or finishing its firmware. A step
 * gets the device from armband(), which opens it on demand over session(), and tells the delegate
 * the outcome through perform(), on the main thread unless a performer is set; some steps end
 * silently after a quit. lock_ guards the session, the armband and the result of the last opening,
 * stopMutex_ what requestStop() reaches, settingsMutex_ the settings. Where two are held, lock_ is
 * taken first; callbacks run with none of them held.
 */
#include "ArmbandController.h"

#include "ControllerLog.h"
#include "QuendraBackendController.h"

#include <QVDeviceInfo.h>
#include <QVDeviceManager.h>
#include <QVSystem.h>
#include <quovera/QVErrors.h>
#include <QVSessionManager.h>

#include <qvplatform/Log.h>
#include <qvplatform/ProcessImage.h>
#include <qvplatform/RunLoop.h>
#include <qvplatform/TimeZone.h>

#include <qv_settings.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>

namespace movelyn {

ArmbandDelegate::~ArmbandDelegate() = default;
void ArmbandDelegate::updatePercentDone(double) {}
// A delegate that does not tell a resumed update from an ordinary one gets both through
// firmwareUpgraded.
void ArmbandDelegate::firmwareResumed() { firmwareUpgraded(); }

namespace {

// Without a description the user info stays empty. The result still counts as an error for
// errorObject, since its domain is set, even when the code is 0.
qvp::Error makeError(const std::string& domain, std::int64_t code, const std::string& description = {}) {
    qvp::Dict info;
    if (!description.empty()) info.set(qvp::kLocalizedDescriptionKey, description);
    return qvp::Error(domain, code, std::move(info));
}

// An error out-parameter the framework left untouched is no error object.
std::optional<qvp::Error> errorObject(const qvp::Error& e) {
    // All three must be empty: an error with a domain and code 0, such as the session error the
    // steps report, is a real one.
    if (e.domain().empty() && e.code() == 0 && e.userInfo().empty()) return std::nullopt;
    return e;
}

// Turns the exception being handled into an error. Call it from inside a catch block only: the
// bare throw ends the program when no exception is active. std::bad_alloc is caught before
// std::exception, its base, or it would be told as an internal error.
qvp::Error exceptionError() {
    try {
        throw;
    } catch (const qvp::NamedException& e) {
        return makeError(e.name(), 0, e.reason());
    } catch (const std::bad_alloc&) {
        return makeError(qvp::kGeneralErrorDomain, QV_ERROR_INSUFFICIENT_MEMORY,
                         "Not enough memory is available to process the call.");
    } catch (const std::exception& e) {
        return makeError(qvp::kGeneralErrorDomain, QV_ERROR_INTERNAL, e.what());
    } catch (...) {
        return makeError(qvp::kGeneralErrorDomain, QV_ERROR_INTERNAL, "An unexpected internal error occurred.");
    }
}

// what the search lists: armbands and wireless communicators
constexpr std::uint32_t kArmbandAndCommunicatorTypes = QVSystem::kDeviceTypeArmband | QVSystem::kDeviceTypeCommunicator;

// The framework says that another program holds the armband.
bool saysHeld(const qvp::Error& error) { return error.userInfo().get(kQVArmbandHeldElsewhere).asBool(); }

// The next offset change within a little more than a year.
std::optional<std::int64_t> systemNextTransition(std::int64_t after) {
    constexpr std::int64_t kHorizon = 400 * std::int64_t{86400};
    // Nothing found within the horizon gives no value, which setClock writes to the armband as
    // time 0.
    return qvp::nextOffsetTransition(after, kHorizon);
}

}  // namespace

// The default time source. Its three functions are replaced together by setClockSource, so that
// the time, its offset and the next change come from one and the same clock.
ArmbandController::ClockSource ArmbandController::systemClock() {
    ClockSource c;
    c.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    c.utcOffsetAt = qvp::utcOffsetAt;
    c.nextTransitionAfter = systemNextTransition;
    return c;
}

// No session is made here: the first call of session() does it, so the key, the path and the other
// settings can still be changed before that.
ArmbandController::ArmbandController()
    : sessionManager_(nullptr),
      sessionKey_(QV_MOVELYN_SDK_KEY),
      configFilePath_(defaultConfigFilePath()),
      clock_(systemClock()),
      pendingFolder_(PendingFirmware::defaultFolder()) {
    sessionManager_ = QVSessionManager::sharedQVSessionManager();
}

ArmbandController::~ArmbandController() {
    std::shared_ptr<QVArmband> armband;
    std::shared_ptr<QVSession> session;
    {
        // The pointers are taken out under the lock and closed after it, the armband before the
        // session it was opened through. An exception is only logged, because one that left a
        // destructor would end the program.
        std::lock_guard<std::recursive_mutex> l(lock_);
        armband = std::move(armband_);
        session = std::move(session_);
    }
    try {
        if (armband) armband->close();
        if (session) session->close();
    } catch (...) {
        logLine("error closing the armband or the session");
    }
}

void ArmbandController::requestStop() {
    // Takes stopMutex_ and not lock_, which armband() holds through a whole search: a quit would
    // otherwise wait for that search to end.
    std::lock_guard<std::mutex> l(stopMutex_);
    // The flag is set under the mutex that also guards opened_ and calling_. Whichever side comes
    // first, either the opener sees the flag or this call sees the opener's pointer, so a device
    // or session opened during a quit is stopped too.
    stopRequested_.store(true);
    // A firmware write under way is left to run: stopping its commands half-way would leave the
    // armband in its bootloader.
    if (!writingFirmware_ && opened_) opened_->stopCommands();
    // the service calls that write nothing end at once, and none follows
    if (calling_) calling_->giveUpCalls();
}

// Names the session whose calls a quit gives up; null names none. It is set before the first call
// through a session, so that even the connection test can be given up.
void ArmbandController::callThrough(const std::shared_ptr<QVSession>& s) {
    std::lock_guard<std::mutex> l(stopMutex_);
    calling_ = s;
    if (s && stopRequested_.load()) s->giveUpCalls();
}

void ArmbandController::closeArmband() {
    std::shared_ptr<QVArmband> armband;
    {
        // armband_ is emptied under the lock, so the next step opens the device afresh, while the
        // close itself runs outside it. opened_ is dropped only if it is the same armband.
        std::lock_guard<std::recursive_mutex> l(lock_);
        armband = std::move(armband_);
        std::lock_guard<std::mutex> stop(stopMutex_);
        if (opened_ == armband) opened_.reset();
    }
    // its lock goes with it: another program may take the armband now
    if (armband) armband->close();
}

// The file is looked for beside the executable, whatever the current directory is.
std::string ArmbandController::defaultConfigFilePath() { return qvp::executableDirectory() + "/qvserver.conf"; }

// The key and the path are read when session() creates a session; one that is already open keeps
// what it was made with.
void ArmbandController::setSessionKey(std::string key) {
    std::lock_guard<std::mutex> l(settingsMutex_);
    sessionKey_ = std::move(key);
}

void ArmbandController::setConfigFilePath(std::string path) {
    std::lock_guard<std::mutex> l(settingsMutex_);
    configFilePath_ = std::move(path);
}

void ArmbandController::setMainThreadPerformer(MainThreadPerformer performer) {
    std::lock_guard<std::mutex> l(settingsMutex_);
    performer_ = std::move(performer);
}

void ArmbandController::setClockSource(ClockSource clock) {
    std::lock_guard<std::mutex> l(settingsMutex_);
    clock_ = std::move(clock);
}

void ArmbandController::setPendingFirmwareFolder(std::string folder) {
    std::lock_guard<std::mutex> l(settingsMutex_);
    pendingFolder_ = std::move(folder);
}

// Builds a store for the folder as it is set now, so a later change of folder reaches the next
// call and not a store already handed out.
PendingFirmware ArmbandController::pendingStore() const {
    std::lock_guard<std::mutex> l(settingsMutex_);
    return PendingFirmware(pendingFolder_);
}

ArmbandDelegate* ArmbandController::delegate() const { return delegate_.load(); }
void ArmbandController::setDelegate(ArmbandDelegate* delegate) { delegate_.store(delegate); }

// Runs fn through the performer if one is set, otherwise on the main run loop. With wait the
// caller blocks until fn has run, so it must not hold a lock that fn or the main thread may need.
void ArmbandController::perform(std::function<void()> fn, bool wait) {
    MainThreadPerformer performer;
    {
        // Copied out so that the callback runs without settingsMutex_ and may itself change a
        // setting.
        std::lock_guard<std::mutex> l(settingsMutex_);
        performer = performer_;
    }
    if (performer) {
        performer(std::move(fn), wait);
        return;
    }
    if (wait)
        qvp::RunLoop::main().performSync(fn);
    else
        qvp::RunLoop::main().post(std::move(fn));
}

// The delegate is loaded when the callback runs, not when it is queued, so one that was cleared in
// between is not called. With wait false the controller must outlive the queued call.
void ArmbandController::tell(void (ArmbandDelegate::*op)(), bool wait) {
    perform(
        [this, op] {
            if (ArmbandDelegate* d = delegate_.load()) (d->*op)();
        },
        wait);
}

// An empty error is passed on as such: the step failed, but the framework gave no error object.
void ArmbandController::reportError(const std::optional<qvp::Error>& error) {
    perform(
        [this, error] {
            if (ArmbandDelegate* d = delegate_.load()) d->armbandError(error);
        },
        true);
}

// Logs "error: %@" with the error's localized description and reports it.
void ArmbandController::stepFailed(const qvp::Error& error) {
    logLine("error: " + qvp::loggable(error.localizedDescription()));
    reportError(error);
}

// --- the getters

std::shared_ptr<QVSession> ArmbandController::session() {
    // The mutex is recursive because armband(), armbandForResume() and attachedArmbandFamily()
    // call this with it already held.
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (session_) return session_;
    try {
        // A session the manager already has is preferred, the last in its list. It is kept only if
        // it passes the connection test; otherwise it is closed and a new one is made below.
        auto sessions = sessionManager_->sessions();
        if (!sessions.empty()) {
            std::shared_ptr<QVSession> last = sessions.back();
            callThrough(last);
            qvp::Error error;
            if (last->testConnect(0, &error)) {
                session_ = last;
            } else {
                logLine("QV session had error '" + qvp::loggable(error.localizedDescription()) +
                        "' -- closing and creating a new one.\n" + describe(error.userInfo()));
                last->close();
            }
        }
        if (!session_) {
            std::string key, path;
            {
                std::lock_guard<std::mutex> sl(settingsMutex_);
                key = sessionKey_;
                path = configFilePath_;
            }
            qvp::Error error;
            session_ = sessionManager_->sessionWithKey(key, path, 0, &error);
            // Also called when no session came back: the null then takes the place of the one
            // closed above, so a quit does not reach for it.
            callThrough(session_);
            if (!session_)
                logLine("Error creating QV session '" + qvp::loggable(error.localizedDescription()) +
                        "' -- can't do anything!\n" + describe(error.userInfo()));
            else
                session_->setNotificationDelegate(this, 0);
        }
    } catch (...) {
        const qvp::Error error = exceptionError();
        logLine("Error creating QV session '" + qvp::loggable(error.localizedDescription()) +
                "' -- can't do anything!\n" + describe(error.userInfo()));
        // Left empty so that the next call tries again from the start.
        session_.reset();
    }
    return session_;
}

// Returns the open armband or tries to open one. On null the reason is in openError_, openInUse_
// and moreThanOne_, which noArmbandError(), unansweredOpening(), armbandInUse() and
// moreThanOneArmband() read.
std::shared_ptr<QVArmband> ArmbandController::armband() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (armband_) return armband_;
    std::shared_ptr<QVSession> s = session();
    // Cleared before each attempt so that they describe this opening and not an earlier one.
    // Without a session they stay clear, and noArmbandError() then falls back to its general text.
    openError_ = qvp::Error();
    openInUse_ = false;
    moreThanOne_ = false;
    if (!s) return nullptr;
    try {
        std::shared_ptr<QVDeviceManager> manager = s->deviceManager();
        qvp::Error error;
        const std::optional<std::vector<QVDeviceInfo>> devices =
            manager->enumerateDevicesForFamily(QVSystem::allArmbandFamilies(), kArmbandAndCommunicatorTypes, &error);
        // No list at all means that the search failed; an empty list is a search that found
        // nothing and goes on below.
        if (!devices) {
            logLine("error enumerating devices: '" + qvp::loggable(error.localizedDescription()) + "'\n" +
                    describe(error.userInfo()));
            openError_ = error;
            return nullptr;
        }
        if (devices->size() != 1) logLine("found " + std::to_string(devices->size()) + " devices! expected 1");
        // the member could not tell which of two armbands is theirs: none is
        // taken; a communicator beside the armband is no second armband
        const QVDeviceInfo* entry = nullptr;
        std::size_t armbands = 0;
        // The type is a bit mask. An armband with a communicator beside it gives armbands = 1 and
        // that armband as entry; two armbands give 2 and neither is opened; a lone communicator
        // gives 0.
        for (const QVDeviceInfo& d : *devices) {
            if ((d.type() & QVSystem::kDeviceTypeArmband) == 0) continue;
            ++armbands;
            entry = &d;
        }
        if (armbands > 1) {
            moreThanOne_ = true;
            return nullptr;
        }
        // With no armband listed the last other device is opened, which the cast below then turns
        // down. With an empty list the opening is still tried, with id 0, so this case too ends in
        // an opening error.
        if (!entry && !devices->empty()) entry = &devices->back();
        const qvp::Value id(entry ? entry->deviceID() : 0u);
        qvp::Error openError;
        std::shared_ptr<QVDevice> device = manager->openDevice(&id, nullptr, &openError);
        // Gives null both when nothing was opened and when the device is no armband; the two cases
        // are told apart by device below.
        armband_ = std::dynamic_pointer_cast<QVArmband>(device);
        if (armband_) {
            // Published under stopMutex_ together with the check of the flag, the counterpart of
            // requestStop().
            std::lock_guard<std::mutex> stop(stopMutex_);
            opened_ = armband_;
            // a quit during the search: nothing more reaches it
            if (stopRequested_.load()) armband_->stopCommands();
        }
        if (device && !armband_) {
            // a communicator, not an armband
            device->close();
            openError = makeError(qvp::kGeneralErrorDomain, QV_ERROR_INVALID_HANDLE, "QV_OpenDevice error");
        }
        if (!armband_) {
            // An opening that failed without a code gets one here, because noArmbandError() takes
            // code 0 to mean that no error was kept.
            if (openError.code() == 0)
                openError = makeError(qvp::kGeneralErrorDomain, QV_ERROR_INVALID_HANDLE, "QV_OpenDevice error");
            logLine("error opening armband: " + qvp::loggable(openError.localizedDescription()) + "\n" +
                    describe(openError.userInfo()));
            openError_ = openError;
            openInUse_ = heldByAnotherProgram(openError);
            return nullptr;
        }
    } catch (...) {
        const qvp::Error error = exceptionError();
        logLine("error opening armband: " + qvp::loggable(error.localizedDescription()) + "\n" +
                describe(error.userInfo()));
        // An exception may come after the pointer was set; a half-opened armband must not be
        // handed to the next step.
        armband_.reset();
        openError_ = error;
    }
    return armband_;
}

bool ArmbandController::armbandInUse() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return openInUse_;
}

bool ArmbandController::moreThanOneArmband() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return moreThanOne_;
}

std::optional<qvp::Error> ArmbandController::unansweredOpening() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    // the armband's own errors are in the general domain, the registry's
    // refusals in the SDK's
    std::optional<qvp::Error> cause = qvp::underlyingError(openError_);
    // Only the underlying error is looked at. find() uses it to tell an armband that was listed
    // but did not answer from one that was not found at all.
    if (cause && cause->domain() == qvp::kGeneralErrorDomain) return cause;
    return std::nullopt;
}

// Tells whether the open armband has been unplugged. With none open the answer is false, so false
// does not mean that one is attached.
bool ArmbandController::armbandDisconnected() const {
    std::shared_ptr<QVArmband> armband;
    {
        // Only the pointer is copied under the lock; the copy keeps the object alive while it is
        // asked below.
        std::lock_guard<std::recursive_mutex> l(lock_);
        armband = armband_;
    }
    if (!armband) return false;
    // the registry closes the devices it drops
    if (armband->isClosed()) return true;
    // the node goes with the device, the registry hears of it a moment later
    const qvp::Value node = armband->valueForKey(kQVBSDPath);
    // Only ENOENT counts as gone: stat can fail for other reasons, such as missing rights, while
    // the node still exists. errno is read straight after the failed call, which the order of the
    // conditions ensures.
    struct stat st {};
    return armband->communicationType() == 0 && node.isString() && !node.asString().empty() &&
           ::stat(node.asString().c_str(), &st) != 0 && errno == ENOENT;
}

// Looks at the error and at the one directly beneath it, no deeper.
bool ArmbandController::heldByAnotherProgram(const qvp::Error& error) {
    if (saysHeld(error)) return true;
    const std::optional<qvp::Error> cause = qvp::underlyingError(error);
    return cause && saysHeld(*cause);
}

// The error for a step that got no armband: that of the last opening if it has a code, otherwise a
// general one, for example when two armbands were found.
qvp::Error ArmbandController::noArmbandError() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (openError_.code() != 0) return openError_;
    return makeError(qvp::kGeneralErrorDomain, QV_ERROR_INVALID_HANDLE, "No armband is open.");
}

// --- the steps

void ArmbandController::find() {
    try {
        // Checked first, because without a session armband() returns null as well and the member
        // would be told that no armband was found.
        if (!session()) {
            reportError(makeError(kQVSessionNotCreated, 0));
            return;
        }
        if (armband()) return tell(&ArmbandDelegate::armbandFound);
        // listed and opened, but it did not answer (its bootloader, no
        // access to its node, another program holds the node): as a step
        // that meets it
        if (std::optional<qvp::Error> unanswered = unansweredOpening()) {
            // The probe may also mark the error as coming from a bootloader. The marked error goes
            // to the delegate, which can hand it to pendingFirmwareForBootloader().
            if (!answersAfterFailure(*unanswered)) return stepFailed(*unanswered);
            // a reply lost on the way: opened once more
            if (armband()) return tell(&ArmbandDelegate::armbandFound);
            // The second failure is told without another probe, so there is one retry at most. If
            // the armband is no longer listed, the step ends as not found.
            if (const std::optional<qvp::Error> again = unansweredOpening()) return stepFailed(*again);
        }
        tell(&ArmbandDelegate::armbandNotFound);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

void ArmbandController::fetchSubjectConfig() {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        qvp::Error error;
        std::optional<qvp::Dict> config = a->readSubjectConfig(&error);
        // a reply lost on the way: read once more
        if (!config && answersAfterFailure(error)) config = a->readSubjectConfig(&(error = qvp::Error()));
        if (!config) return stepFailed(error);
        // The lambda holds its own copy of the configuration, and the step ends only after the
        // delegate has handled it.
        perform(
            [this, c = *config] {
                if (ArmbandDelegate* d = delegate_.load()) d->gotSubjectConfig(c);
            },
            true);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

void ArmbandController::fetchArmbandConfig() {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        qvp::Error error;
        std::optional<qvp::Dict> config = a->readArmbandConfig(&error);
        // The assignment empties the error and yields the same object, so after a retry it tells
        // of the second read alone. If the probe says no, the first error stays, perhaps with the
        // bootloader mark.
        if (!config && answersAfterFailure(error)) config = a->readArmbandConfig(&(error = qvp::Error()));
        if (!config) return stepFailed(error);
        perform(
            [this, c = *config] {
                if (ArmbandDelegate* d = delegate_.load()) d->gotArmbandConfig(c);
            },
            true);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// The configuration is checked before the armband is asked for, so an incomplete one does not even
// open the device.
void ArmbandController::updateUserInfo(const qvp::Dict& subjectConfig) {
    try {
        // an incomplete subject is never written
        if (!QVArmband::isValidSubjectConfig(&subjectConfig)) {
            logLine("error: the subject configuration is incomplete");
            return reportError(makeError("SubjectConfigNotAvailable", 0));
        }
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        qvp::Error error;
        // A failed write is reported at once, without the second try that the configuration reads
        // get.
        if (!a->writeSubjectConfig(&subjectConfig, &error)) return stepFailed(error);
        tell(&ArmbandDelegate::userInfoDidUpdate);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

std::optional<std::uint32_t> ArmbandController::armbandCapabilities(const std::shared_ptr<QVArmband>& armband,
                                                                    qvp::Error* error) {
    // The configuration read earlier is used if it holds the capabilities, which saves a round
    // trip to the armband. If the read fails there is no value, and the reason is in error.
    std::optional<qvp::Dict> config = armband->armbandCache();
    if (!config || !config->contains(kQVCapabilities)) config = armband->readArmbandConfig(error);
    if (!config) return std::nullopt;
    return config->get(kQVCapabilities).asUInt32();
}

void ArmbandController::updateDisplay(const qvp::Dict& displayConfig) {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        qvp::Error error;
        const std::optional<std::uint32_t> caps = armbandCapabilities(a, &error);
        if (!caps) return stepFailed(error);
        const std::optional<std::uint32_t> kind = displayKindForCapabilities(*caps);
        if (!kind) {
            // Having no display is no failure: the step reports success and the sync can go on.
            logLine("armband has no display: display settings not written");
            return tell(&ArmbandDelegate::displayDidUpdate);
        }
        // A copy, since the caller's dictionary is const. The device kind is set from the
        // armband's own capabilities and replaces any that the caller gave.
        qvp::Dict config = displayConfig;
        config.set(kQVnDeviceKey, *kind);
        qvp::Error writeError;
        if (!a->writeDisplayConfig(&config, 0, &writeError)) return stepFailed(writeError);
        tell(&ArmbandDelegate::displayDidUpdate);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

void ArmbandController::updateReminders(const qvp::Array& reminders) {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        // The list written has exactly six entries, whatever the length of the one passed in.
        const qvp::Array list = armbandReminders(reminders);
        qvp::Error error;
        if (!a->writeReminders(&list, 0, &error)) return stepFailed(error);
        tell(&ArmbandDelegate::remindersDidUpdate);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// Reads the data from the armband and sends it for processing; the delegate gets the calculated
// result, not the raw data. Nothing is cleared here, so after a failure or a quit the step can be
// run again.
void ArmbandController::fetchArmbandData() {
    try {
        auto a = armband();
        auto s = session();
        if (!a) return stepFailed(noArmbandError());
        if (!s) return reportError(makeError(kQVSessionNotCreated, 0));
        qvp::Error readError;
        std::optional<qvp::Dict> data = a->readArmbandDataWithDelegate(this, 0, &readError);
        if (!data) {
            // May be empty, when the read failed without filling in an error.
            const auto e = errorObject(readError);
            logLine("error: " + describeUserInfo(e));
            return reportError(e);
        }
        if (stopRequested_.load()) {
            // the member quit during the read: the data stays on the armband
            logLine("quitting: the data read is not sent to the processing service");
            return;
        }
        qvp::Dict result;
        qvp::Error error;
        bool ok;
        {
            // the dump goes with the request, before the result is handled
            qvp::Dict request;
            request.set(kQVArmbandData, std::move(*data));
            // The request is now the sole holder of the dump. It ends with the block, so a large
            // read is out of memory before the delegate handles the result.
            data.reset();
            request.set(kQVDataRequestCalculations, kAllCalculations);
            request.set(kQVDataRequestId, 0);
            ok = s->sendDataRequest(&request, &result, &error);
        }
        // After a quit a failed call is most likely the one given up by requestStop(), so no error
        // is shown. A request that succeeded all the same is still delivered.
        if (!ok && stopRequested_.load()) {
            logLine("quitting: the data request was given up");
            return;
        }
        // An error object counts as a failure even when the call itself returned true.
        if (!ok || errorObject(error)) {
            const auto e = errorObject(error);
            logLine("error: " + describeUserInfo(e));
            return reportError(e);
        }
        perform(
            [this, r = std::move(result)] {
                if (ArmbandDelegate* d = delegate_.load()) d->gotArmbandData(r);
            },
            true);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// Does not check that the data was fetched or processed: the caller must run it only after
// gotArmbandData.
void ArmbandController::clearData() {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        qvp::Error error;
        if (!a->clearArmbandData(0, &error)) return stepFailed(error);
        tell(&ArmbandDelegate::dataDidClear);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

void ArmbandController::setClock() {
    try {
        auto a = armband();
        if (!a) return stepFailed(noArmbandError());
        ClockSource clock;
        {
            // Copied so that the clock's functions run without settingsMutex_ held.
            std::lock_guard<std::mutex> l(settingsMutex_);
            clock = clock_;
        }
        qvp::Error capsError;
        // Asked for before the time is taken, because it may need a read from the armband and the
        // time would be stale by then.
        const std::optional<std::uint32_t> caps = armbandCapabilities(a, &capsError);
        if (!caps) return stepFailed(capsError);

        // One reading serves the time, its offset and the search for the next change, so the three
        // agree with each other.
        const std::int64_t now = clock.now();
        const auto time = static_cast<std::uint32_t>(now);
        const std::int32_t offset = hoursFromOffset(clock.utcOffsetAt(now));
        qvp::Error error;
        if (!a->writeArmbandTime(time, offset, &error)) return stepFailed(error);

        if (*caps & kQVCapDST) {
            // Sends the moment of the next change and the offset that holds from then on. In a
            // zone going from 7200 to 3600 seconds, the clock gets 2 above and the change gets 1.
            // With no change ahead it sends time 0 and the present offset.
            const std::optional<std::int64_t> next = clock.nextTransitionAfter(now);
            const std::uint32_t when = next ? static_cast<std::uint32_t>(*next) : 0;
            const std::int32_t after = hoursFromOffset(clock.utcOffsetAt(next ? *next : now));
            qvp::Error dstError;
            if (!a->writeDSTAdjustment(when, after, &dstError)) {
                // the clock itself was set: the window can say to what
                dstError.userInfo().set(kArmbandClockSetTime, static_cast<long long>(time));
                dstError.userInfo().set(kArmbandClockSetOffset, offset);
                return stepFailed(dstError);
            }
        } else {
            // The missing capability is no failure: the clock is set, and the step reports
            // success.
            logLine("armband keeps no daylight-saving change: not written");
        }
        tell(&ArmbandDelegate::didSetClock);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// Marks the span in which a quit must not stop the armband's commands. As an object it ends the
// span on each return and exception of the step. Callers must ask begun() first and write nothing
// if it is false.
class ArmbandController::FirmwareWrite {
public:
    explicit FirmwareWrite(ArmbandController& c) : c_(c) {
        // The flag is read and writingFirmware_ set under one lock, so a quit comes either before,
        // and no write begins, or after, and the write is left alone.
        std::lock_guard<std::mutex> stop(c_.stopMutex_);
        begun_ = !c_.stopRequested_.load();
        // from here on a quit waits for the write's end
        if (begun_)
            c_.writingFirmware_ = true;
        else
            logLine("quitting: the firmware write is not begun");
    }
    ~FirmwareWrite() {
        std::lock_guard<std::mutex> stop(c_.stopMutex_);
        // An object that began nothing must not clear the mark.
        if (begun_) c_.writingFirmware_ = false;
    }
    FirmwareWrite(const FirmwareWrite&) = delete;
    FirmwareWrite& operator=(const FirmwareWrite&) = delete;
    bool begun() const { return begun_; }

private:
    ArmbandController& c_;
    bool begun_ = false;
};

void ArmbandController::upgradeFirmware() {
    try {
        auto a = armband();
        auto s = session();
        if (!a) return stepFailed(noArmbandError());
        if (!s) return reportError(makeError(kQVSessionNotCreated, 0));
        qvp::Error configError;
        std::optional<qvp::Dict> config = a->readArmbandConfig(&configError);
        if (!config) {
            const auto e = errorObject(configError);
            logLine("couldn't get armband config: " + describeUserInfo(e));
            return reportError(e);
        }
        // Copied out before the configuration is moved into the request, because the kept image is
        // filed under it.
        const qvp::Value serial = config->get(kQVSerialNumberKey);
        qvp::Dict request;
        request.set(kQVFWRArmbandConfig, std::move(*config));
        request.set(kQVFWRFlags, 0);
        request.set(kQVFWRRequestId, 1);
        qvp::Dict firmware;
        qvp::Error requestError;
        // Stays false if the request throws, so an exception and a refusal take the same way
        // below.
        bool ok = false;
        try {
            ok = s->sendFirmwareRequest(&request, &firmware, &requestError) && !errorObject(requestError);
        } catch (...) {
            // whatever stops the request, the clock is set instead
            const qvp::Error e = exceptionError();
            logLine("firmware request failed: " + qvp::loggable(e.localizedDescription()));
        }
        // A request given up by a quit ends the step without a callback; otherwise the delegate
        // would go on with the next step.
        if (!ok && stopRequested_.load()) {
            logLine("quitting: the firmware request was given up");
            return;
        }
        // One callback stands for both cases, no firmware offered and a failed request: neither
        // keeps the rest of the sync from running.
        if (!ok) return tell(&ArmbandDelegate::firmwareUpgradeNotNeeded);
        // Lives to the end of the block, so the mark also covers saving the image and removing it
        // again.
        FirmwareWrite write(*this);
        // the member quit during the check: no write is begun
        if (!write.begun()) return;

        // kept until the armband shows the new version: a transfer that stops
        // half-way leaves it in its bootloader, which the next sync finishes
        PendingFirmware store = pendingStore();
        // The serial may be text or a number: 12345 becomes "12345". pendingFirmwareForArmband()
        // builds its key in the same way, and the two must match or the image is not found again.
        const std::string serialText = serial.isString() ? serial.asString() : std::to_string(serial.asUInt32());
        // a write that could not be finished later is not begun
        std::string why;
        if (!store.save(serialText, firmware, &why)) {
            logLine("the firmware is not written: its image cannot be kept (" + qvp::loggable(why) + ")");
            return reportError(makeError(kFirmwareNotKept, 0, why));
        }
        // Not waited for, so the transfer starts without the main thread having handled the
        // message.
        tell(&ArmbandDelegate::firmwareWillUpgrade, false);
        qvp::Error writeError;
        if (!a->writeFirmware(&firmware, 0, this, 0, &writeError)) {
            const std::optional<qvp::Error> e = firmwareWriteError(errorObject(writeError));
            // The image is kept only if it had already been sent when the write failed, since the
            // update then has to be finished. After another failure it is dropped.
            if (!(e && e->domain() == kFirmwareUpdateNotFinished)) (void)store.remove(serialText);
            return reportError(e);
        }
        (void)store.remove(serialText);
        tell(&ArmbandDelegate::firmwareUpgraded);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// Gives a failed write its own domain if the image had been sent, keeping the code and putting the
// original error beneath. Other errors, and none at all, pass through unchanged. The caller
// decides by the domain whether to keep the image.
std::optional<qvp::Error> ArmbandController::firmwareWriteError(const std::optional<qvp::Error>& error) {
    if (!error || !error->userInfo().get(kQVFirmwareImageSent).asBool()) return error;
    qvp::Error e = makeError(kFirmwareUpdateNotFinished, error->code(), error->localizedDescription());
    qvp::setUnderlyingError(e, *error);
    logLine("firmware update not finished: " + qvp::loggable(error->localizedDescription()));
    return e;
}

std::optional<PendingImage> ArmbandController::pendingFirmwareForArmband(const qvp::Dict& armbandConfig) {
    PendingFirmware store = pendingStore();
    const qvp::Value& serial = armbandConfig.get(kQVSerialNumberKey);
    const std::string text = serial.isString() ? serial.asString() : std::to_string(serial.asUInt32());
    // another armband's image stays kept for it
    std::optional<PendingImage> pending = store.load(text);
    if (!pending) return std::nullopt;
    // Arrays compare from the first element on, so major counts before minor and revision. With
    // 2.1.0 kept, an armband running 2.0.9 still gets the image, while one running 2.1.0 or 3.0.0
    // has it dropped.
    const std::array<std::uint32_t, 3> runs{armbandConfig.get(kQVVersionMajor).asUInt32(),
                                            armbandConfig.get(kQVVersionMinor).asUInt32(),
                                            armbandConfig.get(kQVVersionRevision).asUInt32()};
    const std::array<std::uint32_t, 3> keptVersion{pending->major(), pending->minor(), pending->revision()};
    if (runs >= keptVersion) {
        // finished here or elsewhere: a later bootloader never gets the older image
        logLine(runs == keptVersion ? "the kept firmware runs on the armband: the update is confirmed"
                                    : "the armband runs newer firmware than the kept one: the kept image is dropped");
        (void)store.remove(text);
        return std::nullopt;
    }
    return pending;
}

// The family of the one attached armband, or 0 if it cannot be told: no session, a failed search,
// none or several armbands. keptForFamily() finds no image for 0. An armband already open is asked
// directly, without a search.
std::uint32_t ArmbandController::attachedArmbandFamily() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (armband_) return armband_->valueForKey(kQVDeviceFamily).asUInt32();
    auto s = session();
    if (!s) return 0;
    auto manager = s->deviceManager();
    if (!manager) return 0;
    qvp::Error error;
    auto devices =
        manager->enumerateDevicesForFamily(QVSystem::allArmbandFamilies(), kArmbandAndCommunicatorTypes, &error);
    if (!devices) return 0;
    std::uint32_t family = 0;
    int armbands = 0;
    for (const QVDeviceInfo& d : *devices) {
        // Communicators are skipped, so one beside the armband does not make the answer unclear.
        if ((d.type() & QVSystem::kDeviceTypeArmband) == 0) continue;
        ++armbands;
        family = d.family();
    }
    return armbands == 1 ? family : 0;
}

// Returns the kept images whose board series belongs to the family, both being bit masks. The two
// counts are optional and let keptFirmwareProblem() say why nothing fits.
std::vector<PendingImage> ArmbandController::keptForFamily(std::uint32_t family, int* damaged, int* other) {
    int bad = 0;
    std::vector<PendingImage> all = pendingStore().loadAll(&bad);
    std::vector<PendingImage> fit;
    for (PendingImage& p : all)
        if (family != 0 && (QVSystem::familyForBoardSeries(p.boardSeries) & family) != 0) fit.push_back(std::move(p));
    if (damaged) *damaged = bad;
    // Moving an image out leaves its emptied element in all, so the sizes still differ by the
    // images that do not fit: 3 loaded and 1 fitting give 2. For family 0 that is all of them.
    if (other) *other = static_cast<int>(all.size() - fit.size());
    return fit;
}

// Goes by the words of the message in any letter case, in the description or in the user info, as
// the refusal may be nested in there. A refusal worded differently is not recognised.
bool ArmbandController::noAccess(const qvp::Error& error) {
    // the device node is there, but this user may not open it
    std::string text = error.localizedDescription() + "\n" + describe(error.userInfo());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("permission denied") != std::string::npos;
}

// Decides after a failed exchange whether the caller may try once more. True means that the
// armband answers and a reply was merely lost. False means that the error is to be reported, and
// it carries the bootloader mark if the armband was reached but answered nothing.
bool ArmbandController::answersAfterFailure(qvp::Error& error) {
    try {
        // Another program, missing rights, a pulled cable and a quit each explain the failure
        // already, so the armband is not probed for them.
        if (error.code() != QV_ERROR_DEVICE_COMM || heldByAnotherProgram(error) || noAccess(error) ||
            armbandDisconnected() || stopRequested_.load())
            return false;
        // nothing to finish: the failure is told as it is
        if (pendingStore().loadAll().empty()) return false;
        bool held;
        std::shared_ptr<QVArmband> a;
        {
            std::lock_guard<std::recursive_mutex> l(lock_);
            // Noted before armbandForResume() fills armband_, to know afterwards whether the probe
            // was what opened it.
            held = armband_ != nullptr;
            qvp::Error openError;
            a = armbandForResume(QVSystem::allArmbandFamilies(), &openError);
        }
        if (!a) return false;
        if (a->answersCommands()) {
            logLine("the armband answers its commands: a reply was lost, tried once more");
            if (!held) {
                // opened without a query for the probe: the search opens it as ever
                {
                    std::lock_guard<std::recursive_mutex> l(lock_);
                    // Reset only if it is still the probed one; another thread may have closed and
                    // reopened the armband since the lock was released.
                    if (armband_ == a) armband_.reset();
                }
                a->close();
            }
            return true;
        }
        logLine("the armband answers none of its commands: it waits in its bootloader");
        // The one place that sets the mark. The armband stays open, so attachedArmbandFamily() can
        // ask it and armbandForResume() returns this same object for the update.
        error.userInfo().set(kArmbandInBootloader, qvp::Value(true));
        return false;
    } catch (...) {
        logLine("error probing the armband: " + qvp::loggable(exceptionError().localizedDescription()));
        return false;
    }
}

std::optional<PendingImage> ArmbandController::pendingFirmwareForBootloader(
    const std::optional<qvp::Error>& stepError) {
    try {
        // Without the mark there is no sign of a bootloader, and no image is offered.
        if (!stepError || !stepError->userInfo().get(kArmbandInBootloader).asBool()) return std::nullopt;
        if (armbandInUse() || moreThanOneArmband() || heldByAnotherProgram(*stepError)) return std::nullopt;
        std::vector<PendingImage> kept = keptForFamily(attachedArmbandFamily());
        if (kept.size() > 1) logLine("more than one kept firmware image fits the armband: none is written");
        // Just one image may fit: a bootloader does not tell here which armband it is, so a choice
        // between two would be a guess.
        if (kept.size() != 1) return std::nullopt;
        return std::move(kept.front());
    } catch (...) {
        logLine("error looking for a kept firmware image: " + qvp::loggable(exceptionError().localizedDescription()));
        return std::nullopt;
    }
}

// Explains why no single image fits. Damaged goes before another model: with none fitting, one
// damaged and two for other models, the answer is Damaged. Several fitting images count as
// Missing, as none of them can be chosen.
KeptFirmwareProblem ArmbandController::keptFirmwareProblem() {
    try {
        int damaged = 0, other = 0;
        const std::vector<PendingImage> kept = keptForFamily(attachedArmbandFamily(), &damaged, &other);
        if (kept.size() == 1) return KeptFirmwareProblem::None;
        if (kept.empty() && damaged > 0) return KeptFirmwareProblem::Damaged;
        if (kept.empty() && other > 0) return KeptFirmwareProblem::AnotherModel;
        return KeptFirmwareProblem::Missing;
    } catch (...) {
        return KeptFirmwareProblem::Missing;
    }
}

// Opens an armband that may be waiting in its bootloader, which armband() cannot count on. error
// must not be null, since it is written through. An armband already open is returned whatever the
// mask says.
std::shared_ptr<QVArmband> ArmbandController::armbandForResume(std::uint32_t familyMask, qvp::Error* error) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (armband_) return armband_;
    auto s = session();
    auto manager = s ? s->deviceManager() : nullptr;
    if (!manager) {
        *error = makeError(kQVSessionNotCreated, 0);
        return nullptr;
    }
    // Unlike the search in armband(), this one lists armbands only and just the families in the
    // mask, so one of another family is not counted.
    auto devices = manager->enumerateDevicesForFamily(familyMask, QVSystem::kDeviceTypeArmband, error);
    if (!devices) return nullptr;
    if (devices->size() != 1) {
        logLine("found " + std::to_string(devices->size()) + " devices! expected 1");
        *error = makeError(qvp::kGeneralErrorDomain, QV_ERROR_INVALID_HANDLE, "No armband is open.");
        return nullptr;
    }
    const qvp::Value id(devices->front().deviceID());
    std::shared_ptr<QVDevice> device = manager->openDeviceInBootloader(&id, error);
    armband_ = std::dynamic_pointer_cast<QVArmband>(device);
    if (device && !armband_) device->close();
    if (armband_) {
        // The same exchange with requestStop() as in armband(): a quit that came during the
        // opening is applied here.
        std::lock_guard<std::mutex> stop(stopMutex_);
        opened_ = armband_;
        if (stopRequested_.load()) armband_->stopCommands();
    }
    if (!armband_) {
        logLine("error opening armband: " + qvp::loggable(error->localizedDescription()));
        openError_ = *error;
        openInUse_ = heldByAnotherProgram(*error);
    } else {
        // Clears what an earlier failed opening left, so that armbandInUse() and noArmbandError()
        // do not go on reporting it.
        openError_ = qvp::Error();
        openInUse_ = false;
    }
    return armband_;
}

// Finishes an update that stopped half-way, with the image kept on disk. It looks the image up
// again rather than taking one from the caller, and leaves it in place unless the write succeeds.
void ArmbandController::resumeFirmware() {
    try {
        std::vector<PendingImage> kept = keptForFamily(attachedArmbandFamily());
        if (kept.size() != 1) {
            logLine("error: no firmware image is kept for the armband");
            return reportError(makeError(kNoPendingFirmware, 0));
        }
        // A reference into kept, which has to live until the write has ended.
        PendingImage& pending = kept.front();
        auto s = session();
        if (!s) return reportError(makeError(kQVSessionNotCreated, 0));
        qvp::Error openError;
        auto a = armbandForResume(QVSystem::familyForBoardSeries(pending.boardSeries), &openError);
        if (!a) return stepFailed(openError);
        // the server's clock sets the armband's when its saved settings are lost
        qvp::Error pingError;
        // The answer is only logged: without the server's clock the update can still be finished.
        if (!s->testConnect(0, &pingError))
            logLine("no server clock for the armband: " + qvp::loggable(pingError.localizedDescription()));
        const std::string version = std::to_string(pending.major()) + "." + std::to_string(pending.minor()) + "." +
                                    std::to_string(pending.revision());
        logLine("finishing the firmware update of armband " + pending.serial + " to " + version);
        FirmwareWrite write(*this);
        if (!write.begun()) return;
        tell(&ArmbandDelegate::firmwareWillUpgrade, false);
        qvp::Error writeError;
        // Noted and not acted on at once, because the product code is wanted both after a success
        // and after a refusal by an armband that answers.
        const bool written = a->finishFirmware(&pending.firmware, this, 0, &writeError);
        // the product code a bootloader could not tell, for the steps after
        if (a->QVDevice::productCode() == 0 &&
            (written || writeError.userInfo().get(kQVFirmwareArmbandAnswers).asBool())) {
            qvp::Error codeError;
            // A code that cannot be read is logged and does not turn a finished update into a
            // failure.
            if (!a->productCode(&codeError)) logLine("error: " + qvp::loggable(codeError.localizedDescription()));
        }
        if (!written) {
            // The armband turned out to run firmware, so it is not waiting for this image. The
            // image stays kept, and the delegate gets a domain of its own for this case, with the
            // original error beneath.
            if (writeError.userInfo().get(kQVFirmwareArmbandAnswers).asBool()) {
                // it runs its firmware: the firmware step's request decides
                const qvp::Dict& info = writeError.userInfo();
                logLine("the kept firmware " + version + " for armband " + pending.serial +
                        " is not written: armband " + info.get(kQVSerialNumberKey).asString() +
                        " answers with firmware " + std::to_string(info.get(kQVVersionMajor).asUInt32()) + "." +
                        std::to_string(info.get(kQVVersionMinor).asUInt32()) + "." +
                        std::to_string(info.get(kQVVersionRevision).asUInt32()));
                qvp::Error e = makeError(kKeptFirmwareNotForArmband, 0, writeError.localizedDescription());
                qvp::setUnderlyingError(e, writeError);
                return reportError(e);
            }
            const std::optional<qvp::Error> e = firmwareWriteError(errorObject(writeError));
            // a refusal before the transfer: the image stays for the next try
            return reportError(e);
        }
        (void)pendingStore().remove(pending.serial);
        tell(&ArmbandDelegate::firmwareResumed);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

// Called during a transfer with this object as its delegate. It waits for the main thread, so the
// transfer goes on only when the progress has been shown. The delegate is loaded once, so the
// question and the call go to the same one.
void ArmbandController::progressPercent(double percent, std::uint64_t) {
    perform(
        [this, percent] {
            ArmbandDelegate* d = delegate_.load();
            if (d && d->respondsToUpdatePercentDone()) d->updatePercentDone(percent);
        },
        true);
}

// --- helpers

std::int32_t ArmbandController::hoursFromOffset(long offsetSeconds) {
    // Rounds to whole hours, halves away from zero: 3600 gives 1, -18000 gives -5, 20700 (5.75
    // hours) gives 6 and -12600 (-3.5 hours) gives -4.
    return static_cast<std::int32_t>(std::lround(static_cast<double>(offsetSeconds) / 3600.0));
}

// The kind updateDisplay() writes with the settings. An armband with both capabilities gets 1, as
// the display is tested first; with neither there is no value and nothing is written.
std::optional<std::uint32_t> ArmbandController::displayKindForCapabilities(std::uint32_t capabilities) {
    if (capabilities & kQVCapDisplay) return 1u;
    if (capabilities & kQVCapBluetooth) return 2u;
    return std::nullopt;
}

namespace {

// "0705" as 705: plain decimal digits, never octal
std::optional<std::int32_t> decimalTime(const std::string& text) {
    // At most nine digits: 999999999 fits into 32 bits, while ten digits could overflow. Empty
    // text has no value, not 0.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int32_t v = 0;
    for (char c : text) {
        // Signs, spaces and colons are refused as well, so "07:05" has no value.
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// Brings the reminders into the form the armband takes: exactly six entries, with times given as
// text turned into numbers where they can be read. The caller's array stays unchanged.
qvp::Array ArmbandController::armbandReminders(const qvp::Array& reminders) {
    constexpr std::size_t kCount = 6;
    qvp::Array out;
    for (const qvp::Value& entry : reminders) {
        // Tested before an entry is added, so six reminders pass without a message and the seventh
        // ends the loop.
        if (out.size() == kCount) {
            logLine("more than six reminders: the armband keeps the first six");
            break;
        }
        qvp::Dict e = entry.asDict();
        const qvp::Value& time = e.get(kQVReminderTime);
        if (time.isString()) {
            // The number is worked out before set replaces the value that time refers to. A text
            // that is no plain number stays as it is.
            if (auto v = decimalTime(time.asString())) e.set(kQVReminderTime, *v);
        }
        out.emplace_back(std::move(e));
    }
    while (out.size() < kCount) out.emplace_back(qvp::Dict{{kQVReminderTime, qvp::Value(std::int32_t{-1})}});
    // Free places were filled with the time -1: two reminders are followed by four such entries,
    // and an empty list gives six.
    return out;
}

}  // namespace movelyn
