// Checks that the receive handlers of the session protocol share: whether a
// datagram comes from a slot's peer on the slot's family, the address filter,
// and the tests every packet of a logged-in session must pass.
#pragma once

#include <cstdint>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "base/address_helpers.h"
#include "platform/library_log.h"

// The AcceptPeerType filter: public addresses only, or local-network ones.
inline bool SenderAccepted(const CoreConfig& config, const Endpoint& sender) {
  const bool local_only = config.AcceptPeerType != 0;
  return sender.IsV6() ? PassesAddressFilterV6(sender.address, local_only)
                       : PassesAddressFilterV4(sender.Ipv4(), local_only);
}

template <typename Slot>
bool SameFamily(const Slot& slot, const CoreReceivedDatagram& d) {
  return (slot.ipv6.load(std::memory_order_relaxed) != 0) == d.Ipv6();
}

// Address and family of the slot's peer, any port.
template <typename Slot>
bool FromSlotAddress(const Slot& slot, const Endpoint& sender) {
  if ((slot.ipv6.load(std::memory_order_relaxed) != 0) != sender.IsV6()) return false;
  return slot.address.EqualsIpv6(sender.address);
}

// Address, port and family of the slot's peer.
template <typename Slot>
bool FromSlotPeer(const Slot& slot, const Endpoint& sender) {
  return slot.remote_port.load(std::memory_order_relaxed) == sender.port && FromSlotAddress(slot, sender);
}

template <typename Slot>
bool SlotLive(const Slot& slot) {
  return slot.used.load(std::memory_order_acquire) != 0 && slot.abort.load(std::memory_order_relaxed) == 0;
}

// What every packet of a logged-in session must match: the slot is live and
// logged in, the packet is no sub-channel packet, names the slot's peer
// channel, carries the session's check word and comes from the peer.
template <typename Slot>
bool FitsLoggedInSession(const Slot& slot, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  return SlotLive(slot) && slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn &&
         h.sender_sub_channel == 0 && h.receiver_sub_channel == 0 &&
         h.sender_index == slot.remote_index.load(std::memory_order_relaxed) &&
         h.check_word == slot.check_word.load(std::memory_order_relaxed) && FromSlotPeer(slot, d.from);
}

// A logged-in session's datagram in all but its check word: a sender that
// names the session's peer and index and guesses the word.
template <typename Slot>
bool FitsSessionButItsCheckWord(const Slot& slot, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  return SlotLive(slot) && slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn &&
         h.sender_sub_channel == 0 && h.receiver_sub_channel == 0 &&
         h.sender_index == slot.remote_index.load(std::memory_order_relaxed) &&
         h.check_word != slot.check_word.load(std::memory_order_relaxed) && FromSlotPeer(slot, d.from);
}

// Counts a close or keep-alive with a wrong check word on the slot (whose
// lock the caller holds); the refusal of closes it may start is logged.
template <typename Slot>
void NoteForgedCommand(CoreEngine& engine, Slot& slot, const CoreReceivedDatagram& d) {
  if (!FitsSessionButItsCheckWord(slot, d)) return;
  if (slot.forged.Count(engine.Env().Seconds()))
    LibraryLog("Warning: %d closes or keep-alives with a wrong check word for the session with %s: its closes by "
               "datagram are refused for %lld s",
               ForgeryWatch::kAllowed, d.from.Text().c_str(),
               static_cast<long long>(ForgeryWatch::kRefuseSeconds));
}

// Sends an answer to the datagram's sender on the socket it came on.
inline int AnswerSender(CoreEngine& engine, const CoreReceivedDatagram& d, const CoreOutgoing& out,
                        uint32_t wait_ms) {
  return engine.Env().SendTo(d.from, out.Bytes(), wait_ms);
}

// Builds a header-only answer into `out`; false when it cannot be built.
inline bool BuildAnswer(CoreEngine& engine, CoreOutgoing& out, const CoreHeader& header) {
  const int length = BuildSessionDatagramWithTick(header, {}, false, 0, out.bytes, engine.Env().Tick());
  out.length = length > 0 ? length : 0;
  return out.length > 0;
}

// Has the command thread handle one slot now.
inline void PostToCommandThread(CoreEngine& engine, bool port, int32_t index) {
  engine.Env().Post(CoreThreadRole::kCommand, CoreSingleMsg, port ? 1 : 0, index);
}
