// The emulated armband's record engine: answers the 52-byte request records
// that the radio link hands it, from a parameter store and a bin table, with
// faults that tests script, and logs every request it received.
//
// Its handler() plugs into the radio link as a qvemu::PacketHandler. Every
// member is safe to call from any thread while the link runs the handler.
#ifndef QVEMU_ARMBANDMODEL_H
#define QVEMU_ARMBANDMODEL_H

#include <qvemu/ArmbandTables.h>
#include <qvemu/DataFile.h>
#include <qvemu/HostPacket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvemu {

// The armband models by USB product id.
enum class ArmbandKind : std::uint16_t {
    GR24 = 5,
    Wisplet = 7,
    RX720 = 16,
    RX710 = 17,
};

struct ModelInfo {
    ArmbandKind kind;
    std::uint32_t productCode;   // parameter 72
    std::uint32_t boardSeries;   // parameter 69
    std::uint32_t capabilities;  // parameter 108
    const char* banner;          // parameter 13
};
const ModelInfo& modelInfo(ArmbandKind kind);

using Record = std::array<std::uint8_t, 52>;
using ParamValue = std::array<std::uint8_t, 44>;

// One request as the armband received it.
struct LoggedRequest {
    std::chrono::steady_clock::time_point time;
    Record record;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    bool radioMode = false;
};

// Parameter ids of the Bluetooth rows the third command-library build adds.
namespace btparam {
constexpr std::uint16_t kAddress = 120;  // six bytes at 2..7
constexpr std::uint16_t kName = 121;     // text
constexpr std::uint16_t kMysteryByte = 122;
constexpr std::uint16_t kLinkData = 123;  // 16 bytes at 2..17
constexpr std::uint16_t kLocalPort = 124;
}  // namespace btparam

class ArmbandModel {
public:
    explicit ArmbandModel(ArmbandKind kind = ArmbandKind::GR24, std::uint32_t serial = 4200117);
    ArmbandModel(const ArmbandModel&) = delete;
    ArmbandModel& operator=(const ArmbandModel&) = delete;

    // The handler for the radio link (keeps a reference to this model).
    PacketHandler handler();
    // Answers one packet: the replies the armband sends back, in order.
    std::vector<std::vector<std::uint8_t>> handle(const HostPacket& packet);

    ArmbandKind kind() const { return kind_; }
    std::uint32_t serial() const;

    // Parameter store (the 44-byte value of each parameter id).
    void setParam(std::uint16_t id, const ParamValue& value);
    void setParamU32(std::uint16_t id, std::uint32_t value, std::size_t pos = 2);
    void setParamText(std::uint16_t id, const std::string& text);
    void eraseParam(std::uint16_t id);  // the armband refuses it (status -1)
    std::optional<ParamValue> param(std::uint16_t id) const;
    std::uint32_t paramU32(std::uint16_t id, std::size_t pos = 2) const;
    std::string paramText(std::uint16_t id) const;
    // The last PARAMSET value area (48 bytes, record bytes 2..49) per id.
    std::optional<std::array<std::uint8_t, 48>> lastSetValue(std::uint16_t id) const;

    // Bin table (BIN read and set); its length is the number of bins.
    void setBins(const std::vector<std::uint16_t>& bins);
    std::vector<std::uint16_t> bins() const;
    // Bins never end: every index is answered.
    void setEndlessBins(bool endless);

    // Faults, each for the next requests that arrive.
    void dropNext(int k);                                    // no answer to the next k requests
    void delayNext(std::chrono::milliseconds d, int k = 1);  // answer them late
    void staleIdBeforeNext(int k = 1);                       // first the right code with the previous id
    void wrongCodeBeforeNext(int k = 1);                     // first a record of another code with the right id
    void foreignRecords(int perRequest);                     // that many foreign records before every answer (0 off)
    void foreignOnly(bool on);                               // foreign records only, the answer never comes
    // A status for every request of this code (and parameter id, -1 any).
    void failStatus(std::uint8_t code, int paramId, std::int8_t status);
    void clearFailStatus();
    // The next k PARAMGET answers carry this id at 46..47.
    void wrongParamIdNext(std::uint16_t id, int k = 1);
    void clearFaults();

    // How a delay is spent (tests can make it instant).
    void setSleeper(std::function<void(std::chrono::milliseconds)> sleeper);

    // The data file and its bulk stream.
    DataFileServer& dataFile() { return dataFile_; }
    // The device tables (reminders, channels, calibration, ...).
    ArmbandTables& tables() { return tables_; }

    std::vector<LoggedRequest> requests() const;
    std::size_t requestCount() const;
    void clearLog();

    // --- The settings the firmware keeps (ArmbandSettings.cpp) ---
    // Firmware version (parameter 14); 9.2.22 is the firmware whose boot
    // mode needs the merge-boot frame.
    void setVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t revision);
    std::array<std::uint32_t, 3> version() const;
    // The clock (parameter 16): seconds since 1970 and the zone in hours. A
    // running clock advances with the clock source (steady time by default);
    // a stopped one (the default) answers what was set.
    void setClock(std::uint32_t epoch, std::int32_t zone);
    std::uint32_t clockNow() const;
    std::int32_t timeZone() const;
    void runClock(bool running);
    void setClockSource(std::function<std::chrono::nanoseconds()> now);
    // The pending daylight-saving change (parameter 115).
    void setDstChange(std::uint32_t when, std::int32_t zone);
    std::pair<std::uint32_t, std::int32_t> dstChange() const;
    // The message store: the five display messages (parameters 107, 101 to
    // 104) and the six reminder texts; "file msgerase" empties all of them.
    static const std::array<std::uint16_t, 5>& messageParams();
    std::array<std::string, 5> messages() const;
    std::array<std::string, 6> reminderTexts() const;
    // The transient counters (parameters 87 to 98 and 111), in that order.
    static const std::array<std::uint16_t, 13>& transientParams();
    std::array<std::uint32_t, 13> transientCounters() const;
    // A new image was programmed: what lives in the firmware is erased (the
    // clock restarts at 0 in zone 0, no daylight-saving change, the display
    // messages, the transient counters and the reminders, times and texts,
    // back to their factory values) and the version becomes the image's.
    // Every other setting (the subject, the off-body delay, the display's
    // targets and bins, ...) and the data file stay.
    void flash(std::uint32_t major, std::uint32_t minor, std::uint32_t revision);
    int flashes() const;
    // After a reboot request the armband answers nothing for this long (the
    // GR24 stays on the bus while it restarts); 0, the default, answers at
    // once. Measured with the clock source.
    void setRebootSilence(std::chrono::milliseconds silence);
    bool silent() const;
    // The clock write is refused (status -1) while the data file holds more
    // than an empty file's header (145 bytes); on by default.
    void refuseClockWithData(bool refuse);
    static constexpr std::uint32_t kEmptyFileBytes = 145;

private:
    struct FailRule {
        std::uint8_t code;
        int paramId;
        std::int8_t status;
    };

    std::optional<Record> answer(const Record& request);
    Record answerParamGet(const Record& request);
    Record answerParamSet(const Record& request);
    Record answerBin(const Record& request);
    std::optional<std::int8_t> scriptedStatus(std::uint8_t code, int paramId) const;
    void preload(std::uint32_t serial);
    // ArmbandSettings.cpp, called with mutex_ held
    std::optional<Record> answerSettings(const Record& request);
    std::chrono::nanoseconds settingsNowLocked() const;
    bool silentLocked() const;
    void noteBootLocked();
    std::uint32_t clockNowLocked() const;
    // "file msgerase": the five display messages and the reminder texts go.
    void eraseMessageStore();

    const ArmbandKind kind_;
    mutable std::mutex mutex_;
    std::map<std::uint16_t, ParamValue> params_;
    std::map<std::uint16_t, std::array<std::uint8_t, 48>> lastSet_;
    std::vector<std::uint16_t> bins_;
    bool endlessBins_ = false;
    int drop_ = 0;
    int delayCount_ = 0;
    std::chrono::milliseconds delay_{0};
    int stale_ = 0;
    int wrongCode_ = 0;
    int foreign_ = 0;
    bool foreignOnly_ = false;
    int wrongIdCount_ = 0;
    std::uint16_t wrongId_ = 0;
    std::vector<FailRule> failRules_;
    std::function<void(std::chrono::milliseconds)> sleeper_;
    std::vector<LoggedRequest> log_;
    DataFileServer dataFile_;
    ArmbandTables tables_;
    // settings (ArmbandSettings.cpp)
    std::function<std::chrono::nanoseconds()> clockSource_;
    bool clockRunning_ = false;
    std::chrono::nanoseconds clockSetAt_{0};
    std::chrono::nanoseconds rebootSilence_{0};
    std::optional<std::chrono::nanoseconds> silentUntil_;
    bool refuseClockWithData_ = true;
    int flashes_ = 0;
};

}  // namespace qvemu

#endif
