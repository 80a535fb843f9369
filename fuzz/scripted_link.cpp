/*
 * Defines the packet library's link functions in memory, so that command code runs with no device
 * attached. A send is noted and, while the link is open, passed to the peer if one is set; a
 * receive then takes the peer's queued answers, or else the next script step. All of it shares
 * file-scope state with no locking. Call load before each run; it keeps the peer, which stays
 * until usePeer replaces it.
 */
#include "scripted_link.h"

#include <libpacket/packet.h>
#include <qvplatform/Clock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace fzlink {
namespace {

// Every reading of the time moves it on by a millisecond, so that a wait on
// a link that answers at once still runs out.
class TickingClock : public qvp::Clock {
public:
    // fetch_add returns the old value, so the step is added again to give the new one: the first
    // reading is 1 ms, not 0.
    qvp::Nanos now() const override { return qvp::Nanos(t_.fetch_add(1000000) + 1000000); }
    void sleepFor(qvp::Nanos d) override { t_.fetch_add(d.count()); }
    bool waitReadable(int, qvp::Nanos timeout) override {
        t_.fetch_add(timeout.count());
        return false;
    }

private:
    mutable std::atomic<std::int64_t> t_{0};
};

TickingClock ticking;
std::vector<std::uint8_t> script;
std::size_t at = 0;
std::vector<std::vector<std::uint8_t>> sentRecords;
std::vector<std::uint8_t> lastSent;
int sendCount = 0;
bool open = false;
int medium = 0;

Peer peer;
std::vector<std::uint8_t>* recorder = nullptr;
std::deque<std::vector<std::uint8_t>> queue;

}  // namespace

void load(const std::uint8_t* data, std::size_t size) {
    qvp::setClock(&ticking);
    script.assign(data, data + size);
    at = 0;
    sentRecords.clear();
    lastSent.clear();
    sendCount = 0;
    queue.clear();
}

int sends() { return sendCount; }
const std::vector<std::vector<std::uint8_t>>& sent() { return sentRecords; }

void usePeer(Peer p, std::vector<std::uint8_t>* recording) {
    peer = std::move(p);
    recorder = recording;
    queue.clear();
}

}  // namespace fzlink

using namespace fzlink;

extern "C" {

struct packet_softc packet_softc = {};
const struct packet_vector* const pvec[4] = {nullptr, nullptr, nullptr, nullptr};
int32_t s_verbose = 0;

int packet_attach(unsigned int m) { return m > 3 ? -1 : 0; }
int packet_setaddr(uint32_t, uint32_t) { return 0; }
int packet_medium(int selector) {
    if (selector != 0 && selector != 1) return -1;
    medium = selector;
    return 0;
}
int packet_init(const char*, int) {
    open = true;
    return 0;
}
int packet_destroy(void) {
    open = false;
    return 0;
}

int packet_sendto(const void* payload, int length, uint32_t, uint32_t) {
    if (length < 0 || length > PACKET_MAX_PAYLOAD) return -1;
    ++sendCount;
    const auto* b = static_cast<const std::uint8_t*>(payload);
    lastSent.assign(b, b + length);
    // The cap bounds memory on a long run; sendCount goes on counting, so sends() can exceed
    // sent().size().
    if (sentRecords.size() < 4096) sentRecords.push_back(lastSent);
    if (peer && open) {
        for (auto& r : peer(std::vector<std::uint8_t>(b, b + length), medium == 1)) queue.push_back(std::move(r));
    }
    return 0;
}

int packet_recvfrom(void* buffer, int length, uint32_t*, uint32_t*) {
    const std::size_t room = static_cast<std::size_t>(std::max(length, 0));
    if (peer) {
        if (queue.empty()) {
            if (recorder) recorder->push_back(kNothing);
            return -1;
        }
        std::vector<std::uint8_t> r = std::move(queue.front());
        queue.pop_front();
        r.resize(kRecord, 0);
        if (recorder) {
            // Saved as kFixed, so a replay puts in the code and sequence id of its own last send.
            recorder->push_back(kFixed);
            recorder->insert(recorder->end(), r.begin(), r.end());
        }
        std::memset(buffer, 0, room);
        std::memcpy(buffer, r.data(), std::min(room, kRecord));
        return 0;
    }
    if (at >= script.size()) return -1;
    const std::uint8_t control = script[at++] & 3;
    if (control == kNothing) return -1;
    std::uint8_t r[kRecord] = {};
    // A cut-off last step is filled with zeros: with 10 bytes left, the other 42 of the 52 stay 0.
    const std::size_t n = std::min(kRecord, script.size() - at);
    std::memcpy(r, script.data() + at, n);
    at += n;
    if (control != kRaw && lastSent.size() >= 2) {
        // The reply code is the sent code without its top bit: 0xA5 is answered as 0x25.
        r[0] = static_cast<std::uint8_t>(lastSent[0] & 0x7F);
        r[1] = lastSent[1];
    }
    std::memset(buffer, 0, room);
    std::memcpy(buffer, r, std::min(room, kRecord));
    return 0;
}

}  // extern "C"
