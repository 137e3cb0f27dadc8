// The receive side of a logged-in session's traffic: reliable packets and
// their acknowledgements, data and message packets, and global messages,
// which need no session. What the host is to see goes into the packet pool
// with its CorePacketInfo; CoreBroadMsg wakes the host when the pool refused
// a packet and after each reliable packet of a pasv session.
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/KX_StrStack.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_receive_slots.h"
#include "TorvaneCore/core_session.h"
#include "base/wire_constants.h"

namespace {

constexpr uint32_t kAckWaitMs = 100;
constexpr uint16_t kGlobalCheckWordModulus = 5;
constexpr uint16_t kGlobalCheckWordResidue = 2;
constexpr uint8_t kGlobalSenderSubChannel = 28;
constexpr uint8_t kGlobalReceiverSubChannel = 18;

void WakeHost(CoreEngine& engine) {
  engine.RunState().pool_overflows.fetch_add(1, std::memory_order_relaxed);
  engine.Env().Post(CoreThreadRole::kHost, CoreBroadMsg, 0, 0);
}

bool PutIntoPool(CoreEngine& engine, std::span<const uint8_t> bytes, const CorePacketInfo& info) {
  if (bytes.empty()) return false;
  uint8_t side[kCorePacketInfoSize];
  std::memcpy(side, &info, sizeof side);
  return engine.Pool().PutPacket(bytes.data(), static_cast<uint16_t>(bytes.size()), side);
}

// Data, messages, global messages and a port session's reliable packets:
// the host hears only of a packet the pool refused.
void PutOrWake(CoreEngine& engine, std::span<const uint8_t> bytes, const CorePacketInfo& info) {
  if (!PutIntoPool(engine, bytes, info)) WakeHost(engine);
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
  KX_LockGuard guard(slot.lock);
  if (!FitsLoggedInSession(slot, d)) return false;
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
void OnData(CoreEngine& engine, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  SessionKeys keys;
  if (!MatchSession(slot, d, true, keys)) return;
  const CoreHeader& h = d.header;
  if (!PayloadOpen(d.payload, keys.own_key, h.word_a, h.word_b)) return;
  if (!SameSession(slot, keys.session_id)) return;
  PutOrWake(engine, d.payload,
            MakeCorePacketInfo(d, PacketSide(slot), 0, h.payload_length, index, keys.session_id));
}

template <typename Slot>
void OnMessage(CoreEngine& engine, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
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
  PutOrWake(engine, body,
            MakeCorePacketInfo(d, PacketSide(slot), frame_byte, static_cast<uint16_t>(body.size()), index,
                               keys.session_id));
}

void SendAcknowledgement(CoreEngine& engine, const CoreReceivedDatagram& d, uint8_t direction, int32_t index, uint16_t own_key) {
  const CoreHeader& h = d.header;
  CoreOutgoing ack;
  if (!BuildAnswer(engine, ack, MakeSessionHeader(direction, CoreHeaderVersionForIndex(index), kCoreCmdAcknowledgement,
                                           h.check_word, index, h.sender_index,
                                           static_cast<uint16_t>(h.payload_length ^ own_key), 0, h.word_c)))
    return;
  AnswerSender(engine, d, ack, kAckWaitMs);
}

enum class ReliableArrival { kNew, kRepeated, kDrop };

template <typename Slot>
ReliableArrival TakeSequence(CoreEngine& engine, Slot& slot, int32_t session_id, uint16_t sequence) {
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
  if constexpr (std::is_same_v<Slot, CorePasvChannel>) slot.last_activity = engine.Env().Seconds();
  return arrival;
}

template <typename Slot>
void OnReliable(CoreEngine& engine, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  // The host's own login line travels this way, so no app login is needed.
  SessionKeys keys;
  if (!MatchSession(slot, d, false, keys)) return;
  const CoreHeader& h = d.header;
  if (!PayloadOpen(d.payload, keys.own_key, h.word_a, h.word_b)) return;
  const ReliableArrival arrival = TakeSequence(engine, slot, keys.session_id, h.word_c);
  if (arrival == ReliableArrival::kDrop) return;
  if (arrival == ReliableArrival::kNew) {
    const CorePacketInfo info = MakeCorePacketInfo(d, PacketSide(slot), h.direction, h.payload_length, index,
                                                   keys.session_id);
    const bool taken = PutIntoPool(engine, d.payload, info);
    // A pasv session's reliable packet is announced at once; a port
    // session's only when it was lost.
    if (IsPortSlot(slot) != taken) WakeHost(engine);
  }
  // Acknowledged whether or not the pool took it.
  SendAcknowledgement(engine, d, SendDirection(slot), index, keys.own_key);
}

template <typename Slot>
void OnAcknowledgement(CoreEngine& engine, Slot& slot, int32_t index, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (!SlotLive(slot) || slot.reliable_state.load(std::memory_order_relaxed) != kReliableQueued ||
      h.payload_length != 0)
    return;
  {
    KX_LockGuard guard(slot.lock);
    if (!FitsLoggedInSession(slot, d) ||
        slot.reliable_state.load(std::memory_order_relaxed) != kReliableQueued ||
        ReliableResult(slot) != kResultWaiting ||
        h.word_a != static_cast<uint16_t>(slot.reliable_length ^ OtherKey(slot)) || h.word_c != slot.own_sequence)
      return;
    ReliableResult(slot) = kResultDone;
  }
  PostToCommandThread(engine, IsPortSlot(slot), index);
}

void OnGlobalMessage(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (engine.RunState().service_mode != 0 || engine.Config().AcceptGlobalMsg == 0) return;
  if (h.check_word % kGlobalCheckWordModulus != kGlobalCheckWordResidue || h.sender_index != 0 ||
      h.receiver_index != 0 || h.sender_sub_channel != kGlobalSenderSubChannel ||
      h.receiver_sub_channel != kGlobalReceiverSubChannel)
    return;
  const uint16_t scramble_word = static_cast<uint16_t>(h.check_word ^ wire::kCoreGlobalScrambleWord16);
  const uint16_t check_word = static_cast<uint16_t>(h.payload_length ^ wire::kCoreGlobalCheckWord16);
  if (MessageFrameOpen(d.payload, scramble_word, check_word) != 1) return;
  const std::span<const uint8_t> body = d.payload.subspan(kCoreMessageFrameSize);
  PutOrWake(engine, body,
            MakeCorePacketInfo(d, kCorePacketSideGlobal, d.payload[1], static_cast<uint16_t>(body.size()), 0, 0));
}

template <typename Handler>
void OnSlotPacket(CoreEngine& engine, const CoreReceivedDatagram& d, Handler handler) {
  const int32_t index = d.header.receiver_index;
  if (d.header.direction == kCoreDirectionToPasv)
    handler(engine.PasvChannels()[index], index);
  else
    handler(engine.PortChannels()[index], index);
}

}  // namespace

void HandleSessionTraffic(CoreEngine& engine, const CoreReceivedDatagram& d) {
  if (d.header.command == kCoreCmdGlobalMessage) return OnGlobalMessage(engine, d);
  if (engine.PasvChannels() == nullptr || engine.PortChannels() == nullptr) return;
  switch (d.header.command) {
    case kCoreCmdReliableData:
      return OnSlotPacket(engine, d, [&](auto& slot, int32_t index) { OnReliable(engine, slot, index, d); });
    case kCoreCmdAcknowledgement:
      return OnSlotPacket(engine, d,
                          [&](auto& slot, int32_t index) { OnAcknowledgement(engine, slot, index, d); });
    case kCoreCmdData:
      return OnSlotPacket(engine, d, [&](auto& slot, int32_t index) { OnData(engine, slot, index, d); });
    case kCoreCmdMessage:
      return OnSlotPacket(engine, d, [&](auto& slot, int32_t index) { OnMessage(engine, slot, index, d); });
    default:
      return;
  }
}
