// The service thread, the authentication server's clock. Once a second it
// carries out the command the administration tool left in the status
// block's control word and ticks the SQL workers; every second cycle it
// publishes its figures in the block, answers decided database logins and
// closes sessions that timed out; every twelfth cycle it books the slots'
// traffic. A worker that decides a login wakes it at once, so the verdict's
// reply goes out without waiting for the next two-second pass.
//
// AuthServiceCycle is that work without a thread (tests drive it with their
// own clock); AuthServiceThread runs it once a second with the status block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TorvaneAuth/AuthContext.h"
#include "base/AuthStatusBlock.h"
#include "base/Jq_WinMapFile.h"
#include "platform/threads.h"

class AuthServiceCycle {
 public:
  static constexpr int kCheckEvery = 2;
  static constexpr int kBookEvery = 12;

  AuthServiceCycle(AuthContext& context, AuthLink& link) : c_(context), link_(link) {}

  // The block to publish in and read commands from; null runs without one.
  void SetBlock(AuthStatusBlock* block) { block_ = block; }
  // Cycle `number` (from 1): the command, the worker ticks, and the two- and
  // twelve-second work when the number calls for it.
  void RunCycle(uint64_t number);
  void CarryOut(int64_t command);
  void PublishFigures();
  void CheckSlots();
  void BookTraffic();
  // Answers the database login of one slot if its verdict is in.
  void AnswerVerdict(int32_t index);
  // Writes the creation-time fields of the block.
  void InitializeBlock(int64_t now);

 private:
  // Takes the lock of a used slot that is not closing, without waiting;
  // false when the slot is not such a one or its lock is busy.
  static bool TryLockLiveSlot(AuthUserSlot& slot);
  // The slot's lock is held.
  void AnswerVerdictLocked(AuthUserSlot& slot, int32_t index);
  void CheckTimeouts(AuthUserSlot& slot, int64_t now);
  bool LoggedInElsewhere(int64_t user_id, int32_t except, int32_t replaced);
  void BookSlot(AuthUserSlot& slot, int32_t index, int64_t now);
  void DumpSessions();
  void CloseUser(int64_t user_id);

  AuthContext& c_;
  AuthLink& link_;
  AuthStatusBlock* block_ = nullptr;
};

class AuthServiceThread {
 public:
  static constexpr uint32_t kCycleMs = 1000;
  static constexpr uint32_t kExactCycleSleepMs = 20;

  AuthServiceThread(AuthContext& context, AuthLink& link) : c_(context), cycle_(context, link) {}
  ~AuthServiceThread();
  AuthServiceThread(const AuthServiceThread&) = delete;
  AuthServiceThread& operator=(const AuthServiceThread&) = delete;

  bool Start();
  void RequestStop();
  void Join();
  // A worker wrote the verdict of `slot` (any thread).
  void VerdictWritten(int32_t slot);

 private:
  void Run();
  void OpenBlock();
  void CloseBlock();
  // Sleeps up to `ms`, answering verdicts as they come in; returns early
  // only for a stop.
  void SleepAnswering(uint32_t ms);

  AuthContext& c_;
  AuthServiceCycle cycle_;
  Jq_WinMapFile block_file_;
  AuthStatusBlock* block_ = nullptr;
  PlatformThread thread_;
  // Guards `ready_`; taken by the workers (VerdictWritten) and this thread.
  std::mutex ready_lock_;
  std::condition_variable ready_wake_;
  std::vector<int32_t> ready_;
};
