#include "Nimbsvr/DaemonThread.h"

#include <algorithm>

#include "Nimbsvr/ZtWorkSlot.h"
#include "base/program_log.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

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
      slot.exit_request.store(1, std::memory_order_relaxed);
      if (slot.alive.load(std::memory_order_relaxed) == 0) continue;
      any_alive = true;
      KX_LockGuard hold(slot.lock);
      PostThreadMessage(slot.thread_id, kWorkThreadExitMsg, 0, 0);
    }
    if (!any_alive) return;
    SleepMs(kStopStepMs);
  }
}
