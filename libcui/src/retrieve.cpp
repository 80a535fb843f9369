// The retrieve command: the data file fetched in bulk transfers, rendered as
// session text or scrambled with a key into the "SECURE" dump.
#include "retrieve.h"

#include "Reply.h"
#include "cui_private.h"
#include "datafile.h"
#include "packet_api.h"

#include <Confoodler.h>
#include <libpacket/timing.h>
#include <qvplatform/Clock.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cui {
namespace {

// Holds the raw file after a transfer; a keyed run then scrambles it in place. retrieve_buffer()
// hands out this same storage, so its contents change with the next retrieve.
std::uint8_t replybuf[CUI_REPLYBUF_SIZE];
std::uint32_t retrieveFileSize = 0;
std::uint32_t retrievedBytes = 0;
// Stamped on each bulk request and compared with each reply, so late packets of an earlier
// transfer are dropped. It wraps from 255 to 0.
std::uint8_t transferId = 0;

constexpr std::uint32_t kPacketData = CRB_DATA_REPLY_BYTES_SIZE;
constexpr std::uint32_t kChunk = 8800;
constexpr std::uint32_t kLongText = 256u << 10;  // file bytes

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not shift
// into the sign bit of an int. The result does not depend on the host's byte order.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only sends; get_bytes collects the replies. The stop check sits here so that a stop request
// prevents first requests, retries and re-requests alike, and the transfer then fails.
[[nodiscard]] int sendBulkRequest(std::uint32_t offset, std::uint32_t length) {
    if (stop_requested()) return -1;
    crbstruct req = crb_request(CRB_DATA);
    req.id = transferId;
    crb_put_u32(&req, CRB_DATA_OFFSET, offset);
    crb_put_u32(&req, CRB_DATA_LENGTH, length);
    return packet_sendto(&req, static_cast<int>(CRB_SIZE), 0, 0) < 0 ? -1 : 0;
}

int usage(const char* word, char* area, unsigned int capacity) {
    Reply reply(area, capacity);
    reply.printf("# usage: %s [PDP,CSV,TXT,DUMP,HEX] [P]\r\n", word);
    reply.printf("# usage: %s X key\r\n", word);
    return -1;
}

// The size line and one failure text after it.
int failAfterSize(Reply& reply, std::uint32_t size, const char* text) {
    // Drops the earlier size line and any partly written dump, so the error text follows a single
    // size line.
    reply.clear();
    reply.printf("CRB_FILE: %ld bytes\r\n", static_cast<long>(size));
    reply.append(text);
    return -1;
}

}  // namespace

std::uint8_t* retrieve_buffer() { return replybuf; }
std::uint32_t retrieve_file_size() { return retrieveFileSize; }
std::uint32_t retrieved_bytes() { return retrievedBytes; }
std::uint8_t transfer_id() { return transferId; }

// Fetches length bytes at offset into dest: one request, then packets in whatever order they
// arrive, then a separate request for each gap. Returns the byte count or -1. Each nested call
// gets one level less and level 0 fails, which bounds the recursion.
int get_bytes(std::uint8_t* dest, std::uint32_t length, std::uint32_t offset, int level) {
    // Rounds up, in 64 bits so that a length near the 32-bit limit cannot wrap. If a packet held
    // 100 bytes, a length of 250 would give 349 / 100 = 3 packets.
    const std::uint32_t packets =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(length) + kPacketData - 1) / kPacketData);
    transferId = static_cast<std::uint8_t>(transferId + 1);
    if (level < 1 || !dest) return -1;
    // per call: a re-request below runs its own transfer
    std::vector<std::uint8_t> have(packets, 0);
    const std::uint8_t myId = transferId;

    if (sendBulkRequest(offset, length) != 0) return -1;
    int attempt = 1;
    auto last = qvp::monotonicNow();
    std::uint32_t received = 0;
    long long total = 0;
    for (;;) {
        if (received >= packets) break;
        // The limit is on silence, not on the whole transfer: each record received restarts the
        // clock, even one with the wrong id. Running out is not yet a failure, since the gaps are
        // asked for below.
        if (qvp::monotonicNow() - last > libpacket::timing::kBulkQuiet) {
            std::printf("get_bytes(): time limit exceeded\r");
            break;
        }
        crbstruct rec;
        if (packet_recvfrom(&rec, static_cast<int>(CRB_SIZE), nullptr, nullptr) < 0) {
            // Once a packet has arrived, a failed receive just polls again until the quiet limit.
            // Before that, the request itself may be lost, so it is sent again. attempt starts at
            // 1 and so counts the first send too.
            if (received > 0) continue;
            if (attempt >= libpacket::timing::kBulkAttempts) return -1;
            std::printf("Retrying initial packet: %d retry\n", attempt);
            if (sendBulkRequest(offset, length) != 0) return -1;
            ++attempt;
            last = qvp::monotonicNow();
            continue;
        }
        last = qvp::monotonicNow();
        const std::uint8_t* b = crb_bytes(&rec);
        if (rec.code != crb_reply_code(CRB_DATA) || rec.id != myId) {
            std::printf("wrong id\r\n");
            continue;
        }
        const std::uint32_t pktOffset = le32(b + CRB_DATA_REPLY_OFFSET);
        // The unsigned difference is read as signed, so a packet from before the range comes out
        // negative: offset 8800 and packet offset 8700 give -100.
        const std::int32_t r = static_cast<std::int32_t>(pktOffset - offset);
        // An offset between packet boundaries has no slot in have, so it ends the transfer instead
        // of being skipped.
        if (r % static_cast<std::int32_t>(kPacketData) != 0) {
            std::printf("get_samples(): non-integral offset off: %d offset %d spp: %d\r\n", static_cast<int>(pktOffset),
                        static_cast<int>(offset), static_cast<int>(kPacketData));
            return -1;
        }
        // outside the range asked for, or more than it holds: never copied
        if (r < 0 || static_cast<std::uint32_t>(r) >= length) continue;
        const std::uint32_t index = static_cast<std::uint32_t>(r) / kPacketData;
        // Only the last packet may be shorter. With 100-byte packets and a length of 250, the one
        // at 200 must carry exactly 50.
        const std::uint32_t expected = std::min(kPacketData, length - static_cast<std::uint32_t>(r));
        const std::uint32_t count = b[CRB_DATA_REPLY_COUNT];
        if (count != expected) continue;  // a short packet is asked for again
        if (have[index]) continue;        // already received: neither copied nor counted
        std::memcpy(dest + r, b + CRB_DATA_REPLY_BYTES, count);
        have[index] = 1;
        total += count;
        // Capped at the file size, so the progress worked out from it stays within 100 percent.
        retrievedBytes = retrievedBytes + count > retrieveFileSize ? retrieveFileSize : retrievedBytes + count;
        ++received;
    }

    // Each gap is at most one packet long. The nested call changes transferId, which does no harm
    // because this call receives nothing more.
    for (std::uint32_t i = 0; i < packets; ++i) {
        if (have[i]) continue;
        std::printf("Re-requesting packet %d from level %d\r\n", static_cast<int>(i), level);
        const std::uint32_t at = kPacketData * i;
        const std::uint32_t len = std::min(kPacketData, length - at);
        int got = get_bytes(dest + at, len, offset + at, level - 1);
        if (got < 0) return -1;
        have[i] = 1;
        total += got;
    }
    return static_cast<int>(total);
}

// Returns the number of file bytes rendered, 0 when there is no data, and -1 on failure.
int cui_retrieve(int argc, char** argv, char* area, unsigned int capacity) {
    if (area && capacity > 0) area[0] = '\0';
    retrievedBytes = 0;
    const char* word = argc > 0 && argv[0] ? argv[0] : "retrieve";

    bool keyed = false;
    const char* key = nullptr;
    if (argc >= 2) {
        // Only the first letter of an option is tested, so PDP and P are equal. The P form takes
        // one further P word at most; the X form needs exactly one key.
        if (argv[1][0] == 'P') {
            if (argc > 3 || (argc == 3 && argv[2][0] != 'P')) return usage(word, area, capacity);
        } else if (argv[1][0] == 'X') {
            if (argc != 3) return usage(word, area, capacity);
            keyed = true;
            key = argv[2];
        } else {
            return usage(word, area, capacity);
        }
    }
    CConfoodler scrambler;
    if (keyed) scrambler.SetKey(key);

    Reply reply(area, capacity);
    call_callback(0, 0, "Executing command", nullptr);
    crbstruct req = crb_request(CRB_FILE);
    crb_put_u16(&req, CRB_FILE_OP, 1);
    crbstruct rep;
    if (exchange(crb_hton(&req), &rep) != 0) {
        reply.append("cui_retrieve(): exchange(CRB_FILE) failed\r\n");
        return -1;
    }
    crb_ntoh(&rep);
    if (crb_get_s8(&rep, CRB_FILE_STATUS) < 0) {
        reply.append("CRB_FILE failed\r\n");
        return -1;
    }
    const std::uint32_t size = crb_get_u32(&rep, CRB_FILE_USED);
    reply.printf("CRB_FILE: %ld bytes\r\n", static_cast<long>(size));
    // Must be set before the first get_bytes, which caps retrievedBytes at this value.
    retrieveFileSize = size;
    std::uint8_t value[48];
    // A failed parameter read gives serial 0 and does not stop the command.
    render_set_serial(crb_paramget(17, value) == 0 ? static_cast<std::int32_t>(le32(value)) : 0);

    const std::int32_t signedSize = static_cast<std::int32_t>(size);
    // A size with the top bit set counts as negative and so as no data. A file of exactly 128
    // bytes is no data for the text form but is still dumped with a key. Passing this test also
    // makes size a valid divisor for the progress below.
    if (signedSize <= 0 || (!keyed && signedSize <= 128)) {
        reply.append("No Data\r\n");
        return reply.overflow() ? -1 : 0;
    }
    // Checked before any transfer because the chunks are written to replybuf with no further
    // bounds test. A file that fills the buffer exactly is accepted.
    if (size > CUI_REPLYBUF_SIZE)
        return failAfterSize(reply, size, "Data file larger than the reply buffer of 3145728 bytes\r\n");

    // The batch's copy of an earlier long text may still sit in the heap
    // after its free (the allocator keeps freed blocks of that size): give it
    // back before the file and its text come, so two are never resident.
    if (size >= kLongText) (void)malloc_trim(0);
    call_callback(0, 0, "Retrieving data", nullptr);
    set_callbackrange(0, 70);
    std::uint32_t offset = 0;
    std::uint64_t total = 0;
    // Uses offset both as the place in replybuf and as the place in the file, and moves it on only
    // after success, so chunks must run in order.
    auto chunk = [&](std::uint32_t len) {
        int got = get_bytes(replybuf + offset, len, offset, libpacket::timing::kBulkLevels);
        if (got < 0) return false;
        total += static_cast<std::uint32_t>(got);
        call_callback(0, static_cast<int>(static_cast<std::uint64_t>(retrievedBytes) * 100 / size), nullptr, nullptr);
        offset += len;
        return true;
    };
    // Full chunks first, then the remainder: 20000 bytes are fetched as 8800, 8800 and 2400. The
    // sum is 64-bit so that it cannot wrap.
    while (static_cast<std::uint64_t>(offset) + kChunk <= size)
        if (!chunk(kChunk)) return failAfterSize(reply, size, "Retrieve failed\r\n");
    if (size % kChunk != 0 && !chunk(size % kChunk)) return failAfterSize(reply, size, "Retrieve failed\r\n");
    call_callback(0, 100, nullptr, nullptr);
    // every byte of the file exactly once, or no result
    if (total != size) return failAfterSize(reply, size, "Retrieve failed\r\n");
    set_callbackrange(70, 100);

    const std::uint32_t n = static_cast<std::uint32_t>(total);
    if (!keyed) {
        if (cuiTextDump(replybuf, n, area, capacity, 2) < 0)
            return failAfterSize(reply, size, "Output buffer too small\r\n");
        return static_cast<int>(n);
    }
    // Scrambling works on replybuf itself and must come before the dump, which reads the same
    // bytes.
    if (scrambler.Confoodle(replybuf, n) != 0) return failAfterSize(reply, size, "Data obfuscation failed\r\n");
    // the file is the dump's source only: it is not held beside its dump
    if (hex_dump_consuming(0, replybuf, n, area, capacity, "SECURE") < 0)
        return failAfterSize(reply, size, "Output buffer too small\r\n");
    return static_cast<int>(n);
}

}  // namespace cui
