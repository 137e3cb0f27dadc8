#include "base/JQ_MultiLock.h"

#include <thread>

#include "platform/clock.h"

namespace {

constexpr int kTryEnterAttempts = 36;
// Every fifth back-off sleeps a millisecond; the others only yield.
constexpr int kYieldsBeforeSleep = 5;

class BackOff {
 public:
  void Wait() {
    if (++failures_ >= kYieldsBeforeSleep) {
      failures_ = 0;
      SleepMs(1);
    } else {
      std::this_thread::yield();
    }
  }

 private:
  int failures_ = 0;
};

}  // namespace

bool JQ_MultiLock::TryAcquireOnce() {
  bool entered = false;
  for (int attempt = 0; attempt < kTryEnterAttempts && !entered; ++attempt) {
    entered = lock_.TryLock();
  }
  if (!entered) return false;
  bool taken = false;
  if (slots_held_.load(std::memory_order_relaxed) < slot_limit_) {
    if (slots_held_.fetch_add(1, std::memory_order_acquire) + 1 <= slot_limit_) {
      taken = true;
    } else {
      slots_held_.fetch_sub(1, std::memory_order_release);
    }
  }
  lock_.Unlock();
  return taken;
}

bool JQ_MultiLock::TryAcquire() {
  BackOff back_off;
  while (!TryAcquireOnce()) back_off.Wait();
  return true;
}

void JQ_MultiLock::ReleaseSlot() { slots_held_.fetch_sub(1, std::memory_order_release); }

bool JQ_MultiLock::LockExclusive() {
  lock_.Lock();
  BackOff back_off;
  while (slots_held_.load(std::memory_order_acquire) > 0) back_off.Wait();
  return true;
}

void JQ_MultiLock::UnlockExclusive() { lock_.Unlock(); }
