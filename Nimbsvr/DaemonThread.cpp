#include "Nimbsvr/DaemonThread.h"

#include <algorithm>
#include <cstring>

#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/ZtWorkThread.h"
#include "Nimbsvr/nimb_log.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/program_log.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr int32_t kPoolLogLevel = 8;
constexpr int32_t kPoolErrorLevel = 2;
constexpr int32_t kStallLogLevel = 7;
constexpr uint64_t kMegabyte = 1024 * 1024;

bool Idle(const ZtWorkSlot& slot) {
  return slot.alive.load(std::memory_order_relaxed) != 0 && slot.busy.load(std::memory_order_relaxed) == 0 &&
         slot.exit_request.load(std::memory_order_relaxed) == 0;
}

// A slot whose transfer the stall check looks at (before its lock).
bool StallCandidate(const ZtWorkSlot& slot) {
  return slot.alive.load(std::memory_order_relaxed) != 0 && slot.exit_request.load(std::memory_order_relaxed) == 0 &&
         slot.busy.load(std::memory_order_relaxed) != 0 && slot.file_task.load(std::memory_order_relaxed) >= 0 &&
         slot.started_by.load(std::memory_order_relaxed) != kStartedWithChannels &&
         slot.stop_task.load(std::memory_order_relaxed) == 0;
}

// A setting the command thread's administration verbs may change while the
// daemon reads it.
int32_t Setting(const int32_t& value) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(value)).load(std::memory_order_relaxed);
}

}  // namespace

void DaemonThread::SetEnvironment(const DaemonEnvironment& environment) {
  environment_ = environment;
  unusable_.reset(new std::atomic<uint8_t>[std::max(environment_.work_slot_count, 0)]());
}

bool DaemonThread::SlotUnusable(int32_t slot) const {
  return slot >= 0 && slot < environment_.work_slot_count && unusable_[slot].load(std::memory_order_relaxed) != 0;
}

void DaemonThread::Run() {
  MarkRunning();
  if (!block_tried_) OpenStatusBlock();
  WaitForCore();
  int32_t pass_count = kFirstPassCount;
  int64_t last_check = GetTimeOfDay();
  while (!StopRequested()) {
    const uint32_t pass_start = GetTickCount();
    Pass(pass_count, last_check);
    // The remaining time of the pass, at least a tenth of it; 80% of a pass
    // after a pass that took longer than one.
    const uint32_t pass = environment_.pass_ms;
    const uint32_t took = GetTickCount() - pass_start;
    const uint32_t sleep = took > pass ? pass * 4 / 5 : std::max(pass - took, pass / 10);
    SleepUnlessStopped(sleep);
  }
  FlushLog();
  StopOtherThreads();
  StopWorkThreads();
  CloseStatusBlock();
}

void DaemonThread::WaitForCore() {
  for (int step = 0; step < kCoreWaitSteps && !StopRequested(); ++step) {
    if (environment_.core_exists && environment_.core_exists()) return;
    SleepUnlessStopped(kCoreWaitStepMs);
  }
}

void DaemonThread::Pass(int32_t& pass_count, int64_t& last_check) {
  Record().loop_tick = GetTickCount();
  pass_count = pass_count + 1 > kPassCountWrap ? 0 : pass_count + 1;
  const bool command_runs = environment_.command == nullptr || environment_.command->Running();
  if (block_ != nullptr && command_runs && pass_count > kBlockPassCount) {
    pass_count = 0;
    UpdateStatusBlock();
  }
  const int64_t now = GetTimeOfDay();
  // A clock that went back restarts the count.
  if (now < last_check) last_check = now;
  if (now - last_check >= kStallCheckSeconds) {
    last_check = now;
    FlushLog();
    Record().SetStep("S");
    KillStalledZtTasks();
  }
  BalancePool();
}

namespace {
// The node's user and group may use the block; the group admits the
// operators of the administration tool.
const Jq_MapSecurity kStatusBlockSecurity{kStatusBlockMode};
}  // namespace

bool DaemonThread::OpenStatusBlock() {
  if (block_ != nullptr) return true;
  block_tried_ = true;
  block_refusal_.clear();
  if (environment_.status_block_name.empty()) return false;
  block_file_.SetName(environment_.status_block_name.c_str());
  block_file_.SetCreateMode(true);
  block_file_.SetProtect(Jq_WinMapFile::kDefaultProtect);
  block_file_.SetMaxSize(0, kNimbStatusBlockBytes);
  block_file_.SetAccess(Jq_WinMapFile::kFileMapWrite);
  block_file_.SetViewRange(0, 0, 0);
  block_file_.SetSecurity(&kStatusBlockSecurity);
  if (!block_file_.Open()) {
    const int64_t owner = block_file_.ForeignOwner();
    block_file_.Close();
    if (owner >= 0) {
      block_refusal_ = "Error: the status block " + environment_.status_block_name + " is held by user " +
                       std::to_string(owner) + ", not by this server's user; remove it first\n";
      return false;
    }
    NimbLog(kNimbLogAlways, "Warning: Failed to open global memory map for nimb service\n");
    return false;
  }
  block_ = static_cast<NimbStatusBlock*>(block_file_.GetView());
  std::memset(static_cast<void*>(block_), 0, kNimbStatusBlockBytes);
  return true;
}

void DaemonThread::UpdateStatusBlock() {
  if (block_ == nullptr) return;
  const int64_t command = NimbStatusTakeCommand(*block_);
  if (command == kNimbCommandReloadList && environment_.reload_list) environment_.reload_list();
  if (!environment_.figures) return;
  WriteNimbStatusBlock(*block_, environment_.figures(), bytes_update_);
  bytes_update_ = !bytes_update_;
}

void DaemonThread::CloseStatusBlock() {
  block_tried_ = false;
  if (block_ == nullptr) return;
  NimbStatusStore(block_->version, 0);
  block_ = nullptr;
  block_file_.Close();
}

void DaemonThread::BalancePool() {
  if (environment_.values == nullptr || environment_.work_slots == nullptr) return;
  Record().SetStep("T");
  int32_t idle = 0;
  for (int32_t i = 0; i < environment_.work_slot_count; ++i) idle += Idle(environment_.work_slots[i]) ? 1 : 0;
  const NimbServerValues& v = *environment_.values;
  if (idle <= v.Zt_ThreadPoolMinimum) {
    if (MemoryAllowsNewThreads()) {
      Record().SetStep("M");
      GrowPool(idle);
    } else {
      NimbLog(kPoolLogLevel, "Warning: Found memory low , start new thread is canceled\n");
    }
  } else if (idle > v.Zt_ThreadPoolMaximum) {
    Record().SetStep("A");
    ShrinkPool(idle);
  }
}

void DaemonThread::GrowPool(int32_t idle) {
  int32_t wanted = std::max(1, environment_.values->Zt_ThreadPoolMaximum - idle - 1);
  for (int32_t i = 0; i < environment_.work_slot_count && wanted > 0 && !StopRequested(); ++i) {
    ZtWorkSlot& slot = environment_.work_slots[i];
    if (SlotUnusable(i) || slot.alive.load(std::memory_order_acquire) != 0 || !slot.lock.TryLock()) continue;
    const bool free_slot = slot.alive.load(std::memory_order_acquire) == 0;
    if (free_slot) {
      slot.exit_request = 0;
      slot.thread_id = 0;
      slot.task_token = 0;
      slot.announced_port = 0;
      slot.core_port = 0;
      slot.file_task = -1;
      std::memset(slot.special_channels, 0, sizeof slot.special_channels);
      slot.core_running = 0;
    }
    slot.lock.Unlock();
    if (!free_slot) continue;
    if (!StartWorkThread(i)) return;
    --wanted;
  }
}

void DaemonThread::ShrinkPool(int32_t idle) {
  int32_t surplus = std::max(1, idle - environment_.values->Zt_ThreadPoolMaximum - 1);
  for (int32_t i = 0; i < environment_.work_slot_count && surplus > 0 && !StopRequested(); ++i) {
    ZtWorkSlot& slot = environment_.work_slots[i];
    if (SlotUnusable(i) || !Idle(slot) || !slot.lock.TryLock()) continue;
    const bool still_idle = Idle(slot);
    if (still_idle) {
      slot.exit_request.store(1, std::memory_order_release);
      Post(slot.thread_id, kWorkThreadExitMsg);
    }
    slot.lock.Unlock();
    if (!still_idle) continue;
    slot.Nudge();
    NimbLog(kPoolLogLevel, "Info: Daemon thread now try to stop thread in pool:%d\n", i);
    if (!RetireWorkThread(i)) return;
    --surplus;
  }
}

bool DaemonThread::MemoryAllowsNewThreads() {
  MemoryStatus memory;
  const bool read = environment_.memory ? environment_.memory(&memory) : GetMemoryStatus(&memory);
  if (!read) return true;
  const NimbServerValues& v = *environment_.values;
  return static_cast<int64_t>(memory.virtual_free / kMegabyte) >= Setting(v.Zt_FailStartZtIfVirtualMemLessThan) &&
         static_cast<int64_t>(memory.physical_free / kMegabyte) >= Setting(v.Zt_FailStartZtIfPhyMemLessThan);
}

bool DaemonThread::StartWorkThread(int32_t index) {
  NimbLog(kPoolLogLevel, "Info: Daemon thread now try to start new thread for pool:%d\n", index);
  const bool started = environment_.start_thread ? environment_.start_thread(index)
                                                 : environment_.work_threads[index].Start();
  if (!started) {
    NimbLog(kPoolErrorLevel, "Error: Daemon thread failed to create new work thread for pool:%d\n", index);
    return false;
  }
  const ZtWorkSlot& slot = environment_.work_slots[index];
  for (int step = 1; slot.alive.load(std::memory_order_acquire) == 0 && slot.core_running.load() == 0; ++step) {
    if (StopRequested()) return false;
    if (step % kThreadStartWarnSteps == 0)
      NimbLog(kPoolErrorLevel,
              "Warning: Daemon thread success create new work thread but failed to wait for running in 5 seconds\n");
    if (step >= kThreadStartSteps) {
      NimbLog(kPoolErrorLevel,
              "Error: Daemon thread success create new work thread but failed to wait for running in 100 seconds and "
              "skip it now\n");
      MarkUnusable(index);
      return false;
    }
    WaitStep(kThreadStartStepMs);
  }
  return true;
}

bool DaemonThread::RetireWorkThread(int32_t index) {
  ZtWorkSlot& slot = environment_.work_slots[index];
  for (int step = 1; slot.alive.load(std::memory_order_acquire) != 0; ++step) {
    if (step <= kThreadExitRepostSteps && slot.lock.TryLock()) {
      Post(slot.thread_id, kWorkThreadExitMsg);
      slot.lock.Unlock();
    }
    if (step % kThreadExitWarnSteps == 0 && step < kThreadExitSteps)
      NimbLog(kPoolErrorLevel, "Warning: Daemon thread  failed to wait thread exit for 5 seconds\n");
    if (step >= kThreadExitSteps) {
      NimbLog(kPoolErrorLevel, "Error: Daemon thread failed to wait thread exit for 10 seconds , will skip it\n");
      MarkUnusable(index);
      return false;
    }
    WaitStep(kThreadExitStepMs);
  }
  return true;
}

void DaemonThread::MarkUnusable(int32_t index) {
  unusable_[index].store(1, std::memory_order_relaxed);
  NimbLog(kNimbLogAlways, "Error: work thread of pool:%d is left alone and its slot is no longer used\n", index);
}

int32_t DaemonThread::KillStalledZtTasks() {
  if (environment_.values == nullptr || environment_.files == nullptr) return 0;
  const int64_t now = GetTimeOfDay();
  int32_t stopped = 0;
  for (int32_t i = 0; i < environment_.work_slot_count; ++i) {
    ZtWorkSlot& slot = environment_.work_slots[i];
    if (!StallCandidate(slot) || !slot.lock.TryLock()) continue;
    stopped += StopIfStalled(slot, now) ? 1 : 0;
    slot.lock.Unlock();
  }
  return stopped;
}

bool DaemonThread::StopIfStalled(ZtWorkSlot& slot, int64_t now) {
  const int32_t file_task = slot.file_task.load();
  if (!slot.core || file_task < 0 || file_task >= environment_.files->Size()) return false;
  NimbFileTask& entry = environment_.files->Entry(file_task);
  if (entry.work_slot.load() != slot.slot_number) return false;
  if (entry.load_time.load() > now) entry.load_time = now;
  if (now - entry.load_time.load() < kStallLoadSeconds || now - slot.last_request_time.load() < kStallRequestSeconds)
    return false;
  ZtCoreHandle* other = slot.other_core.get();
  if (CoreSessions(slot.core.get()) + (other != nullptr ? CoreSessions(other) : 0) == 0) {
    slot.stop_task = 1;
    NimbLog(kStallLogLevel, "Info:Daemon thread will kill thread:%d , nimb task num:%d for reason of no data session\n",
            slot.slot_number, file_task);
    return true;
  }
  const int32_t limit = Setting(environment_.values->Zt_StopIfSpeedLessThan);
  if (limit < kSpeedCheckMinimum) return false;
  if (slot.speed_sample_time.load() > now) slot.speed_sample_time = now - 1;
  const int64_t seconds = now - slot.speed_sample_time.load();
  if (seconds < kSpeedSampleSeconds) return false;
  const int64_t bytes = TZT2_GetUploadBytes(slot.core.get()) + TZT2_GetUploadBytes(other);
  const int64_t previous = bytes < slot.sample_bytes.load() ? 0 : slot.sample_bytes.load();
  const int64_t speed = (bytes - previous) / seconds;
  slot.speed_sample_time = now;
  slot.sample_bytes = bytes;
  if (speed > limit) {
    slot.low_speed_strikes = 0;
    return false;
  }
  if (slot.low_speed_strikes.fetch_add(1) + 1 < kLowSpeedStrikes) return false;
  slot.stop_task = 1;
  NimbLog(kStallLogLevel,
          "Info:Daemon thread will kill thread:%d , nimb task num:%d for reason of transfer speed too low [%d:%d]\n",
          slot.slot_number, file_task, static_cast<int32_t>(speed), limit);
  return true;
}

uint32_t DaemonThread::CoreSessions(ZtCoreHandle* core) {
  return environment_.core_sessions ? environment_.core_sessions(core) : CurrentCoreSessions(core);
}

bool DaemonThread::Post(uint32_t thread_id, uint32_t message) {
  return environment_.post ? environment_.post(thread_id, message) : PostThreadMessage(thread_id, message, 0, 0);
}

void DaemonThread::WaitStep(uint32_t ms) {
  if (environment_.wait_step)
    environment_.wait_step(ms);
  else
    SleepMs(ms);
}

void DaemonThread::StopOtherThreads() {
  for (NimbThread* thread : {environment_.listen, environment_.alive, environment_.command}) {
    if (thread != nullptr) thread->Stop(kStopStepMs);
  }
}

// Slots left alone as unusable are not waited for: their threads were never
// ended from outside and may never end.
void DaemonThread::StopWorkThreads() {
  for (;;) {
    bool any_alive = false;
    for (int32_t i = 0; i < environment_.work_slot_count; ++i) {
      ZtWorkSlot& slot = environment_.work_slots[i];
      slot.exit_request.store(1, std::memory_order_release);
      if (slot.alive.load(std::memory_order_acquire) == 0 || SlotUnusable(i)) continue;
      any_alive = true;
      slot.Nudge();
      KX_LockGuard hold(slot.lock);
      Post(slot.thread_id, kWorkThreadExitMsg);
    }
    if (!any_alive) return;
    SleepMs(kStopStepMs);
  }
}
