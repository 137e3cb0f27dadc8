#include "Nimbsvr/ZtWorkSlot.h"

#include "Ztp2p/include/ztp2p.h"

#include <chrono>


ZtWorkSlot::ZtWorkSlot() = default;
ZtWorkSlot::~ZtWorkSlot() = default;

void ZtWorkSlot::Nudge() {
  {
    std::lock_guard<std::mutex> hold(nudge_lock_);
    nudged_ = true;
  }
  nudge_.notify_all();
}

void ZtWorkSlot::WaitForNudge(uint32_t ms) {
  std::unique_lock<std::mutex> hold(nudge_lock_);
  nudge_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return nudged_; });
  nudged_ = false;
}

void InitZtWorkSlot(ZtWorkSlot& slot, int32_t index) {
  KX_LockGuard hold(slot.lock);
  slot.alive = 0;
  slot.busy = 0;
  slot.exit_request = 0;
  slot.core_running = 0;
  slot.low_speed_strikes = 0;
  slot.stop_task = 0;
  slot.announced_port = 0;
  slot.core_port = 0;
  for (uint16_t& value : slot.special_channels) value = 0;
  slot.started_by = kStartedNormally;
  slot.file_task = -1;
  slot.progress = kTaskPreparing;
  slot.slot_number = index;
  slot.task_token = 0;
  slot.thread_id = 0;
  slot.last_request_time = 0;
  slot.speed_sample_time = 0;
  slot.sample_bytes = 0;
  slot.core.reset();
  slot.other_core.reset();
  slot.other_port = 0;
}

uint16_t SlotPortFor(const ZtWorkSlot& slot, bool ipv6, bool node_ipv6) {
  return ipv6 == node_ipv6 ? slot.announced_port.load() : slot.other_port.load();
}

bool SlotServesFile(const ZtWorkSlot& slot, int32_t file_task) {
  return slot.core_running.load(std::memory_order_acquire) != 0 && slot.alive.load(std::memory_order_relaxed) != 0 &&
         slot.busy.load(std::memory_order_relaxed) != 0 && slot.exit_request.load(std::memory_order_relaxed) == 0 &&
         slot.file_task.load(std::memory_order_relaxed) == file_task;
}

uint32_t CurrentCoreSessions(ZtCoreHandle* core) {
  return core == nullptr ? 0 : TZT2_GetActivePortChannelNum(core) + TZT2_GetActivePasvChannelNum(core);
}
