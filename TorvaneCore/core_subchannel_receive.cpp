// The receive side of Jfile transfers: block packets (code 18) into the unit
// their channel is armed for, their acknowledgements (code 19) for the
// sending side (whose next packet then goes at once), and the peer's close of
// one sub-channel (code 15). A packet
// is first checked against its session slot under the slot's lock, then
// against its channel under the channel's lock; answers and wake-ups go out
// after both are left. Anything that fails a check is dropped silently.
#include <cstdint>
#include <cstring>

#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CoreSubDataDriver.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_receive_slots.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"

namespace {

constexpr uint32_t kAckWaitMs = 100;

// What a packet's session gives the rest of its handling.
struct SubChannelSession {
  int32_t session_id = 0;
  uint16_t own_key = 0;
};

// A sub-channel packet must belong to a live, logged-in session with the
// host's login done: the peer's index, the session's check word, the peer's
// address, port and family, and nonzero sub-channel bytes.
template <typename Slot>
bool MatchSession(Slot& slot, const CoreReceivedDatagram& d, SubChannelSession& out) {
  const CoreHeader& h = d.header;
  if (!SlotLive(slot) || h.sender_sub_channel == 0 || h.receiver_sub_channel == 0) return false;
  KX_LockGuard guard(slot.lock);
  if (!SlotLive(slot) || slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn || !AppLoginOk(slot.app_basic) ||
      h.sender_index != slot.remote_index.load(std::memory_order_relaxed) ||
      h.check_word != slot.check_word.load(std::memory_order_relaxed) || !FromSlotPeer(slot, d.from))
    return false;
  out.session_id = slot.session_id.load();
  out.own_key = OwnKey(slot);
  return true;
}

bool MatchPacketSession(CoreEngine& engine, const CoreReceivedDatagram& d, SubChannelSession& out) {
  const int32_t index = d.header.receiver_index;
  if (d.header.direction == kCoreDirectionToPasv) return MatchSession(engine.PasvChannels()[index], d, out);
  return MatchSession(engine.PortChannels()[index], d, out);
}

void WakeSubData(CoreEngine& engine, int32_t channel) {
  engine.Env().Post(CoreThreadRole::kSubData, CoreSingleMsg, static_cast<WPARAM>(channel), channel);
}

void Hold(CoreSubDataChannel& channel, const CoreReceivedDatagram& d) {
  CoreSubDataChannel::HeldPacket& held = channel.held;
  held.present = 1;
  held.id = SubChannelPacketIdOf(d.header);
  held.session_id = channel.session_id;
  std::memcpy(held.payload, d.payload.data(), d.header.payload_length);
}

// What taking a block packet leaves to do once the channel's lock is left.
struct BlockOutcome {
  bool acknowledge = false;
  bool wake = false;
};

// The channel (its lock held) decides by the packet's sequence: the one it
// waits for goes into the unit; the one it took last is a resend whose
// acknowledgement was lost; the next one while the unit is not armed for it,
// or the one after while it is, waits as the held-back packet.
//
// A packet that leaves the unit short, with nothing held back, arms the
// channel for the next one at once, as the sub-data thread would: the
// sender's next packet then need not wait for that thread. The sub-data
// thread is woken when the unit is complete or a held-back packet waits.
BlockOutcome TakeBlock(CoreSubDataChannel& channel, const CoreReceivedDatagram& d, int64_t now) {
  const uint16_t length = d.header.payload_length;
  const uint16_t sequence = d.header.word_c;
  const bool waiting = channel.unit_length > 0 && channel.retry_counter > 0 && channel.unit_flag == 0 &&
                       channel.unit_buffer != nullptr;
  const auto next = static_cast<uint16_t>(waiting ? channel.expected_sequence : channel.expected_sequence + 1);
  if (sequence == next) {
    if (!waiting) {
      Hold(channel, d);
      return {false, true};
    }
    if (channel.unit_progress + length > channel.unit_length) return {};
    std::memcpy(channel.unit_buffer + channel.unit_progress, d.payload.data(), length);
    channel.unit_progress += length;
    if (channel.unit_progress < channel.unit_length && channel.held.present == 0) {
      ++channel.expected_sequence;
      channel.last_activity_time = now;
      return {true, false};
    }
    channel.unit_flag = 1;
    return {true, true};
  }
  if (sequence == static_cast<uint16_t>(next - 1)) return {true, false};
  if (waiting && sequence == static_cast<uint16_t>(next + 1)) {
    Hold(channel, d);
    return {false, true};
  }
  return {};
}

// The channel a packet names, found through its session.
struct PacketChannel {
  int32_t index = -1;  // -1: no such session or channel
  SubChannelKey key;
  int32_t session_id = 0;
};

// Checks the packet against its session, opens a block's payload with the
// session's key, and finds the open channel of that session the packet
// names.
PacketChannel ChannelOf(CoreEngine& engine, const CoreReceivedDatagram& d) {
  PacketChannel found;
  SubChannelSession session;
  if (!MatchPacketSession(engine, d, session)) return found;
  const CoreHeader& h = d.header;
  if (h.payload_length > 0 && !PayloadOpen(d.payload, session.own_key, h.word_a, h.word_b)) return found;
  found.key = SubChannelKey::OfPacket(h);
  int32_t channel_session = 0;
  const int32_t index =
      FindSubDataChannel(engine.SubDataChannels(), engine.Config().MaxSubDataChannel, found.key, &channel_session);
  if (index < 0 || channel_session != session.session_id) return found;
  found.index = index;
  found.session_id = session.session_id;
  return found;
}

// Under the channel's lock: it is still the one the packet named.
bool StillNamed(const CoreSubDataChannel& channel, const PacketChannel& named) {
  return SubChannelMatches(channel, named.key) && channel.session_id == named.session_id;
}

void OnBlock(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (h.payload_length == 0 || h.payload_length > kCoreMaxSessionPayload) return;
  const PacketChannel named = ChannelOf(engine, d);
  if (named.index < 0) return;
  CoreSubDataChannel& channel = engine.SubDataChannels()[named.index];
  const int64_t now = engine.Env().Seconds();
  BlockOutcome outcome;
  {
    KX_LockGuard guard(channel.lock);
    if (!StillNamed(channel, named) || channel.sending != 0) return;
    outcome = TakeBlock(channel, d, now);
  }
  if (outcome.acknowledge) {
    CoreOutgoing ack;
    if (BuildAnswer(engine, ack, SubChannelAckHeader(named.key.pasv, SubChannelPacketIdOf(h))))
      AnswerSender(engine, d, ack, kAckWaitMs);
  }
  if (outcome.wake) WakeSubData(engine, named.index);
}

void OnBlockAck(CoreEngine& engine, const CoreReceivedDatagram& d) {
  const CoreHeader& h = d.header;
  if (h.payload_length != 0) return;
  const PacketChannel named = ChannelOf(engine, d);
  if (named.index < 0) return;
  CoreSubDataChannel& channel = engine.SubDataChannels()[named.index];
  {
    KX_LockGuard guard(channel.lock);
    // Only the packet outstanding now, and only once.
    if (!StillNamed(channel, named) || channel.sending == 0 || channel.unit_length == 0 ||
        channel.retry_counter == 0 || channel.unit_flag != 0 || channel.sent_sequence != h.word_c ||
        channel.last_length != h.word_a || channel.last_word_b != h.word_b)
      return;
    channel.unit_flag = 1;
  }
  // The next packet goes from here, without a hop to the sub-data thread.
  CoreSubDataDriver(engine, nullptr).HandleNow(named.index);
}

// The peer closes one sub-channel; its session and the other channels stay.
void OnSubChannelClose(CoreEngine& engine, const CoreReceivedDatagram& d) {
  if (d.header.payload_length != 0) return;
  const PacketChannel named = ChannelOf(engine, d);
  if (named.index < 0) return;
  CoreSubDataChannel& channel = engine.SubDataChannels()[named.index];
  int32_t slot = -1;
  {
    KX_LockGuard guard(channel.lock);
    if (!StillNamed(channel, named)) return;
    channel.closed.store(1, std::memory_order_release);
    slot = channel.notify_slot;
  }
  if (slot >= 0) engine.Env().Post(CoreThreadRole::kJfile, CoreSingleMsg, static_cast<WPARAM>(slot), slot);
}

}  // namespace

void HandleSubChannelPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram) {
  if (engine.PasvChannels() == nullptr || engine.PortChannels() == nullptr || engine.SubDataChannels() == nullptr)
    return;
  switch (datagram.header.command) {
    case kCoreCmdSubChannelBlock:
      return OnBlock(engine, datagram);
    case kCoreCmdSubChannelBlockAck:
      return OnBlockAck(engine, datagram);
    case kCoreCmdSubChannelControl:
      return OnSubChannelClose(engine, datagram);
    default:
      return;
  }
}
