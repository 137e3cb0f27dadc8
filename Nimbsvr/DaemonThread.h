// The daemon thread: started first and stopped first of the node's own
// threads. It runs one pass a second: it writes its loop tick, flushes the
// program log every minute, and starts work threads while too few of them
// are idle. When told to stop, it stops the listen, alive and command
// threads and every work thread before it ends.
#pragma once

#include <cstdint>
#include <functional>

#include "Nimbsvr/NimbThread.h"
#include "platform/memory_status.h"

struct NimbServerValues;
struct ZtWorkSlot;
class ZtWorkThread;

struct DaemonEnvironment {
  NimbThread* listen = nullptr;
  NimbThread* alive = nullptr;
  NimbThread* command = nullptr;
  ZtWorkSlot* work_slots = nullptr;
  ZtWorkThread* work_threads = nullptr;  // one per slot
  int32_t work_slot_count = 0;
  const NimbServerValues* values = nullptr;  // the pool's sizes and memory minimums
  std::function<bool()> core_exists;
  // The memory figures (GetMemoryStatus when null).
  std::function<bool(MemoryStatus*)> memory;
};

class DaemonThread : public NimbThread {
 public:
  static constexpr uint32_t kPassMs = 1000;
  static constexpr uint32_t kMinimumSleepMs = 100;
  static constexpr uint32_t kLatePassSleepMs = 800;
  static constexpr int64_t kLogFlushSeconds = 60;
  // At start it waits up to kCoreWaitSteps of kCoreWaitStepMs for the core.
  static constexpr int kCoreWaitSteps = 100;
  static constexpr uint32_t kCoreWaitStepMs = 20;
  static constexpr uint32_t kStopStepMs = 20;
  // A new work thread is waited for in steps of kThreadStartStepMs: a
  // warning every kThreadStartWarnSteps, given up after kThreadStartSteps.
  static constexpr uint32_t kThreadStartStepMs = 10;
  static constexpr int kThreadStartWarnSteps = 500;
  static constexpr int kThreadStartSteps = 10000;

  DaemonThread() = default;
  ~DaemonThread() override { Stop(50); }

  // Set before Start.
  void SetEnvironment(const DaemonEnvironment& environment) { environment_ = environment; }

 protected:
  void Run() override;

 private:
  void WaitForCore();
  void Pass(int64_t& last_flush);
  // Starts work threads while no more than the pool's minimum are idle.
  void GrowPool();
  bool MemoryAllowsNewThreads();
  // Starts the thread of one slot that is not alive; false when it could
  // not be made or did not come up (adding stops then).
  bool StartWorkThread(int32_t index);
  void StopOtherThreads();
  void StopWorkThreads();

  DaemonEnvironment environment_;
};
