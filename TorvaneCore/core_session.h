// What the session protocol's three parties share: the command thread, the
// receive threads and the host's calls on KXNcNetCore. Slot states, the
// handshake's login answer, the resend intervals, taking and finding slots,
// and the fields in which a pasv slot and a port slot differ, so that the
// reliable packet and the traffic checks are written once for both.
#pragma once

#include <cstdint>
#include <memory>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/core_keys.h"
#include "base/endpoint.h"
#include "TorvaneCore/core_wire.h"

// Port slot states.
inline constexpr int32_t kPortConnecting = 0;
inline constexpr int32_t kPortLoggingIn = 1;
// Pasv slot states.
inline constexpr int32_t kPasvAccepted = 0;
// Both kinds.
inline constexpr int32_t kSlotLoggedIn = 2;
inline constexpr int32_t kSlotReleased = 3;

// Reliable states: nothing outstanding, or a packet queued.
inline constexpr int32_t kReliableIdle = 2;
inline constexpr int32_t kReliableQueued = 0;

// Step and reliable results.
inline constexpr int32_t kResultWaiting = 0;
inline constexpr int32_t kResultDone = 1;
inline constexpr int32_t kResultFailed = -1;

inline constexpr uint16_t kMaxReliableLength = 1400;
// A peer's keep-alive period from login accepted outside this range counts
// as the default.
inline constexpr int32_t kPeerNoopMin = 120;
inline constexpr int32_t kPeerNoopMax = 600;
inline constexpr int32_t kPeerNoopDefault = 300;

// The login answer of the handshake: a fixed mixing of a session key with
// two first sequence numbers, the same in every node of a network.
uint16_t MakeLoginAnswer(uint16_t key, uint16_t other_word, uint16_t own_word);

// Resend interval of a connect, a login (by its send count) or a reliable
// packet (by its resend count): 1100, 2000, 3200, then 4000 ms.
uint32_t CoreResendIntervalMs(uint32_t count);

// Seconds from a stored time to `now`. A stored time that lies ahead of now
// is first set to now.
int64_t SecondsSince(int64_t& stored, int64_t now);
// The same for a stored time kept as an atomic.
int64_t SecondsSince(std::atomic<int64_t>& stored, int64_t now);

// Header version byte of a packet sent by the receive threads or the host's
// sends from slot `own_index`.
uint8_t CoreHeaderVersionForIndex(int32_t own_index);

int32_t ClampPeerNoopTimeout(uint16_t word);

// Takes the first free pasv slot whose lock is free at once: the slot gets a
// new session id, the address, port and family, state 0, and is marked used.
// Index + 1 of the slot, 0 when none is free. `session_id` (may be null)
// receives the slot's new session id.
int32_t AllocPasvChannelIpv4(uint32_t address, uint16_t port, CorePasvChannel* pasv, int32_t count,
                             int32_t* session_id, int64_t now);
int32_t AllocPasvChannelIpv6(const uint8_t* address16, uint16_t port, CorePasvChannel* pasv, int32_t count,
                             int32_t* session_id, int64_t now);
// Index + 1 of the used slot of the family with that address and port, 0
// when none.
int32_t FindPasvChannelIpv4(uint32_t address, uint16_t port, CorePasvChannel* pasv, int32_t count,
                            int32_t* session_id);
int32_t FindPasvChannelIpv6(const uint8_t* address16, uint16_t port, CorePasvChannel* pasv, int32_t count,
                            int32_t* session_id);

// Claims a free port slot for a peer so that the command thread opens a
// session to it. Takes the slot's lock only if it is free at once; false when
// it is busy or the slot is in use. `address16` in the slot's form.
bool FillPortChannel(CorePortChannel& slot, int32_t peer_index, bool ipv6, const uint8_t* address16, uint16_t port,
                     uint8_t retention, int64_t now);

// One datagram to a session's peer, built under the slot's lock and sent
// after it has been left.
struct CoreOutgoing {
  uint8_t bytes[kCoreMaxDatagram];
  int length = 0;  // 0: nothing to send
  Endpoint to;

  std::span<const uint8_t> Bytes() const { return {bytes, static_cast<size_t>(length)}; }
};

CoreHeader MakeSessionHeader(uint8_t direction, uint8_t version, uint8_t command, uint16_t check_word,
                             int32_t sender_index, int32_t receiver_index, uint16_t word_a, uint16_t word_b,
                             uint16_t word_c);

// Builds `header` with `payload` (words A and B and the scramble under
// `receiver_key` when `checked`) into `out`, sealed with `tick` and
// addressed to the slot's peer. False (out.length 0) when the payload does
// not fit.
bool BuildSlotDatagram(CoreOutgoing& out, const CoreHeader& header, std::span<const uint8_t> payload, bool checked,
                       uint16_t receiver_key, bool ipv6, const CoreSlotAddress& address, uint16_t port,
                       uint32_t tick);

// ---- the fields in which the two slot kinds differ ----

inline uint16_t OwnKey(const CorePasvChannel& s) { return s.acceptor_key; }
inline uint16_t OwnKey(const CorePortChannel& s) { return s.initiator_key; }
inline uint16_t OtherKey(const CorePasvChannel& s) { return s.initiator_key; }
inline uint16_t OtherKey(const CorePortChannel& s) { return s.acceptor_key; }
// The direction byte of what a slot sends.
inline uint8_t SendDirection(const CorePasvChannel&) { return kCoreDirectionToPort; }
inline uint8_t SendDirection(const CorePortChannel&) { return kCoreDirectionToPasv; }
inline bool IsPortSlot(const CorePasvChannel&) { return false; }
inline bool IsPortSlot(const CorePortChannel&) { return true; }
// The reliable packet's result and send count; a port slot shares them with
// its handshake steps.
inline int32_t& ReliableResult(CorePasvChannel& s) { return s.reliable_result; }
inline int32_t& ReliableResult(CorePortChannel& s) { return s.step_result; }
inline uint16_t& ReliableSendCount(CorePasvChannel& s) { return s.reliable_send_count; }
inline uint16_t& ReliableSendCount(CorePortChannel& s) { return s.send_count; }
inline uint32_t& ReliableSendTick(CorePasvChannel& s) { return s.reliable_send_tick; }
inline uint32_t& ReliableSendTick(CorePortChannel& s) { return s.send_tick; }
// Where SendTimeout of the reliable packet counts from.
inline int64_t& SendTimeoutBase(CorePasvChannel& s) { return s.reliable_queue_time; }
inline int64_t& SendTimeoutBase(CorePortChannel& s) { return s.step_time; }
inline std::atomic<int64_t>& LoginStartTime(CorePasvChannel& s) { return s.accept_time; }
inline std::atomic<int64_t>& LoginStartTime(CorePortChannel& s) { return s.fill_time; }

// What a slot knows of its session's handshake (under its lock): the facts
// the private-mode words are bound to. `index` is the slot's own index.
inline CoreHandshakeFacts FactsOf(const CorePortChannel& s, int32_t index) {
  CoreHandshakeFacts f;
  f.check_word = s.check_word.load(std::memory_order_relaxed);
  f.initiator_key = s.initiator_key;
  f.initiator_sequence = s.own_sequence;
  f.initiator_index = index;
  f.acceptor_sequence = s.expected_sequence;
  f.acceptor_index = s.remote_index.load(std::memory_order_relaxed);
  f.acceptor_key = s.acceptor_key;
  uint8_t address[16];
  s.address.Load(address);
  f.acceptor_at = Endpoint::Of(s.ipv6.load(std::memory_order_relaxed) != 0, address,
                               s.remote_port.load(std::memory_order_relaxed));
  return f;
}
inline CoreHandshakeFacts FactsOf(const CorePasvChannel& s, int32_t index) {
  CoreHandshakeFacts f;
  f.check_word = s.check_word.load(std::memory_order_relaxed);
  f.initiator_key = s.initiator_key;
  f.initiator_sequence = s.expected_sequence;
  f.initiator_index = s.remote_index.load(std::memory_order_relaxed);
  f.acceptor_sequence = s.own_sequence;
  f.acceptor_index = index;
  f.acceptor_key = s.acceptor_key;
  f.acceptor_at = s.local_at;
  return f;
}

// Frees the slot's reliable copy and forgets it.
template <typename Slot>
void DropReliableCopy(Slot& s) {
  s.reliable_copy.reset();
  s.copy_owned = 0;
  s.packet_queued = 0;
  s.reliable_length = 0;
}
