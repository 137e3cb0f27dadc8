// The record each of the core's seven threads runs on: its flags, its
// progress for the diagnostics, the ids of the threads it posts to, and the
// core it works for (whose engine holds all state).
#pragma once

#include <atomic>
#include <cstdint>

class KXNcNetCore;

// The threads in start order.
enum CoreThreadIndex : int {
  kCoreDaemonThread = 0,
  kCoreReadIpv4Thread,
  kCoreReadIpv6Thread,
  kCoreCommandThread,
  kCoreSubDataThread,
  kCoreBroadcastThread,
  kCoreJfileThread,
  kCoreThreadCount,
};

struct CoreThreadContext {
  std::atomic<uint8_t> running{0};  // set by the thread at its start, cleared at its end
  std::atomic<uint8_t> started{0};  // set by the thread, never cleared by it
  std::atomic<uint8_t> stop{0};     // set by the stop sequence
  std::atomic<uint32_t> last_tick{0};
  std::atomic<uint32_t> state_code{0};
  std::atomic<uint32_t> loop_counter{0};

  // Handed out by the start sequence before it sets the start flag; the
  // receive threads, which do not wait for the flag, may read them earlier.
  std::atomic<uint32_t> command_thread_id{0};
  std::atomic<uint32_t> subdata_thread_id{0};
  std::atomic<uint32_t> jfile_thread_id{0};
  std::atomic<uint32_t> ipv4_thread_id{0};
  std::atomic<uint32_t> ipv6_thread_id{0};
  std::atomic<uint32_t> host_thread_id{0};
  std::atomic<uint32_t> own_thread_id{0};

  // Receive threads: datagrams read, non-empty ones, refused ones.
  std::atomic<uint64_t> datagrams_read{0};
  std::atomic<uint64_t> datagrams_nonempty{0};
  std::atomic<uint64_t> datagrams_refused{0};

  const std::atomic<uint8_t>* start_flag = nullptr;
  KXNcNetCore* core = nullptr;

  // Back to the state of a thread that never ran; the pointers are kept.
  void Clear();
  // Records the calling thread and sets the running and started flags.
  void Enter();
  // Polls the start flag every 10 ms until the start sequence sets it.
  void WaitForStart() const;
  bool StopRequested() const { return stop.load(std::memory_order_acquire) != 0; }
  // Counts one pass of the thread's loop and notes its tick.
  void NotePass();
};
