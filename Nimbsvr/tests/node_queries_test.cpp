#include "Nimbsvr/node_queries.h"

#include <gtest/gtest.h>

#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"

namespace {

constexpr uint64_t kMb = 1024 * 1024;

TEST(NodeQueries, MemoryGatesAtTheirMargins) {
  NimbServerValues values;
  values.Zt_FailStartZtIfPhyMemLessThan = 100;
  values.Zt_FailStartZtIfVirtualMemLessThan = 64;
  struct Case {
    uint64_t physical_mb, virtual_mb;
    bool task, work_thread;
  };
  const Case cases[] = {
      {108, 1000, false, true},  // 8 MB above the physical minimum
      {109, 1000, true, true},
      {100, 1000, false, false},
      {109, 96, false, true},  // virtual: not above minimum + 32
      {109, 97, true, true},
      {109, 64, false, false},
  };
  for (const Case& c : cases) {
    MemoryStatus memory;
    memory.physical_free = c.physical_mb * kMb;
    memory.virtual_free = c.virtual_mb * kMb;
    EXPECT_EQ(CheckMemoryForTask(values, memory), c.task) << c.physical_mb << " " << c.virtual_mb;
    EXPECT_EQ(CheckMemoryForWorkThread(values, memory), c.work_thread) << c.physical_mb << " " << c.virtual_mb;
  }
  values.Zt_FailStartZtIfPhyMemLessThan = 0;
  values.Zt_FailStartZtIfVirtualMemLessThan = 0;
  EXPECT_TRUE(CheckMemoryForTask(values, MemoryStatus{}));
  EXPECT_TRUE(CheckMemoryForWorkThread(values, MemoryStatus{}));
}

TEST(NodeQueries, WorkSlotCounts) {
  ZtWorkSlot slots[5];
  for (int i = 0; i < 5; ++i) InitZtWorkSlot(slots[i], i);
  slots[0].alive = 1;  // waiting
  slots[1].alive = 1;  // busy with a task
  slots[1].busy = 1;
  slots[1].file_task = 3;
  slots[2].alive = 1;  // busy without a task: waiting
  slots[2].busy = 1;
  slots[3].alive = 1;  // asked to exit
  slots[3].exit_request = 1;
  EXPECT_EQ(CountLiveWorkThreads(slots, 5), 3);
  EXPECT_EQ(CountWaitingWorkThreads(slots, 5), 2);
  EXPECT_EQ(CountBusyWorkThreads(slots, 5), 1);
}

TEST(NodeQueries, LowMemoryGuardWantsASlotBeyondTheWaitingOnesAndMemory) {
  NimbServerValues values;
  values.Zt_FailStartZtIfPhyMemLessThan = 100;
  values.Zt_FailStartZtIfVirtualMemLessThan = 64;
  MemoryStatus memory;
  memory.physical_free = 101 * kMb;
  memory.virtual_free = 65 * kMb;
  EXPECT_TRUE(LowMemoryGuard(values, memory, 5, 4));
  EXPECT_FALSE(LowMemoryGuard(values, memory, 5, 5)) << "every slot waits already";
  memory.physical_free = 100 * kMb;
  EXPECT_FALSE(LowMemoryGuard(values, memory, 5, 0)) << "physical memory at its minimum";
  memory.physical_free = 101 * kMb;
  memory.virtual_free = 64 * kMb;
  EXPECT_FALSE(LowMemoryGuard(values, memory, 5, 0)) << "virtual memory at its minimum";
  values.Zt_FailStartZtIfPhyMemLessThan = 0;
  values.Zt_FailStartZtIfVirtualMemLessThan = 0;
  EXPECT_TRUE(LowMemoryGuard(values, MemoryStatus{}, 5, 0)) << "minimums below 1 are not checked";
}

}  // namespace
