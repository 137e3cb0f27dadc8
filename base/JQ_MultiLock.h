// Counted lock: readers take one of a limited number of slots, a writer takes
// the lock exclusively and waits until every slot is given back, keeping new
// readers out meanwhile. Neither side gives up: both back off with short
// sleeps until they succeed.
//
// A thread that holds a slot must give it back before LockExclusive, and must
// not take a slot while it holds the lock exclusively: either waits forever.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"

class JQ_MultiLock {
 public:
  JQ_MultiLock() = default;
  JQ_MultiLock(const JQ_MultiLock&) = delete;
  JQ_MultiLock& operator=(const JQ_MultiLock&) = delete;
  virtual ~JQ_MultiLock() = default;

  // Takes a slot, waiting as long as needed. Always true.
  bool TryAcquire();
  // One attempt: true when a slot was taken.
  bool TryAcquireOnce();
  void ReleaseSlot();
  // Enters the lock and waits until no slot is held. Always true; the lock
  // stays entered until UnlockExclusive.
  bool LockExclusive();
  void UnlockExclusive();

 private:
  // Slots are taken only inside lock_ but given back outside it.
  std::atomic<int32_t> slots_held_{0};
  const int32_t slot_limit_ = 1;
  KX_Lock lock_;
};
