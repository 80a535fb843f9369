// QVDevice: the base of every device object the registry makes (the armband
// models and the wireless communicator QVWirelessCOM). It keeps the device's
// information (public and private dictionaries), how it is reached, the
// wrappers of its model, four configuration caches mirrored into the public
// information, the progress target, its session link and its ownership, held
// across processes by a lock file.
//
// Thread rules: the information dictionaries, caches, session link and
// ownership are guarded by the device's own mutex (readers get copies), so
// the registry's handlers on the maintainer thread, API callers and the
// firmware thread may use a device at the same time. Nothing is called out
// (progress targets, libraries) while that mutex is held.
#ifndef QVSDK_QVDEVICE_H
#define QVSDK_QVDEVICE_H

#include "QVKeys.h"
#include "QVSessionLink.h"

#include <qvplatform/DeviceNodeLock.h>
#include <qvplatform/DistributedLock.h>
#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// the registry's (DllWrapper.h) and the common runtime's: named here, never
// included, so that the program sees none of them
class CCmdResponseList;
class SerialDllWrapper;
class UpgradeDllWrapper;

// Keys of the device information; the others, shared with the records, in
// QVKeys.h.
inline constexpr const char* kQVComPort = "ComPort";
inline constexpr const char* kQVBSDPath = "BSDPath";
inline constexpr const char* kQVProductID = "ProductID";
inline constexpr const char* kQVLocationID = "LocationID";
inline constexpr const char* kQVProductName = "ProductName";
inline constexpr const char* kQVDeviceCommunication = "QVDeviceCommunication";
inline constexpr const char* kQVProductCode = "QVProductCode";

// The end of an error's failure reason ("<path>: another program holds it")
// when another program holds the armband: its lock file (a refused
// opening), or its device node, which it opened for exclusive use or locks
// (a refused command).
inline constexpr const char* kDeviceHeldReason = "another program holds it";

// User-information key of a failed firmware write's error: true once the
// image went to the upgrade library (the transfer itself, the wait for the
// armband, its re-initialisation, the restore or the version check failed;
// the armband may be left in its bootloader). Absent when the write was
// refused or the settings read failed before it.
inline constexpr const char* kQVFirmwareImageSent = "QVFirmwareImageSent";
// User-information key, true, of a write whose version could not be
// confirmed: neither the image's text nor the service tells it.
inline constexpr const char* kQVFirmwareUnconfirmed = "QVFirmwareUnconfirmed";
// User-information key, true, of a forced write refused because the armband
// answers the settings read; beside it the armband's serial number and
// version (QVSerialNumber, QVVersionMajor, QVVersionMinor, QVVersionRevision).
inline constexpr const char* kQVFirmwareArmbandAnswers = "QVFirmwareArmbandAnswers";

// The object interface's progress delegate.
class QVProgressDelegate {
public:
    virtual ~QVProgressDelegate();
    virtual bool respondsToProgressPercent() const { return true; }
    virtual void progressPercent(double percent, uint64_t callbackID) = 0;
};

typedef void (*QVProgressCallback)(uint64_t callbackID, int percent);

class QVDevice : public std::enable_shared_from_this<QVDevice> {
public:
    // the owner the registry opens devices for
    static const void* const kMainThreadOwner;

    using Factory = std::function<std::shared_ptr<QVDevice>()>;
    // The device classes by name: the armband API's model classes join the
    // table when it is loaded (a program without them makes plain devices of
    // the model names).
    static void registerDeviceClass(const std::string& name, Factory factory);
    static std::shared_ptr<QVDevice> makeDeviceOfClass(const std::string& name);
    static bool isDeviceClass(const std::string& name);

    QVDevice();
    virtual ~QVDevice();
    QVDevice(const QVDevice&) = delete;
    QVDevice& operator=(const QVDevice&) = delete;

    virtual std::string className() const { return className_.empty() ? "QVDevice" : className_; }
    void setClassName(std::string name) { className_ = std::move(name); }

    void initWithDeviceInfo(const qvp::Dict& info) { setDeviceInfo(info); }
    // replaces every entry of the public information
    void setDeviceInfo(const qvp::Dict& info);
    // a copy of the public information
    qvp::Dict deviceInfo() const;
    std::string description() const;
    // a null value removes the key
    void setValue(const qvp::Value& value, const std::string& key);
    // the public value, else the accessor of that name, else null
    qvp::Value valueForKey(const std::string& key) const;

    std::string serialNumber() const;
    uint32_t locationID() const;
    uint32_t deviceID() const;
    int32_t comPort() const;
    int productCode() const;
    void setProductCode(int code);

    int communicationType() const { return communicationType_.load(); }
    void setCommunicationType(int type) { communicationType_.store(type); }
    SerialDllWrapper* communicationWrapper() const { return communicationWrapper_.load(); }
    void setCommunicationWrapper(SerialDllWrapper* w) { communicationWrapper_.store(w); }
    UpgradeDllWrapper* upgradeWrapper() const { return upgradeWrapper_.load(); }
    void setUpgradeWrapper(UpgradeDllWrapper* w) { upgradeWrapper_.store(w); }

    // an error of the general domain with the text as description
    static qvp::Error errorWithCode(int code, const std::string& description);

    // caches: getters give copies (nullopt when empty)
    std::optional<qvp::Dict> armbandCache() const;
    std::optional<qvp::Dict> subjectCache() const;
    std::optional<qvp::Dict> displayCache() const;
    std::optional<qvp::Array> reminderCache() const;
    void setArmbandCache(const std::optional<qvp::Dict>& c);
    void setSubjectCache(const std::optional<qvp::Dict>& c);
    void setDisplayCache(const std::optional<qvp::Dict>& c);
    void setReminderCache(const std::optional<qvp::Array>& c);
    void clearArmbandCache() { setArmbandCache(std::nullopt); }
    void clearSubjectCache() { setSubjectCache(std::nullopt); }
    void clearDisplayCache() { setDisplayCache(std::nullopt); }
    void clearReminderCache() { setReminderCache(std::nullopt); }

    // progress
    void setCallback(QVProgressCallback callback, uint64_t callbackID);
    void setProgressDelegate(QVProgressDelegate* delegate, uint64_t callbackID);
    void propagateProgressPercent(float percent, const char* message, QVDevice* device);
    // While a relay is set, every report goes to it (on the reporting thread,
    // which it must not block) instead of to the function and the delegate;
    // the firmware write delivers them on its waiting caller's thread.
    using ProgressRelay = std::function<void(float percent)>;
    void setProgressRelay(ProgressRelay relay);
    bool hasProgressRelay() const;
    // calls the progress function and the delegate on the calling thread
    void deliverProgress(float percent);

    // session link
    bool linkWithSession(const std::shared_ptr<QVSessionLink>& session);
    void releaseSession();
    std::shared_ptr<QVSessionLink> session() const;

    // ownership: the lock file is the lock directory plus the serial number,
    // or "locID" and the location id; a serial number that is not 1 to 11
    // decimal digits of a value 1..0xFFFFFFFE is refused. A cable device's
    // node is locked too (qvp::DeviceNodeLock) while it is owned, which keeps
    // out every other user's programs from the opening to the close.
    [[nodiscard]] bool takeOwnership(const void* owner);
    // why the last takeOwnership failed: another program holds the lock
    // ("<lock path>: another program holds it"), or a lock directory or lock
    // path cannot be used (named); empty when the device was open already or
    // its serial number is no lock name
    std::string ownershipRefusal() const;
    // the last takeOwnership failed because another program holds the
    // armband (its lock file, or its device node)
    bool ownershipRefusedHeld() const;
    void releaseOwnership(const void* owner);
    bool isClosed() const;
    void close();
    // From now on no command of this device reaches the armband (SDK error
    // 16), and the batch that runs for it ends before its next exchange.
    // A firmware write that has begun is not stopped. The stop lasts until
    // the device is closed. Any thread.
    void stopCommands();
    bool commandsStopped() const { return commandStop_.load(); }
    const std::atomic<bool>& commandStop() const { return commandStop_; }

    // the lock directory (tests point it elsewhere): QV_LOCK_DIR, or the
    // user's own when that setting is empty
    static void setLockDirectory(const std::string& dir);
    static std::string lockDirectory();
    // true for 1 to 11 decimal digits of a value 1..0xFFFFFFFE
    static bool isValidSerialNumber(const std::string& serial);

    // --- firmware transfer ---
    // The whole sequence on the calling thread: save the settings, transfer
    // (forced: only to an armband that does not answer the settings read,
    // which waits in its bootloader; one that answers gets error 2 with
    // kQVFirmwareArmbandAnswers),
    // the image, wait for the armband, re-initialise it, read its firmware
    // version back and restore the settings. The version expected is the
    // image's text where it reads as one, else offered (the version the
    // service sent with the image); another version is a failed write (15),
    // and so is one that neither tells (15 with kQVFirmwareUnconfirmed), the
    // settings restored all the same. nullopt on success, else the SDK error
    // (with kQVFirmwareImageSent once the image went out).
    using FirmwareVersion = std::array<uint32_t, 3>;
    std::optional<qvp::Error> writeFirmware(const qvp::Bytes& image, bool forced, unsigned batteryMinimum,
                                            const std::optional<FirmwareVersion>& offered = std::nullopt);
    // the thread body: reads "fwDATA", "forceFW", "batteryMinimum" and
    // "fwVersion" (three numbers, when the service sent one); a failure is
    // stored under "ERROR" as {"code", "domain", "description"}
    std::optional<qvp::Error> writeFirmwareThread(qvp::Dict& arguments);
    // 0; -1 no port; -2 the batch failed; -4 a reply did not parse
    int saveArmbandStateStep1(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state);
    int saveArmbandStateStep2(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state);
    int restoreArmbandStateStep1(SerialDllWrapper* wrapper, const char* port, const qvp::Dict& state, uint32_t time);
    int restoreArmbandStateStep2(SerialDllWrapper* wrapper, const char* port, qvp::Dict& state);
    // the upgrade library's progress (6..80 of the transfer)
    static void FirmwareCallback(int percent);
    void updateCurrentProgress();
    // the saved state kept from a transfer that failed after the image went
    // out (the armband may be in its bootloader); empty otherwise
    qvp::Dict savedFirmwareState() const;

    // The data-processing server's clock (seconds since 1970, 0 unknown):
    // CServerTime's, unless a test replaced it (nullptr: CServerTime again).
    static int64_t serverTime();
    static void setServerTimeSource(std::function<int64_t()> source);
    // how long a batch of the transfer waits for the command lock, and a
    // progress report for the main thread
    static constexpr std::chrono::milliseconds kFirmwareLockWait{10000};
    static constexpr std::chrono::milliseconds kMainThreadWait{2000};

private:
    std::optional<qvp::Error> writeFirmwareLocked(const qvp::Bytes& image, bool forced, unsigned batteryMinimum,
                                                  const std::optional<FirmwareVersion>& offered);
    // its three steps, in this order: the save, the transfer, the restore
    struct FirmwareSteps;
    std::optional<qvp::Error> saveFirmwareState(FirmwareSteps& steps, bool forced, unsigned batteryMinimum);
    std::optional<qvp::Error> transferFirmware(FirmwareSteps& steps, const qvp::Bytes& image);
    // the restore, then the failure of the version check when there is one
    std::optional<qvp::Error> restoreFirmwareState(FirmwareSteps& steps, const std::optional<qvp::Error>& unconfirmed);
    // the armband's version read back and compared with the image's
    std::optional<qvp::Error> confirmFirmwareVersion(FirmwareSteps& steps);
    static std::optional<std::array<uint32_t, 3>> imageVersion(UpgradeDllWrapper* upgrade, const qvp::Bytes& image,
                                                               const std::string& key);
    int runStateBatch(SerialDllWrapper* wrapper, const char* port, CCmdResponseList& batch, qvp::Dict& state);
    void progress(float percent, const char* message);

    std::mutex firmwareUpgradeLock;
    qvp::Dict failedTransferState_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::string className_;
    QVProgressCallback progressCallback_ = nullptr;
    uint64_t progressCallbackID_ = 0;
    QVProgressDelegate* progressDelegate_ = nullptr;
    uint64_t progressDelegateID_ = 0;
    ProgressRelay progressRelay_;
    const void* owner_ = nullptr;
    std::unique_ptr<qvp::DistributedLock> owningLock_;
    qvp::DeviceNodeLock nodeLock_;
    std::string ownershipRefusal_;
    bool ownershipRefusedHeld_ = false;
    std::shared_ptr<QVDevice> ownedSelf_;
    qvp::Dict publicInfo_;
    qvp::Dict privateInfo_;
    std::shared_ptr<QVSessionLink> session_;
    std::atomic<int> communicationType_{0};
    std::atomic<SerialDllWrapper*> communicationWrapper_{nullptr};
    std::atomic<UpgradeDllWrapper*> upgradeWrapper_{nullptr};
    std::atomic<bool> commandStop_{false};
    std::optional<qvp::Dict> armbandCache_, subjectCache_, displayCache_;
    std::optional<qvp::Array> reminderCache_;
};

// The wireless communicator: a device that reaches armbands by serial number.
class QVWirelessCOM : public QVDevice {
public:
    std::string className() const override { return "QVWirelessCOM"; }
    // the product code of the armband answering under serial, or 0
    uint32_t whichDeviceIsReachableWithSerialNumber(const std::string& serial);
};

#endif
