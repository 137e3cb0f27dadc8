// The system's basic lock: re-entrant for the thread that holds it, with a
// non-waiting try and a bounded try of 200 attempts.
#pragma once

#include <mutex>

class KX_Lock {
 public:
  KX_Lock() = default;
  KX_Lock(const KX_Lock&) = delete;
  KX_Lock& operator=(const KX_Lock&) = delete;
  virtual ~KX_Lock() = default;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool TryLock() { return mutex_.try_lock(); }
  // Up to 200 attempts one straight after the other, without waiting.
  bool TryLockTimes();

  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  std::recursive_timed_mutex mutex_;
};

// Holds a KX_Lock for one scope.
class KX_LockGuard {
 public:
  explicit KX_LockGuard(KX_Lock& lock) : lock_(lock) { lock_.Lock(); }
  ~KX_LockGuard() { lock_.Unlock(); }
  KX_LockGuard(const KX_LockGuard&) = delete;
  KX_LockGuard& operator=(const KX_LockGuard&) = delete;

 private:
  KX_Lock& lock_;
};
