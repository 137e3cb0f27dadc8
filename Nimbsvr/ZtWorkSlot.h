// One transfer work thread's slot: the state the daemon, command and work
// threads share about it. The flag bytes are read without the slot's lock by
// the counting queries (a count may be off by one while a slot changes); the
// other fields are changed under the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"
#include "platform/compat.h"

// Thread messages of a work thread.
inline constexpr uint32_t kWorkThreadServeMsg = WM_USER + 118;  // 1142: serve the slot's file task
inline constexpr uint32_t kWorkThreadExitMsg = WM_USER + 119;   // 1143: end the thread

struct ZtWorkSlot {
  std::atomic<uint8_t> alive{0};         // written by its work thread
  std::atomic<uint8_t> busy{0};          // a file task is assigned
  std::atomic<uint8_t> exit_request{0};  // written by the daemon thread
  std::atomic<uint8_t> core_running{0};
  int32_t started_by = -1;
  std::atomic<int32_t> file_task{-1};  // the served file's table index, -1 none
  int32_t slot_number = 0;
  int32_t task_token = 0;
  uint32_t thread_id = 0;
  KX_Lock lock;  // guards the fields above for writers; taken by the daemon, command and work threads
};

// Clears the slot under its lock: no task, its own number.
void InitZtWorkSlot(ZtWorkSlot& slot, int32_t index);
