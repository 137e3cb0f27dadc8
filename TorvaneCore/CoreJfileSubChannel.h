// One Jfile transfer slot: sending slots first, then receiving slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TorvaneCore/Gx_File64.h"
#include "base/KX_Lock.h"

struct CoreSubDataChannel;

inline constexpr int32_t kJfileDefaultBlockSize = 4096;

struct CoreJfileSubChannel {
  uint8_t used = 0;
  uint8_t finished = 0;
  uint8_t receiving = 0;
  uint8_t host_byte = 1;
  int32_t speed_limit = 0;
  int32_t transfer_id = 0;
  int32_t state = 0;  // 0 free .. 4 next block
  int32_t unit_result = 0;
  int32_t end_code = 0;
  int32_t release = 0;
  int32_t block_number = 0;
  int32_t block_size = kJfileDefaultBlockSize;
  int32_t block_length = 0;
  uint32_t last_hand_off_tick = 0;
  int64_t start_time = 0;
  int64_t bytes_done = 0;
  int64_t file_offset = 0;
  int64_t end_offset = 0;
  CoreSubDataChannel* sub_data = nullptr;
  std::unique_ptr<uint8_t[]> block_buffer;  // block size + 32 bytes while open
  torvanecore::Gx_File64 file;
  std::string file_name;
  KX_Lock lock;
};
