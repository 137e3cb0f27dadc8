// One Jfile transfer slot: sending slots first, then receiving slots.
//
// The open call fills a free slot and marks it used under `lock`; from then
// on only the Jfile thread changes the plain fields, until it frees the slot
// again under `lock`. The host's status and free calls read and set the
// atomics without a lock; the sub-data thread writes `unit_result` (through
// its channel, under the channel's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "TorvaneCore/Gx_File64.h"
#include "base/KX_Lock.h"

struct CoreSubDataChannel;

inline constexpr int32_t kJfileDefaultBlockSize = 4096;

struct CoreJfileSubChannel {
  std::atomic<uint8_t> used{0};
  // Set when the transfer has ended, well or not, and by the host's free
  // call.
  std::atomic<uint8_t> finished{0};
  uint8_t receiving = 0;  // 1 writes the file, 0 reads it
  uint8_t host_byte = 1;  // the host's own, not read by the core
  int32_t speed_limit = 0;  // bytes per second; 4096 or less: none
  int32_t transfer_id = 0;
  int32_t state = 0;  // 0 free, 1 to be opened, 2 head phase, 3 data phase, 4 next block
  std::atomic<int32_t> unit_result{0};  // 0 under way, 1 gone through, -1 failed
  std::atomic<int32_t> end_code{0};     // 888 once the range's end was reached
  std::atomic<int32_t> release{0};      // set by the free call
  int32_t block_number = 0;
  int32_t block_size = kJfileDefaultBlockSize;
  int32_t block_length = 0;
  uint32_t last_hand_off_tick = 0;
  uint32_t start_tick = 0;
  int64_t start_time = 0;  // seconds
  std::atomic<int64_t> bytes_done{0};
  int64_t file_offset = 0;  // the next byte of the range
  int64_t end_offset = 0;
  uint64_t key_words[2] = {};  // as the host gave them
  CoreSubDataChannel* sub_data = nullptr;
  std::unique_ptr<uint8_t[]> block_buffer;  // block size + 32 bytes while open
  torvanecore::Gx_File64 file;
  std::string file_name;
  KX_Lock lock;
};
