// The per-block state of one task: which 512 KB blocks are finished, which
// one a channel is fetching (and which channel), and each block's length.
// It answers the scheduling questions of the transfer: is a block or the
// whole file finished, which block to fetch next, which of 64 blocks a side
// can offer. Every operation on the table takes the manager's lock; the few
// figures read without it are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/KX_Lock.h"

namespace ztp2p {

struct ZtBlockRecord {
  uint8_t finished;
  uint8_t locked;
  uint16_t locker;  // channel index of the channel fetching the block
  uint32_t length;
};
static_assert(sizeof(ZtBlockRecord) == 8);
static_assert(offsetof(ZtBlockRecord, finished) == 0 && offsetof(ZtBlockRecord, locked) == 1 &&
              offsetof(ZtBlockRecord, locker) == 2 && offsetof(ZtBlockRecord, length) == 4);

class KX_BlockTaskMgr {
 public:
  KX_BlockTaskMgr() = default;
  KX_BlockTaskMgr(const KX_BlockTaskMgr&) = delete;
  KX_BlockTaskMgr& operator=(const KX_BlockTaskMgr&) = delete;
  virtual ~KX_BlockTaskMgr() = default;

  // Builds the table for a file of `file_size` bytes; every non-zero entry
  // of `finished` (one per block, may be empty) marks its block finished.
  bool Init(int64_t file_size, std::span<const int32_t> finished = {});
  void Clear();

  // True when finished, and for an index beyond the last block.
  bool IsBlockFinished(uint32_t index);
  bool IsAllFinished();
  bool LockBlock(uint32_t index, uint16_t locker);
  // Unlocks a block held by `locker`, finished or not. False only for a bad
  // index or no table; releasing twice is harmless.
  bool ReleaseBlock(uint32_t index, uint16_t locker, bool finished);

  // Bit n of the 64-bit bitmap is block start + n; out[0] holds the low 32
  // bits, out[1] the high.
  bool GetFinishedBitmap64(uint32_t start, uint32_t out[2]);
  bool GetBitmapFromNextFinished(uint32_t start, uint32_t out[2], uint32_t* base);
  // Locks the first block of a peer's bitmap (bit n = block base + n) that
  // is neither finished nor locked. The caller's bitmap loses the picked bit
  // and every bit before it, or becomes 0 when nothing can be picked.
  bool PickFromPeerBitmap(uint32_t base, uint16_t locker, uint64_t* bitmap, uint32_t* index);
  // The same, passing over blocks below `floor`.
  bool PickFromPeerBitmapAfter(uint32_t base, uint16_t locker, uint64_t* bitmap, uint32_t floor, uint32_t* index);
  bool FindNextWanted(uint32_t start, uint32_t* index);
  bool FindNextFinished(uint32_t start, uint32_t* index);

  void SetPosition(uint32_t index);
  uint8_t SetOrderMode(uint8_t mode);
  uint32_t GetBlockLength(uint32_t index);

  // Seed mode: every block counts as finished.
  void SetComplete(bool complete) { complete_.store(complete ? 1 : 0); }
  bool IsComplete() const { return complete_.load() != 0; }
  uint32_t BlockCount() const { return block_count_.load(); }
  uint32_t FinishedCount() const { return finished_count_.load(); }
  int64_t FileSize() const { return file_size_.load(); }
  uint32_t Position();
  uint8_t OrderMode();
  // True when some block is neither finished nor locked.
  bool HasUnclaimedBlock();

 private:
  bool IsBlockFinishedLocked(uint32_t index) const;
  void MarkFinishedLocked(uint32_t index);
  uint64_t BitmapFromLocked(uint32_t start) const;
  bool Pick(uint32_t base, uint16_t locker, uint64_t* bitmap, uint64_t floor, uint32_t* index);

  KX_Lock lock_;
  uint8_t order_mode_ = 0;
  std::atomic<uint8_t> complete_{0};
  uint32_t position_ = 0;
  std::vector<ZtBlockRecord> records_;
  std::vector<uint8_t> bitmap_;
  std::atomic<uint32_t> block_count_{0};
  std::atomic<uint32_t> finished_count_{0};
  std::atomic<int64_t> file_size_{0};
};

}  // namespace ztp2p
