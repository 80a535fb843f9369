/*
 * Stands in for the packet library's C functions and runs the whole exchange inside the caller's
 * thread. A send wraps the bytes with the addresses and medium set earlier, passes them to the
 * installed model and queues whatever it answers; a receive takes one record from the front of
 * that queue. The namespace functions and the C functions share the same file-level state, so a
 * test scripts failures and reads the call log from one side while the library user works the
 * other.
 */
#include "fake_packet.h"

#include <libpacket/packet.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace fakepacket {
namespace {

std::mutex m;
qvemu::ArmbandModel* model = nullptr;
std::deque<std::vector<std::uint8_t>> queue;
Calls theCalls;
bool initFails = false;
bool sendFails = false;
bool open = false;
std::uint32_t own = 0, peer = 0;
int mediumSel = 0;

}  // namespace

void install(qvemu::ArmbandModel* mdl) {
    std::lock_guard<std::mutex> lock(m);
    model = mdl;
    queue.clear();
}
Calls& calls() { return theCalls; }
void reset() {
    std::lock_guard<std::mutex> lock(m);
    // The installed model, the open flag, the addresses and the medium outlive a reset.
    theCalls = Calls{};
    queue.clear();
    initFails = sendFails = false;
}
void failInit(bool fail) { initFails = fail; }
void failSend(bool fail) { sendFails = fail; }
bool isOpen() { return open; }

}  // namespace fakepacket

using namespace fakepacket;

extern "C" {

struct packet_softc packet_softc = {};
const struct packet_vector* const pvec[4] = {nullptr, nullptr, nullptr, nullptr};
int32_t s_verbose = 0;

int packet_attach(unsigned int medium) {
    theCalls.log.push_back("attach " + std::to_string(medium));
    return medium > 3 ? -1 : 0;
}
int packet_setaddr(uint32_t o, uint32_t p) {
    theCalls.log.push_back("setaddr " + std::to_string(o) + " " + std::to_string(p));
    // Zero leaves the stored address alone, so a call with 14 and 0 changes the source only; the
    // log still shows the 0.
    if (o) own = o;
    if (p) peer = p;
    return 0;
}
int packet_medium(int selector) {
    theCalls.log.push_back("medium " + std::to_string(selector));
    if (selector != 0 && selector != 1) return -1;
    mediumSel = selector;
    return 0;
}
int packet_init(const char* portName, int speed) {
    theCalls.log.push_back(std::string("init ") + portName + " " + std::to_string(speed));
    theCalls.initNames.push_back(portName);
    if (initFails) return -1;
    open = true;
    std::lock_guard<std::mutex> lock(m);
    // A reopened link starts without replies left from before.
    queue.clear();
    return 0;
}
int packet_sendto(const void* payload, int length, uint32_t, uint32_t) {
    if (length < 0 || length > PACKET_MAX_PAYLOAD) return -1;
    // Counted after the length check but before the scripted failure, so failed sends count and
    // lengths out of range do not.
    ++theCalls.sends;
    if (sendFails) return -1;
    qvemu::ArmbandModel* mdl;
    {
        // The lock covers only the copy of the pointer. Held for longer, it would deadlock with
        // the second lock of the same mutex below.
        std::lock_guard<std::mutex> lock(m);
        mdl = model;
    }
    // Success without a reply, which the sender sees as silence.
    if (!mdl || !open) return 0;
    qvemu::HostPacket p;
    p.src = own;
    p.dst = peer;
    p.radioMode = mediumSel == 1;
    const auto* b = static_cast<const std::uint8_t*>(payload);
    p.payload.assign(b, b + length);
    auto replies = mdl->handle(p);
    std::lock_guard<std::mutex> lock(m);
    for (auto& r : replies) queue.push_back(std::move(r));
    return 0;
}
int packet_recvfrom(void* buffer, int length, uint32_t*, uint32_t*) {
    std::lock_guard<std::mutex> lock(m);
    if (queue.empty()) return -1;
    std::vector<std::uint8_t> r = std::move(queue.front());
    queue.pop_front();
    // A short record is padded with zeros and a long one is cut to length.
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    std::memcpy(buffer, r.data(), std::min<std::size_t>(r.size(), static_cast<std::size_t>(length)));
    return 0;
}
int packet_destroy(void) {
    theCalls.log.push_back("destroy");
    open = false;
    return 0;
}
}
