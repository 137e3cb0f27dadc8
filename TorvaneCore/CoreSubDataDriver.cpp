#include "TorvaneCore/CoreSubDataDriver.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"

namespace {

constexpr uint32_t kScanGapMs = 400;
constexpr uint32_t kStateSending = 2001;
constexpr uint32_t kStateReceiving = 2000;
constexpr uint32_t kAckWaitMs = 100;

template <typename Slot>
bool SlotHoldsSession(const Slot& slot, int32_t session_id) {
  return slot.used.load(std::memory_order_acquire) != 0 && slot.abort.load(std::memory_order_relaxed) == 0 &&
         slot.session_id.load() == session_id;
}

}  // namespace

// What one handling of a channel leaves to do once its lock is left: at most
// one packet (a block packet, or the acknowledgement of a held-back one) and
// the Jfile slot to tell.
struct SubDataActions {
  CoreOutgoing packet;  // length 0: nothing to send
  uint32_t wait_ms = 0;
  int32_t notify_slot = -1;
};

CoreSubDataDriver::CoreSubDataDriver(CoreEngine& engine, std::atomic<uint32_t>* state_code)
    : engine_(engine), config_(engine.Config()), state_code_(state_code) {}

void CoreSubDataDriver::Take(uint32_t message, WPARAM, LPARAM lparam) {
  if (engine_.SubDataChannels() == nullptr) return;
  CoreEnv& env = engine_.Env();
  now_ = env.Seconds();
  tick_ = env.Tick();
  if (message == CoreSingleMsg) {
    const int64_t index = lparam;
    if (index >= 0 && index < config_.MaxSubDataChannel) HandleChannel(static_cast<int32_t>(index));
  } else if (message == CoreAllChangeMsg) {
    Scan();
  }
}

void CoreSubDataDriver::HandleNow(int32_t index) {
  if (engine_.SubDataChannels() == nullptr || index < 0 || index >= config_.MaxSubDataChannel) return;
  now_ = engine_.Env().Seconds();
  tick_ = engine_.Env().Tick();
  HandleChannel(index);
}

void CoreSubDataDriver::Scan() {
  // A tick that went backwards counts as time passed.
  if (scanned_ && tick_ >= last_scan_tick_ && tick_ - last_scan_tick_ < kScanGapMs) return;
  scanned_ = true;
  last_scan_tick_ = tick_;
  for (int32_t i = 0; i < config_.MaxSubDataChannel; ++i) HandleChannel(i);
}

void CoreSubDataDriver::HandleChannel(int32_t index) {
  CoreSubDataChannel& channel = engine_.SubDataChannels()[index];
  if (channel.used.load(std::memory_order_acquire) == 0 || channel.closed.load(std::memory_order_acquire) != 0)
    return;
  SubDataActions actions;
  {
    KX_LockGuard guard(channel.lock);
    if (channel.used.load(std::memory_order_relaxed) == 0 || channel.closed.load(std::memory_order_relaxed) != 0 ||
        channel.unit_length == 0 || channel.unit_result == nullptr ||
        channel.unit_result->load(std::memory_order_relaxed) != kUnitUnderWay)
      return;
    if (state_code_) state_code_->store(channel.sending ? kStateSending : kStateReceiving, std::memory_order_relaxed);
    if (!OwnerAlive(channel)) {
      Close(channel, actions);
    } else if (channel.unit_flag < 0) {
      UnitEnded(channel, kUnitFailed, actions);
      channel.closed.store(1, std::memory_order_release);
    } else if (channel.sending) {
      StepSending(channel, actions);
    } else {
      StepReceiving(channel, actions);
    }
  }
  Carry(actions);
}

// The session the channel was bound to is still in its slot.
bool CoreSubDataDriver::OwnerAlive(const CoreSubDataChannel& channel) {
  const uint32_t index = channel.owner_slot_index;
  if (channel.pasv != 0) {
    if (engine_.PasvChannels() == nullptr || index >= static_cast<uint32_t>(config_.MaxPasvChannel)) return false;
    return SlotHoldsSession(engine_.PasvChannels()[index], channel.session_id);
  }
  if (engine_.PortChannels() == nullptr || index >= static_cast<uint32_t>(config_.MaxPortChannel)) return false;
  return SlotHoldsSession(engine_.PortChannels()[index], channel.session_id);
}

void CoreSubDataDriver::StepSending(CoreSubDataChannel& channel, SubDataActions& actions) {
  for (;;) {
    if (channel.retry_counter == 0) {
      if (channel.unit_progress >= channel.unit_length) return UnitEnded(channel, kUnitDone, actions);
      ++channel.sent_sequence;
      SendPacket(channel, actions);
      channel.unit_flag = 0;
      channel.retry_counter = 1;
      channel.last_activity_time = now_;
      channel.last_send_tick = tick_;
      return;
    }
    if (channel.unit_flag == 1) {
      // Acknowledged: straight on with the next packet.
      channel.unit_progress += channel.last_length;
      channel.retry_counter = 0;
      channel.unit_flag = 0;
      continue;
    }
    if (SecondsSince(channel.last_activity_time, now_) > config_.SendTimeout) return Close(channel, actions);
    if (tick_ < channel.last_send_tick) {
      channel.last_send_tick = tick_;  // the tick wrapped
      return;
    }
    if (tick_ - channel.last_send_tick >= CoreResendIntervalMs(channel.retry_counter)) {
      SendPacket(channel, actions);
      ++channel.retry_counter;
      channel.last_send_tick = tick_;
    }
    return;
  }
}

// Builds the packet at the unit's progress with the current sequence; a
// resend is built the same way. Words A and B are kept for the
// acknowledgement's check, so the payload is checked and scrambled here.
void CoreSubDataDriver::SendPacket(CoreSubDataChannel& channel, SubDataActions& actions) {
  const uint32_t length = std::min<uint32_t>(kCoreMaxSessionPayload, channel.unit_length - channel.unit_progress);
  uint8_t payload[kCoreMaxSessionPayload];
  std::memcpy(payload, channel.unit_buffer + channel.unit_progress, length);
  const std::span<uint8_t> bytes(payload, length);
  uint16_t word_b = 0;
  const uint16_t word_a = PayloadChecksum(bytes, &word_b);
  PayloadScramble(bytes, channel.peer_key);
  const int32_t owner = static_cast<int32_t>(channel.owner_slot_index);
  CoreHeader header = MakeSessionHeader(channel.pasv ? kCoreDirectionToPort : kCoreDirectionToPasv,
                                        CoreHeaderVersionForIndex(owner), kCoreCmdSubChannelBlock,
                                        channel.check_word, owner, channel.remote_index, word_a, word_b,
                                        channel.sent_sequence);
  header.sender_sub_channel = channel.local_sub_channel;
  header.receiver_sub_channel = channel.remote_sub_channel;
  channel.last_length = static_cast<uint16_t>(length);
  channel.last_word_b = word_b;
  const int built = BuildSessionDatagramWithTick(header, bytes, false, 0, actions.packet.bytes, tick_);
  actions.packet.length = built > 0 ? built : 0;
  actions.packet.to = Endpoint::Of(channel.ipv6 != 0, channel.peer_address, channel.peer_port);
  actions.wait_ms = config_.WaitForSendTimeInMsec;
}

void CoreSubDataDriver::StepReceiving(CoreSubDataChannel& channel, SubDataActions& actions) {
  for (;;) {
    if (channel.retry_counter == 0) {
      ArmForNext(channel, actions);
      if (channel.unit_progress >= channel.unit_length) return UnitEnded(channel, kUnitDone, actions);
      channel.retry_counter = 1;
      // A held-back packet was the one armed for: arm for the next at once.
      if (channel.unit_flag == 1) continue;
      return;
    }
    if (channel.unit_flag == 1) {
      channel.retry_counter = 0;
      if (channel.unit_progress >= channel.unit_length) return UnitEnded(channel, kUnitDone, actions);
      continue;
    }
    if (SecondsSince(channel.last_activity_time, now_) > config_.ReceiveTimeout) Close(channel, actions);
    return;
  }
}

// Arms for the next packet and takes the held-back one when it is that
// packet of this session and fits; the held-back packet goes either way.
void CoreSubDataDriver::ArmForNext(CoreSubDataChannel& channel, SubDataActions& actions) {
  channel.last_activity_time = now_;
  ++channel.expected_sequence;
  channel.unit_flag = 0;
  CoreSubDataChannel::HeldPacket& held = channel.held;
  const SubChannelPacketId& id = held.id;
  const bool fits = held.present != 0 && held.session_id == channel.session_id &&
                    id.check_word == channel.check_word && id.sender_index == channel.remote_index &&
                    id.receiver_index == static_cast<int32_t>(channel.owner_slot_index) &&
                    id.sender_sub_channel == channel.remote_sub_channel &&
                    id.receiver_sub_channel == channel.local_sub_channel && id.word_c == channel.expected_sequence &&
                    channel.unit_progress + id.length <= channel.unit_length;
  held.present = 0;
  if (!fits) return;
  std::memcpy(channel.unit_buffer + channel.unit_progress, held.payload, id.length);
  channel.unit_progress += id.length;
  channel.unit_flag = 1;
  const int built = BuildSessionDatagramWithTick(SubChannelAckHeader(channel.pasv != 0, id), {}, false, 0,
                                                 actions.packet.bytes, tick_);
  actions.packet.length = built > 0 ? built : 0;
  actions.packet.to = Endpoint::Of(channel.ipv6 != 0, channel.peer_address, channel.peer_port);
  actions.wait_ms = kAckWaitMs;
}

void CoreSubDataDriver::UnitEnded(CoreSubDataChannel& channel, int32_t result, SubDataActions& actions) {
  channel.unit_length = 0;
  channel.unit_result->store(result, std::memory_order_release);
  actions.notify_slot = channel.notify_slot;
}

// A closed channel takes no more packets; its Jfile slot ends the transfer.
void CoreSubDataDriver::Close(CoreSubDataChannel& channel, SubDataActions& actions) {
  channel.closed.store(1, std::memory_order_release);
  actions.notify_slot = channel.notify_slot;
}

void CoreSubDataDriver::Carry(const SubDataActions& actions) {
  CoreEnv& env = engine_.Env();
  // The send's result is not needed: a lost packet is sent again.
  if (actions.packet.length > 0) env.SendTo(actions.packet.to, actions.packet.Bytes(), actions.wait_ms);
  if (actions.notify_slot >= 0)
    env.Post(CoreThreadRole::kJfile, CoreSingleMsg, static_cast<WPARAM>(actions.notify_slot), actions.notify_slot);
}
