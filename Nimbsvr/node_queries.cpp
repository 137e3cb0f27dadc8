#include "Nimbsvr/node_queries.h"

#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_log.h"

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr int64_t kPhysicalMarginMb = 8;
constexpr int64_t kVirtualMarginMb = 32;
constexpr int32_t kMemoryLogLevel = 6;

int64_t Megabytes(uint64_t bytes) { return static_cast<int64_t>(bytes / kMegabyte); }

bool LiveSlot(const ZtWorkSlot& slot) {
  return slot.alive.load(std::memory_order_relaxed) != 0 && slot.exit_request.load(std::memory_order_relaxed) == 0;
}

bool BusyWithTask(const ZtWorkSlot& slot) {
  return slot.busy.load(std::memory_order_relaxed) != 0 && slot.file_task.load(std::memory_order_relaxed) >= 0;
}

}  // namespace

bool CheckMemoryForTask(const NimbServerValues& values, const MemoryStatus& memory) {
  const int64_t physical_minimum = values.Zt_FailStartZtIfPhyMemLessThan;
  if (physical_minimum > 0 && Megabytes(memory.physical_free) <= physical_minimum + kPhysicalMarginMb) return false;
  const int64_t virtual_minimum = values.Zt_FailStartZtIfVirtualMemLessThan;
  return virtual_minimum <= 0 || Megabytes(memory.virtual_free) > virtual_minimum + kVirtualMarginMb;
}

bool CheckMemoryForWorkThread(const NimbServerValues& values, const MemoryStatus& memory) {
  const int64_t physical_minimum = values.Zt_FailStartZtIfPhyMemLessThan;
  const int64_t virtual_minimum = values.Zt_FailStartZtIfVirtualMemLessThan;
  return (physical_minimum < 1 || physical_minimum < Megabytes(memory.physical_free)) &&
         (virtual_minimum < 1 || virtual_minimum < Megabytes(memory.virtual_free));
}

bool LowMemoryGuard(const NimbServerValues& values, const MemoryStatus& memory, int32_t slot_count,
                    int32_t waiting_threads) {
  if (slot_count - waiting_threads <= 0) return false;
  if (values.Zt_FailStartZtIfPhyMemLessThan >= 1 &&
      Megabytes(memory.physical_free) <= values.Zt_FailStartZtIfPhyMemLessThan) {
    NimbLog(kMemoryLogLevel, "Warning: Physical free memory too low , new task denied:%lld\n",
            static_cast<long long>(memory.physical_free));
    return false;
  }
  if (values.Zt_FailStartZtIfVirtualMemLessThan >= 1 &&
      Megabytes(memory.virtual_free) <= values.Zt_FailStartZtIfVirtualMemLessThan) {
    NimbLog(kMemoryLogLevel, "Warning: Virtual free memory too low , new task denied:%lld\n",
            static_cast<long long>(memory.virtual_free));
    return false;
  }
  return true;
}

int32_t CountLiveWorkThreads(const ZtWorkSlot* slots, int32_t count) {
  int32_t live = 0;
  for (int32_t i = 0; i < count; ++i) live += LiveSlot(slots[i]) ? 1 : 0;
  return live;
}

int32_t CountWaitingWorkThreads(const ZtWorkSlot* slots, int32_t count) {
  int32_t waiting = 0;
  for (int32_t i = 0; i < count; ++i) waiting += LiveSlot(slots[i]) && !BusyWithTask(slots[i]) ? 1 : 0;
  return waiting;
}

int32_t CountBusyWorkThreads(const ZtWorkSlot* slots, int32_t count) {
  int32_t busy = 0;
  for (int32_t i = 0; i < count; ++i) busy += LiveSlot(slots[i]) && BusyWithTask(slots[i]) ? 1 : 0;
  return busy;
}
