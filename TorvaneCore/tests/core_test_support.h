// What the core tests share whatever the network under them: the packets a
// test host takes from a core's pool, a crafted connect, and a look at a
// slot under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_wire.h"
#include "base/KX_Lock.h"
#include "base/wire_constants.h"

namespace coretest {

struct ReceivedPacket {
  CorePacketInfo info{};
  std::vector<uint8_t> bytes;

  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// A connect as an initiator's session driver sends it.
inline std::vector<uint8_t> ConnectDatagram(uint16_t check_word, int32_t sender_index, uint16_t first_sequence,
                                            uint16_t key_check) {
  CoreHeader h = MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdConnect, check_word, sender_index, 0, 0x1234,
                                   key_check, first_sequence);
  std::vector<uint8_t> out(kCoreMaxDatagram);
  out.resize(static_cast<size_t>(BuildSessionDatagram(h, {}, false, 0, out)));
  return out;
}

// The facts of a crafted connect to `acceptor_at` (its session key is
// ConnectDatagram's 0x1234).
inline CoreHandshakeFacts CraftedConnectFacts(const Endpoint& acceptor_at, uint16_t check_word, int32_t sender_index,
                                              uint16_t first_sequence) {
  CoreHandshakeFacts f;
  f.check_word = check_word;
  f.initiator_key = 0x1234;
  f.initiator_sequence = first_sequence;
  f.initiator_index = sender_index;
  f.acceptor_at = acceptor_at;
  return f;
}

// A crafted connect in private mode as a member sends it to `acceptor_at`:
// its key masked, its network word `word`, or the right one when none is
// given.
inline std::vector<uint8_t> PrivateConnectDatagram(uint64_t network_key, const Endpoint& acceptor_at,
                                                   uint16_t check_word, int32_t sender_index, uint16_t first_sequence,
                                                   std::optional<uint16_t> word = std::nullopt) {
  const CoreHandshakeFacts f = CraftedConnectFacts(acceptor_at, check_word, sender_index, first_sequence);
  const auto key_word =
      static_cast<uint16_t>(f.initiator_key ^ PrivateKeyMask(network_key, CoreHandshakeStep::kConnect, f));
  CoreHeader h = MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdConnect, check_word, sender_index, 0, key_word,
                                   word ? *word : PrivateHandshakeWord(network_key, CoreHandshakeStep::kConnect, f),
                                   first_sequence);
  std::vector<uint8_t> out(kCoreMaxDatagram);
  out.resize(static_cast<size_t>(BuildSessionDatagram(h, {}, false, 0, out)));
  return out;
}

// Private mode: the check word the acceptor at `to` gives a connect from
// `probe`'s endpoint with this slot and first sequence, asked for as a
// member asks: with a connect that carries another and proves the key. 0
// when none came.
// `probe` sends with SendTo(to, bytes) and reads with ReceiveHeader().
template <typename Probe>
uint16_t AskReturnWord(Probe& probe, const Endpoint& to, uint64_t network_key, int32_t sender_index,
                       uint16_t first_sequence) {
  probe.SendTo(to, PrivateConnectDatagram(network_key, to, 1, sender_index, first_sequence));
  const auto answer = probe.ReceiveHeader();
  if (!answer || answer->command != kCoreCmdConnectRefused || answer->word_b != wire::kCoreReturnWordMark16 ||
      answer->word_c != first_sequence)
    return 0;
  return answer->word_a;
}

// Reads a few fields of a slot under its lock.
template <typename Slot, typename Fn>
auto UnderLock(Slot& slot, Fn fn) {
  KX_LockGuard guard(slot.lock);
  return fn(slot);
}

}  // namespace coretest
