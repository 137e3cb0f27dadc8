#include "Nimbsvr/DaemonThread.h"

#include <algorithm>

#include "Nimbsvr/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/ZtWorkThread.h"
#include "Nimbsvr/nimb_log.h"
#include "base/program_log.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr int32_t kPoolLogLevel = 8;
constexpr int32_t kPoolErrorLevel = 2;
constexpr uint64_t kMegabyte = 1024 * 1024;

bool Idle(const ZtWorkSlot& slot) {
  return slot.alive.load(std::memory_order_relaxed) != 0 && slot.busy.load(std::memory_order_relaxed) == 0 &&
         slot.exit_request.load(std::memory_order_relaxed) == 0;
}

}  // namespace

void DaemonThread::Run() {
  MarkRunning();
  WaitForCore();
  int64_t last_flush = GetTimeOfDay();
  while (!StopRequested()) {
    const uint32_t pass_start = GetTickCount();
    Pass(last_flush);
    const uint32_t took = GetTickCount() - pass_start;
    const uint32_t sleep = took > kPassMs ? kLatePassSleepMs : std::max(kPassMs - took, kMinimumSleepMs);
    SleepUnlessStopped(sleep);
  }
  FlushLog();
  StopOtherThreads();
  StopWorkThreads();
}

void DaemonThread::WaitForCore() {
  for (int step = 0; step < kCoreWaitSteps && !StopRequested(); ++step) {
    if (environment_.core_exists && environment_.core_exists()) return;
    SleepUnlessStopped(kCoreWaitStepMs);
  }
}

void DaemonThread::Pass(int64_t& last_flush) {
  Record().loop_tick = GetTickCount();
  const int64_t now = GetTimeOfDay();
  // A clock that went back restarts the count.
  if (now < last_flush) last_flush = now;
  if (now - last_flush >= kLogFlushSeconds) {
    last_flush = now;
    FlushLog();
  }
  GrowPool();
}

void DaemonThread::GrowPool() {
  if (environment_.values == nullptr || environment_.work_threads == nullptr) return;
  int32_t idle = 0;
  for (int32_t i = 0; i < environment_.work_slot_count; ++i) idle += Idle(environment_.work_slots[i]) ? 1 : 0;
  const NimbServerValues& v = *environment_.values;
  if (idle > v.Zt_ThreadPoolMinimum) return;
  if (!MemoryAllowsNewThreads()) {
    NimbLog(kPoolLogLevel, "Warning: Found memory low , start new thread is canceled\n");
    return;
  }
  int32_t wanted = std::max(1, v.Zt_ThreadPoolMaximum - idle - 1);
  for (int32_t i = 0; i < environment_.work_slot_count && wanted > 0 && !StopRequested(); ++i) {
    ZtWorkSlot& slot = environment_.work_slots[i];
    if (slot.alive.load(std::memory_order_acquire) != 0 || !slot.lock.TryLock()) continue;
    const bool free_slot = slot.alive.load(std::memory_order_acquire) == 0;
    if (free_slot) {
      slot.exit_request = 0;
      slot.thread_id = 0;
      slot.task_token = 0;
      slot.announced_port = 0;
      slot.core_port = 0;
      slot.file_task = -1;
      slot.core_running = 0;
    }
    slot.lock.Unlock();
    if (!free_slot) continue;
    if (!StartWorkThread(i)) return;
    --wanted;
  }
}

bool DaemonThread::MemoryAllowsNewThreads() {
  MemoryStatus memory;
  const bool read = environment_.memory ? environment_.memory(&memory) : GetMemoryStatus(&memory);
  if (!read) return true;
  const NimbServerValues& v = *environment_.values;
  return static_cast<int64_t>(memory.virtual_free / kMegabyte) >= v.Zt_FailStartZtIfVirtualMemLessThan &&
         static_cast<int64_t>(memory.physical_free / kMegabyte) >= v.Zt_FailStartZtIfPhyMemLessThan;
}

bool DaemonThread::StartWorkThread(int32_t index) {
  NimbLog(kPoolLogLevel, "Info: Daemon thread now try to start new thread for pool:%d\n", index);
  if (!environment_.work_threads[index].Start()) {
    NimbLog(kPoolErrorLevel, "Error: Daemon thread failed to create new work thread for pool:%d\n", index);
    return false;
  }
  const ZtWorkSlot& slot = environment_.work_slots[index];
  for (int step = 1; slot.alive.load(std::memory_order_acquire) == 0; ++step) {
    if (StopRequested()) return false;
    if (step % kThreadStartWarnSteps == 0)
      NimbLog(kPoolErrorLevel,
              "Warning: Daemon thread success create new work thread but failed to wait for running in 5 seconds\n");
    if (step >= kThreadStartSteps) {
      NimbLog(kPoolErrorLevel,
              "Error: Daemon thread success create new work thread but failed to wait for running in 100 seconds and "
              "skip it now\n");
      return false;
    }
    SleepMs(kThreadStartStepMs);
  }
  return true;
}

void DaemonThread::StopOtherThreads() {
  for (NimbThread* thread : {environment_.listen, environment_.alive, environment_.command}) {
    if (thread != nullptr) thread->Stop(kStopStepMs);
  }
}

void DaemonThread::StopWorkThreads() {
  for (;;) {
    bool any_alive = false;
    for (int32_t i = 0; i < environment_.work_slot_count; ++i) {
      ZtWorkSlot& slot = environment_.work_slots[i];
      slot.exit_request.store(1, std::memory_order_release);
      if (slot.alive.load(std::memory_order_acquire) == 0) continue;
      any_alive = true;
      slot.Nudge();
      KX_LockGuard hold(slot.lock);
      PostThreadMessage(slot.thread_id, kWorkThreadExitMsg, 0, 0);
    }
    if (!any_alive) return;
    SleepMs(kStopStepMs);
  }
}
