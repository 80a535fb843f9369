// The emulated armband's data file: a builder that writes data files record
// by record, and the server that answers the file-size request (CRB_FILE)
// and streams byte ranges of the file in 44-byte bulk packets (CRB_DATA),
// with faults per transfer and per packet and a log of the bulk requests.
#ifndef QVEMU_DATAFILE_H
#define QVEMU_DATAFILE_H

#include <qvemu/HostPacket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvemu {

// Writes a data file. Multi-byte fields little-endian, as the armband does.
class DataFileBuilder {
public:
    struct Row {
        std::uint8_t type = 0;
        std::string name;  // at most 8 characters are stored with a NUL; longer ones fill all 9 bytes
        std::uint16_t divisor = 0;
        std::array<std::uint8_t, 8> slots{254, 254, 254, 254, 254, 254, 254, 254};
        std::uint8_t length = 0;
    };
    // Row k in use: type 16 + k, the channels of its slots (the rest 254) and
    // the length that c slots need, 1.5 c rounded plus the tag.
    static Row row(int k, const std::string& name, std::uint16_t divisor, const std::vector<std::uint8_t>& slots);
    static Row unusedRow(int k);

    DataFileBuilder& numChannels(std::uint8_t n);
    // The number-of-channels record and the channel definition (entry i
    // numbered i).
    DataFileBuilder& channels(const std::vector<std::string>& names);
    // A channel definition of the entries as given (after numChannels).
    DataFileBuilder& channelDefinition(const std::vector<std::pair<std::uint8_t, std::string>>& entries);
    DataFileBuilder& recordDefinition(const std::array<Row, 5>& rows);
    DataFileBuilder& sessionStart(std::uint32_t epoch);
    DataFileBuilder& sessionEnd(std::uint32_t epoch);
    DataFileBuilder& reboot();
    DataFileBuilder& serial(std::uint32_t serial);
    // A sample record of this tag and length: the values packed two in three
    // bytes, the body cut or zero-padded to length - 1 bytes.
    DataFileBuilder& samples(std::uint8_t tag, std::size_t length, const std::vector<std::uint16_t>& values);
    DataFileBuilder& timestamp(std::uint32_t hundredths);
    DataFileBuilder& heartDeltas(const std::array<std::uint8_t, 8>& values);
    DataFileBuilder& heartbeat(std::uint32_t hundredths);
    DataFileBuilder& reminder(std::uint32_t epoch);
    DataFileBuilder& epochSaved(std::int8_t value, std::uint32_t epoch);
    DataFileBuilder& diagnostic(std::uint16_t code, std::uint32_t data, std::uint32_t epoch);
    DataFileBuilder& logData(std::uint16_t mfg, std::uint16_t model, std::int16_t w1, std::int16_t w2, std::int16_t w3,
                             std::uint16_t w4, std::uint32_t timestamp, std::uint32_t deviceEpoch, std::uint32_t epoch,
                             std::int16_t serial);
    DataFileBuilder& logText(const std::string& text, std::uint32_t epoch);
    DataFileBuilder& ecg(const std::array<std::uint16_t, 4>& values);
    DataFileBuilder& debugValue(const std::string& four, float value);
    DataFileBuilder& debugText(const std::string& four);
    DataFileBuilder& display(const std::array<std::uint8_t, 53>& body);
    DataFileBuilder& eof();
    DataFileBuilder& raw(const std::vector<std::uint8_t>& bytes);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    // n bytes of a fixed pseudo-random pattern (files whose content only has
    // to come back exactly).
    static std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1);

private:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void text(const std::string& s, std::size_t width);
    std::vector<std::uint8_t> bytes_;
};

// One fault of a bulk transfer, applied to the answer of one bulk request
// (counted from 0 since the file was set or the log cleared).
struct BulkFault {
    enum class Kind {
        NoAnswer,         // the request goes unanswered
        Drop,             // the packet is left out
        Duplicate,        // after the packet, a copy with the same offset and other bytes
        WrongId,          // the packet carries another transfer id
        OffsetShift,      // the packet's offset moved by value bytes (not a multiple of 44)
        OffsetBefore,     // the packet's offset 44 bytes before the requested range
        OffsetBeyond,     // the packet's offset just past the requested range
        Count,            // the packet's count byte is value (its data as far as it goes)
        HangUp,           // the stream ends before the packet; nothing is answered afterwards
        DuplicateStream,  // the whole answer twice
        LateStart,        // the answer starts value milliseconds late
    };
    static constexpr int kLast = -1;
    static constexpr int kMiddle = -2;

    Kind kind = Kind::NoAnswer;
    int request = 0;
    int packet = 0;  // index in the stream, kLast or kMiddle
    int value = 0;
};

class DataFileServer {
public:
    struct BulkRequest {
        std::uint8_t transferId;
        std::uint32_t offset;
        std::uint32_t length;
    };

    DataFileServer();

    // Does this packet belong to the data file (CRB_FILE or CRB_DATA)?
    static bool serves(const HostPacket& packet);
    std::vector<std::vector<std::uint8_t>> serve(const HostPacket& packet);

    void setFile(std::vector<std::uint8_t> file);  // also clears the log and the hang-up
    // A file of size bytes that is computed, not stored: byte k is
    // generatedByte(k, seed) (large files without their memory).
    void setGeneratedFile(std::uint32_t size, std::uint32_t seed);
    static std::uint8_t generatedByte(std::uint32_t k, std::uint32_t seed);
    std::vector<std::uint8_t> file() const;
    // The used size the size request reports now.
    std::uint32_t usedSize() const;
    // The used size the size request reports in place of the file's own.
    void setReportedSize(std::optional<std::uint32_t> size);
    void setTotalSize(std::uint32_t total);
    // The size request answers with this status (nullopt: 0).
    void setSizeStatus(std::optional<std::int8_t> status);
    // The next k size requests go unanswered.
    void dropSizeRequests(int k);
    // Called (outside the server's lock) for every message-erase request
    // that was answered.
    void onMessageErase(std::function<void()> action);

    void addFault(const BulkFault& fault);
    void clearFaults();

    std::vector<BulkRequest> bulkRequests() const;
    int sizeRequests() const;
    void clearLog();

    // How a late start is waited for (tests without real time make it instant).
    void setSleeper(std::function<void(std::chrono::milliseconds)> sleeper);

private:
    std::vector<std::vector<std::uint8_t>> answerSize(const std::vector<std::uint8_t>& request);
    std::vector<std::vector<std::uint8_t>> answerData(const std::vector<std::uint8_t>& request,
                                                      std::chrono::milliseconds& late);

    mutable std::mutex mutex_;
    std::uint8_t byteAt(std::size_t k) const;

    std::vector<std::uint8_t> file_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> generated_;  // size, seed
    std::optional<std::uint32_t> reportedSize_;
    std::uint32_t total_ = 4u * 1024 * 1024;
    std::optional<std::int8_t> sizeStatus_;
    int dropSize_ = 0;
    std::vector<BulkFault> faults_;
    std::vector<BulkRequest> log_;
    int sizeRequests_ = 0;
    bool hungUp_ = false;
    std::function<void(std::chrono::milliseconds)> sleeper_;
    std::function<void()> messageErase_;
    bool erased_ = false;
};

}  // namespace qvemu

#endif
