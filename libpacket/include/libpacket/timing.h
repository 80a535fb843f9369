// The line's timing: every wait between a command library's request and the
// armband's reply, in one table. C++ only.
//
// Worst case of one request (the command library's exchange over the radio
// medium): each of the kExchangeSends sends costs its pauses (radio mode:
// kRxDisablePause + kRxEnablePause) and then up to kExchangeFailedReceives
// receives that fail, each after kReceiveWait and followed by
// kExchangeReceivePause: 5 x (800 + 10) ms = 4.05 s per send, and with the
// pauses 3 x (11 ms + 4.05 s), about 12.2 s, before the exchange gives up
// with its time-out flag set. A record of the wrong code or id counts as a
// failed receive too, so foreign traffic cannot stretch this. A text command
// that makes several requests may take this long for each of them; opening
// the port session adds kSettle.
#ifndef LIBPACKET_TIMING_H
#define LIBPACKET_TIMING_H

#include <chrono>

namespace libpacket::timing {

using Millis = std::chrono::milliseconds;

// The radio frame link (WInitPacketComm, WSendPacket, WReceivePacket).

// after the port is opened and set, before the first frame goes out
inline constexpr Millis kSettle{25};
// radio mode: after the "RX disable" frame, before the data frame
inline constexpr Millis kRxDisablePause{10};
// radio mode: after the "RX enable" frame that follows the data frame
inline constexpr Millis kRxEnablePause{1};
// one receive step on an idle line: radio mode, cable mode
inline constexpr Millis kIdleWindowRadio{60};
inline constexpr Millis kIdleWindowCable{30};
// a reply burst ends this long after its last byte
inline constexpr Millis kBurstEnd{5};
// a port that took part of a frame: the longest wait for room for the rest
inline constexpr Millis kWriteRoomWait{100};

// The WRadio medium (packet_recvfrom and its receive thread).

// one packet_recvfrom waits this long for a received packet
inline constexpr Millis kReceiveWait{800};
// the receive thread's pause after a step that brought no packet
inline constexpr Millis kReceiveThreadPause{1};
// the open waits for the receive thread to signal its start: it checks this
// often, for at most this long on the process clock (and never longer in
// real time); a loaded machine may take long to run the thread
inline constexpr Millis kReceiveThreadStartCheck{1};
inline constexpr Millis kReceiveThreadStartWait{5000};

// The command library's exchange of one request and its reply.

// sends of one request, each with a new sequence id
inline constexpr int kExchangeSends = 3;
// failed receives (time-outs and foreign records) that end one send
inline constexpr int kExchangeFailedReceives = 5;
// pause after a receive that timed out
inline constexpr Millis kExchangeReceivePause{10};

// one send's longest wait, and the whole exchange's, without the send pauses
// (the figures of the worst case above)
inline constexpr Millis kExchangeSendWait = kExchangeFailedReceives * (kReceiveWait + kExchangeReceivePause);
inline constexpr Millis kExchangeWait = kExchangeSends * kExchangeSendWait;
static_assert(kExchangeSendWait == Millis{4050} && kExchangeWait == Millis{12150});

// The command library's bulk transfer of the data file (retrieve): one
// request, then a reply per packet.

// the transfer ends when no packet came for this long
inline constexpr Millis kBulkQuiet{100};
// sends of the request while not one packet has come
inline constexpr int kBulkAttempts = 5;
// levels of re-requests: each packet missing after a transfer is asked for
// in a transfer of its own, one level down, and the lowest level gives up
inline constexpr int kBulkLevels = 6;

// One request's longest wait, its port session's settle and send pauses
// included (the worst case above).
inline constexpr Millis kExchangeLongest =
    kSettle + kExchangeSends * (kRxDisablePause + kRxEnablePause) + kExchangeWait;
static_assert(kExchangeLongest == Millis{12208});

// The firmware transfer's wait for the armband to come back from its
// bootloader (the registry's doWaitForArmband, also after the reboot of the
// re-initialisation): a "noop" command, and after each one that fails this
// pause, until one succeeds or this many ticks of the system tick counter
// (60 a second: 10 s) have passed since the wait began. No "noop" and no
// pause begins after that deadline, nor a pause that would end at it; the
// "noop" under way then runs out its own exchange, so the whole wait ends
// within kBootWaitLongest.
inline constexpr Millis kBootWaitPause{1000};
inline constexpr unsigned kBootWaitTicks = 600;
inline constexpr Millis kBootWaitLongest = Millis{kBootWaitTicks * 1000 / 60} + kExchangeLongest;
static_assert(kBootWaitLongest == Millis{22208});

}  // namespace libpacket::timing

#endif
