#include "Nimbsvr/NimbThread.h"

#include <chrono>

#include "platform/clock.h"

NimbThread::~NimbThread() { thread_.Join(); }

bool NimbThread::Start(size_t stack_bytes, bool raise_priority) {
  record_.Clear();
  {
    std::lock_guard<std::mutex> hold(sleep_lock_);
    ended_ = false;
  }
  return thread_.Start(stack_bytes, [this, raise_priority] { Body(raise_priority); });
}

void NimbThread::Body(bool raise_priority) {
  system_id_.store(CurrentSystemThreadId(), std::memory_order_release);
  if (raise_priority) RaiseCurrentThreadPriority();
  record_.started.store(1, std::memory_order_release);
  Run();
  record_.running.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> hold(sleep_lock_);
  ended_ = true;
}

void NimbThread::MarkRunning() {
  record_.total = 0;
  record_.start_time = GetTimeOfDay();
  record_.loop_tick = GetTickCount();
  record_.running.store(1, std::memory_order_release);
}

void NimbThread::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(sleep_lock_);
    record_.stop.store(1, std::memory_order_release);
  }
  sleep_wake_.notify_all();
  Wake();
}

void NimbThread::WaitEnded(uint32_t step_ms) {
  if (!thread_.Joinable()) return;
  while (Running()) SleepMs(step_ms);
  thread_.Join();
}

void NimbThread::Stop(uint32_t step_ms) {
  RequestStop();
  WaitEnded(step_ms);
}

bool NimbThread::RunningOrEnded() const {
  if (Running()) return true;
  std::lock_guard<std::mutex> hold(sleep_lock_);
  return ended_;
}

void NimbThread::SleepUnlessStopped(uint32_t ms) {
  std::unique_lock<std::mutex> hold(sleep_lock_);
  sleep_wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return StopRequested(); });
}
