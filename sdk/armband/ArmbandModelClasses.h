// The armband classes of the model rows (ArmbandModels.h): a class per row
// named after it, and the RX720's with its Bluetooth overrides. Only the
// armband floor and its tests make them by name; the program reaches them
// as QVArmband.
#ifndef QVSDK_ARMBANDMODELCLASSES_H
#define QVSDK_ARMBANDMODELCLASSES_H

#include "QVArmband.h"

#include <ArmbandModels.h>

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <mutex>
#include <optional>
#include <string>

// The class of an armband model's row: its class name is the row's.
template <qvdll::ArmbandModelId Id>
class QVArmbandModel : public QVArmband {
public:
    static_assert(qvdll::kArmbandModels[Id].deviceType == qvdll::kDeviceTypeArmband, "an armband row");
    std::string className() const override { return qvdll::model(Id).className; }
};

using QVGR24 = QVArmbandModel<qvdll::kModelGR24>;
using QVWisplet = QVArmbandModel<qvdll::kModelWisplet>;
using QVRX710 = QVArmbandModel<qvdll::kModelRX710>;

// The model with a Bluetooth display device (USB type 8, family 8).
class QVRX720 : public QVArmbandModel<qvdll::kModelRX720> {
public:
    std::optional<qvp::Dict> readBluetoothConfig(qvp::Error* error) override;
    bool writeBluetoothConfig(const qvp::Dict* config, int flags, qvp::Error* error) override;
    bool isBluetoothDisplayCapable() const override { return true; }

    std::optional<qvp::Dict> bluetoothConfigCache() const;
    // keeps the dictionary and mirrors its keys into the public information
    void setBluetoothConfigCache(const std::optional<qvp::Dict>& cache);
    // removes the cache's keys but "QVBluetoothAddresses" from the public
    // information, then empties the cache
    void clearBluetoothConfigCache();

private:
    mutable std::mutex cacheMutex_;
    std::optional<qvp::Dict> bluetoothConfigCache_;
};

// The class made for an armband row: QVArmbandModel of its id, or the
// model's own class where it has overrides.
template <qvdll::ArmbandModelId Id>
struct QVModelClass {
    using type = QVArmbandModel<Id>;
};
template <>
struct QVModelClass<qvdll::kModelRX720> {
    using type = QVRX720;
};

#endif
