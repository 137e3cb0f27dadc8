// File hashing: the 64-bit block hash of every 512 KB block, the total hash
// folded from them, the quick hash of at most 3 MB of a file, and the
// hashing of a whole file by one to four worker threads. Stored hash files
// and links depend on these values bit for bit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transfer_formats/zt_types.h"

namespace ztp2p {

// Block hash of `length` bytes: 0 for no data, all ones for a length of 0;
// never 0 otherwise.
uint64_t ZtBlockHash(const void* data, uint32_t length);

// Check byte of a 64-bit value, 1 to 255.
uint8_t ZtFoldCheckByte(uint64_t value);

// Total hash of a block hash list and its fold check word (may be null).
void ZtTotalHashOfBlocks(const uint64_t* hashes, uint32_t count, ZtHash3* total, uint64_t* fold_check);
void ZtTotalHashOfList(const std::vector<uint64_t>& list, ZtHash3* total, uint64_t* fold_check);

// Quick hash of the file at the UTF-8 `path`; `size` (may be null) gets the
// file's length. False for a missing or empty file or a failed read.
bool ZtQuickHashOfFile(const char* path, ZtHash3* quick, int64_t* size);

// Worker result codes.
enum ZtHashWorkerResult : int32_t {
  kHashWorkerDone = 1,
  kHashWorkerNotStarted = -1,
  kHashWorkerNoMemory = -2,
  kHashWorkerOpenFailed = -4,
  kHashWorkerSizeChanged = -5,
  kHashWorkerShortRead = -6,
  kHashWorkerSeekFailed = -7,
};

// Lets the coordinator sleep until a worker changes state.
struct ZtHashSignal {
  std::mutex mutex;
  std::condition_variable changed;
  void Notify();
};

// One hash worker's record, shared by the coordinator and the worker.
struct ZtHashWorker {
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  uint8_t utf8_path = 1;
  uint32_t stride = 1;
  std::atomic<int32_t> result{0};
  uint32_t first_block = 0;
  int64_t expected_size = 0;
  std::vector<uint64_t>* list = nullptr;
  std::string path;
  int32_t* progress = nullptr;  // added to atomically; may be null
  ZtHashSignal* signal = nullptr;
};

// Thread body: hashes blocks first_block, first_block + stride, ... into the
// list; the result goes to the record.
void ZtBlockHashThread(ZtHashWorker& worker);

// Hashes every block of the file. `list` may be null (a private list is
// used). Workers: 1 to 4; 0 or less runs 2, more than 4 runs 4. `progress`
// gets one atomic addition per hashed block; `abort` (may be null) stops the
// hashing when set, and the result is then false.
bool ZtMakeBlockHashList(const char* path, std::vector<uint64_t>* list, uint32_t* block_size, int64_t* file_size,
                         int workers, uint32_t* block_count, int32_t* progress, uint8_t* abort);

}  // namespace ztp2p
