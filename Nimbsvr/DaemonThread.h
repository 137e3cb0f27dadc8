// The daemon thread: started first and stopped first of the node's own
// threads. It runs one pass a second: it writes its loop tick, publishes the
// node's figures in the status block about every six seconds and obeys the
// block's command word, stops stalled transfers and flushes the log every
// minute, and keeps the pool of work threads between its minimum and
// maximum of idle threads. When told to stop, it stops the listen, alive
// and command threads and every work thread before it ends.
//
// A work thread is never ended from outside: one that does not come up, or
// does not end when told to, leaves its slot marked unusable (logged); the
// daemon never starts or retires on that slot again and goes on with the
// others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Nimbsvr/NimbThread.h"
#include "Nimbsvr/nimb_status_block.h"
#include "base/Jq_WinMapFile.h"
#include "Ztp2p/include/ztp2p.h"
#include "platform/memory_status.h"

struct NimbServerValues;
struct ZtWorkSlot;
class NimbFileTable;
class ZtWorkThread;

struct DaemonEnvironment {
  NimbThread* listen = nullptr;
  NimbThread* alive = nullptr;
  NimbThread* command = nullptr;
  ZtWorkSlot* work_slots = nullptr;
  ZtWorkThread* work_threads = nullptr;  // one per slot
  int32_t work_slot_count = 0;
  const NimbServerValues* values = nullptr;  // the pool's sizes, memory minimums, stall limit
  NimbFileTable* files = nullptr;            // the stall check's load times
  std::function<bool()> core_exists;
  // The memory figures (GetMemoryStatus when null).
  std::function<bool(MemoryStatus*)> memory;
  // The status block's name; empty: no block.
  std::string status_block_name = kNimbStatusBlockName;
  // The node's figures for the block, and the reload of "nimb8.txt" that the
  // block's command word asks for. Either may be null.
  std::function<NimbStatusFigures()> figures;
  std::function<void()> reload_list;
  // Starts the work thread of a slot (ZtWorkThread::Start when null).
  std::function<bool(int32_t slot)> start_thread;
  // Posts a thread message (PostThreadMessage when null).
  std::function<bool(uint32_t thread_id, uint32_t message)> post;
  // One step of waiting for a work thread to come up or end (SleepMs when
  // null).
  std::function<void(uint32_t ms)> wait_step;
  // The data sessions a transfer core has now (CurrentCoreSessions when
  // null).
  std::function<uint32_t(ZtCoreHandle* core)> core_sessions;
  // The length of a pass in ms (tests run shorter passes).
  uint32_t pass_ms = 1000;
};

class DaemonThread : public NimbThread {
 public:
  static constexpr uint32_t kPassMs = 1000;
  static constexpr int64_t kStallCheckSeconds = 60;
  // The block is written when the pass counter (from kFirstPassCount,
  // back to 0 after kPassCountWrap) is above kBlockPassCount.
  static constexpr int32_t kFirstPassCount = 3;
  static constexpr int32_t kPassCountWrap = 10;
  static constexpr int32_t kBlockPassCount = 5;
  // At start it waits up to kCoreWaitSteps of kCoreWaitStepMs for the core.
  static constexpr int kCoreWaitSteps = 100;
  static constexpr uint32_t kCoreWaitStepMs = 20;
  static constexpr uint32_t kStopStepMs = 20;
  // A new work thread is waited for in steps of kThreadStartStepMs: a
  // warning every kThreadStartWarnSteps, given up after kThreadStartSteps.
  static constexpr uint32_t kThreadStartStepMs = 10;
  static constexpr int kThreadStartWarnSteps = 500;
  static constexpr int kThreadStartSteps = 10000;
  // A retired work thread is waited for in steps of kThreadExitStepMs: the
  // exit message again at each of the first kThreadExitRepostSteps, a
  // warning every kThreadExitWarnSteps, given up after kThreadExitSteps.
  static constexpr uint32_t kThreadExitStepMs = 20;
  static constexpr int kThreadExitRepostSteps = 25;
  static constexpr int kThreadExitWarnSteps = 250;
  static constexpr int kThreadExitSteps = 500;
  // The stall check: only files loaded and slots asked this long ago.
  static constexpr int64_t kStallLoadSeconds = 80;
  static constexpr int64_t kStallRequestSeconds = 70;
  static constexpr int64_t kSpeedSampleSeconds = 60;
  static constexpr int32_t kSpeedCheckMinimum = 1024;
  static constexpr int32_t kLowSpeedStrikes = 3;

  DaemonThread() = default;
  ~DaemonThread() override { Stop(50); }

  // Set before Start (or before the calls below in tests).
  void SetEnvironment(const DaemonEnvironment& environment);

  // One grow or shrink of the pool by the number of idle work threads.
  void BalancePool();
  // Tells the transfers that stalled to stop; how many were told.
  int32_t KillStalledZtTasks();
  // Opens the status block (zeroed); false (logged) when it cannot be made.
  // The thread opens it as it starts unless this was tried before.
  bool OpenStatusBlock();
  // Why the block could not be made when its name is held by another user
  // (one line); empty otherwise.
  const std::string& StatusBlockRefusal() const { return block_refusal_; }
  // Obeys the block's command word, then writes the figures.
  void UpdateStatusBlock();
  // Writes 0 into the version word and lets the block go.
  void CloseStatusBlock();
  bool StatusBlockOpen() const { return block_ != nullptr; }
  // The slot's thread did not come up or end in time; it is left alone.
  bool SlotUnusable(int32_t slot) const;

 protected:
  void Run() override;

 private:
  void WaitForCore();
  void Pass(int32_t& pass_count, int64_t& last_check);
  void GrowPool(int32_t idle);
  void ShrinkPool(int32_t idle);
  bool MemoryAllowsNewThreads();
  // Starts the thread of one slot that is not alive; false when it could
  // not be made or did not come up (adding stops then).
  bool StartWorkThread(int32_t index);
  // Asks the idle thread of one slot to end and waits for it; false when it
  // did not end in time (retiring stops then).
  bool RetireWorkThread(int32_t index);
  // The stall check of one slot at `now`; true when its transfer was told
  // to stop.
  bool StopIfStalled(ZtWorkSlot& slot, int64_t now);
  uint32_t CoreSessions(ZtCoreHandle* core);
  bool Post(uint32_t thread_id, uint32_t message);
  void WaitStep(uint32_t ms);
  void MarkUnusable(int32_t index);
  void StopOtherThreads();
  void StopWorkThreads();

  DaemonEnvironment environment_;
  // Written by the daemon thread, read by any (the snapshot).
  std::unique_ptr<std::atomic<uint8_t>[]> unusable_;
  Jq_WinMapFile block_file_;       // daemon thread only
  NimbStatusBlock* block_ = nullptr;  // the view while open; daemon thread only
  bool block_tried_ = false;          // OpenStatusBlock ran since the last close
  std::string block_refusal_;
  bool bytes_update_ = false;      // word 98 on every second update
};
