// The daemon thread: started first and stopped first of the node's own
// threads. It runs one pass a second (writing its loop tick, and flushing the
// program log every minute) and, when told to stop, stops the listen, alive
// and command threads and every work thread before it ends.
#pragma once

#include <cstdint>
#include <functional>

#include "Nimbsvr/NimbThread.h"

struct ZtWorkSlot;

struct DaemonEnvironment {
  NimbThread* listen = nullptr;
  NimbThread* alive = nullptr;
  NimbThread* command = nullptr;
  ZtWorkSlot* work_slots = nullptr;
  int32_t work_slot_count = 0;
  std::function<bool()> core_exists;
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

  DaemonThread() = default;
  ~DaemonThread() override { Stop(50); }

  // Set before Start.
  void SetEnvironment(const DaemonEnvironment& environment) { environment_ = environment; }

 protected:
  void Run() override;

 private:
  void WaitForCore();
  void Pass(int64_t& last_flush);
  void StopOtherThreads();
  void StopWorkThreads();

  DaemonEnvironment environment_;
};
