// One transfer work thread's slot: what the daemon, command and work
// threads share about it. The work thread changes its state under the
// slot's lock; the command thread and the daemon take the lock only by
// try-lock (so they never wait for a work thread) and read the state fields
// without it, which is why they are atomics: a reader may be off by one
// state while a slot changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Nimbsvr/PeerTransferQueue.h"
#include "Ztp2p/include/ztp2p_owned.h"
#include "base/KX_Lock.h"
#include "platform/compat.h"

// Thread messages of a work thread.
inline constexpr uint32_t kWorkThreadServeMsg = WM_USER + 118;  // 1142: serve the slot's file task
inline constexpr uint32_t kWorkThreadExitMsg = WM_USER + 119;   // 1143: end the thread

// The started-by values of a task.
inline constexpr int32_t kStartedNormally = -1;
inline constexpr int32_t kStartedWithChannels = -2;  // an administrator's start with special channel values

// Progress of a task: 0 idle or preparing, 100 once the core runs.
inline constexpr int32_t kTaskPreparing = 0;
inline constexpr int32_t kTaskServing = 100;

struct ZtWorkSlot {
  ZtWorkSlot();
  ~ZtWorkSlot();
  ZtWorkSlot(const ZtWorkSlot&) = delete;
  ZtWorkSlot& operator=(const ZtWorkSlot&) = delete;

  std::atomic<uint8_t> alive{0};         // the work thread runs; written by it
  std::atomic<uint8_t> busy{0};          // a file task is assigned (set by the hand-over)
  std::atomic<uint8_t> exit_request{0};  // written by the daemon thread
  std::atomic<uint8_t> core_running{0};  // the slot's transfer core serves
  std::atomic<uint8_t> low_speed_strikes{0};
  std::atomic<uint8_t> stop_task{0};  // end the current transfer; cleared by the work thread
  std::atomic<uint16_t> announced_port{0};  // the core's UDP port as handed to askers
  std::atomic<uint16_t> core_port{0};
  // Port, pasv and ext channels and memory in MB for the next task (0 none);
  // under the lock.
  uint16_t special_channels[4] = {};
  std::atomic<int32_t> started_by{kStartedNormally};
  std::atomic<int32_t> file_task{-1};  // the served file's table index, -1 none
  std::atomic<int32_t> progress{kTaskPreparing};
  int32_t slot_number = 0;
  std::atomic<int32_t> task_token{0};  // (tick / 2) + 1 at hand-over
  std::atomic<uint32_t> thread_id{0};  // the work thread's queue
  std::atomic<int64_t> last_request_time{0};
  std::atomic<int64_t> speed_sample_time{0};
  std::atomic<int64_t> sample_bytes{0};
  OwnedTransferCore core;  // the transfer core being served; under the lock
  // When the command port serves both families: the core that seeds the
  // same file in the family other than Cmd_ip_protocol, and its port (0
  // none). Under the lock, like `core`.
  OwnedTransferCore other_core;
  std::atomic<uint16_t> other_port{0};
  // The overlay request this slot was handed for, whose peer waits for the
  // port once the core runs; under the lock.
  PeerTransferRequest pending_reply;
  bool reply_pending = false;
  // Guards the fields above for their writers and the core; taken by the
  // work thread, and by try-lock only by the daemon and command threads.
  KX_Lock lock;

  // Cuts the work thread's one-second serving wait short (a stop, an exit
  // request, a file gone).
  void Nudge();
  // Waits up to `ms` or until nudged. Work thread.
  void WaitForNudge(uint32_t ms);

 private:
  std::mutex nudge_lock_;  // guards nudged_; taken by the work thread and any nudging thread
  std::condition_variable nudge_;
  bool nudged_ = false;
};

// Clears the slot under its lock: no task, its own number.
void InitZtWorkSlot(ZtWorkSlot& slot, int32_t index);

// Whether the slot seeds table entry `file_task` now: its core runs, it is
// alive, busy with that file and not asked to exit. Read without the lock.
bool SlotServesFile(const ZtWorkSlot& slot, int32_t file_task);

// The port of the slot's core that serves `ipv6` peers, when the node's
// own family (Cmd_ip_protocol) is `node_ipv6`; 0 when none does.
uint16_t SlotPortFor(const ZtWorkSlot& slot, bool ipv6, bool node_ipv6);

// The data sessions a transfer core holds now (port and pasv channels that
// are established), not the ones it ever had.
uint32_t CurrentCoreSessions(ZtCoreHandle* core);
