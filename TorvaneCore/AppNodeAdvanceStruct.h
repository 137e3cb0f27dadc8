// The host's further node data, kept in every port slot only.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppNodeAdvanceStruct {
  uint8_t bytes[112];
};
static_assert(sizeof(AppNodeAdvanceStruct) == 112);

inline constexpr size_t kAppPortLoadOffset = 80;  // u32 load figure
inline constexpr size_t kAppUserIdOffset = 96;    // u64 user id
