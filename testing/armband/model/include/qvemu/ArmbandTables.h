// The emulated armband's device tables: the answers to noop, discovery,
// reminders, feedback, channels, records, calibration, the diagnostic log
// and state, memory, log data and the boot requests, from a state it keeps.
// Each list can be scripted to end early, to refuse one index, or never to
// end. Every member is safe to call from any thread.
#ifndef QVEMU_ARMBANDTABLES_H
#define QVEMU_ARMBANDTABLES_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvemu {

enum class ArmbandList { DiagLog, Channels, Records, Calibration, Reminders, Feedback };

// How a list answers by index.
struct ListScript {
    int endAt = -1;        // every index from here on is refused (-1: the table's end)
    int refuse = -1;       // this one index is refused
    bool endless = false;  // every index is answered, past the table with made-up rows
};

struct ReminderSlot {
    std::uint16_t time = 0xFFFF;  // hhmm, 0xFFFF unset
    std::int32_t value = 0;
    std::string text;
};

struct ChannelRow {
    std::uint8_t number = 0;
    std::string name;  // at most 9 bytes go out
};

struct RecordRow {
    std::uint8_t type = 0;
    std::string name;  // 9 bytes on the wire
    std::uint16_t divisor = 0;
    std::array<std::uint8_t, 8> channels{};
    std::uint8_t bytes = 0;
};

struct CalibrationSlot {
    std::int32_t input = 0;
    std::int32_t output = 0;
    std::uint8_t state = 0xFF;     // 0xFF empty, 0x7F in use, 0x3F deleted
    std::int8_t channelIndex = 0;  // position in the channel table
};

struct DiagEntry {
    std::int16_t code = 0;
    std::uint32_t data = 0;
    std::uint32_t time = 0;
};

class ArmbandTables {
public:
    using Record = std::array<std::uint8_t, 52>;

    ArmbandTables();

    // The answer to a request of a code these tables serve; nullopt for other codes.
    std::optional<Record> answer(const Record& request);
    // A reboot (warm or cold) or boot-mode request arrived; runs the scripted action.
    void boot(const Record& request);

    void setScript(ArmbandList list, const ListScript& script);
    void clearScripts();

    void setNoopResult(std::int16_t result);
    void setRemote(std::uint32_t serial, std::uint32_t board);  // the armband that discovery finds
    void setReminder(int slot, const ReminderSlot& r);
    ReminderSlot reminder(int slot) const;
    // The message store was erased: every reminder keeps its time, loses its text.
    void clearReminderTexts();
    void setFeedbackCount(int kind, int count);  // descriptions per kind 1..4
    void setChannels(const std::vector<ChannelRow>& rows);
    void setRecords(const std::vector<RecordRow>& rows);
    std::vector<RecordRow> records() const;
    void setCalibration(int slot, const CalibrationSlot& s);
    CalibrationSlot calibration(int slot) const;
    void setDiagLog(const std::vector<DiagEntry>& entries);
    std::vector<DiagEntry> diagLog() const;
    void setDiagState(std::uint16_t state);
    std::uint16_t diagState() const;
    void setMemory(std::uint16_t address, std::uint8_t value);
    std::uint8_t memory(std::uint16_t address) const;
    void refuseMemory(bool refuse);  // reads and writes answer a negative status
    void setOffBody(bool offBody);   // log data is refused
    // Called (outside the tables' lock) for every reboot or boot-mode request:
    // code, and for a reboot 1 when warm.
    void onBoot(std::function<void(std::uint8_t code, bool warm)> action);
    int boots() const;

private:
    bool answered(ArmbandList list, std::size_t index, std::size_t size) const;
    Record answerRemind(const Record& q);
    Record answerFeedback(const Record& q);
    Record answerCalibrate(const Record& q);
    Record answerChannel(const Record& q);
    Record answerRecord(const Record& q);
    Record answerDiagOrWrite(const Record& q);
    Record answerMemRead(const Record& q);

    mutable std::mutex mutex_;
    std::map<ArmbandList, ListScript> scripts_;
    std::int16_t noopResult_ = 2;
    std::uint32_t remoteSerial_ = 4200200;
    std::uint32_t remoteBoard_ = 200;
    std::array<ReminderSlot, 12> reminders_{};
    std::array<int, 5> feedback_{0, 5, 4, 2, 3};
    std::vector<ChannelRow> channels_;
    std::vector<RecordRow> records_;
    std::array<CalibrationSlot, 16> calibration_{};
    std::vector<DiagEntry> diag_;
    std::uint16_t diagState_ = 0;
    std::map<std::uint16_t, std::uint8_t> memory_;
    bool refuseMemory_ = false;
    bool offBody_ = false;
    std::function<void(std::uint8_t, bool)> bootAction_;
    int boots_ = 0;
};

}  // namespace qvemu

#endif
