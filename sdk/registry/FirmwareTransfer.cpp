// The firmware-transfer sequence of QVDevice.
//
// It runs on a thread of its own. The save and restore batches go through
// the registry's command lock with a bounded wait (a second transfer in the
// process, or any batch, cannot run at the same time); the upgrade library's
// progress is handed to the main thread's run loop with a bounded wait, so a
// main thread that does not serve its loop never stalls a flash.
#include "CCUIUtil.h"
#include "Confoodler.h"
#include "CServerTime.h"
#include "DeviceList.h"
#include "LogDriver.h"
#include "PortName.h"
#include "QVDevice.h"
#include "QVError.h"
#include "QVKeys.h"
#include "SdkError.h"
#include "SdkLog.h"

#include <qvplatform/Clock.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kMethod = "-[QVDevice writeFirmware:forced:batteryMinimum:]";
// Last second of 2009 in UTC. A clock value must be strictly greater to count as plausible:
// 1262303999 is refused, 1262304000 passes. Both the saved armband clock and the server clock are
// held to this limit.
constexpr uint32_t kBefore2010 = 1262303999;
// Sent as the change time when the saved DST change is already in the past. It is one below the
// largest signed 32-bit value.
constexpr uint32_t kNoDSTChange = 2147483646;

// one transfer at a time per process
std::mutex g_transferMutex;

// Guards g_currentProgress and g_progressDevice, which the transfer thread, the upgrade library's
// callback and the main thread share. It is released before a report goes out, so code that
// receives a report can run without holding it.
std::mutex g_progressMutex;
float g_currentProgress = 0;
std::atomic<bool> g_reportPending{false};  // a report posted to the main thread, not run yet
// The upgrade library's callback is a plain function pointer with no context argument, so the
// device is found through this global. It is weak so that it does not keep the device alive by
// itself, and it is empty between transfers.
std::weak_ptr<QVDevice> g_progressDevice;

std::mutex g_sourceMutex;
// The function object is allocated once and not freed, so it still exists when static objects are
// destroyed at process exit. Access it under g_sourceMutex.
std::function<int64_t()>& serverTimeSource() {
    static auto* f = new std::function<int64_t()>;
    return *f;
}

std::string text(const qvp::Dict& state, const char* key) { return state.get(key).asString(); }

// Whole seconds of a clock that wall-clock changes do not move. The difference of two readings
// gives the time that passed between the save and the restore.
int64_t monotonicSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(qvp::monotonicNow()).count(); }

const char* replyOf(const CCmdResponseList& batch, uint32_t i) { return batch.GetResponseString(i); }

// a failed step of the transfer: its error line logged, its error
qvp::Error failStep(QVERROR code, const std::string& why) {
    // The text goes through "%s" because it may contain device replies or library messages, whose
    // percent signs must not be read as format directives.
    qvsdk::logError("%s", qvp::loggable(why).c_str());
    return sdkError(code, why);
}

// the error of a step from the upgrade call on: the image went out
qvp::Error imageSent(qvp::Error e) {
    e.userInfo().set(kQVFirmwareImageSent, qvp::Value(true));
    return e;
}

using Version = std::array<uint32_t, 3>;

std::string versionText(const Version& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

// An empty function takes the override away: serverTime then falls back to CServerTime.
void QVDevice::setServerTimeSource(std::function<int64_t()> source) {
    std::lock_guard<std::mutex> l(g_sourceMutex);
    serverTimeSource() = std::move(source);
}

int64_t QVDevice::serverTime() {
    std::function<int64_t()> source;
    {
        std::lock_guard<std::mutex> l(g_sourceMutex);
        // Copied under the lock and called after it is released, so a slow source does not block
        // setServerTimeSource, and a source that replaces itself does not deadlock.
        source = serverTimeSource();
    }
    return source ? source() : static_cast<int64_t>(CServerTime::Instance()->GetServerTime());
}

// Returns a copy made under mutex_. An empty dictionary means there is no interrupted transfer to
// go on with.
qvp::Dict QVDevice::savedFirmwareState() const {
    std::lock_guard<std::mutex> l(mutex_);
    return failedTransferState_;
}

// The value is stored before it is propagated, so a report still queued for the main thread picks
// up this newer value and not the one it was posted for.
void QVDevice::progress(float percent, const char* message) {
    {
        std::lock_guard<std::mutex> l(g_progressMutex);
        g_currentProgress = percent;
    }
    propagateProgressPercent(percent, message, this);
}

void QVDevice::updateCurrentProgress() {
    float p;
    {
        std::lock_guard<std::mutex> l(g_progressMutex);
        p = g_currentProgress;
    }
    propagateProgressPercent(p, nullptr, this);
}

// Runs on whatever thread the upgrade library calls from. It stores the new value, then either
// reports directly or posts to the main thread and waits there for at most kMainThreadWait.
void QVDevice::FirmwareCallback(int percent) {
    std::shared_ptr<QVDevice> device;
    {
        std::lock_guard<std::mutex> l(g_progressMutex);
        // Maps the library's 0 to 100 onto the span between the progress(6) and progress(80) calls
        // of transferFirmware: 0 gives 6, 50 gives 43, 100 gives 80. Change these numbers together
        // with those calls.
        g_currentProgress = static_cast<float>(static_cast<double>(percent) / 100.0 * 74.0 + 6.0);
        device = g_progressDevice.lock();
    }
    // No device means that no transfer is registered: a callback that arrives after writeFirmware
    // has reset the pointer ends here.
    if (!device) return;
    // a relay hands the report on without waiting
    if (qvp::RunLoop::isMainThread() || device->hasProgressRelay()) {
        device->updateCurrentProgress();
        return;
    }
    // A report still waiting for the main thread carries the latest value
    // when it runs: no second wait while the main thread does not serve its
    // loop, so a transfer is held up at most once.
    if (g_reportPending.exchange(true)) return;
    // on the main thread, waiting for it a bounded time
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between this function and the posted task, because the wait can time out and the task
    // may then run after this frame is gone. The mutex and condition variable must outlive both.
    auto done = std::make_shared<Done>();
    qvp::RunLoop::main().post([device, done] {
        // Cleared before the value is read. A callback that still saw the flag set had stored its
        // value earlier, so this report includes it; a later callback posts a report of its own.
        // Clearing it after the read could lose the last value.
        g_reportPending = false;
        bool current;
        {
            std::lock_guard<std::mutex> l(g_progressMutex);
            current = g_progressDevice.lock() == device;
        }
        // a report that comes after its transfer ended says nothing more
        if (current) device->updateCurrentProgress();
        // The flag is set under the mutex the waiter checks it with, so the notification cannot
        // slip between its check and its sleep.
        std::lock_guard<std::mutex> l(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(done->m);
    if (!done->cv.wait_for(l, kMainThreadWait, [&] { return done->done; }))
        CLogDriver::Instance()->Warn("%s",
                                     "Firmware progress not delivered: the main thread does not serve its run loop.");
}

// Runs one batch for the save, confirm and restore steps. The result is 0, or -2 with the reason
// under "error" in state; the different negative library results all become -2, and a result above
// 0 counts as success.
int QVDevice::runStateBatch(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch, qvp::Dict& state) {
    DeviceList* list = DeviceList::existingDeviceList();
    int rc = 0;
    std::string err;
    if (!list) {
        state.set("error", qvp::Value("No device registry."));
        return -2;
    }
    // False means the command lock was not obtained within kFirmwareLockWait, so the batch did not
    // run and rc and err say nothing.
    if (!list->runBatchLocked(wrapper, port, batch, kFirmwareLockWait, &rc, &err)) {
        state.set("error", qvp::Value(kBusyCommandText));
        return -2;
    }
    if (rc < 0) {
        // The text comes out of the locked call. Reading it from the wrapper here could return the
        // message of another caller that took the lock in the meantime.
        state.set("error", qvp::Value(err));
        return -2;
    }
    return 0;
}

// Reads what the later checks and the clock restore need. Returns 0, -1 without a port, -2 when
// the batch fails and -4 when a reply does not parse. The values are stored after the last parse
// has succeeded, so a failure leaves nothing but "error" behind.
int QVDevice::saveArmbandStateStep1(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state) {
    if (!port || !*port) {
        state.set("error", qvp::Value("No com port specified."));
        return -1;
    }
    // Replies are fetched by position, so the order of the commands is fixed: version 0,
    // capabilities 1, battery 2, timezone change 3, epoch 4, serial 5, memory 6. A new command
    // belongs at the end, or the indexes below must move with it.
    CCmdResponseList batch;
    (void)batch.AddCmd("get version", 0, 0, 0);
    (void)batch.AddCmd("get capabilities", 0, CMD_FLAG_CONTINUE, 0);
    (void)batch.AddCmd("get battery", 0, 0, 0);
    (void)batch.AddCmd("get timezonechange", 0, CMD_FLAG_CONDITIONAL, 8);
    (void)batch.AddCmd("get epoch", 0, 0, 0);
    (void)batch.AddCmd("get serial", 0, 0, 0);
    (void)batch.AddCmd("file size", 0, 0, 0);
    if (int rc = runStateBatch(wrapper, port, batch, state); rc != 0) return rc;
    // Taken directly after the batch so that they belong to the moment the armband reported its
    // clock. Restore step 1 adds the monotonic time elapsed since then to dwArmbandTime.
    uint32_t reference = static_cast<uint32_t>(std::time(nullptr));
    int64_t referenceMono = monotonicSeconds();
    auto fail = [&](const char* why) {
        state.set("error", qvp::Value(why));
        return -4;
    };
    uint32_t major = 0, minor = 0, revision = 0, caps = 0, battery = 0, armTime = 0, dstTime = 0, freePct = 0,
             total = 0;
    int32_t zone = 0, dstOffset = 0;
    if (!CCUIUtil::ParseVersion(replyOf(batch, 0), &major, &minor, &revision))
        return fail("Error while parsing version.");
    if (!CCUIUtil::ParseCapabilities(replyOf(batch, 0), replyOf(batch, 1), caps))
        return fail("Error while parsing capabilities.");
    if (!CCUIUtil::ParseBattery(replyOf(batch, 2), battery)) return fail("Error while parsing battery level.");
    // Bit 8 is also the condition given with the "get timezonechange" command. Without it reply 3
    // is not parsed and the DST time and offset are stored as 0.
    if (caps & 8) {
        if (!CCUIUtil::ParseTimezoneChange(replyOf(batch, 3), dstTime, dstOffset))
            return fail("Error while parsing timezone change.");
    }
    if (!CCUIUtil::ParseEpoch(replyOf(batch, 4), armTime, zone)) return fail("Error while parsing armband clock.");
    CStr serialText;
    if (!replyOf(batch, 5) || !CCUIUtil::CleanString(replyOf(batch, 5), serialText))
        return fail("Error while parsing serial number.");
    int32_t serial = CCUIUtil::ParseSerialNumber(serialText.Buffer());
    if (serial == 0 || serial == -1) return fail("Error while parsing serial number.");
    if (!CCUIUtil::ParseMemory(replyOf(batch, 6), freePct, total, 0)) return fail("Error while parsing memory.");
    // These keys are the contract with saveFirmwareState and the restore steps, which read them
    // back by name. They also travel in failedTransferState_ to a later transfer.
    state.set("uMajor", qvp::Value(major));
    state.set("uMinor", qvp::Value(minor));
    state.set("uRevision", qvp::Value(revision));
    state.set("dwCapabilities", qvp::Value(caps));
    state.set("uBatteryPct", qvp::Value(battery));
    state.set("dwReferenceTime", qvp::Value(reference));
    state.set("referenceMonotonic", qvp::Value(static_cast<long long>(referenceMono)));
    state.set("dwArmbandTime", qvp::Value(armTime));
    state.set("nTimezoneOffset", qvp::Value(zone));
    state.set("dwDSTTime", qvp::Value(dstTime));
    state.set("nDSTOffset", qvp::Value(dstOffset));
    state.set("dwSerialNo", qvp::Value(static_cast<uint32_t>(serial)));
    state.set("uFreePct", qvp::Value(freePct));
    return 0;
}

// Saves the texts that the flash would lose. It needs dwCapabilities from step 1, which decides
// what commands are sent and so where the replies stand.
int QVDevice::saveArmbandStateStep2(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state) {
    uint32_t caps = state.get("dwCapabilities").asUInt32();
    CCmdResponseList batch;
    (void)batch.AddCmd("file init", 0, 0, 0);
    if (caps & (2 | 0x20)) (void)batch.AddCmd("transient get", 0, 0, 0);
    // The order sets the reply positions (2 + k), and the names double as state keys that restore
    // step 2 looks up.
    static const char* const kMsgs[] = {"welcomemsg", "stepgoalmsg", "eegoalmsg", "modgoalmsg", "viggoalmsg"};
    if (caps & 2) {
        for (const char* m : kMsgs) (void)batch.AddCmd((std::string("get ") + m).c_str(), 0, 0, 0);
        for (unsigned i = 0; i < 6; ++i) {
            CStr cmd;
            CCUIUtil::GetReminderMsgCmd(i, cmd);
            (void)batch.AddCmd(cmd.Buffer(), 0, 0, 0);
        }
    }
    if (int rc = runStateBatch(wrapper, port, batch, state); rc != 0) return rc;
    // A missing reply leaves its key unset. Restore step 2 skips a reminder that was not saved but
    // fails with -4 on a missing message.
    auto put = [&](const char* key, uint32_t i) {
        const char* r = replyOf(batch, i);
        if (r) state.set(key, qvp::Value(r));
    };
    // Reply 0 belongs to "file init". Bit 2 is part of this mask as well, so whenever the messages
    // were asked for, "transient get" was too and holds place 1. That fixes the messages at 2 to 6
    // and the reminders at 7 to 12.
    if (caps & (2 | 0x20)) put("transient", 1);
    if (caps & 2) {
        for (uint32_t k = 0; k < 5; ++k) put(kMsgs[k], 2 + k);
        for (uint32_t i = 0; i < 6; ++i) {
            // only a reminder text reply is kept; a refused query is not
            CStr probe;
            const char* r = replyOf(batch, 7 + i);
            // The built command is thrown away; the call serves as a test. Restore step 2 uses the
            // same function, so what is kept here can be turned into a command later.
            if (r && CCUIUtil::SetReminderMsgCmd(i, r, probe)) state.set("reminder" + std::to_string(i), qvp::Value(r));
        }
    }
    return 0;
}

// Sets the clock, and the DST change when capability bit 8 is set. A time of 0 means that no
// server time is known. The reason for a failure is written into saved in spite of its const type,
// so the object passed in must not itself be declared const.
int QVDevice::restoreArmbandStateStep1(SerialDllWrapper* wrapper, const char* port, const qvp::Dict& saved,
                                       uint32_t time) {
    qvp::Dict& state = const_cast<qvp::Dict&>(saved);
    uint32_t epoch = time;
    if (epoch == 0) {
        uint32_t armTime = state.get("dwArmbandTime").asUInt32();
        if (armTime <= kBefore2010) {
            CStr why;
            why.Format("Invalid armband time %u", armTime);
            state.set("error", qvp::Value(why.Buffer()));
            return -4;
        }
        // Example: the armband showed 1700000000 when the monotonic clock stood at 500. At 920 the
        // elapsed time is 420 and the epoch becomes 1700000420. A negative difference counts as 0,
        // so the clock is not set back before the saved value.
        int64_t elapsed = monotonicSeconds() - state.get("referenceMonotonic").asInt64();
        if (elapsed < 0) elapsed = 0;
        epoch = static_cast<uint32_t>(armTime + static_cast<uint64_t>(elapsed));
    }
    CCmdResponseList batch;
    CStr cmd;
    CCUIUtil::SetEpochCmd(epoch, state.get("nTimezoneOffset").asInt32(), cmd);
    (void)batch.AddCmd(cmd.Buffer(), 0, 0, 0);
    if (state.get("dwCapabilities").asUInt32() & 8) {
        uint32_t change = state.get("dwDSTTime").asUInt32();
        // A change time that is not after the new clock has passed already. With epoch 1700000420,
        // a saved change of 1699000000 is replaced by 2147483646, while 1710000000 is kept.
        if (change <= epoch) change = kNoDSTChange;
        CCUIUtil::SetDSTAdjustmentCmd(change, state.get("nDSTOffset").asInt32(), cmd);
        (void)batch.AddCmd(cmd.Buffer(), 0, 0, 0);
    }
    return runStateBatch(wrapper, port, batch, state);
}

int QVDevice::restoreArmbandStateStep2(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state) {
    uint32_t caps = state.get("dwCapabilities").asUInt32();
    CCmdResponseList batch;
    std::vector<uint32_t> checked;  // lines whose "501" refusal fails the restore
    if (caps & (2 | 0x20)) {
        std::string transient = text(state, "transient");
        // Asks for the n-th command of the saved text until there is none. The limit of 100 ends
        // the loop even if the parser keeps returning lines.
        for (int n = 0; n < 100; ++n) {
            CStr line;
            if (!CCUIUtil::SetTransientCmd(transient.c_str(), n, line)) break;
            (void)batch.AddCmd(line.Buffer(), 0, 0, 0);
        }
    }
    // The erase is queued ahead of the new texts, and the batch is sent after the last one has
    // been built. A saved text that does not parse therefore returns -4 before the erase reaches
    // the armband.
    if (caps & 2) {
        (void)batch.AddCmd("file msgerase", 0, 0, 0);
        struct Msg {
            const char* key;
            bool (*make)(const char*, CStr&);
            const char* error;
        } msgs[] = {
            {"welcomemsg", CCUIUtil::SetWelcomeMsgCmd, "Error while parsing welcomemsg."},
            {"stepgoalmsg", CCUIUtil::SetStepMsgCmd, "Error while parsing stepgoalmsg."},
            {"eegoalmsg", CCUIUtil::SetCalorieMsgCmd, "Error while parsing eegoalmsg."},
            {"modgoalmsg", CCUIUtil::SetModerateMsgCmd, "Error while parsing modgoalmsg."},
            {"viggoalmsg", CCUIUtil::SetVigorousMsgCmd, "Error while parsing viggoalmsg."},
        };
        for (auto& m : msgs) {
            CStr cmd;
            const qvp::Value& v = state.get(m.key);
            if (!v.isString() || !m.make(v.asString().c_str(), cmd)) {
                state.set("error", qvp::Value(m.error));
                return -4;
            }
            (void)batch.AddCmd(cmd.Buffer(), 0, 0, 0);
        }
        for (unsigned i = 0; i < 6; ++i) {
            const qvp::Value& v = state.get("reminder" + std::to_string(i));
            if (!v.isString()) continue;  // not saved: a refused query
            CStr cmd;
            if (!CCUIUtil::SetReminderMsgCmd(i, v.asString().c_str(), cmd)) {
                state.set("error", qvp::Value("Error while parsing reminder."));
                return -4;
            }
            // The position is remembered because it depends on how many transient lines came
            // before and which reminders were skipped.
            int index = batch.AddCmd(cmd.Buffer(), 0, 0, 0);
            if (index >= 0) checked.push_back(static_cast<uint32_t>(index));
        }
    }
    if (int rc = runStateBatch(wrapper, port, batch, state); rc != 0) return rc;
    // A batch can succeed as a whole while the armband refuses a single line, so the reminder
    // replies are checked one by one. A reply that starts with "501" fails the restore, and the
    // refused command is named in the error.
    for (uint32_t i : checked) {
        const char* r = batch.GetResponseString(i);
        if (r && std::strncmp(r, "501", 3) == 0) {
            state.set("error", qvp::Value(std::string("Armband refused: ") + batch.GetCmdString(i)));
            return -2;
        }
    }
    return 0;
}

// Unpacks the arguments for writeFirmware. An error is returned and also stored under "ERROR" as
// plain code, domain and description; its user info, such as the image-sent mark, is in the
// returned object alone.
std::optional<qvp::Error> QVDevice::writeFirmwareThread(qvp::Dict& arguments) {
    unsigned minimum = static_cast<unsigned>(arguments.get("batteryMinimum").asInt64());
    bool forced = arguments.get("forceFW").asBool();
    std::optional<FirmwareVersion> offered;
    const qvp::Value& version = arguments.get("fwVersion");
    // A version that is not an array of exactly three numbers is treated as not given. The check
    // after the transfer then depends on the version in the image.
    if (version.isArray() && version.asArray().size() == 3) {
        const qvp::Array& v = version.asArray();
        offered = FirmwareVersion{v[0].asUInt32(), v[1].asUInt32(), v[2].asUInt32()};
    }
    auto result = writeFirmware(arguments.get("fwDATA").asData(), forced, minimum, offered);
    if (result) {
        qvp::Dict e;
        e.set("code", qvp::Value(static_cast<long long>(result->code())));
        e.set("domain", qvp::Value(result->domain()));
        e.set("description", qvp::Value(result->localizedDescription()));
        arguments.set("ERROR", qvp::Value(e));
    }
    return result;
}

std::optional<qvp::Error> QVDevice::writeFirmware(const qvp::Bytes& image, bool forced, unsigned batteryMinimum,
                                                  const std::optional<FirmwareVersion>& offered) {
    qvsdk::logDebug("%s <-- firmware:len= %d force=%s", kMethod, static_cast<int>(image.size()), forced ? "YES" : "NO");
    auto refuse = [](QVERROR code, const char* why) {
        qvsdk::logWarn("%s", why);
        qvp::Error e = sdkError(code, why);
        qvsdk::logError("Error %s --> error: %s", kMethod, why);
        return e;
    };
    if (image.empty()) return refuse(QV_ERROR_INVALID_PARAMETER, "Firmware data is NULL or zero size");
    if (communicationType() == 1)
        return refuse(QV_ERROR_UNSUPPORTED, "Firmware transfers not supported via wireless communicator.");
    // Both locks are tried without waiting, so a second transfer is refused at once with
    // QV_ERROR_BUSY. They are held until this function returns, which covers the restore as well.
    std::unique_lock<std::mutex> deviceLock(firmwareUpgradeLock, std::try_to_lock);
    constexpr const char* kTransferBusy = "Another firmware transfer is in progress. Try again later.";
    if (!deviceLock.owns_lock()) return refuse(QV_ERROR_BUSY, kTransferBusy);
    std::unique_lock<std::mutex> processLock(g_transferMutex, std::try_to_lock);
    if (!processLock.owns_lock()) return refuse(QV_ERROR_BUSY, kTransferBusy);
    {
        std::lock_guard<std::mutex> l(g_progressMutex);
        // Set after both locks are held, so a refused call cannot redirect the progress of the
        // transfer that is running.
        g_progressDevice = weak_from_this();
    }
    auto result = writeFirmwareLocked(image, forced, batteryMinimum, offered);
    {
        std::lock_guard<std::mutex> l(g_progressMutex);
        g_progressDevice.reset();
    }
    return result;
}

// What the save of a firmware transfer found, for the transfer and the restore.
struct QVDevice::FirmwareSteps {
    DeviceList* list = nullptr;
    CStr port;
    SerialDllWrapper* serial = nullptr;
    qvp::Dict state;
    // True when state holds usable settings, whether read just now or taken over from a failed
    // transfer. When false, the battery and memory checks and restore phase 2 are skipped.
    bool saved = false;
    bool fromFailedTransfer = false;
    // Upgrade mode for DoUpgradeEx. It stays 0 when nothing is known about the armband's firmware.
    unsigned mode = 0;
    bool imageSent = false;
    // the version the armband must report after the transfer: the image's
    // text, else the one the service sent with it
    std::optional<Version> imageVersion;
    std::optional<Version> offeredVersion;
};

std::optional<qvp::Error> QVDevice::writeFirmwareLocked(const qvp::Bytes& image, bool forced, unsigned batteryMinimum,
                                                        const std::optional<FirmwareVersion>& offered) {
    FirmwareSteps steps;
    // 0.0.0 is no version
    if (offered && *offered != Version{}) steps.offeredVersion = offered;
    steps.list = DeviceList::existingDeviceList();
    if (!steps.list) return failStep(QV_ERROR_INTERNAL, "No device registry.");
    qvsdk::logInfo("Determining settings.");
    progress(0, "Determining armband settings.");
    steps.port = qvdll::ComPortName(comPort()).c_str();
    qvsdk::logDebug("%s --- portInfo: [%s]", kMethod, steps.port.Buffer());
    steps.serial = communicationWrapper();

    // A failure up to here leaves without the image-sent mark, since no image has gone to the
    // upgrade library.
    if (auto e = saveFirmwareState(steps, forced, batteryMinimum)) return e;
    auto e = transferFirmware(steps, image);
    // the armband is back: its version first, then its settings whatever
    // the version
    if (!e) e = restoreFirmwareState(steps, confirmFirmwareVersion(steps));
    // Covers a failed flash, boot wait, initialisation, version check or restore alike: once the
    // image went out, the caller can tell that the armband may have changed.
    if (e && steps.imageSent) return imageSent(*e);
    return e;
}

// The version text of the image's header, read by the upgrade library from
// the image unscrambled with the session key; nullopt when there is none or
// it is no version.
std::optional<std::array<uint32_t, 3>> QVDevice::imageVersion(UpgradeDllWrapper* upgrade, const qvp::Bytes& image,
                                                              const std::string& key) {
    if (!upgrade) return std::nullopt;
    // Unscrambling works in place, and the upgrade library still has to receive the original bytes
    // together with the key. So a copy is unscrambled here.
    qvp::Bytes plain = image;
    if (!key.empty()) {
        CConfoodler scrambler(key.c_str());
        if (scrambler.Deconfoodle(plain.data(), static_cast<unsigned int>(plain.size())) != 0) return std::nullopt;
    }
    CStr text;
    if (upgrade->GetImageVersion(plain.data(), static_cast<unsigned long>(plain.size()), text) != 0)
        return std::nullopt;
    Version v{};
    if (!CCUIUtil::ParseVersion(text.Buffer(), &v[0], &v[1], &v[2])) return std::nullopt;
    return v;
}

// Compares the version the armband reports with the expected one, where the image's own text goes
// before the offered version. The result is handed to restoreFirmwareState, which restores the
// settings first and returns this error afterwards.
std::optional<qvp::Error> QVDevice::confirmFirmwareVersion(FirmwareSteps& steps) {
    const std::optional<Version> expected = steps.imageVersion ? steps.imageVersion : steps.offeredVersion;
    if (!expected) {
        qvp::Error e = failStep(QV_ERROR_DEVICE_COMM,
                                "Firmware version not confirmed: neither the image nor the service tells its version.");
        e.userInfo().set(kQVFirmwareUnconfirmed, qvp::Value(true));
        return e;
    }
    if (!steps.imageVersion)
        qvsdk::logInfo("The image tells no version: the armband must show %s, the service's.",
                       versionText(*expected).c_str());
    // A separate dictionary, so that an error text from this query does not end up in the saved
    // settings.
    qvp::Dict reply;
    CCmdResponseList batch;
    (void)batch.AddCmd("get version", 0, 0, 0);
    Version running{};
    int rc = runStateBatch(steps.serial, steps.port.Buffer(), batch, reply);
    if (rc == 0 && !CCUIUtil::ParseVersion(replyOf(batch, 0), &running[0], &running[1], &running[2])) {
        reply.set("error", qvp::Value("Error while parsing version."));
        rc = -4;
    }
    if (rc != 0) {
        CStr why;
        why.Format("Error while confirming firmware: %d, %s", rc, text(reply, "error").c_str());
        return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
    }
    // The three numbers must be equal; a newer version fails too. With 9.2.30 expected and 9.2.22
    // reported, the transfer counts as not written.
    if (running != *expected) {
        const std::string why = "Firmware not written: the armband runs " + versionText(running) +
                                " after the transfer of " + versionText(*expected) + ".";
        return failStep(QV_ERROR_DEVICE_COMM, why);
    }
    qvsdk::logInfo("Firmware %s confirmed.", versionText(running).c_str());
    return std::nullopt;
}

// Decides whether the transfer may go on. An armband that answers is refused when forced,
// otherwise its settings are saved. One that does not answer goes on with the settings of the last
// failed transfer if there are any; without them, it goes on when forced and fails when not.
std::optional<qvp::Error> QVDevice::saveFirmwareState(FirmwareSteps& steps, bool forced, unsigned batteryMinimum) {
    qvp::Dict& state = steps.state;
    int rc = saveArmbandStateStep1(steps.serial, steps.port.Buffer(), state);
    if (rc == 0 && forced) {
        // it runs its firmware: what it gets is for the service to decide
        const uint32_t serial = state.get("dwSerialNo").asUInt32();
        const Version running{state.get("uMajor").asUInt32(), state.get("uMinor").asUInt32(),
                              state.get("uRevision").asUInt32()};
        const std::string why = "Armband " + std::to_string(serial) + " answers with firmware " + versionText(running) +
                                ": it is not in its bootloader, no image is forced on it.";
        qvsdk::logWarn("%s", why.c_str());
        qvp::Error e = sdkError(QV_ERROR_UNSUPPORTED, why);
        e.userInfo().set(kQVFirmwareArmbandAnswers, qvp::Value(true));
        e.userInfo().set(kQVSerialNumberKey, qvp::Value(std::to_string(serial)));
        e.userInfo().set(kQVVersionMajor, qvp::Value(running[0]));
        e.userInfo().set(kQVVersionMinor, qvp::Value(running[1]));
        e.userInfo().set(kQVVersionRevision, qvp::Value(running[2]));
        return e;
    }
    if (rc == 0) {
        steps.saved = true;
    } else {
        qvp::Dict kept = savedFirmwareState();
        if (!kept.empty()) {
            // an armband left in its bootloader by the last failed transfer:
            // go on with what that transfer saved
            CLogDriver::Instance()->Info("%s", "Armband unresponsive, forcing firmware transfer.");
            // Replaces the whole dictionary, including the error text the failed query has just
            // written.
            state = kept;
            steps.saved = true;
        } else if (!forced) {
            CStr why;
            why.Format("Error while querying armband: %d, %s", rc, text(state, "error").c_str());
            return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
        } else {
            CLogDriver::Instance()->Info("%s", "Armband unresponsive, forcing firmware transfer.");
        }
    }
    // Must stay ahead of step 2, which reuses rc. Here rc still tells whether the armband answered
    // step 1.
    steps.fromFailedTransfer = steps.saved && rc != 0;
    if (steps.saved) {
        uint32_t battery = state.get("uBatteryPct").asUInt32();
        // Saved values of a failed transfer are old and the armband cannot be asked again, so they
        // are not checked. The minimum itself is enough: with 50 required, 49 is refused and 50
        // passes.
        if (!steps.fromFailedTransfer && battery < batteryMinimum) {
            CStr why;
            why.Format("Battery level (%u%%) is too low for firmware transfer; require at least %u%%.", battery,
                       batteryMinimum);
            qvsdk::logWarn("%s", why.Buffer());
            return sdkError(QV_ERROR_BATTERY_TOO_LOW, why.Buffer());
        }
        // the flash and the re-initialisation clear the armband: unread data
        // is never wiped
        if (!steps.fromFailedTransfer && state.get("uFreePct").asUInt32() != 100)
            return failStep(QV_ERROR_ARMBAND_NOT_EMPTY, "Armband has data.");
        steps.mode = ArmbandHasMergeError(state.get("uMajor").asUInt32(), state.get("uMinor").asUInt32(),
                                          state.get("uRevision").asUInt32(), state.get("dwSerialNo").asUInt32())
                         ? 1
                         : 0;
    }
    progress(3, "Determining armband settings.");
    // Step 2 opens its batch with "file init", so it stays behind the check for unread data.
    // Settings from a failed transfer already contain its results, because that transfer got past
    // this point.
    if (steps.saved && !steps.fromFailedTransfer) {
        rc = saveArmbandStateStep2(steps.serial, steps.port.Buffer(), state);
        if (rc != 0) {
            CStr why;
            why.Format("Error while querying armband: %d, %s", rc, text(state, "error").c_str());
            return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
        }
    }
    return std::nullopt;
}

std::optional<qvp::Error> QVDevice::transferFirmware(FirmwareSteps& steps, const qvp::Bytes& image) {
    DeviceList* list = steps.list;
    progress(6, "Transferring firmware.");
    qvsdk::logInfo("Transferring firmware.");
    std::string key;
    if (auto s = session()) key = s->key();
    uint32_t location = locationID();
    // Ends the ignoring of the device on every way out of this function. close() does its work
    // once, so the explicit call after initialisation and the destructor do not end it twice.
    struct IgnoreWindow {
        DeviceList* list;
        uint32_t location;
        bool open = true;
        void close() {
            if (open) list->endIgnoringDevice(location);
            open = false;
        }
        ~IgnoreWindow() { close(); }
    } window{list, location};
    list->beginIgnoringDevice(location);

    UpgradeDllWrapper* upgrade = upgradeWrapper();
    // Read before the flash to fix what the armband must report later. An image without a readable
    // version does not stop the transfer.
    steps.imageVersion = imageVersion(upgrade, image, key);
    // Assumed true before the call and taken back for the two results that show the library
    // function did not run. Other failures may have come in the middle of the flash, so they keep
    // the mark.
    steps.imageSent = upgrade != nullptr;
    qvp::Bytes copy = image;
    int up = upgrade
                 ? upgrade->DoUpgradeEx(steps.mode, steps.port.Buffer(), &QVDevice::FirmwareCallback, copy.data(),
                                        static_cast<unsigned long>(copy.size()), key.empty() ? nullptr : key.c_str())
                 : DllWrapper::kErrorNotBound;
    // a library without the entry point took nothing
    if (up == DllWrapper::kErrorNotBound || up == DllWrapper::kErrorNotSupported) steps.imageSent = false;
    // any result but 0 is a failed transfer
    if (up != 0) {
        // Keeps the settings for the next attempt: if the armband then does not answer,
        // saveFirmwareState goes on with them. With nothing saved, nothing is stored.
        if (steps.saved) {
            std::lock_guard<std::mutex> l(mutex_);
            failedTransferState_ = steps.state;
        }
        CStr why;
        why.Format("Error while transferring firmware: %d, %s", up, upgrade ? upgrade->GetErrorMessage().c_str() : "");
        return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
    }
    // Stored after a good flash too, because the boot wait, the initialisation and the restore can
    // still fail. restoreFirmwareState clears it.
    if (steps.saved) {
        std::lock_guard<std::mutex> l(mutex_);
        failedTransferState_ = steps.state;  // until the restore is done
    }
    if (list->doWaitForArmband(*this)) return failStep(QV_ERROR_DEVICE_COMM, "Timeout waiting for armband to boot.");
    progress(80, "Transfer firmware done. Initialize armband.");
    if (auto e = list->initializeArmband(*this)) return *e;
    // Closed before the settings are restored. The error returns above rely on the destructor
    // instead.
    window.close();
    progress(90, "Initialize armband done. Restoring armband settings.");
    return std::nullopt;
}

// Restores the clock and then the saved settings. A failure here is returned in place of
// unconfirmed, which is looked at when both phases are done.
std::optional<qvp::Error> QVDevice::restoreFirmwareState(FirmwareSteps& steps,
                                                         const std::optional<qvp::Error>& unconfirmed) {
    qvp::Dict& state = steps.state;
    // Used when it lies above 1262303999 and fits in 32 bits; otherwise time becomes 0 and step 1
    // works out the clock from the saved armband time.
    const int64_t server = serverTime();
    // an unknown or implausible server clock: the saved armband clock goes on
    uint32_t time = server > kBefore2010 && server <= 0xFFFFFFFFll ? static_cast<uint32_t>(server) : 0;
    int rc = restoreArmbandStateStep1(steps.serial, steps.port.Buffer(), state, time);
    if (rc != 0) {
        CStr why;
        why.Format("Error while restoring armband, phase 1: %d, %s", rc, text(state, "error").c_str());
        return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
    }
    progress(94, "Restoring armband settings done.");
    if (steps.saved) {
        qvsdk::logInfo("Restoring armband settings.");
        rc = restoreArmbandStateStep2(steps.serial, steps.port.Buffer(), state);
        if (rc != 0) {
            CStr why;
            why.Format("Error while restoring armband, phase 2: %d, %s", rc, text(state, "error").c_str());
            return failStep(QV_ERROR_DEVICE_COMM, why.Buffer());
        }
    }
    {
        std::lock_guard<std::mutex> l(mutex_);
        // The settings are back on the armband, so there is nothing left to resume, even if the
        // version check failed.
        failedTransferState_ = qvp::Dict();
    }
    // An unconfirmed version ends here, so the progress stays at 94 and the cached armband data is
    // not cleared.
    if (unconfirmed) return unconfirmed;
    progress(98, "Restoring armband settings done.");
    clearArmbandCache();
    clearSubjectCache();
    clearDisplayCache();
    clearReminderCache();
    progress(100, "Finished.");
    return std::nullopt;
}
