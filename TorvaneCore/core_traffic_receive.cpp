// The receive side of a logged-in session's traffic: reliable packets and
// their acknowledgements, data and message packets, and global messages,
// which need no session. What the host is to see goes into the packet pool
// with its CorePacketInfo; CoreBroadMsg wakes the host when the pool refused
// a packet and after each reliable packet of a pasv session.
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KX_StrStack.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_receive_slots.h"
#include "TorvaneCore/core_session.h"
#include "base/wire_constants.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr uint32_t kAckWaitMs = 100;
constexpr uint16_t kGlobalCheckWordModulus = 5;
constexpr uint16_t kGlobalCheckWordResidue = 2;
constexpr uint8_t kGlobalSenderSubChannel = 28;
constexpr uint8_t kGlobalReceiverSubChannel = 18;

void WakeHost(CoreThreadContext& context) {
  context.run_state->pool_overflows.fetch_add(1, std::memory_order_relaxed);
  const uint32_t host = context.host_thread_id.load(std::memory_order_relaxed);
  if (host != 0) PostThreadMessage(host, CoreBroadMsg, 0, 0);
}

bool PutIntoPool(CoreThreadContext& context, std::span<const uint8_t> bytes, const CorePacketInfo& info) {
  if (bytes.empty()) return false;
  uint8_t side[kCorePacketInfoSize];
  std::memcpy(side, &info, sizeof side);
  return context.pool->PutPacket(bytes.data(), static_cast<uint16_t>(bytes.size()), side);
}

// Data, messages, global messages and a port session's reliable packets:
// the host hears only of a packet the pool refused.
void PutOrWake(CoreThreadContext& context, std::span<const uint8_t> bytes, const CorePacketInfo& info) {
  if (!PutIntoPool(context, bytes, info)) WakeHost(context);
}

template <typename Slot>
uint8_t PacketSide(const Slot& slot) {
  return IsPortSlot(slot) ? kCorePacketSidePort : kCorePacketSidePasv;
}

// What a handler keeps from the slot between its two turns under the lock.
struct SessionKeys {
  int32_t session_id = 0;
  uint16_t own_key = 0;
  uint16_t other_key = 0;
};

// Checks a traffic packet against a logged-in session under the slot's lock
// and keeps what the handler needs; false to drop the packet.
template <typename Slot>
bool MatchSession(Slot& slot, const CoreReceivedDatagram& d, bool need_app_login, SessionKeys& keys) {
  if (!SlotLive(slot) || d.header.payload_length == 0) return false;
  const CoreSender sender = SenderOf(d);
  KX_LockGuard guard(slot.lock);
  if (!FitsLoggedInSession(slot, d, sender)) return false;
  if (need_app_login && !AppLoginOk(slot.app_basic)) return false;
  keys.session_id = slot.session_id.load();
  keys.own_key = OwnKey(slot);
  keys.other_key = OtherKey(slot);
  return true;
}

template <typename Slot>
bool SameSession(const Slot& slot, int32_t session_id) {
  return slot.session_id.load() == session_id;
}

template <typename Slot>
void OnData(CoreThreadContext& context, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  SessionKeys keys;
  if (!MatchSession(slot, d, true, keys)) return;
  const CoreHeader& h = d.header;
  if (!PayloadOpen(d.payload, keys.own_key, h.word_a, h.word_b)) return;
  if (!SameSession(slot, keys.session_id)) return;
  PutOrWake(context, d.payload,
            MakeCorePacketInfo(d, PacketSide(slot), 0, h.payload_length, index, keys.session_id));
}

template <typename Slot>
void OnMessage(CoreThreadContext& context, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  SessionKeys keys;
  if (!MatchSession(slot, d, true, keys)) return;
  const CoreHeader& h = d.header;
  if (!PayloadOpen(d.payload, keys.own_key, h.word_a, h.word_b)) return;
  // The body was scrambled with the sender's key, its check bytes keyed
  // with ours.
  if (MessageFrameOpen(d.payload, keys.other_key, keys.own_key) != 1) return;
  if (!SameSession(slot, keys.session_id)) return;
  const std::span<const uint8_t> body = d.payload.subspan(kCoreMessageFrameSize);
  const uint8_t frame_byte = d.payload[1];
  PutOrWake(context, body,
            MakeCorePacketInfo(d, PacketSide(slot), frame_byte, static_cast<uint16_t>(body.size()), index,
                               keys.session_id));
}

void SendAcknowledgement(const CoreReceivedDatagram& d, uint8_t direction, int32_t index, uint16_t own_key) {
  const CoreHeader& h = d.header;
  CoreOutgoing ack;
  if (!BuildAnswer(ack, MakeSessionHeader(direction, CoreHeaderVersionForIndex(index), kCoreCmdAcknowledgement,
                                           h.check_word, index, h.sender_index,
                                           static_cast<uint16_t>(h.payload_length ^ own_key), 0, h.word_c)))
    return;
  AnswerSender(d, ack, kAckWaitMs);
}

enum class ReliableArrival { kNew, kRepeated, kDrop };

template <typename Slot>
ReliableArrival TakeSequence(Slot& slot, int32_t session_id, uint16_t sequence) {
  KX_LockGuard guard(slot.lock);
  if (!SameSession(slot, session_id)) return ReliableArrival::kDrop;
  ReliableArrival arrival;
  if (sequence == slot.expected_sequence) {
    ++slot.expected_sequence;
    arrival = ReliableArrival::kNew;
  } else if (static_cast<uint16_t>(sequence + 1) == slot.expected_sequence) {
    // Taken before; its acknowledgement was lost.
    arrival = ReliableArrival::kRepeated;
  } else {
    return ReliableArrival::kDrop;
  }
  if constexpr (std::is_same_v<Slot, CorePasvChannel>) slot.last_activity = GetTimeOfDay();
  return arrival;
}

template <typename Slot>
void OnReliable(CoreThreadContext& context, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  // The host's own login line travels this way, so no app login is needed.
  SessionKeys keys;
  if (!MatchSession(slot, d, false, keys)) return;
  const CoreHeader& h = d.header;
  if (!PayloadOpen(d.payload, keys.own_key, h.word_a, h.word_b)) return;
  const ReliableArrival arrival = TakeSequence(slot, keys.session_id, h.word_c);
  if (arrival == ReliableArrival::kDrop) return;
  if (arrival == ReliableArrival::kNew) {
    const CorePacketInfo info = MakeCorePacketInfo(d, PacketSide(slot), h.direction, h.payload_length, index,
                                                   keys.session_id);
    const bool taken = PutIntoPool(context, d.payload, info);
    // A pasv session's reliable packet is announced at once; a port
    // session's only when it was lost.
    if (IsPortSlot(slot) != taken) WakeHost(context);
  }
  // Acknowledged whether or not the pool took it.
  SendAcknowledgement(d, SendDirection(slot), index, keys.own_key);
}

template <typename Slot>
void OnAcknowledgement(CoreThreadContext& context, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (!SlotLive(slot) || slot.reliable_state.load(std::memory_order_relaxed) != kReliableQueued ||
      h.payload_length != 0)
    return;
  const CoreSender sender = SenderOf(d);
  {
    KX_LockGuard guard(slot.lock);
    if (!FitsLoggedInSession(slot, d, sender) ||
        slot.reliable_state.load(std::memory_order_relaxed) != kReliableQueued ||
        ReliableResult(slot) != kResultWaiting ||
        h.word_a != static_cast<uint16_t>(slot.reliable_length ^ OtherKey(slot)) || h.word_c != slot.own_sequence)
      return;
    ReliableResult(slot) = kResultDone;
  }
  PostThreadMessage(context.command_thread_id.load(std::memory_order_relaxed), CoreSingleMsg,
                    IsPortSlot(slot) ? 1 : 0, index);
}

void OnGlobalMessage(CoreThreadContext& context, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (context.run_state->service_mode != 0 || context.config->AcceptGlobalMsg == 0) return;
  if (h.check_word % kGlobalCheckWordModulus != kGlobalCheckWordResidue || h.sender_index != 0 ||
      h.receiver_index != 0 || h.sender_sub_channel != kGlobalSenderSubChannel ||
      h.receiver_sub_channel != kGlobalReceiverSubChannel)
    return;
  const uint16_t scramble_word = static_cast<uint16_t>(h.check_word ^ wire::kCoreGlobalScrambleWord16);
  const uint16_t check_word = static_cast<uint16_t>(h.payload_length ^ wire::kCoreGlobalCheckWord16);
  if (MessageFrameOpen(d.payload, scramble_word, check_word) != 1) return;
  const std::span<const uint8_t> body = d.payload.subspan(kCoreMessageFrameSize);
  PutOrWake(context, body,
            MakeCorePacketInfo(d, kCorePacketSideGlobal, d.payload[1], static_cast<uint16_t>(body.size()), 0, 0));
}

template <typename Handler>
void OnSlotPacket(CoreThreadContext& context, const CoreReceivedDatagram& d, Handler handler) {
  const int32_t index = d.header.receiver_index;
  if (d.header.direction == kCoreDirectionToPasv)
    handler(context.pasv[index], index);
  else
    handler(context.port[index], index);
}

}  // namespace

void HandleSessionTraffic(CoreThreadContext& context, const CoreReceivedDatagram& d) {
  if (d.header.command == kCoreCmdGlobalMessage) return OnGlobalMessage(context, d);
  if (context.pasv == nullptr || context.port == nullptr) return;
  switch (d.header.command) {
    case kCoreCmdReliableData:
      return OnSlotPacket(context, d, [&](auto& slot, int32_t index) { OnReliable(context, slot, index, d); });
    case kCoreCmdAcknowledgement:
      return OnSlotPacket(context, d,
                          [&](auto& slot, int32_t index) { OnAcknowledgement(context, slot, index, d); });
    case kCoreCmdData:
      return OnSlotPacket(context, d, [&](auto& slot, int32_t index) { OnData(context, slot, index, d); });
    case kCoreCmdMessage:
      return OnSlotPacket(context, d, [&](auto& slot, int32_t index) { OnMessage(context, slot, index, d); });
    default:
      return;
  }
}
