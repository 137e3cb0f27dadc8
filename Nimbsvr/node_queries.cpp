#include "Nimbsvr/node_queries.h"

#include <cstring>
#include <strings.h>

#include "Nimbsvr/NimbConfig.h"
#include "Nimbsvr/NimbFileTask.h"
#include "Nimbsvr/ZtWorkSlot.h"

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr int64_t kPhysicalMarginMb = 8;
constexpr int64_t kVirtualMarginMb = 32;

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

int32_t FindFileTaskBySizeName(const NimbFileTask* tasks, int32_t count, int64_t size, std::string_view name) {
  for (int32_t i = 0; i < count; ++i) {
    const NimbFileTask& task = tasks[i];
    if (task.in_use.load(std::memory_order_acquire) == 0 || task.size != size) continue;
    const size_t length = strnlen(task.display_name, sizeof task.display_name);
    if (length == name.size() && strncasecmp(task.display_name, name.data(), length) == 0) return i;
  }
  return -1;
}
