// One entry of the served-file table. An entry is filled with in use set
// last and freed by clearing it; one thread owns an entry while it is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kFileTaskNameBytes = 208;

struct NimbFileTask {
  std::atomic<uint8_t> in_use{0};
  uint8_t ipv6 = 0;  // the command port's family was IPv6 when it was filled
  int32_t work_slot_token = 0;
  std::atomic<int32_t> work_slot{-1};  // the work slot seeding the file, -1 none
  int32_t own_index = 0;
  int64_t size = 0;
  char display_name[kFileTaskNameBytes] = {};
};

// Prepares entry `index` of a new table.
void InitNimbFileTask(NimbFileTask& task, int32_t index, bool ipv6);
