// The firmware write entry and the small armband queries.
//
// The write checks the image against the armband's family and its seal, runs
// the device's transfer sequence on a thread of its own and waits for it on
// the calling thread. While it waits, every progress report of the transfer
// is queued to the caller's run loop, which the wait runs: reports reach the
// caller's thread at once, whatever thread that is, and the transfer thread
// never waits for anyone to serve a loop.
#include "QVArmband.h"

#include "CProductCodes.h"
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "QVError.h"
#include "QVErrors.h"
#include "QVSession.h"
#include "SdkLog.h"

#include <qvplatform/RunLoop.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

namespace {

// one slice of the wait on the caller's run loop
constexpr std::chrono::milliseconds kWaitSlice{2000};

Error sdkError(uint32_t code, const std::string& description) {
    Dict info;
    info.set(qvp::kLocalizedDescriptionKey, description);
    auto e = QVError::errorWithQVErrorCode(code, &info);
    return e ? *e : Error(QVErrorDomain, code, info);
}

bool sdkFail(Error* error, uint32_t code, const std::string& description) {
    if (error) *error = sdkError(code, description);
    return false;
}

const Value* replyValue(const std::optional<std::string>& reply, Value& holder) {
    if (!reply) return nullptr;
    holder = Value(*reply);
    return &holder;
}

}  // namespace

bool QVArmband::writeFirmware(const Dict* firmware, uint32_t flags, QVProgressDelegate* delegate, uint64_t callbackID,
                              Error* error) {
    struct Reset {
        QVArmband* self;
        ~Reset() { self->setProgressDelegate(nullptr, 0); }
    } reset{this};
    setProgressDelegate(delegate, callbackID);
    return writeFirmware(firmware, flags, error);
}

bool QVArmband::writeFirmware(const Dict* firmware, uint32_t flags, Error* error) {
    return writeFirmwareDict(firmware, flags, false, error);
}

bool QVArmband::finishFirmware(const Dict* firmware, QVProgressDelegate* delegate, uint64_t callbackID, Error* error) {
    struct Reset {
        QVArmband* self;
        ~Reset() { self->setProgressDelegate(nullptr, 0); }
    } reset{this};
    setProgressDelegate(delegate, callbackID);
    return writeFirmwareDict(firmware, 0, true, error);
}

bool QVArmband::writeFirmwareDict(const Dict* firmware, uint32_t flags, bool forced, Error* error) {
    if (!checkDevice(error)) return false;
    if (!firmware) return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("firmware is nil."));
    if (flags != 0)
        return fail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("Unsupported/invalid flags value 0x%X", flags));
    tagQVFIRMWARE* record = nullptr;
    // also refuses an image shorter than its stated length
    if (!DeviceUtils::firmwareDict(firmware, &record))
        return sdkFail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("Invalid firmware dictionary contents."));
    const bool ok = writeFirmwareRecord(record, forced, error);
    (void)DeviceUtils::freeFirmwareStruct(record);
    return ok;
}

bool QVArmband::writeFirmwareFromStruct(const tagQVFIRMWARE* firmware, uint32_t, Error* error) {
    return writeFirmwareRecord(firmware, false, error);
}

bool QVArmband::writeFirmwareRecord(const tagQVFIRMWARE* firmware, bool forced, Error* error) {
    if (!firmware) return sdkFail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("No firmware"));
    // the record is read only once it is known to be one, with an image
    if (firmware->lStructSize != QV_SIZE_FIRMWARE)
        return sdkFail(error, QV_ERROR_INVALID_PARAMETER,
                       qvsdk::logWarn("Invalid QVFIRMWARE struct size: %u.", firmware->lStructSize));
    const tagQVFIRMWAREIMAGE* image = firmware->pImage;
    if (!image) return sdkFail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("No firmware image"));

    // the family comes from the product code, which the device learns only when asked
    if (QVDevice::productCode() == 0 && !forced) (void)productCode(nullptr);
    uint32_t deviceFamily =
        CProductCodes().GetDeviceFamilyCodeByProductCode(static_cast<unsigned>(QVDevice::productCode()));
    // a bootloader tells no product code: the model of its USB product id
    if (forced && QVDevice::productCode() == 0) deviceFamily = valueForKey(kQVDeviceFamily).asUInt32();
    const uint32_t imageFamily = CProductCodes::MapBoardSeriesCodeToFamilyCode(image->uBoardSeries);
    if ((deviceFamily & imageFamily) == 0)
        return sdkFail(error, QV_ERROR_UNSUPPORTED,
                       qvsdk::logWarn("Firmware %u.%u.%u not appropriate for device family 0x%X.", firmware->uMajor,
                                      firmware->uMinor, firmware->uRevision, deviceFamily));
    if (!ValidateFirmwareImage(image))
        return sdkFail(error, QV_ERROR_INVALID_PARAMETER, qvsdk::logWarn("Firmware image validation failed."));

    auto arguments = std::make_shared<Dict>();
    const auto* body = reinterpret_cast<const uint8_t*>(image) + QV_SIZE_FIRMWAREIMAGE;
    arguments->set("fwDATA", Value(qvp::Bytes(body, body + image->uLength)));
    arguments->set("forceFW", Value(forced));
    arguments->set("batteryMinimum", Value(static_cast<int32_t>(firmware->uBatteryMinimum)));
    // what the armband must show when the image's text tells no version
    arguments->set("fwVersion",
                   Value(Array{Value(firmware->uMajor), Value(firmware->uMinor), Value(firmware->uRevision)}));

    std::optional<Error> failure = runFirmwareTransfer(arguments);
    if (failure && error) *error = *failure;
    return !failure;
}

std::optional<Error> QVArmband::runFirmwareTransfer(const std::shared_ptr<Dict>& arguments) {
    struct WaitState {
        std::atomic<bool> finished{false};
    };
    auto state = std::make_shared<WaitState>();
    std::shared_ptr<QVDevice> self = shared_from_this();
    qvp::RunLoop& loop = qvp::RunLoop::current();

    // Everything below is undone on every path, in this order: the thread
    // is joined, the keep-alive timer removed, the relay dropped.
    struct Session {
        QVDevice& device;
        qvp::RunLoop& loop;
        qvp::RunLoop::SourceId timer = 0;
        std::thread thread;
        ~Session() {
            if (thread.joinable()) thread.join();
            if (timer) loop.removeSource(timer);
            device.setProgressRelay(nullptr);
        }
    } run{*this, loop, 0, {}};

    std::weak_ptr<QVDevice> weak = self;
    setProgressRelay([&loop, weak](float percent) {
        loop.post([weak, percent] {
            if (auto d = weak.lock()) d->deliverProgress(percent);
        });
    });
    // a source of its own keeps each pass of the loop waiting for a report
    run.timer = loop.addTimer(
        kWaitSlice, [] {}, kWaitSlice);

    std::optional<Error> result;
    try {
        run.thread = std::thread([self, arguments, state, &loop, &result] {
            result = self->writeFirmwareThread(*arguments);
            loop.post([state] { state->finished = true; });
        });
    } catch (const std::system_error&) {
        return sdkError(QV_ERROR_INTERNAL, qvsdk::logError("Could not start the firmware transfer."));
    }
    while (!state->finished.load()) (void)loop.runOnce(qvp::RunLoop::now() + kWaitSlice);
    run.thread.join();
    return result;
}

bool QVArmband::answersCommands() {
    DeviceList* reg = DeviceList::existingDeviceList();
    return reg && reg->answersCommands(*this);
}

std::optional<Dict> QVArmband::capabilities(Error* error) {
    DeviceList* reg = DeviceList::existingDeviceList();
    if (!reg) {
        failComm(error, "Error while querying armband", QV_ERROR_LIBRARY, "No device registry.");
        return std::nullopt;
    }
    Error e;
    auto reply = reg->executeCommand("get capabilities", *this, &e);
    if (e.code() != 0) {
        failComm(error, "Error while querying armband", e);
        return std::nullopt;
    }
    Value holder;
    uint32_t word = 0;
    if (!reg->parseDWord(replyValue(reply, holder), &word)) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error parsing data."));
        return std::nullopt;
    }
    setValue(Value(word), kQVCapabilities);
    Dict d;
    d.set(kQVCapabilities, word);
    return d;
}

std::optional<Dict> QVArmband::productCode(Error* error) {
    DeviceList* reg = DeviceList::existingDeviceList();
    if (!reg) {
        failComm(error, "Error while querying armband", QV_ERROR_LIBRARY, "No device registry.");
        return std::nullopt;
    }
    Error e;
    auto reply = reg->executeCommand("get productcode", *this, &e);
    if (e.code() != 0) {
        failComm(error, "Error while querying armband", e);
        return std::nullopt;
    }
    Value holder;
    uint32_t code = 0;
    if (!reg->parseUnsigned(replyValue(reply, holder), &code)) {
        fail(error, QV_ERROR_PARSING, qvsdk::logError("Error parsing data."));
        return std::nullopt;
    }
    setProductCode(static_cast<int>(code));
    Dict d;
    d.set(kQVProductCode, code);
    return d;
}
