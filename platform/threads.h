// Threads started with a given stack size. Sanitizer builds need deeper
// stacks for the same code, so the size is scaled there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <pthread.h>

inline constexpr size_t kStack1MB = 1024 * 1024;
inline constexpr size_t kStack1_5MB = 1536 * 1024;

class PlatformThread {
 public:
  PlatformThread() = default;
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;
  ~PlatformThread();  // joins a thread that is still joinable

  // Starts `body` on a new thread with `stack_bytes` of stack. False when the
  // thread could not be made or one is already held.
  bool Start(size_t stack_bytes, std::function<void()> body);
  void Join();
  bool Joinable() const { return started_; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};

// The stack size actually asked of the system for `stack_bytes`.
size_t EffectiveStackSize(size_t stack_bytes);

// Raises the calling thread above normal priority (a lower nice value). Only
// a process allowed to (root, or one with CAP_SYS_NICE) succeeds; otherwise
// the thread stays at normal priority and the result is false.
bool RaiseCurrentThreadPriority();
// The same for the thread of system id `tid` (gettid), raised or set back to
// normal. False when the system refused or the thread is gone.
bool SetThreadAboveNormal(int32_t tid, bool above_normal);
// The calling thread's system id.
int32_t CurrentSystemThreadId();
