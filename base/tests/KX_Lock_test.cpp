#include "base/KX_Lock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(KXLock, HolderTakesItAgainAndMustReleaseAsOften) {
  KX_Lock lock;
  lock.Lock();
  EXPECT_TRUE(lock.TryLock());
  EXPECT_TRUE(lock.TryLockTimes());
  lock.Unlock();
  lock.Unlock();
  // Still held once: another thread cannot enter.
  bool other_entered = true;
  std::thread([&] { other_entered = lock.TryLock(); }).join();
  EXPECT_FALSE(other_entered) << "the lock was free after two of three releases";
  lock.Unlock();
  std::thread([&] {
    other_entered = lock.TryLock();
    if (other_entered) lock.Unlock();
  }).join();
  EXPECT_TRUE(other_entered);
}

TEST(KXLockConcurrent, BoundedTryGivesUpWhileAnotherThreadHolds) {
  KX_Lock lock;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    lock.Lock();
    held = true;
    while (!release) std::this_thread::yield();
    lock.Unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(lock.TryLockTimes());
  EXPECT_FALSE(lock.TryLock());
  release = true;
  holder.join();
  EXPECT_TRUE(lock.TryLockTimes());
  lock.Unlock();
}

TEST(KXLockConcurrent, GuardsACounterAcrossThreads) {
  KX_Lock lock;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KX_LockGuard hold(lock);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
}

}  // namespace
