// Checks that the receive handlers of the session protocol share: who sent a
// datagram, whether it comes from a slot's peer on the slot's family, and
// the tests every packet of a logged-in session must pass.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_session.h"
#include "base/address_helpers.h"

struct CoreSender {
  bool ipv6 = false;
  uint32_t ipv4 = 0;  // host order
  uint8_t ipv6_address[16] = {};
  uint16_t port = 0;  // host order
};

inline CoreSender SenderOf(const CoreReceivedDatagram& d) {
  CoreSender sender;
  sender.ipv6 = d.ipv6;
  if (d.ipv6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(d.from);
    std::memcpy(sender.ipv6_address, &a.sin6_addr, 16);
    sender.port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(d.from);
    sender.ipv4 = ntohl(a.sin_addr.s_addr);
    sender.port = ntohs(a.sin_port);
  }
  return sender;
}

// The AcceptPeerType filter: public addresses only, or local-network ones.
inline bool SenderAccepted(const CoreConfig& config, const CoreSender& sender) {
  const bool local_only = config.AcceptPeerType != 0;
  return sender.ipv6 ? PassesAddressFilterV6(sender.ipv6_address, local_only)
                     : PassesAddressFilterV4(sender.ipv4, local_only);
}

template <typename Slot>
bool SameFamily(const Slot& slot, const CoreReceivedDatagram& d) {
  return (slot.ipv6.load(std::memory_order_relaxed) != 0) == d.ipv6;
}

// Address, port and family of the slot's peer.
template <typename Slot>
bool FromSlotPeer(const Slot& slot, const CoreSender& sender) {
  if (slot.remote_port.load(std::memory_order_relaxed) != sender.port) return false;
  if ((slot.ipv6.load(std::memory_order_relaxed) != 0) != sender.ipv6) return false;
  return sender.ipv6 ? slot.address.EqualsIpv6(sender.ipv6_address) : slot.address.EqualsIpv4(sender.ipv4);
}

template <typename Slot>
bool SlotLive(const Slot& slot) {
  return slot.used.load(std::memory_order_acquire) != 0 && slot.abort.load(std::memory_order_relaxed) == 0;
}

// What every packet of a logged-in session must match: the slot is live and
// logged in, the packet is no sub-channel packet, names the slot's peer
// channel, carries the session's check word and comes from the peer.
template <typename Slot>
bool FitsLoggedInSession(const Slot& slot, const CoreReceivedDatagram& d, const CoreSender& sender) {
  const CoreHeader& h = d.header;
  return SlotLive(slot) && slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn &&
         h.sender_sub_channel == 0 && h.receiver_sub_channel == 0 &&
         h.sender_index == slot.remote_index.load(std::memory_order_relaxed) &&
         h.check_word == slot.check_word.load(std::memory_order_relaxed) && FromSlotPeer(slot, sender);
}

// Sends an answer to the datagram's sender on the socket it came on.
inline int AnswerSender(const CoreReceivedDatagram& d, const CoreOutgoing& out, uint32_t wait_ms) {
  CoreSendTarget to;
  to.address = d.from;
  to.length = d.from_length;
  return SendToTarget(d.socket, out.bytes, out.length, to, wait_ms);
}

// Builds a header-only answer into `out`; false when it cannot be built.
inline bool BuildAnswer(CoreOutgoing& out, const CoreHeader& header) {
  const int length = BuildSessionDatagram(header, {}, false, 0, out.bytes);
  out.length = length > 0 ? length : 0;
  return out.length > 0;
}
