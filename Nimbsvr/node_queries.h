// Small queries over the serving node's tables that the command, daemon and
// work threads share: memory gates, work-slot counts and a file look-up.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/memory_status.h"

struct NimbFileTask;
struct NimbServerValues;
struct ZtWorkSlot;

// May a new file task start? False when the physical minimum is set (above
// 0) and free physical memory in MB is at most that minimum plus 8;
// otherwise true when the virtual minimum is 0 or less, else only when free
// virtual memory in MB is above the virtual minimum plus 32.
bool CheckMemoryForTask(const NimbServerValues& values, const MemoryStatus& memory);
// May a work thread start a transfer core? True when each minimum is below 1
// or below the free memory of its kind in MB.
bool CheckMemoryForWorkThread(const NimbServerValues& values, const MemoryStatus& memory);

// Slots alive without an exit request.
int32_t CountLiveWorkThreads(const ZtWorkSlot* slots, int32_t count);
// Of those, the ones not busy or busy without a file task.
int32_t CountWaitingWorkThreads(const ZtWorkSlot* slots, int32_t count);
// Of those, the ones busy with a file task.
int32_t CountBusyWorkThreads(const ZtWorkSlot* slots, int32_t count);

// The first entry in use with that size whose display name is equal without
// regard to ASCII case, or -1.
int32_t FindFileTaskBySizeName(const NimbFileTask* tasks, int32_t count, int64_t size, std::string_view name);
