#include "TorvaneCore/CoreJfileDriver.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"
#include "TorvaneCore/core_wire.h"

namespace {

constexpr uint32_t kScanGapMs = 500;
constexpr uint32_t kStateSlot = 2001;
// A side that has the whole range waits this long on a silent channel for
// the end head.
constexpr int64_t kEndHeadWaitSeconds = 4;
// The speed limit counts time from the start, but never less than this.
constexpr uint32_t kSpeedWindowFloorMs = 1000;
// A block goes at the latest this long after the previous hand-off.
constexpr uint32_t kSpeedHandOffGapMs = 1000;
constexpr uint16_t kHeadTickSpan = 30000;

uint8_t* DataOf(CoreJfileSubChannel& slot) { return slot.block_buffer.get() + kJfileBlockHeadSize; }

std::span<uint8_t, kJfileBlockHeadSize> HeadOf(CoreJfileSubChannel& slot) {
  return std::span<uint8_t, kJfileBlockHeadSize>(slot.block_buffer.get(), kJfileBlockHeadSize);
}

}  // namespace

CoreJfileDriver::CoreJfileDriver(CoreEngine& engine, std::atomic<uint32_t>* state_code)
    : engine_(engine), config_(engine.Config()), state_code_(state_code) {}

void CoreJfileDriver::Take(uint32_t message, WPARAM, LPARAM lparam) {
  if (engine_.JfileChannels() == nullptr || engine_.SubDataChannels() == nullptr) return;
  CoreEnv& env = engine_.Env();
  now_ = env.Seconds();
  tick_ = env.Tick();
  if (message == CoreSingleMsg) {
    const int64_t index = lparam;
    if (index >= 0 && index < config_.JfileSlotCount()) HandleSlot(static_cast<int32_t>(index));
  } else if (message == CoreAllChangeMsg) {
    Scan();
  }
}

void CoreJfileDriver::Scan() {
  // A tick that went backwards counts as time passed.
  if (scanned_ && tick_ >= last_scan_tick_ && tick_ - last_scan_tick_ < kScanGapMs) return;
  scanned_ = true;
  last_scan_tick_ = tick_;
  for (int32_t i = 0; i < config_.JfileSlotCount(); ++i) HandleSlot(i);
}

void CoreJfileDriver::HandleSlot(int32_t index) {
  CoreJfileSubChannel& slot = engine_.JfileChannels()[index];
  if (slot.used.load(std::memory_order_acquire) == 0) return;
  if (state_code_) state_code_->store(kStateSlot, std::memory_order_relaxed);
  if (slot.finished.load(std::memory_order_acquire) != 0) {
    // A finished slot waits for the host's free call.
    if (slot.release.load(std::memory_order_acquire) != 0) Release(slot);
    return;
  }
  switch (slot.state) {
    case kJfileOpening:
      return Open(slot, index);
    case kJfileHeadPhase:
      return HeadPhase(slot, index);
    case kJfileDataPhase:
      return DataPhase(slot, index);
    case kJfileNextBlock:
      return NextBlock(slot, index);
    default:
      return Finish(slot);
  }
}

// The host freed the slot: the file and the channel go, then the slot.
void CoreJfileDriver::Release(CoreJfileSubChannel& slot) {
  slot.file.Close();
  if (CoreSubDataChannel* channel = slot.sub_data) {
    KX_LockGuard guard(channel->lock);
    channel->closed.store(1, std::memory_order_release);
    channel->unit_buffer = nullptr;
    channel->unit_result = nullptr;
    channel->unit_length = 0;
    channel->held.present = 0;
    channel->notify_slot = -1;
    channel->used.store(0, std::memory_order_release);
  }
  KX_LockGuard guard(slot.lock);
  slot.state = kJfileFree;
  slot.block_buffer.reset();
  slot.sub_data = nullptr;
  slot.release.store(0, std::memory_order_relaxed);
  slot.used.store(0, std::memory_order_release);
}

void CoreJfileDriver::Open(CoreJfileSubChannel& slot, int32_t index) {
  if (!OpenFile(slot)) return Finish(slot);
  slot.block_buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(slot.block_size) + kJfileBlockHeadSize]);
  if (!slot.block_buffer) return Finish(slot);
  slot.last_hand_off_tick = tick_;
  if (slot.receiving == 0) {
    slot.end_code.store(0, std::memory_order_relaxed);
    return SendNextBlock(slot, index);
  }
  if (slot.file_offset >= slot.end_offset) {
    // An empty range: only the end head is to come.
    slot.file.Close();
    slot.end_code.store(kJfileEndCode, std::memory_order_release);
  }
  if (Arm(slot, index, 0, kJfileBlockHeadSize)) slot.state = kJfileHeadPhase;
}

bool CoreJfileDriver::OpenFile(CoreJfileSubChannel& slot) {
  if (slot.receiving == 0) {
    if (!slot.file.OpenRead(slot.file_name.c_str())) return false;
    return slot.file_offset < 1 || slot.file.Seek(slot.file_offset);
  }
  const std::string path = slot.file_name + kJfileTempSuffix;
  if (slot.file_offset < 1) return slot.file.Create(path.c_str());
  return slot.file.OpenReadWrite(path.c_str()) && slot.file.Seek(slot.file_offset);
}

void CoreJfileDriver::HeadPhase(CoreJfileSubChannel& slot, int32_t index) {
  const UnitState unit = AwaitUnit(slot);
  if (unit == UnitState::kPending) return;
  if (unit == UnitState::kFailed) return Finish(slot);
  if (slot.receiving != 0) return TakeHead(slot, index);
  // The head that went through was the end head.
  if (slot.end_code.load(std::memory_order_relaxed) == kJfileEndCode || slot.block_length == 0) return Finish(slot);
  if (!SpeedAllows(slot)) return;
  if (!Arm(slot, index, kJfileBlockHeadSize, static_cast<uint32_t>(slot.block_length))) return;
  ++slot.block_number;
  slot.state = kJfileDataPhase;
}

void CoreJfileDriver::TakeHead(CoreJfileSubChannel& slot, int32_t index) {
  const std::span<const uint8_t, kJfileBlockHeadSize> bytes = HeadOf(slot);
  const JfileBlockHead head = DecodeJfileBlockHead(bytes);
  const bool sound = head.marker0 == kJfileHeadMarker0 && head.marker1 == kJfileHeadMarker1 &&
                     head.check_byte == JfileBlockHeadCheck(bytes) &&
                     head.transfer_id == static_cast<uint32_t>(slot.transfer_id) && head.length <= slot.block_size &&
                     head.block_number == static_cast<uint32_t>(slot.block_number);
  if (!sound) return Finish(slot);
  if (head.kind == kJfileKindEnd) {
    // Done only when the whole range is in the file: an early end head
    // ends the transfer as failed.
    slot.file.Close();
    if (slot.file_offset >= slot.end_offset) slot.end_code.store(kJfileEndCode, std::memory_order_release);
    return Finish(slot);
  }
  const bool data_kind = head.kind == kJfileKindData || head.kind == kJfileKindDataOld;
  if (!data_kind || head.length <= 0 || head.length > slot.end_offset - slot.file_offset) return Finish(slot);
  slot.block_length = head.length;
  if (!Arm(slot, index, kJfileBlockHeadSize, static_cast<uint32_t>(head.length))) return;
  ++slot.block_number;
  slot.state = kJfileDataPhase;
}

void CoreJfileDriver::DataPhase(CoreJfileSubChannel& slot, int32_t index) {
  const UnitState unit = AwaitUnit(slot);
  if (unit == UnitState::kPending) return;
  if (unit == UnitState::kFailed) return Finish(slot);
  if (slot.receiving != 0 && !WriteBlock(slot)) return Finish(slot);
  // Written and synced before it counts.
  slot.file_offset += slot.block_length;
  slot.bytes_done.fetch_add(slot.block_length, std::memory_order_release);
  slot.state = kJfileNextBlock;
  PostSelf(index);
}

// Unscrambles the block, checks it against its head, writes it at the file
// offset and syncs it. False on any mismatch or a short or failed write.
bool CoreJfileDriver::WriteBlock(CoreJfileSubChannel& slot) {
  const std::span<uint8_t> data(DataOf(slot), static_cast<size_t>(slot.block_length));
  JfileBlockScramble(data, slot.key_words[0], slot.key_words[1]);
  const JfileBlockHead head = DecodeJfileBlockHead(HeadOf(slot));
  uint64_t check_value = 0;
  uint16_t block_sum = 0;
  JfileBlockChecksum(data, &check_value, &block_sum);
  if (check_value != head.check_value || block_sum != head.block_sum) return false;
  return slot.file.Write(data.data(), slot.block_length) == slot.block_length && slot.file.Sync();
}

void CoreJfileDriver::NextBlock(CoreJfileSubChannel& slot, int32_t index) {
  if (slot.receiving == 0) {
    if (!SpeedAllows(slot)) return;
    return SendNextBlock(slot, index);
  }
  if (slot.file_offset >= slot.end_offset) {
    // The whole range is written: only the end head is to come.
    slot.end_code.store(kJfileEndCode, std::memory_order_release);
    slot.block_length = 0;
  }
  slot.last_hand_off_tick = tick_;
  if (Arm(slot, index, 0, kJfileBlockHeadSize)) slot.state = kJfileHeadPhase;
}

// Reads the next block of the range (none at its end), fills its head and
// hands the head.
void CoreJfileDriver::SendNextBlock(CoreJfileSubChannel& slot, int32_t index) {
  int64_t length = std::clamp<int64_t>(slot.end_offset - slot.file_offset, 0, slot.block_size);
  if (slot.speed_limit > kJfileNoSpeedLimit) length = std::min<int64_t>(length, slot.speed_limit);
  slot.block_length = static_cast<int32_t>(length);
  if (length == 0) slot.end_code.store(kJfileEndCode, std::memory_order_release);
  const std::span<uint8_t> data(DataOf(slot), static_cast<size_t>(length));
  if (length > 0 && slot.file.Read(data.data(), slot.block_length) != slot.block_length) return Finish(slot);
  JfileBlockHead head;
  JfileBlockChecksum(data, &head.check_value, &head.block_sum);
  JfileBlockScramble(data, slot.key_words[1], slot.key_words[0]);
  head.kind = length > 0 ? kJfileKindData : kJfileKindEnd;
  head.length = slot.block_length;
  head.transfer_id = static_cast<uint32_t>(slot.transfer_id);
  head.tick = static_cast<uint16_t>(tick_ % kHeadTickSpan);
  head.block_number = static_cast<uint32_t>(slot.block_number);
  const std::span<uint8_t, kJfileBlockHeadSize> bytes = HeadOf(slot);
  EncodeJfileBlockHead(head, bytes);
  bytes[3] = JfileBlockHeadCheck(bytes);
  if (!Arm(slot, index, 0, kJfileBlockHeadSize)) return;
  slot.state = kJfileHeadPhase;
  slot.last_hand_off_tick = tick_;
}

// Whether the unit the slot armed has gone through. While it is under way, a
// closed channel ends the transfer, and so does a channel silent for 4 s
// once the whole range is through and only the end head is outstanding.
CoreJfileDriver::UnitState CoreJfileDriver::AwaitUnit(CoreJfileSubChannel& slot) {
  auto result_state = [&slot] {
    const int32_t result = slot.unit_result.load(std::memory_order_acquire);
    return result == kUnitUnderWay ? UnitState::kPending
                                   : result == kUnitDone ? UnitState::kDone : UnitState::kFailed;
  };
  UnitState state = result_state();
  if (state != UnitState::kPending) return state;
  CoreSubDataChannel& channel = *slot.sub_data;
  // Only a look: a channel busy with a packet is left for the next pass.
  if (!channel.lock.TryLockTimes()) return result_state();
  bool closed = false;
  bool silent = false;
  {
    std::lock_guard<KX_Lock> guard(channel.lock, std::adopt_lock);
    state = result_state();
    closed = channel.closed.load(std::memory_order_relaxed) != 0;
    silent = SecondsSince(channel.last_activity_time, now_) > kEndHeadWaitSeconds;
  }
  if (state != UnitState::kPending) return state;
  const bool only_end_head = slot.end_code.load(std::memory_order_relaxed) == kJfileEndCode && slot.block_length == 0;
  if (closed || (only_end_head && silent)) Finish(slot);
  return UnitState::kPending;
}

// Arms the slot's channel for a unit of the block buffer (receiving) or
// hands it one (sending), and wakes the sub-data thread. False, with the
// transfer finished, when the channel is closed.
bool CoreJfileDriver::Arm(CoreJfileSubChannel& slot, int32_t index, uint32_t offset, uint32_t length) {
  CoreSubDataChannel& channel = *slot.sub_data;
  {
    KX_LockGuard guard(channel.lock);
    if (channel.closed.load(std::memory_order_relaxed) == 0) {
      slot.unit_result.store(kUnitUnderWay, std::memory_order_relaxed);
      channel.unit_length = length;
      channel.unit_buffer = slot.block_buffer.get() + offset;
      channel.notify_slot = index;
      channel.sending = slot.receiving == 0 ? 1 : 0;
      channel.unit_flag = 0;
      channel.unit_progress = 0;
      channel.retry_counter = 0;
      channel.unit_start_time = now_;
      channel.last_activity_time = now_;
    } else {
      length = 0;
    }
  }
  if (length == 0) {
    Finish(slot);
    return false;
  }
  engine_.Env().Post(CoreThreadRole::kSubData, CoreSingleMsg, static_cast<WPARAM>(channel.own_index),
                     channel.own_index);
  return true;
}

// The sending side keeps to its limit: while more bytes are done than the
// limit allows for the time since the start (at least a second), a block
// waits, though never longer than a second after the previous hand-off.
bool CoreJfileDriver::SpeedAllows(const CoreJfileSubChannel& slot) const {
  if (slot.speed_limit <= kJfileNoSpeedLimit) return true;
  const uint32_t elapsed_ms = std::max(tick_ - slot.start_tick, kSpeedWindowFloorMs);
  const bool ahead = slot.bytes_done.load(std::memory_order_relaxed) * 1000 >
                     static_cast<int64_t>(slot.speed_limit) * elapsed_ms;
  return !ahead || tick_ - slot.last_hand_off_tick >= kSpeedHandOffGapMs;
}

// The transfer has ended, well or not; its channel takes no more packets.
// The slot stays until the host frees it.
void CoreJfileDriver::Finish(CoreJfileSubChannel& slot) {
  slot.file.Close();
  if (CoreSubDataChannel* channel = slot.sub_data) {
    KX_LockGuard guard(channel->lock);
    channel->closed.store(1, std::memory_order_release);
  }
  slot.finished.store(1, std::memory_order_release);
}

void CoreJfileDriver::PostSelf(int32_t index) {
  engine_.Env().Post(CoreThreadRole::kJfile, CoreSingleMsg, static_cast<WPARAM>(index), index);
}
