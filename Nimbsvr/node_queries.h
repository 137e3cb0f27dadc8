// Small queries over the serving node's tables that the command, daemon and
// work threads share: memory gates and work-slot counts.
#pragma once

#include <cstdint>

#include "platform/memory_status.h"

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

// The command thread's gate before it hands a file to a new work thread:
// false when no slot is left outside the waiting ones, or when free
// physical or virtual memory in MB is not above its minimum (a minimum
// below 1 is not checked); a memory refusal is logged.
bool LowMemoryGuard(const NimbServerValues& values, const MemoryStatus& memory, int32_t slot_count,
                    int32_t waiting_threads);

// Slots alive without an exit request.
int32_t CountLiveWorkThreads(const ZtWorkSlot* slots, int32_t count);
// Of those, the ones not busy or busy without a file task.
int32_t CountWaitingWorkThreads(const ZtWorkSlot* slots, int32_t count);
// Of those, the ones busy with a file task.
int32_t CountBusyWorkThreads(const ZtWorkSlot* slots, int32_t count);
