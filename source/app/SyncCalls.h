// The calls SyncFlow makes, as two narrow interfaces of its own: the partner
// service's (QuendraBackendController implements it) and the armband's
// (ArmbandController). The armband steps themselves are not here: the host
// runs them on its queue (runArmbandStep) and their results come back to
// the flow as the armband's delegate.
//
// Thread rules: the flow calls both on its host's thread (the main thread);
// the armband calls are safe there while a step runs on the queue.
#ifndef MOVELYN_SYNCCALLS_H
#define MOVELYN_SYNCCALLS_H

#include "PendingFirmware.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <optional>
#include <string>

namespace movelyn {

struct Association;     // QuendraBackendController.h
struct ServiceFailure;  // QuendraBackendController.h

// What the flow asks of the partner service and of the member's record.
class PartnerCalls {
public:
    virtual ~PartnerCalls();
    // the member's user name; none before a login
    virtual std::optional<std::string> userId() const = 0;
    // IsAssociated: nullopt when the service gave no answer
    virtual std::optional<Association> isAssociated(const std::string& serialNumber) = 0;
    // Associate: true only when the service confirmed it
    virtual bool associate(const std::string& serialNumber) = 0;
    // UploadData: true only when the service confirmed it
    virtual bool uploadData(const qvp::Dict& dataResult) = 0;
    // the dictionaries for the armband, from the member's record
    virtual std::optional<qvp::Dict> subjectConfig() const = 0;
    virtual std::optional<qvp::Dict> displayConfig() const = 0;
    virtual std::optional<qvp::Array> reminders() const = 0;
    // how the last call ended when it gave none of its results
    virtual const std::optional<ServiceFailure>& lastFailure() const = 0;
};

// Why an armband met in its bootloader cannot get a kept image.
enum class KeptFirmwareProblem {
    None,
    Missing,       // none is kept for its model (or several fit it)
    Damaged,       // a kept file of the folder cannot be used
    AnotherModel,  // the images kept are for another model
};

// What the flow asks of the armband beside its steps.
class ArmbandCalls {
public:
    virtual ~ArmbandCalls();
    // A quit: the running step ends at its next exchange, and a service call
    // that writes nothing (the data or firmware request) at once (a firmware
    // write that has begun runs to its end).
    virtual void requestStop() = 0;
    // The sync has ended: the armband is closed (its lock freed for another
    // program) and opened again by the next step.
    virtual void closeArmband() = 0;
    // Why the last search took no armband.
    virtual bool moreThanOneArmband() const = 0;
    virtual bool armbandInUse() const = 0;
    virtual qvp::Error noArmbandError() const = 0;
    // The armband held was unplugged.
    virtual bool armbandDisconnected() const = 0;
    // The kept image of an update that did not finish, for an armband that
    // answers (its configuration) or one that does not (in its bootloader).
    virtual std::optional<PendingImage> pendingFirmwareForArmband(const qvp::Dict& armbandConfig) = 0;
    virtual std::optional<PendingImage> pendingFirmwareForBootloader(
        const std::optional<qvp::Error>& stepError = {}) = 0;
    // Why the armband met in its bootloader can get no kept image.
    virtual KeptFirmwareProblem keptFirmwareProblem() = 0;
};

}  // namespace movelyn

#endif
