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
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>

namespace movelyn {

ArmbandDelegate::~ArmbandDelegate() = default;
void ArmbandDelegate::updatePercentDone(double) {}
void ArmbandDelegate::firmwareResumed() { firmwareUpgraded(); }

namespace {

qvp::Error makeError(const std::string& domain, std::int64_t code, const std::string& description = {}) {
    qvp::Dict info;
    if (!description.empty()) info.set(qvp::kLocalizedDescriptionKey, description);
    return qvp::Error(domain, code, std::move(info));
}

// An error out-parameter the framework left untouched is no error object.
std::optional<qvp::Error> errorObject(const qvp::Error& e) {
    if (e.domain().empty() && e.code() == 0 && e.userInfo().empty()) return std::nullopt;
    return e;
}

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
    return qvp::nextOffsetTransition(after, kHorizon);
}

}  // namespace

ArmbandController::ClockSource ArmbandController::systemClock() {
    ClockSource c;
    c.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    c.utcOffsetAt = qvp::utcOffsetAt;
    c.nextTransitionAfter = systemNextTransition;
    return c;
}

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
    std::lock_guard<std::mutex> l(stopMutex_);
    stopRequested_.store(true);
    if (!writingFirmware_ && opened_) opened_->stopCommands();
    // the service calls that write nothing end at once, and none follows
    if (calling_) calling_->giveUpCalls();
}

void ArmbandController::callThrough(const std::shared_ptr<QVSession>& s) {
    std::lock_guard<std::mutex> l(stopMutex_);
    calling_ = s;
    if (s && stopRequested_.load()) s->giveUpCalls();
}

void ArmbandController::closeArmband() {
    std::shared_ptr<QVArmband> armband;
    {
        std::lock_guard<std::recursive_mutex> l(lock_);
        armband = std::move(armband_);
        std::lock_guard<std::mutex> stop(stopMutex_);
        if (opened_ == armband) opened_.reset();
    }
    // its lock goes with it: another program may take the armband now
    if (armband) armband->close();
}

std::string ArmbandController::defaultConfigFilePath() { return qvp::executableDirectory() + "/qvserver.conf"; }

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

PendingFirmware ArmbandController::pendingStore() const {
    std::lock_guard<std::mutex> l(settingsMutex_);
    return PendingFirmware(pendingFolder_);
}

ArmbandDelegate* ArmbandController::delegate() const { return delegate_.load(); }
void ArmbandController::setDelegate(ArmbandDelegate* delegate) { delegate_.store(delegate); }

void ArmbandController::perform(std::function<void()> fn, bool wait) {
    MainThreadPerformer performer;
    {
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

void ArmbandController::tell(void (ArmbandDelegate::*op)(), bool wait) {
    perform(
        [this, op] {
            if (ArmbandDelegate* d = delegate_.load()) (d->*op)();
        },
        wait);
}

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
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (session_) return session_;
    try {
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
        session_.reset();
    }
    return session_;
}

std::shared_ptr<QVArmband> ArmbandController::armband() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (armband_) return armband_;
    std::shared_ptr<QVSession> s = session();
    openError_ = qvp::Error();
    openInUse_ = false;
    moreThanOne_ = false;
    if (!s) return nullptr;
    try {
        std::shared_ptr<QVDeviceManager> manager = s->deviceManager();
        qvp::Error error;
        const std::optional<std::vector<QVDeviceInfo>> devices =
            manager->enumerateDevicesForFamily(QVSystem::allArmbandFamilies(), kArmbandAndCommunicatorTypes, &error);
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
        for (const QVDeviceInfo& d : *devices) {
            if ((d.type() & QVSystem::kDeviceTypeArmband) == 0) continue;
            ++armbands;
            entry = &d;
        }
        if (armbands > 1) {
            moreThanOne_ = true;
            return nullptr;
        }
        if (!entry && !devices->empty()) entry = &devices->back();
        const qvp::Value id(entry ? entry->deviceID() : 0u);
        qvp::Error openError;
        std::shared_ptr<QVDevice> device = manager->openDevice(&id, nullptr, &openError);
        armband_ = std::dynamic_pointer_cast<QVArmband>(device);
        if (armband_) {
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
    if (cause && cause->domain() == qvp::kGeneralErrorDomain) return cause;
    return std::nullopt;
}

bool ArmbandController::armbandDisconnected() const {
    std::shared_ptr<QVArmband> armband;
    {
        std::lock_guard<std::recursive_mutex> l(lock_);
        armband = armband_;
    }
    if (!armband) return false;
    // the registry closes the devices it drops
    if (armband->isClosed()) return true;
    // the node goes with the device, the registry hears of it a moment later
    const qvp::Value node = armband->valueForKey(kQVBSDPath);
    struct stat st {};
    return armband->communicationType() == 0 && node.isString() && !node.asString().empty() &&
           ::stat(node.asString().c_str(), &st) != 0 && errno == ENOENT;
}

bool ArmbandController::heldByAnotherProgram(const qvp::Error& error) {
    if (saysHeld(error)) return true;
    const std::optional<qvp::Error> cause = qvp::underlyingError(error);
    return cause && saysHeld(*cause);
}

qvp::Error ArmbandController::noArmbandError() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (openError_.code() != 0) return openError_;
    return makeError(qvp::kGeneralErrorDomain, QV_ERROR_INVALID_HANDLE, "No armband is open.");
}

// --- the steps

void ArmbandController::find() {
    try {
        if (!session()) {
            reportError(makeError(kQVSessionNotCreated, 0));
            return;
        }
        if (armband()) return tell(&ArmbandDelegate::armbandFound);
        // listed and opened, but it did not answer (no access to its node,
        // another program holds the node): as a step that meets it
        if (const std::optional<qvp::Error> unanswered = unansweredOpening()) return stepFailed(*unanswered);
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
        if (!config) return stepFailed(error);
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
        if (!a->writeSubjectConfig(&subjectConfig, &error)) return stepFailed(error);
        tell(&ArmbandDelegate::userInfoDidUpdate);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

std::optional<std::uint32_t> ArmbandController::armbandCapabilities(const std::shared_ptr<QVArmband>& armband,
                                                                    qvp::Error* error) {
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
            logLine("armband has no display: display settings not written");
            return tell(&ArmbandDelegate::displayDidUpdate);
        }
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
        const qvp::Array list = armbandReminders(reminders);
        qvp::Error error;
        if (!a->writeReminders(&list, 0, &error)) return stepFailed(error);
        tell(&ArmbandDelegate::remindersDidUpdate);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

void ArmbandController::fetchArmbandData() {
    try {
        auto a = armband();
        auto s = session();
        if (!a) return stepFailed(noArmbandError());
        if (!s) return reportError(makeError(kQVSessionNotCreated, 0));
        qvp::Error readError;
        std::optional<qvp::Dict> data = a->readArmbandDataWithDelegate(this, 0, &readError);
        if (!data) {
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
            data.reset();
            request.set(kQVDataRequestCalculations, kAllCalculations);
            request.set(kQVDataRequestId, 0);
            ok = s->sendDataRequest(&request, &result, &error);
        }
        if (!ok && stopRequested_.load()) {
            logLine("quitting: the data request was given up");
            return;
        }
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
            std::lock_guard<std::mutex> l(settingsMutex_);
            clock = clock_;
        }
        qvp::Error capsError;
        const std::optional<std::uint32_t> caps = armbandCapabilities(a, &capsError);
        if (!caps) return stepFailed(capsError);

        const std::int64_t now = clock.now();
        const auto time = static_cast<std::uint32_t>(now);
        const std::int32_t offset = hoursFromOffset(clock.utcOffsetAt(now));
        qvp::Error error;
        if (!a->writeArmbandTime(time, offset, &error)) return stepFailed(error);

        if (*caps & kQVCapDST) {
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
            logLine("armband keeps no daylight-saving change: not written");
        }
        tell(&ArmbandDelegate::didSetClock);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

class ArmbandController::FirmwareWrite {
public:
    explicit FirmwareWrite(ArmbandController& c) : c_(c) {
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
        const qvp::Value serial = config->get(kQVSerialNumberKey);
        qvp::Dict request;
        request.set(kQVFWRArmbandConfig, std::move(*config));
        request.set(kQVFWRFlags, 0);
        request.set(kQVFWRRequestId, 1);
        qvp::Dict firmware;
        qvp::Error requestError;
        bool ok = false;
        try {
            ok = s->sendFirmwareRequest(&request, &firmware, &requestError) && !errorObject(requestError);
        } catch (...) {
            // whatever stops the request, the clock is set instead
            const qvp::Error e = exceptionError();
            logLine("firmware request failed: " + qvp::loggable(e.localizedDescription()));
        }
        if (!ok && stopRequested_.load()) {
            logLine("quitting: the firmware request was given up");
            return;
        }
        if (!ok) return tell(&ArmbandDelegate::firmwareUpgradeNotNeeded);
        FirmwareWrite write(*this);
        // the member quit during the check: no write is begun
        if (!write.begun()) return;

        // kept until the armband shows the new version: a transfer that stops
        // half-way leaves it in its bootloader, which the next sync finishes
        PendingFirmware store = pendingStore();
        const bool kept =
            store.save(serial.isString() ? serial.asString() : std::to_string(serial.asUInt32()), firmware);
        tell(&ArmbandDelegate::firmwareWillUpgrade, false);
        qvp::Error writeError;
        if (!a->writeFirmware(&firmware, 0, this, 0, &writeError)) {
            const std::optional<qvp::Error> e = firmwareWriteError(errorObject(writeError));
            if (kept && !(e && e->domain() == kFirmwareUpdateNotFinished)) (void)store.remove();
            return reportError(e);
        }
        if (kept) (void)store.remove();
        tell(&ArmbandDelegate::firmwareUpgraded);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

std::optional<qvp::Error> ArmbandController::firmwareWriteError(const std::optional<qvp::Error>& error) {
    if (!error || !error->userInfo().get(kQVFirmwareImageSent).asBool()) return error;
    qvp::Error e = makeError(kFirmwareUpdateNotFinished, error->code(), error->localizedDescription());
    qvp::setUnderlyingError(e, *error);
    logLine("firmware update not finished: " + qvp::loggable(error->localizedDescription()));
    return e;
}

std::optional<PendingImage> ArmbandController::pendingFirmwareForArmband(const qvp::Dict& armbandConfig) {
    PendingFirmware store = pendingStore();
    std::optional<PendingImage> pending = store.load();
    if (!pending) return std::nullopt;
    const qvp::Value& serial = armbandConfig.get(kQVSerialNumberKey);
    const std::string text = serial.isString() ? serial.asString() : std::to_string(serial.asUInt32());
    if (text != pending->serial) return std::nullopt;
    if (armbandConfig.get(kQVVersionMajor).asUInt32() == pending->major() &&
        armbandConfig.get(kQVVersionMinor).asUInt32() == pending->minor() &&
        armbandConfig.get(kQVVersionRevision).asUInt32() == pending->revision()) {
        logLine("the kept firmware runs on the armband: the update is confirmed");
        (void)store.remove();
        return std::nullopt;
    }
    return pending;
}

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
        if ((d.type() & QVSystem::kDeviceTypeArmband) == 0) continue;
        ++armbands;
        family = d.family();
    }
    return armbands == 1 ? family : 0;
}

std::optional<PendingImage> ArmbandController::pendingFirmwareForBootloader(
    const std::optional<qvp::Error>& stepError) {
    try {
        if (armbandInUse() || moreThanOneArmband() || (stepError && heldByAnotherProgram(*stepError)))
            return std::nullopt;
        std::optional<PendingImage> pending = pendingStore().load();
        if (!pending) return std::nullopt;
        if ((attachedArmbandFamily() & QVSystem::familyForBoardSeries(pending->boardSeries)) == 0) return std::nullopt;
        return pending;
    } catch (...) {
        logLine("error looking for a kept firmware image: " + qvp::loggable(exceptionError().localizedDescription()));
        return std::nullopt;
    }
}

std::shared_ptr<QVArmband> ArmbandController::armbandForResume(std::uint32_t boardSeries, qvp::Error* error) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (armband_) return armband_;
    auto s = session();
    auto manager = s ? s->deviceManager() : nullptr;
    if (!manager) {
        *error = makeError(kQVSessionNotCreated, 0);
        return nullptr;
    }
    auto devices = manager->enumerateDevicesForFamily(QVSystem::familyForBoardSeries(boardSeries),
                                                      QVSystem::kDeviceTypeArmband, error);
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
    if (!armband_) {
        logLine("error opening armband: " + qvp::loggable(error->localizedDescription()));
        openError_ = *error;
        openInUse_ = heldByAnotherProgram(*error);
    } else {
        openError_ = qvp::Error();
        openInUse_ = false;
    }
    return armband_;
}

void ArmbandController::resumeFirmware() {
    try {
        PendingFirmware store = pendingStore();
        std::optional<PendingImage> pending = store.load();
        if (!pending) {
            logLine("error: no firmware image is kept");
            return reportError(makeError(kNoPendingFirmware, 0));
        }
        auto s = session();
        if (!s) return reportError(makeError(kQVSessionNotCreated, 0));
        qvp::Error openError;
        auto a = armbandForResume(pending->boardSeries, &openError);
        if (!a) return stepFailed(openError);
        // the server's clock sets the armband's when its saved settings are lost
        qvp::Error pingError;
        if (!s->testConnect(0, &pingError))
            logLine("no server clock for the armband: " + qvp::loggable(pingError.localizedDescription()));
        logLine("finishing the firmware update to " + std::to_string(pending->major()) + "." +
                std::to_string(pending->minor()) + "." + std::to_string(pending->revision()));
        FirmwareWrite write(*this);
        if (!write.begun()) return;
        tell(&ArmbandDelegate::firmwareWillUpgrade, false);
        qvp::Error writeError;
        if (!a->finishFirmware(&pending->firmware, this, 0, &writeError)) {
            const std::optional<qvp::Error> e = firmwareWriteError(errorObject(writeError));
            // a refusal before the transfer: the image stays for the next try
            return reportError(e);
        }
        (void)store.remove();
        // the product code a bootloader could not tell, for the steps after
        if (a->QVDevice::productCode() == 0) {
            qvp::Error codeError;
            if (!a->productCode(&codeError)) logLine("error: " + qvp::loggable(codeError.localizedDescription()));
        }
        tell(&ArmbandDelegate::firmwareResumed);
    } catch (...) {
        stepFailed(exceptionError());
    }
}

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
    return static_cast<std::int32_t>(std::lround(static_cast<double>(offsetSeconds) / 3600.0));
}

std::optional<std::uint32_t> ArmbandController::displayKindForCapabilities(std::uint32_t capabilities) {
    if (capabilities & kQVCapDisplay) return 1u;
    if (capabilities & kQVCapBluetooth) return 2u;
    return std::nullopt;
}

namespace {

// "0705" as 705: plain decimal digits, never octal
std::optional<std::int32_t> decimalTime(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

qvp::Array ArmbandController::armbandReminders(const qvp::Array& reminders) {
    constexpr std::size_t kCount = 6;
    qvp::Array out;
    for (const qvp::Value& entry : reminders) {
        if (out.size() == kCount) {
            logLine("more than six reminders: the armband keeps the first six");
            break;
        }
        qvp::Dict e = entry.asDict();
        const qvp::Value& time = e.get(kQVReminderTime);
        if (time.isString()) {
            if (auto v = decimalTime(time.asString())) e.set(kQVReminderTime, *v);
        }
        out.emplace_back(std::move(e));
    }
    while (out.size() < kCount) out.emplace_back(qvp::Dict{{kQVReminderTime, qvp::Value(std::int32_t{-1})}});
    return out;
}

}  // namespace movelyn
