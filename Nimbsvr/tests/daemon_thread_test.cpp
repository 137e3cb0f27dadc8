// The daemon thread's pool, stall check and status block, driven through
// its environment: work threads are stand-ins that come up (or not) and end
// (or not) as the test says, and every wait step moves the test clock.
#include "Nimbsvr/DaemonThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <unistd.h>

#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Ztp2p/KX_ZtCore2.h"
#include "platform/clock.h"
#include "tests/rig/net_rig.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kSlots = 12;
constexpr uint32_t kThreadIdBase = 5000;
constexpr uint64_t kMb = 1024 * 1024;

class DaemonPool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t i = 0; i < kSlots; ++i) InitZtWorkSlot(slots_[i], i);
    values_.Zt_ThreadPoolMinimum = 2;
    values_.Zt_ThreadPoolMaximum = 5;
    values_.Zt_FailStartZtIfPhyMemLessThan = 64;
    values_.Zt_FailStartZtIfVirtualMemLessThan = 64;
    ASSERT_TRUE(files_.Allocate(4, false));
    DaemonEnvironment env;
    env.work_slots = slots_;
    env.work_slot_count = kSlots;
    env.values = &values_;
    env.files = &files_;
    env.status_block_name.clear();
    env.memory = [this](MemoryStatus* m) {
      m->physical_free = free_mb_ * kMb;
      m->virtual_free = free_mb_ * kMb;
      return true;
    };
    // A stand-in thread comes up at once unless its slot is in `never_up_`.
    env.start_thread = [this](int32_t i) {
      ++starts_;
      if (never_up_.count(i) == 0) {
        slots_[i].thread_id = kThreadIdBase + i;
        slots_[i].alive = 1;
      }
      return true;
    };
    // The exit message ends a stand-in unless its slot is in `never_ends_`.
    env.post = [this](uint32_t id, uint32_t message) {
      const int32_t i = static_cast<int32_t>(id - kThreadIdBase);
      if (message == kWorkThreadExitMsg && i >= 0 && i < kSlots && never_ends_.count(i) == 0) slots_[i].alive = 0;
      return true;
    };
    env.wait_step = [this](uint32_t ms) {
      waited_ms_ += ms;
      TestClock::Advance(ms);
    };
    // The data sessions the stall check sees on a transfer core now.
    env.core_sessions = [this](ZtCoreHandle*) { return core_sessions_; };
    daemon_.SetEnvironment(env);
  }
  void TearDown() override { TestClock::Reset(); }

  void MakeIdle(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      slots_[i].alive = 1;
      slots_[i].thread_id = kThreadIdBase + i;
    }
  }
  int32_t Idle() const {
    int32_t n = 0;
    for (const ZtWorkSlot& s : slots_) n += s.alive && !s.busy && !s.exit_request ? 1 : 0;
    return n;
  }

  ZtWorkSlot slots_[kSlots];
  NimbServerValues values_;
  NimbFileTable files_;
  DaemonThread daemon_;
  uint64_t free_mb_ = 4096;
  int starts_ = 0;
  uint64_t waited_ms_ = 0;
  uint32_t core_sessions_ = 0;
  std::set<int32_t> never_up_;
  std::set<int32_t> never_ends_;
};

TEST_F(DaemonPool, GrowsAndShrinksByTheIdleCount) {
  struct Case {
    int32_t idle_before, idle_after;
  };
  // Minimum 2, maximum 5: at or below 2 idle it starts max(1, 5 - idle - 1);
  // above 5 it retires max(1, idle - 5 - 1); between, nothing.
  const Case cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 3}, {5, 5}, {6, 5}, {8, 6}, {12, 6}};
  for (const Case& c : cases) {
    for (int32_t i = 0; i < kSlots; ++i) InitZtWorkSlot(slots_[i], i);
    MakeIdle(c.idle_before);
    daemon_.BalancePool();
    EXPECT_EQ(Idle(), c.idle_after) << "idle before: " << c.idle_before;
  }
}

TEST_F(DaemonPool, BusyThreadsAreNeitherIdleNorRetired) {
  MakeIdle(9);
  for (int32_t i = 0; i < 4; ++i) slots_[i].busy = 1;  // 5 idle: within the bounds
  daemon_.BalancePool();
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(slots_[i].alive.load(), 1) << i;
  EXPECT_EQ(starts_, 0);
}

TEST_F(DaemonPool, LowMemoryStartsNoThread) {
  free_mb_ = 63;  // below both minimums of 64 MB
  daemon_.BalancePool();
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(Idle(), 0);
  free_mb_ = 64;
  daemon_.BalancePool();
  EXPECT_EQ(Idle(), 4);
}

TEST_F(DaemonPool, ThreadThatNeverComesUpLeavesItsSlotUnusable) {
  never_up_ = {1};
  daemon_.BalancePool();
  // Slot 0 came up, slot 1 never did: the pass gave up after 100 s of the
  // test clock and stopped adding.
  EXPECT_EQ(slots_[0].alive.load(), 1);
  EXPECT_TRUE(daemon_.SlotUnusable(1));
  EXPECT_FALSE(daemon_.SlotUnusable(0));
  EXPECT_EQ(waited_ms_, uint64_t{DaemonThread::kThreadStartSteps - 1} * DaemonThread::kThreadStartStepMs);
  EXPECT_EQ(Idle(), 1);
  // The next pass passes the slot by and fills the pool with the others.
  const int before = starts_;
  daemon_.BalancePool();
  EXPECT_EQ(starts_ - before, 3);
  EXPECT_EQ(slots_[1].alive.load(), 0);
  EXPECT_EQ(Idle(), 4);
}

TEST_F(DaemonPool, ThreadThatNeverEndsLeavesItsSlotUnusable) {
  MakeIdle(9);
  never_ends_ = {0};
  daemon_.BalancePool();
  // Slot 0 was asked and waited for 10 s of the test clock, then left; the
  // pass stopped retiring.
  EXPECT_TRUE(daemon_.SlotUnusable(0));
  EXPECT_EQ(slots_[0].alive.load(), 1) << "the thread was never ended from outside";
  EXPECT_EQ(Idle(), 8);
  // The pool goes on with the others: 8 idle, two more are retired.
  daemon_.BalancePool();
  EXPECT_EQ(Idle(), 6);
  EXPECT_TRUE(daemon_.SlotUnusable(0));
  EXPECT_EQ(slots_[0].alive.load(), 1);
}

class DaemonStallCheck : public DaemonPool {
 protected:
  // Slot 0 busy with table entry 0 through a transfer core.
  void MakeTransfer(int64_t load_ago, int64_t request_ago, uint32_t sessions) {
    const int64_t now = GetTimeOfDay();
    ZtWorkSlot& slot = slots_[0];
    slot.alive = 1;
    slot.busy = 1;
    slot.file_task = 0;
    slot.started_by = kStartedNormally;
    slot.last_request_time = now - request_ago;
    slot.speed_sample_time = now;
    slot.core.reset(TZT2_CreateP2PCore());
    core_sessions_ = sessions;
    files_.Entry(0).work_slot = 0;
    files_.Entry(0).load_time = now - load_ago;
  }
};

TEST_F(DaemonStallCheck, TransferWithoutSessionsStopsOnlyWhenOldEnough) {
  struct Case {
    int64_t load_ago, request_ago;
    int32_t started_by;
    bool stopped;
  };
  const Case cases[] = {
      {80, 70, kStartedNormally, true},
      {79, 70, kStartedNormally, false},  // file loaded too recently
      {80, 69, kStartedNormally, false},  // slot asked too recently
      {80, 70, kStartedWithChannels, false},
      {-30, 70, kStartedNormally, false},  // a load time in the future counts as now
  };
  for (const Case& c : cases) {
    MakeTransfer(c.load_ago, c.request_ago, 0);
    slots_[0].stop_task = 0;
    slots_[0].started_by = c.started_by;
    EXPECT_EQ(daemon_.KillStalledZtTasks(), c.stopped ? 1 : 0) << c.load_ago << " " << c.request_ago;
    EXPECT_EQ(slots_[0].stop_task.load(), c.stopped ? 1 : 0);
  }
}

TEST_F(DaemonStallCheck, SlowTransferStopsAtTheThirdStrike) {
  values_.Zt_StopIfSpeedLessThan = 2048;
  MakeTransfer(100, 100, 2);
  std::atomic<int64_t>& sent = slots_[0].core->net.sentBytes;
  // One minute at 4096 B/s is fast enough and clears the strikes.
  for (int64_t rate : {1000, 1000, 4096, 1000, 1000}) {
    TestClock::Advance(60'000);
    sent += rate * 60;
    EXPECT_EQ(daemon_.KillStalledZtTasks(), 0) << rate;
  }
  TestClock::Advance(60'000);
  sent += 2048 * 60;  // not above the limit: the third strike in a row
  EXPECT_EQ(daemon_.KillStalledZtTasks(), 1);
  EXPECT_EQ(slots_[0].stop_task.load(), 1);
}

TEST_F(DaemonStallCheck, SpeedLimitBelow1024DisablesOnlyTheSpeedCheck) {
  values_.Zt_StopIfSpeedLessThan = 1023;
  MakeTransfer(100, 100, 2);
  for (int i = 0; i < 4; ++i) {
    TestClock::Advance(60'000);
    EXPECT_EQ(daemon_.KillStalledZtTasks(), 0);
  }
  core_sessions_ = 0;  // the last session ended
  EXPECT_EQ(daemon_.KillStalledZtTasks(), 1);
}

TEST(NimbStatusBlockWords, OverlayWordsOnlyWhileTheCoreRunsAndBytesOnRequest) {
  auto block = std::make_unique<NimbStatusBlock>();
  std::memset(static_cast<void*>(block.get()), 0, sizeof *block);
  NimbStatusFigures f;
  f.open_sessions = 3;
  f.files_in_use = 4;
  f.private_mode = true;
  f.max_pasv_channel = 128;
  f.overlay_logins = 9;
  f.bytes_sent = 1234;
  block->command = kNimbCommandReloadList;
  WriteNimbStatusBlock(*block, f, false);
  EXPECT_EQ(block->version, kNimbStatusVersion);
  EXPECT_EQ(block->open_sessions, 3);
  EXPECT_EQ(block->files_in_use, 4);
  EXPECT_EQ(block->private_mode, 1);
  EXPECT_EQ(block->max_pasv_channel, 0) << "an overlay figure while the core does not run";
  EXPECT_EQ(block->overlay_logins, 0);
  EXPECT_EQ(block->bytes_sent, 0) << "the bytes word outside its update";
  EXPECT_EQ(block->command, kNimbCommandReloadList) << "the node never writes the command word";
  f.core_runs = true;
  WriteNimbStatusBlock(*block, f, true);
  EXPECT_EQ(block->max_pasv_channel, 128);
  EXPECT_EQ(block->overlay_logins, 9);
  EXPECT_EQ(block->bytes_sent, 1234);
  EXPECT_EQ(NimbStatusTakeCommand(*block), kNimbCommandReloadList);
  EXPECT_EQ(block->command, 0);
}

// The daemon thread itself with short passes: its block, its command word
// and its pool.
TEST(DaemonThreadConcurrent, PublishesTheBlockAndTakesEachCommandOnce) {
  ZtWorkSlot slots[4];
  for (int32_t i = 0; i < 4; ++i) InitZtWorkSlot(slots[i], i);
  NimbServerValues values;
  values.Zt_ThreadPoolMinimum = 0;
  values.Zt_ThreadPoolMaximum = 3;
  std::atomic<int> reloads{0};
  std::atomic<int64_t> sessions{7};
  DaemonEnvironment env;
  env.work_slots = slots;
  env.work_slot_count = 4;
  env.values = &values;
  env.status_block_name = "Global\\NimbDaemonTest_" + std::to_string(getpid());
  env.pass_ms = 20;
  env.memory = [](MemoryStatus* m) {
    m->physical_free = m->virtual_free = 1ull << 40;
    return true;
  };
  env.start_thread = [&](int32_t i) {
    slots[i].thread_id = kThreadIdBase + i;
    slots[i].alive = 1;
    return true;
  };
  env.post = [&](uint32_t id, uint32_t message) {
    if (message == kWorkThreadExitMsg && id >= kThreadIdBase && id < kThreadIdBase + 4) slots[id - kThreadIdBase].alive = 0;
    return true;
  };
  env.figures = [&] {
    NimbStatusFigures f;
    f.open_sessions = sessions.load();
    return f;
  };
  env.reload_list = [&] { ++reloads; };
  DaemonThread daemon;
  daemon.SetEnvironment(env);
  ASSERT_TRUE(daemon.Start(1 << 20, false));

  Jq_WinMapFile reader;
  reader.SetName(env.status_block_name.c_str());
  reader.SetCreateMode(false);
  reader.SetAccess(Jq_WinMapFile::kFileMapWrite);
  ASSERT_TRUE(rig::WaitUntil([&] { return reader.Open(); }, 10s));
  auto* block = static_cast<NimbStatusBlock*>(reader.GetView());
  ASSERT_TRUE(rig::WaitUntil([&] { return NimbStatusLoad(block->version) == kNimbStatusVersion; }, 10s));
  EXPECT_EQ(NimbStatusLoad(block->build_64bit), 1);
  EXPECT_EQ(NimbStatusLoad(block->open_sessions), 7);
  sessions = 9;
  EXPECT_TRUE(rig::WaitUntil([&] { return NimbStatusLoad(block->open_sessions) == 9; }, 10s));
  // A command other than the reload is cleared without effect.
  NimbStatusStore(block->command, 7);
  EXPECT_TRUE(rig::WaitUntil([&] { return NimbStatusLoad(block->command) == 0; }, 10s));
  EXPECT_EQ(reloads.load(), 0);
  NimbStatusStore(block->command, kNimbCommandReloadList);
  EXPECT_TRUE(rig::WaitUntil([&] { return reloads.load() == 1; }, 10s));
  EXPECT_EQ(NimbStatusLoad(block->command), 0);
  // The pool was filled to maximum - 1 idle threads.
  EXPECT_TRUE(rig::WaitUntil([&] { return slots[0].alive && slots[1].alive; }, 10s));
  EXPECT_EQ(slots[2].alive.load(), 0);

  daemon.Stop(20);
  EXPECT_EQ(NimbStatusLoad(block->version), 0) << "a stopped daemon leaves a block that reads not ready";
  for (const ZtWorkSlot& s : slots) EXPECT_EQ(s.exit_request.load(), 1);
}

}  // namespace
