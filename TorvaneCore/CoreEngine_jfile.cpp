// The host's Jfile calls: open a sending or receiving slot over a session,
// read its status, free it. The open call is the only one that binds a
// sub-data channel: it holds the run state's sub-data lock throughout, so
// that two opens never take the same slot or channel, and it reads the
// session under the session slot's lock before it takes any other.
#include <cstring>

#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive_slots.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"

namespace {

constexpr int32_t kSequenceSeedSpan = 1000;

// What the channel keeps of its session.
struct JfileSession {
  uint16_t check_word = 0;
  uint16_t own_key = 0;
  uint16_t peer_key = 0;
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
};

// The slot still holds `session_id`, logged in, with the host's login done.
template <typename Slot>
bool ReadSession(Slot& slot, int32_t session_id, JfileSession& out) {
  if (slot.used.load(std::memory_order_acquire) == 0) return false;
  KX_LockGuard guard(slot.lock);
  if (!SlotLive(slot) || slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn ||
      !AppLoginOk(slot.app_basic) || slot.session_id.load() != session_id)
    return false;
  out.check_word = slot.check_word.load(std::memory_order_relaxed);
  out.own_key = OwnKey(slot);
  out.peer_key = OtherKey(slot);
  slot.address.Load(out.address);
  out.port = slot.remote_port.load(std::memory_order_relaxed);
  out.ipv6 = slot.ipv6.load(std::memory_order_relaxed);
  return true;
}

// The slot's fields for a new transfer; it is free, so only this call
// writes them.
void PrepareSlot(CoreJfileSubChannel& slot, const char* file_name, bool sending, uint8_t host_byte,
                 int64_t start_offset, int64_t end_offset, int32_t block_size, int32_t transfer_id,
                 int32_t speed_limit, int32_t sequence_seed, uint64_t first_key, uint64_t second_key, int64_t now,
                 uint32_t tick) {
  slot.unit_result.store(kUnitUnderWay, std::memory_order_relaxed);
  slot.end_code.store(0, std::memory_order_relaxed);
  slot.release.store(0, std::memory_order_relaxed);
  slot.bytes_done.store(0, std::memory_order_relaxed);
  slot.finished.store(0, std::memory_order_relaxed);
  slot.block_length = 0;
  slot.last_hand_off_tick = 0;
  slot.block_size = block_size;
  slot.file_offset = start_offset;
  slot.end_offset = end_offset;
  slot.transfer_id = transfer_id;
  slot.speed_limit = speed_limit;
  slot.host_byte = host_byte;
  slot.block_number = sequence_seed;
  slot.start_time = now;
  slot.start_tick = tick;
  slot.receiving = sending ? 0 : 1;
  slot.file_name = file_name;
  slot.key_words[0] = first_key;
  slot.key_words[1] = second_key;
  slot.state = kJfileFree;
}

}  // namespace

// A used sub-data channel of the session slot with this remote index and
// local number (the caller holds the sub-data lock).
bool CoreEngine::SubChannelTaken(bool pasv, int32_t index, int32_t remote_index, uint8_t local_sub_channel) {
  for (int32_t i = 0; i < config_.MaxSubDataChannel; ++i) {
    CoreSubDataChannel& channel = subdata_[i];
    if (channel.used.load(std::memory_order_acquire) == 0) continue;
    KX_LockGuard guard(channel.lock);
    if (channel.used.load(std::memory_order_relaxed) != 0 && (channel.pasv != 0) == pasv &&
        channel.owner_slot_index == static_cast<uint32_t>(index) && channel.remote_index == remote_index &&
        channel.local_sub_channel == local_sub_channel)
      return true;
  }
  return false;
}

// The first free slot of the kind: sending slots first, then receiving ones.
int32_t CoreEngine::FreeJfileSlot(bool sending) {
  const int32_t first = sending ? 0 : config_.MaxUploadChannel;
  const int32_t end = sending ? config_.MaxUploadChannel : config_.JfileSlotCount();
  for (int32_t i = first; i < end; ++i)
    if (jfile_[i].used.load(std::memory_order_acquire) == 0) return i;
  return -1;
}

int32_t CoreEngine::FreeSubDataChannel() {
  for (int32_t i = 0; i < config_.MaxSubDataChannel; ++i) {
    CoreSubDataChannel& channel = subdata_[i];
    if (channel.used.load(std::memory_order_acquire) != 0) continue;
    KX_LockGuard guard(channel.lock);
    if (channel.used.load(std::memory_order_relaxed) == 0) return i;
  }
  return -1;
}

int32_t CoreEngine::TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index,
                                           uint8_t local_sub_channel, int32_t remote_index,
                                           uint8_t remote_sub_channel, int32_t session_id, uint16_t /*unused*/,
                                           int32_t sequence_seed, uint8_t sending, uint8_t host_byte,
                                           int64_t end_offset, int64_t start_offset, int32_t block_size,
                                           int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                           uint64_t second_key) {
  if (!IsRunning() || !jfile_ || !subdata_ || !pasv_ || !port_) return kJfileOpenNotRunning;
  if (block_size < kJfileMinBlockSize || block_size > kJfileMaxBlockSize) return kJfileOpenBadBlockOrNoSlot;
  if (!JfilePathAcceptable(file_name) || local_sub_channel == 0 || remote_sub_channel == 0 || start_offset < 0 ||
      end_offset < start_offset)
    return kJfileOpenBadArgument;
  JfileSession session;
  if (is_port != 0) {
    if (index < 0 || index >= config_.MaxPortChannel) return kJfileOpenPortIndex;
    if (!ReadSession(port_[index], session_id, session)) return kJfileOpenPortSession;
  } else {
    // The extra pasv slots never carry transfers.
    if (index < 0 || index >= config_.MaxPasvChannel) return kJfileOpenPasvIndex;
    if (!ReadSession(pasv_[index], session_id, session)) return kJfileOpenPasvSession;
  }

  KX_LockGuard table(run_state_.subdata_lock);
  const bool pasv = is_port == 0;
  if (SubChannelTaken(pasv, index, remote_index, local_sub_channel)) return kJfileOpenDuplicate;
  const int32_t slot_index = FreeJfileSlot(sending != 0);
  if (slot_index < 0) return kJfileOpenBadBlockOrNoSlot;
  CoreJfileSubChannel& slot = jfile_[slot_index];
  const int64_t now = env_.Seconds();
  PrepareSlot(slot, file_name, sending != 0, host_byte, start_offset, end_offset, block_size, transfer_id,
              speed_limit, sequence_seed, first_key, second_key, now, env_.Tick());
  const int32_t channel_index = FreeSubDataChannel();
  if (channel_index < 0) return kJfileOpenNoSubData;  // the slot stays free

  CoreSubDataChannel& channel = subdata_[channel_index];
  const auto first_sequence = static_cast<uint16_t>(sequence_seed % kSequenceSeedSpan + 1);
  {
    KX_LockGuard guard(channel.lock);
    channel.notify_slot = slot_index;
    channel.session_id = session_id;
    channel.owner_slot_index = static_cast<uint32_t>(index);
    channel.local_sub_channel = local_sub_channel;
    channel.remote_sub_channel = remote_sub_channel;
    channel.remote_index = remote_index;
    channel.key_words[0] = first_key;
    channel.key_words[1] = second_key;
    channel.expected_sequence = first_sequence;
    channel.sent_sequence = first_sequence;
    channel.unit_length = 0;
    channel.unit_progress = 0;
    channel.unit_flag = 0;
    channel.retry_counter = 0;
    channel.unit_buffer = nullptr;
    channel.held.present = 0;
    channel.unit_result = &slot.unit_result;
    channel.sending = sending != 0 ? 1 : 0;
    channel.pasv = pasv ? 1 : 0;
    std::memcpy(channel.peer_address, session.address, sizeof channel.peer_address);
    channel.peer_port = session.port;
    channel.ipv6 = session.ipv6;
    channel.check_word = session.check_word;
    channel.own_key = session.own_key;
    channel.peer_key = session.peer_key;
    channel.last_activity_time = now;
    channel.closed.store(0, std::memory_order_relaxed);
    channel.used.store(1, std::memory_order_release);
  }
  {
    KX_LockGuard guard(slot.lock);
    slot.sub_data = &channel;
    slot.state = kJfileOpening;
    slot.used.store(1, std::memory_order_release);
  }
  env_.Post(CoreThreadRole::kJfile, CoreSingleMsg, static_cast<WPARAM>(slot_index), slot_index);
  return slot_index;
}

int32_t CoreEngine::TryGetJfileSubChannelStatus(int32_t index, int64_t* bytes_done) {
  if (!IsRunning() || !jfile_ || index < 0 || index >= config_.JfileSlotCount()) return -1;
  CoreJfileSubChannel& slot = jfile_[index];
  const bool running = slot.used.load(std::memory_order_acquire) != 0 &&
                       slot.finished.load(std::memory_order_acquire) == 0;
  if (bytes_done) *bytes_done = slot.bytes_done.load(std::memory_order_acquire);
  if (running) return 0;
  const int32_t end_code = slot.end_code.load(std::memory_order_acquire);
  return end_code != 0 ? end_code : kJfileStatusFailed;
}

bool CoreEngine::TryFreeJfileSubChannel(int32_t index) {
  if (!IsRunning() || !jfile_ || index < 0 || index >= config_.JfileSlotCount()) return false;
  CoreJfileSubChannel& slot = jfile_[index];
  if (slot.used.load(std::memory_order_acquire) == 0) return true;
  slot.release.store(1, std::memory_order_release);
  slot.finished.store(1, std::memory_order_release);
  env_.Post(CoreThreadRole::kJfile, CoreSingleMsg, static_cast<WPARAM>(index), index);
  return true;
}
