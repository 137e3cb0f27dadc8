// The common part of the serving node's long-running threads: the record,
// the system thread, the stop handshake and a sleep that a stop request cuts
// short. A thread class derives from it and supplies its loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Nimbsvr/NimbThreadRecord.h"
#include "platform/threads.h"

class NimbThread {
 public:
  NimbThread() = default;
  NimbThread(const NimbThread&) = delete;
  NimbThread& operator=(const NimbThread&) = delete;
  // A derived class stops its thread in its own destructor (Stop), while
  // its members still exist; this one only joins.
  virtual ~NimbThread();

  // Starts the loop on a thread with `stack_bytes` of stack; with
  // `raise_priority` the thread tries to run above normal priority. False
  // when the thread could not be made.
  bool Start(size_t stack_bytes, bool raise_priority);
  // Sets the stop flag and wakes the thread.
  void RequestStop();
  // Waits in `step_ms` steps until the thread's running flag is clear, then
  // joins it.
  void WaitEnded(uint32_t step_ms);
  // RequestStop and WaitEnded.
  void Stop(uint32_t step_ms);
  // Whether the thread has set its running flag or ended already.
  bool RunningOrEnded() const;

  NimbThreadRecord& Record() { return record_; }
  const NimbThreadRecord& Record() const { return record_; }
  bool Running() const { return record_.running.load(std::memory_order_acquire) != 0; }
  // The thread's system id while it runs (0 before).
  int32_t SystemThreadId() const { return system_id_.load(std::memory_order_acquire); }

 protected:
  // The thread's loop. It runs while StopRequested() is false; the frame sets
  // the record's flags around it.
  virtual void Run() = 0;
  // Called from RequestStop after the stop flag is set: wakes a loop that
  // waits on something else than SleepUnlessStopped.
  virtual void Wake() {}
  bool StopRequested() const { return record_.stop.load(std::memory_order_acquire) != 0; }
  // Sleeps up to `ms`; returns at once when a stop is requested.
  void SleepUnlessStopped(uint32_t ms);
  // Clears the counters, stores the start time and sets the running flags.
  void MarkRunning();

 private:
  void Body(bool raise_priority);

  NimbThreadRecord record_;
  std::atomic<int32_t> system_id_{0};
  PlatformThread thread_;
  mutable std::mutex sleep_lock_;  // pairs with sleep_wake_; taken by the thread and the stopper
  std::condition_variable sleep_wake_;
  bool ended_ = false;  // guarded by sleep_lock_
};
