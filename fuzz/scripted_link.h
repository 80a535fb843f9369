// A packet link inside the fuzz target: every received record comes from a
// script, and a ticking clock makes each wait pass at once.
//
// A script is a run of steps. Each starts with a control byte:
//   low two bits 0: the next 52 bytes are delivered as they are;
//                1 or 3: delivered with the reply code and sequence id of the
//                last record sent, so the interpreter takes them as its reply;
//                2: nothing arrives (no bytes follow).
// A script that has run out delivers nothing.
#ifndef QV_FUZZ_SCRIPTED_LINK_H
#define QV_FUZZ_SCRIPTED_LINK_H

#include <libcui/crb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace fzlink {

inline constexpr std::size_t kRecord = CRB_SIZE;
inline constexpr std::uint8_t kRaw = 0;
inline constexpr std::uint8_t kFixed = 1;
inline constexpr std::uint8_t kNothing = 2;

// Installs the script (the bytes are copied) and the ticking clock.
void load(const std::uint8_t* data, std::size_t size);
// Sends seen since the last load.
int sends();
// The records sent since the last load.
const std::vector<std::vector<std::uint8_t>>& sent();

// Instead of the script: each sent record is handed to peer, which gives the
// records that come back (for making seeds from the emulated armband).
// Every receive is written to the recorder as a script step.
using Peer = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& sent, bool radio)>;
void usePeer(Peer peer, std::vector<std::uint8_t>* recording);

}  // namespace fzlink

#endif
