// ArmbandController: the program's access to the armband through the
// framework. It holds one server session and the one attached armband and
// offers one operation per armband step of the synchronisation.
//
// Thread rules: the steps are plain synchronous calls, run one at a time on
// the caller's serial worker thread; each blocks only that thread. A step
// reports its outcome (unless requestStop ended it) by calling exactly one
// operation of its delegate, on the main thread through the performer (see
// setMainThreadPerformer), and waits until it has returned
// (firmwareWillUpgrade excepted: posted without waiting). The two getters take the controller's own re-entrant lock for
// their whole run, so a step and a main-thread caller (the debug reset,
// quitting) never find, create or open twice. Progress reports of the data
// read and the firmware write reach the delegate's updatePercentDone on the
// main thread too.
//
// No step throws: framework exceptions are caught and reported as an error.
#ifndef MOVELYN_ARMBANDCONTROLLER_H
#define MOVELYN_ARMBANDCONTROLLER_H

#include "PendingFirmware.h"
#include "SyncCalls.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <QVArmband.h>
#include <QVDevice.h>
#include <QVKeys.h>
#include <QVSession.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVSessionManager;

namespace movelyn {

// What the steps tell; every call comes on the main thread.
class ArmbandDelegate {
public:
    virtual ~ArmbandDelegate();
    virtual void firmwareUpgradeNotNeeded() = 0;
    virtual void firmwareUpgraded() = 0;
    virtual void firmwareWillUpgrade() = 0;
    virtual void didSetClock() = 0;
    virtual void dataDidClear() = 0;
    virtual void gotArmbandData(const qvp::Dict& dataResult) = 0;
    virtual void remindersDidUpdate() = 0;
    virtual void displayDidUpdate() = 0;
    virtual void userInfoDidUpdate() = 0;
    virtual void gotArmbandConfig(const qvp::Dict& armbandConfig) = 0;
    virtual void gotSubjectConfig(const qvp::Dict& subjectConfig) = 0;
    virtual void armbandNotFound() = 0;
    virtual void armbandFound() = 0;
    // A failure without an error object (a data result that does not
    // convert) comes as nullopt.
    virtual void armbandError(const std::optional<qvp::Error>& error) = 0;
    // resumeFirmware wrote the image kept from an update that did not finish
    // and the armband shows its version; the sync goes on from the reads.
    // The default is firmwareUpgraded.
    virtual void firmwareResumed();
    // optional: override both
    virtual bool respondsToUpdatePercentDone() const { return false; }
    virtual void updatePercentDone(double percent);
};

// Error domain of find when no server session can be had.
inline constexpr const char* kQVSessionNotCreated = "QVSessionNotCreated";
// Error domain of a firmware write (upgradeFirmware, resumeFirmware) whose
// transfer itself failed: the image went out and the armband may wait in its
// bootloader, so the update did not finish; its image is kept and the next
// sync writes it again. The code is the framework's, whose error is the
// underlying error (qvp::underlyingError). A write refused or a check that
// failed before the transfer (battery, data left, the armband not answering
// the settings read, a wrong family) keeps the framework's own error.
inline constexpr const char* kFirmwareUpdateNotFinished = "QVFirmwareUpdateNotFinished";
// Error domain of upgradeFirmware when the image offered cannot be kept
// (the cache folder cannot be written, the disk is full): no write is begun,
// since a transfer that stopped could not be finished by a later sync. The
// description says why.
inline constexpr const char* kFirmwareNotKept = "QVFirmwareNotKept";
// Error domain of resumeFirmware when no image is kept for the armband.
inline constexpr const char* kNoPendingFirmware = "QVNoPendingFirmware";
// Error domain of resumeFirmware when the armband answers as firmware: the
// kept image is not written (the firmware step's request decides for it),
// and the sync goes on from the reads.
inline constexpr const char* kKeptFirmwareNotForArmband = "QVKeptFirmwareNotForArmband";
// User-information key, true, on the error of find or of a configuration
// read when an image is kept and the armband answered none of the probes of
// its own (QVArmband::answersCommands): it waits in its bootloader.
inline constexpr const char* kArmbandInBootloader = "ArmbandInBootloader";

// The request keys the controller builds and the display keys it adds or
// reads are the records' (QVKeys.h).

// all five calculations: energy 1, sleep 2, lying down 4, steps 8, METs 16
inline constexpr std::uint32_t kAllCalculations = 31;

// In the error of a clock step whose daylight-saving change was refused
// (beside the service's clock and the change's time, QVKeys.h): the time
// the armband's clock was set to, the computer's, in seconds since 1970
// UTC, and the zone's offset in hours.
inline constexpr const char* kArmbandClockSetTime = "ArmbandClockSetTime";
inline constexpr const char* kArmbandClockSetOffset = "ArmbandClockSetOffset";

class ArmbandController : public QVProgressDelegate, public QVSessionNotificationDelegate, public ArmbandCalls {
public:
    // Runs fn on the main thread; with wait, returns when fn has returned
    // (inline when already there). The default uses the platform's main run
    // loop (qvp::RunLoop::main()).
    using MainThreadPerformer = std::function<void(std::function<void()> fn, bool wait)>;

    // The clock and zone of setClock (tests fix them).
    struct ClockSource {
        // seconds since 1970 UTC
        std::function<std::int64_t()> now;
        // the local zone's offset from UTC in seconds at an instant
        std::function<long(std::int64_t when)> utcOffsetAt;
        // the local zone's next offset change after an instant; nullopt for
        // a zone without transitions
        std::function<std::optional<std::int64_t>(std::int64_t after)> nextTransitionAfter;
    };
    // The system's clock and local zone (TZ).
    static ClockSource systemClock();

    ArmbandController();
    ~ArmbandController() override;
    ArmbandController(const ArmbandController&) = delete;
    ArmbandController& operator=(const ArmbandController&) = delete;

    // Settings, before the first step: the session key (default: the
    // build's SDK key) and the session configuration file (default:
    // "qvserver.conf" beside the program).
    void setSessionKey(std::string key);
    void setConfigFilePath(std::string path);
    static std::string defaultConfigFilePath();
    void setMainThreadPerformer(MainThreadPerformer performer);
    void setClockSource(ClockSource clock);
    // where the image being written is kept (default PendingFirmware's folder)
    void setPendingFirmwareFolder(std::string folder);

    ArmbandDelegate* delegate() const;
    void setDelegate(ArmbandDelegate* delegate);  // not owned

    // The session, created or reused on first use; null when none can be had.
    std::shared_ptr<QVSession> session();
    // The armband, listed and opened through the session's device manager
    // on first use; null when none, or when more than one armband is
    // attached (none is taken then). Once held, it is given without a new
    // search: an armband plugged in later is not looked at.
    std::shared_ptr<QVArmband> armband();
    // the error of a step that found no armband: the last search's
    qvp::Error noArmbandError() const override;
    // The last opening was refused because another program holds the
    // armband (its lock is taken); false once an opening succeeds.
    bool armbandInUse() const override;
    // The last search listed more than one armband and opened none.
    bool moreThanOneArmband() const override;
    // The armband's own error when the last search opened the armband but it
    // did not answer (the product-code query failed); find reports it.
    std::optional<qvp::Error> unansweredOpening() const;
    // The armband held was unplugged: the registry closed it, or its device
    // node is gone. False while none is held.
    bool armbandDisconnected() const override;
    // An error (or the error that led to it) says that another program
    // holds the armband: its lock (a refused opening), or its port (it
    // opened it for exclusive use or locks its device node).
    static bool heldByAnotherProgram(const qvp::Error& error);

    // --- an update that did not finish (worker or main thread; no armband
    // traffic, at most a listing)
    // The image kept for the armband of this configuration (its
    // QVSerialNumber), whose last update was not confirmed. When the armband
    // already runs the kept image's version (the update is confirmed) or a
    // newer one, the image is removed and nullopt given. An armband that
    // answers never gets it: the firmware step's request decides for it.
    std::optional<PendingImage> pendingFirmwareForArmband(const qvp::Dict& armbandConfig) override;
    // The image kept for an armband in its bootloader (which tells neither
    // version nor serial number): stepError says so (kArmbandInBootloader),
    // and of the images kept exactly one is of the family of the one
    // attached armband (the held one, else the one listed). Nullopt
    // otherwise, or when the search says that another program holds the
    // armband. Call it where find or a configuration read failed.
    std::optional<PendingImage> pendingFirmwareForBootloader(const std::optional<qvp::Error>& stepError) override;
    // Why pendingFirmwareForBootloader gave none for an armband in its
    // bootloader.
    KeptFirmwareProblem keptFirmwareProblem() override;
    // The error says that the system gives no access to the armband's node.
    static bool noAccess(const qvp::Error& error);

    // A quit: from now on nothing more reaches the armband (the command that
    // runs ends at its next exchange, and so the step), a data read that ends
    // is not sent to the processing service and its step ends without telling
    // the delegate, and no firmware write is begun. The session's calls that
    // write nothing (the ping, the data request, the firmware request) are
    // given up at once, and their step ends without telling the delegate;
    // none is made later. A firmware write that has begun runs to its end,
    // and so does the clear (its report to the service included). Any thread.
    void requestStop() override;
    // Closes the armband when one is held and lets it go; opens none. The
    // next step's getter lists and opens again. Any thread, while no step
    // uses the armband.
    void closeArmband() override;

    // --- the steps (worker thread)
    void find();
    void fetchSubjectConfig();
    void fetchArmbandConfig();
    void updateUserInfo(const qvp::Dict& subjectConfig);
    void updateDisplay(const qvp::Dict& displayConfig);
    void updateReminders(const qvp::Array& reminders);
    void fetchArmbandData();
    void clearData();
    void setClock();
    void upgradeFirmware();
    // Writes the kept image again (an update that did not finish) to the
    // armband in its bootloader that answers nothing: the one image kept for
    // its model; it is opened without a query when none is held, and the
    // write is forced past the settings read, which it must not answer.
    // Tells firmwareWillUpgrade (posted), then firmwareResumed, or
    // armbandError: kFirmwareUpdateNotFinished when the transfer failed again
    // (the image stays kept), kKeptFirmwareNotForArmband when the armband
    // answers as firmware (logged with both serial numbers and versions),
    // kNoPendingFirmware without an image, else the framework's.
    void resumeFirmware();

    // The framework's progress report; relayed to updatePercentDone.
    void progressPercent(double percent, std::uint64_t callbackID) override;

    // Pure helpers of the steps (exposed for tests).
    // The zone offset in whole hours: seconds / 3600.0, halves away from zero.
    static std::int32_t hoursFromOffset(long offsetSeconds);
    // The display kind for armband capabilities: 1 with a display (bit 2),
    // else 2 with a Bluetooth display (bit 32), else nullopt (no display).
    static std::optional<std::uint32_t> displayKindForCapabilities(std::uint32_t capabilities);
    // The reminder list the armband takes: at most six entries, padded to six
    // with time -1; a time text read in base 10 ("0705" is 705).
    static qvp::Array armbandReminders(const qvp::Array& reminders);

private:
    void perform(std::function<void()> fn, bool wait);
    void tell(void (ArmbandDelegate::*op)(), bool wait = true);
    void reportError(const std::optional<qvp::Error>& error);
    void stepFailed(const qvp::Error& error);
    std::optional<std::uint32_t> armbandCapabilities(const std::shared_ptr<QVArmband>& armband, qvp::Error* error);
    // the failed write as the delegate hears it (kFirmwareUpdateNotFinished
    // once the image went out); the kept image is removed when it did not
    static std::optional<qvp::Error> firmwareWriteError(const std::optional<qvp::Error>& error);
    PendingFirmware pendingStore() const;
    // the held armband, else the one armband listed opened without a query
    std::shared_ptr<QVArmband> armbandForResume(std::uint32_t familyMask, qvp::Error* error);
    // the images kept for armbands of the family; damaged counts files that
    // cannot be used, other those for another model
    std::vector<PendingImage> keptForFamily(std::uint32_t family, int* damaged = nullptr, int* other = nullptr);
    // After find or a read met an armband that did not answer: with an image
    // kept, the armband (opened without a query when none is held) is probed.
    // True when it answers (a reply was lost: the caller tries again); false
    // otherwise, the error marked kArmbandInBootloader when it answered none.
    bool answersAfterFailure(qvp::Error& error);
    // the family of the one attached armband (held or listed), 0 when none
    std::uint32_t attachedArmbandFamily();

    std::shared_ptr<QVArmband> armband_;
    // why the last search found no armband (the device manager's error,
    // e.g. another program holds the armband); the steps report it when they
    // have no armband
    qvp::Error openError_;
    bool openInUse_ = false;
    bool moreThanOne_ = false;
    std::shared_ptr<QVSession> session_;
    QVSessionManager* sessionManager_;
    std::atomic<ArmbandDelegate*> delegate_{nullptr};
    std::atomic<bool> stopRequested_{false};
    // the armband opened (for a stop that must not wait for lock_) and
    // whether its firmware write runs (a stop leaves it alone)
    std::mutex stopMutex_;
    std::shared_ptr<QVArmband> opened_;
    bool writingFirmware_ = false;
    // the session the steps call the services through (a quit gives its
    // calls up), and its setter, which gives them up after a quit
    std::shared_ptr<QVSession> calling_;
    void callThrough(const std::shared_ptr<QVSession>& s);
    // A firmware write under way for its lifetime; none is begun after a quit.
    class FirmwareWrite;

    mutable std::recursive_mutex lock_;
    mutable std::mutex settingsMutex_;
    std::string sessionKey_;
    std::string configFilePath_;
    MainThreadPerformer performer_;
    ClockSource clock_;
    std::string pendingFolder_;
};

}  // namespace movelyn

#endif
