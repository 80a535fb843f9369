// QVArmband: the object an application holds for one open armband (the
// classes of the model rows are the armband floor's, ArmbandModelClasses.h).
// Each configuration operation turns dictionaries into the armband's text
// command lines, runs them as one batch through the device registry, parses
// the replies and hands dictionaries back.
//
// Results: reads give the dictionary (or array), nullopt on failure; writes
// give true on success. Every error out-parameter is optional; without one
// an operation takes the same path. Errors are in the platform's general
// domain with an SDK code (2 unsupported, 4 invalid parameter, 5 invalid
// device, 10 armband holds data, 15 the batch failed, 18 a reply did not
// parse) and the logged text as description.
//
// Thread rules: operations run on the caller's thread and block until their
// batch has run; the registry runs one batch at a time process-wide and
// refuses a second (a busy registry counts as a failed batch, code 15). The
// operations keep no state of their own besides the device's caches.
#ifndef QVSDK_QVARMBAND_H
#define QVSDK_QVARMBAND_H

#include "QVDevice.h"
#include "QVRecords.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Capability bits of the armband.
inline constexpr uint32_t kQVCapDisplay = 2;
inline constexpr uint32_t kQVCapDST = 8;
inline constexpr uint32_t kQVCapDiagnostic = 16;
inline constexpr uint32_t kQVCapBluetooth = 32;

// Write flags (the bit values of the data-clear flags).
inline constexpr int kQVWriteNoDisplayMessages = 1;
inline constexpr int kQVWriteNoReminderTexts = 4;
inline constexpr int kQVWriteBluetoothReset = 16;

// No pending daylight-saving change, as the armband keeps it.
inline constexpr uint32_t kQVNoDSTChange = 2147483646u;

inline constexpr const char* kQVLastDataUpdate = "QVLastDataUpdate";

class DeviceList;

class QVArmband : public QVDevice {
public:
    QVArmband();
    ~QVArmband() override;
    std::string className() const override { return "QVArmband"; }

    // Registers the class of every armband row (QVModelClass) with the
    // registry's class table. It runs when the armband API is loaded, before
    // anything can make the registry, so that whoever makes it first (a
    // session, QVSystem, the flat interface) gets arriving armbands of their
    // model's class; every program that links the armband API links its
    // initialiser (ModelRegistration.cpp).
    static void registerModelClasses();

    // --- command builders and validators (pure)
    [[nodiscard]] static bool buildDisplayTimeCmd(uint32_t value, std::string* displayTimeCommand);
    [[nodiscard]] static bool buildSmokerCmd(uint32_t value, std::string* smokerCommand);
    [[nodiscard]] static bool buildHandedCmd(uint32_t value, std::string* handedCommand);
    [[nodiscard]] static bool buildGenderCmd(uint32_t value, std::string* genderCommand);
    static bool isValidDate(uint32_t year, uint32_t month, uint32_t day);
    static bool isLeapYear(uint32_t year);
    // The birth line "set birth m d y" and the age line "set age n". A date
    // of 0 is the unset form "set birth 0 0 2048" with "set age 0"; day 0 of
    // a month, an invalid date and a date in the future are refused.
    [[nodiscard]] static bool buildDayOfBirthCmd(uint32_t value, std::string* birth, std::string* age);
    // "set <name> <value>", or "set <name> " and the byte 0x01 when the value
    // is absent or blank; nullopt for a null name
    static std::optional<std::string> buildStringCmd(const char* name, const std::string* value);

    // the host clock (seconds since 1970); tests replace it
    static void setHostTimeSource(std::function<int64_t()> source);
    static int64_t hostTime();

    // --- armband and subject configuration
    std::optional<qvp::Dict> readArmbandConfig(qvp::Error* error) { return readArmbandConfig(error, nullptr); }
    // The same, and the used bytes of the data file that its "file size" line
    // reported.
    std::optional<qvp::Dict> readArmbandConfig(qvp::Error* error, uint32_t* usedBytes);
    std::optional<qvp::Dict> armbandConfig(qvp::Error* error) { return readArmbandConfig(error); }
    std::optional<qvp::Dict> readSubjectConfig(qvp::Error* error);
    std::optional<qvp::Dict> subjectConfig(qvp::Error* error) { return readSubjectConfig(error); }
    bool writeSubjectConfig(const qvp::Dict* config, qvp::Error* error);
    bool setSubjectConfig(const qvp::Dict* config, qvp::Error* error) { return writeSubjectConfig(config, error); }
    static bool isValidSubjectConfig(const qvp::Dict* config);
    // The subject the armband keeps for a subject written: the registry's
    // ASCII form of the text (letters lose their marks, other characters
    // become '?'), its words joined by one blank, cut to the armband's 24
    // characters. The subject write sends this text, and a subject read back
    // gives it unchanged, so an owner's id is compared in this form.
    static std::string armbandSubject(const std::string& subject);

    // --- display configuration and reminders
    std::optional<qvp::Dict> readDisplayConfig(qvp::Error* error);
    std::optional<qvp::Dict> displayConfig(qvp::Error* error) { return readDisplayConfig(error); }
    bool writeDisplayConfig(const qvp::Dict* config, int flags, qvp::Error* error);
    bool setDisplayConfig(const qvp::Dict* config, int flags, qvp::Error* error) {
        return writeDisplayConfig(config, flags, error);
    }
    std::optional<qvp::Array> readReminders(qvp::Error* error);
    std::optional<qvp::Array> reminders(qvp::Error* error) { return readReminders(error); }
    bool writeReminders(const qvp::Array* reminders, int flags, qvp::Error* error);
    bool setReminders(const qvp::Array* reminders, int flags, qvp::Error* error) {
        return writeReminders(reminders, flags, error);
    }

    // --- clock and daylight-saving change
    bool writeArmbandTime(uint32_t time, int32_t tzOffset, qvp::Error* error);
    bool writeDSTAdjustment(uint32_t time, int32_t tzOffset, qvp::Error* error);
    static uint32_t canonicalDateGMT(int64_t time, int32_t tzOffset);
    bool setLastDataUpdate(uint32_t value, qvp::Error* error);

    // --- data read and clear (QVArmbandData.cpp)
    // The read refuses a session key that is missing or not all hex digits
    // with 25 before anything is sent. The clear wipes nothing unless the
    // data-processing service accepted its report (else 23, 24 or its code).
    std::optional<qvp::Dict> readArmbandDataWithDelegate(QVProgressDelegate* delegate, uint64_t callbackID,
                                                         qvp::Error* error);
    std::optional<qvp::Dict> armbandData(qvp::Error* error) { return readArmbandData(error); }
    std::optional<qvp::Dict> readArmbandData(qvp::Error* error);
    bool clearArmbandData(uint32_t flags, qvp::Error* error);

    // --- firmware write and small queries (QVArmbandFirmware.cpp)
    // The write blocks until the transfer thread has ended, running the
    // calling thread's run loop meanwhile; the transfer's progress reaches
    // the device's progress function and delegate on the calling thread,
    // whichever thread that is. Errors: 2 wrong family, 4 bad record,
    // image or flags, 5 invalid device, else the transfer's own.
    bool writeFirmware(const qvp::Dict* firmware, uint32_t flags, QVProgressDelegate* delegate, uint64_t callbackID,
                       qvp::Error* error);
    bool writeFirmware(const qvp::Dict* firmware, uint32_t flags, qvp::Error* error);
    bool writeFirmwareFromStruct(const tagQVFIRMWARE* firmware, uint32_t flags, qvp::Error* error);
    // Finishes an update that an interrupted transfer left undone: the
    // write of the dictionary form, forced on when the armband does not
    // answer the settings read (it waits in its bootloader), and with the
    // family of its USB product id when its product code is not known (a
    // bootloader cannot tell it). Errors as writeFirmware.
    // An armband that answers the settings read runs its firmware: it gets
    // no image this way (2, with kQVFirmwareArmbandAnswers, its serial
    // number and version).
    bool finishFirmware(const qvp::Dict* firmware, QVProgressDelegate* delegate, uint64_t callbackID,
                        qvp::Error* error);
    // Whether the armband answers its firmware's commands: "noop" up to three
    // times, a second apart (a GR24 that restarts is silent for a while); a
    // bootloader answers none.
    bool answersCommands();
    std::optional<qvp::Dict> capabilities(qvp::Error* error);
    std::optional<qvp::Dict> productCode(qvp::Error* error);

    // --- Bluetooth (the RX720 class has its own)
    virtual std::optional<qvp::Dict> readBluetoothConfig(qvp::Error* error);
    std::optional<qvp::Dict> bluetoothConfig(qvp::Error* error) { return readBluetoothConfig(error); }
    virtual bool writeBluetoothConfig(const qvp::Dict* config, int flags, qvp::Error* error);
    bool setBluetoothConfig(const qvp::Dict* config, int flags, qvp::Error* error) {
        return writeBluetoothConfig(config, flags, error);
    }
    virtual bool isBluetoothDisplayCapable() const { return false; }

protected:
    // the registry's device check; logs "invalid device." and sets error 5
    bool checkDevice(qvp::Error* error);
    // Runs commands; true when the batch completed (an error of code 0).
    // On a failed batch batchError holds the registry's error (code 21 for a
    // busy registry). codes receives the per-line response codes.
    bool runBatch(const qvp::Array& commands, qvp::Array* replies, qvp::Error* batchError, qvp::Array* codes = nullptr);
    // The batch, or false with error 15 and the query's log line.
    bool queryArmband(const qvp::Array& commands, qvp::Array* replies, qvp::Error* error);
    static bool fail(qvp::Error* error, int code, const std::string& text);
    // fail with QV_ERROR_DEVICE_COMM and the error line "<what>: <code>, <text>"
    static bool failComm(qvp::Error* error, const std::string& what, int code, const std::string& text);
    // the same with the code and localized description of a failed step's
    // error, keeping its note on the device node (failure reason and
    // "BSDPath")
    static bool failComm(qvp::Error* error, const std::string& what, const qvp::Error& cause);
    static const qvp::Value* replyAt(const qvp::Array& replies, size_t index);

private:
    // the steps of readArmbandData, in this order: the five configurations,
    // the retrieve of the recorded data, its packing into the data dump
    struct DataConfigs;
    bool readDataConfigs(DataConfigs& configs, qvp::Error* error);
    bool retrieveDataReplies(const std::string& key, uint32_t usedBytes, qvp::Array& replies, qvp::Error* error);
    std::shared_ptr<qvp::Bytes> packDataDump(DeviceList* reg, qvp::Array& replies, const std::string& key,
                                             qvp::Error* error);

    // runs the device's transfer thread with arguments and waits for it,
    // delivering its progress on the calling thread; nullopt on success
    std::optional<qvp::Error> runFirmwareTransfer(const std::shared_ptr<qvp::Dict>& arguments);
    bool writeFirmwareDict(const qvp::Dict* firmware, uint32_t flags, bool forced, qvp::Error* error);
    bool writeFirmwareRecord(const tagQVFIRMWARE* firmware, bool forced, qvp::Error* error);
};

#endif
