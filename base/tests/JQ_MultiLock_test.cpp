#include "base/JQ_MultiLock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Runs `body` on a new thread and reports whether it returned.
class Attempt {
 public:
  template <typename F>
  explicit Attempt(F body) : thread_([this, body] {
      body();
      done_.store(true);
    }) {}
  ~Attempt() { thread_.join(); }
  bool Done() const { return done_.load(); }
  void WaitDone() {
    while (!done_.load()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(JQMultiLockConcurrent, SecondReaderWaitsForTheFirstSlot) {
  JQ_MultiLock lock;
  ASSERT_TRUE(lock.TryAcquireOnce());
  bool second = true;
  std::thread([&] { second = lock.TryAcquireOnce(); }).join();
  EXPECT_FALSE(second) << "a second reader got past the limit of one slot";
  lock.ReleaseSlot();
  std::thread([&] {
    second = lock.TryAcquireOnce();
    if (second) lock.ReleaseSlot();
  }).join();
  EXPECT_TRUE(second) << "the slot was not free after ReleaseSlot";
}

TEST(JQMultiLockConcurrent, WriterWaitsForTheReaderAndReadersWaitForTheWriter) {
  JQ_MultiLock lock;
  ASSERT_TRUE(lock.TryAcquireOnce());
  {
    Attempt writer([&] {
      lock.LockExclusive();
      lock.UnlockExclusive();
    });
    // The writer cannot finish while the slot is held; give it a moment to
    // try, then release.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(writer.Done()) << "LockExclusive returned while a reader held a slot";
    lock.ReleaseSlot();
    writer.WaitDone();
  }
  ASSERT_TRUE(lock.LockExclusive());
  {
    Attempt reader([&] {
      lock.TryAcquire();
      lock.ReleaseSlot();
    });
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(reader.Done()) << "a reader took a slot while the writer held the lock";
    lock.UnlockExclusive();
    reader.WaitDone();
  }
}

TEST(JQMultiLockConcurrent, ReadersAndWritersNeverOverlap) {
  JQ_MultiLock lock;
  std::atomic<int> readers_inside{0}, writers_inside{0}, overlaps{0};
  long table_version = 0;  // guarded by the lock in both modes
  long readings = 0;
  constexpr int kRounds = 2000;
  auto reader = [&] {
    for (int i = 0; i < kRounds; ++i) {
      lock.TryAcquire();
      if (readers_inside.fetch_add(1) != 0 || writers_inside.load() != 0) overlaps.fetch_add(1);
      readings += table_version >= 0;
      readers_inside.fetch_sub(1);
      lock.ReleaseSlot();
    }
  };
  auto writer = [&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      lock.LockExclusive();
      if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) overlaps.fetch_add(1);
      ++table_version;
      writers_inside.fetch_sub(1);
      lock.UnlockExclusive();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(reader);
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0) << "a reader and a writer (or two of a kind) were inside together";
  EXPECT_EQ(readings, 3 * kRounds);
  EXPECT_EQ(table_version, 2 * (kRounds / 4));
}

}  // namespace
