#include "Ztp2p/KX_BlockTaskMgr.h"

#include <new>

#include "transfer_formats/zt_types.h"

namespace ztp2p {
namespace {

constexpr int kBitmapBits = 64;
constexpr uint32_t kGroup = 8;
constexpr uint8_t kFullByte = 0xFF;

bool BitSet(const std::vector<uint8_t>& bitmap, uint64_t index) {
  return (bitmap[index / kGroup] >> (index % kGroup)) & 1;
}

}  // namespace

bool KX_BlockTaskMgr::Init(int64_t file_size, std::span<const int32_t> finished) {
  if (file_size <= 0) return false;
  const uint64_t count = ZtBlockCount(file_size);
  if (count > UINT32_MAX) return false;
  Clear();
  complete_.store(0);
  KX_LockGuard guard(lock_);
  block_count_.store(static_cast<uint32_t>(count));
  file_size_.store(file_size);
  try {
    bitmap_.assign(count / kGroup + 1, 0);
    records_.assign(count, ZtBlockRecord{0, 0, 0, kZtBlockSize});
  } catch (const std::bad_alloc&) {
    records_.clear();
    bitmap_.clear();
    block_count_.store(0);
    file_size_.store(0);
    return false;
  }
  records_.back().length = ZtBlockLength(file_size, count - 1);
  const size_t flagged = finished.size() < count ? finished.size() : count;
  for (size_t i = 0; i < flagged; ++i) {
    if (finished[i] != 0) MarkFinishedLocked(static_cast<uint32_t>(i));
  }
  return true;
}

void KX_BlockTaskMgr::Clear() {
  {
    KX_LockGuard guard(lock_);
    records_.clear();
    records_.shrink_to_fit();
    bitmap_.clear();
    bitmap_.shrink_to_fit();
    block_count_.store(0);
    finished_count_.store(0);
    file_size_.store(0);
  }
  complete_.store(0);
}

void KX_BlockTaskMgr::MarkFinishedLocked(uint32_t index) {
  ZtBlockRecord& r = records_[index];
  if (r.finished) return;
  r.finished = 1;
  r.locked = 0;
  r.locker = 0;
  bitmap_[index / kGroup] |= static_cast<uint8_t>(1u << (index % kGroup));
  finished_count_.fetch_add(1);
}

bool KX_BlockTaskMgr::IsBlockFinishedLocked(uint32_t index) const {
  return index >= records_.size() || records_[index].finished != 0;
}

bool KX_BlockTaskMgr::IsBlockFinished(uint32_t index) {
  KX_LockGuard guard(lock_);
  return IsBlockFinishedLocked(index);
}

bool KX_BlockTaskMgr::IsAllFinished() {
  if (complete_.load()) return true;
  KX_LockGuard guard(lock_);
  if (records_.empty()) return false;
  return finished_count_.load() >= block_count_.load();
}

bool KX_BlockTaskMgr::LockBlock(uint32_t index, uint16_t locker) {
  KX_LockGuard guard(lock_);
  if (finished_count_.load() >= block_count_.load() || index >= records_.size()) return false;
  ZtBlockRecord& r = records_[index];
  if (r.finished || r.locked) return false;
  r.locked = 1;
  r.locker = locker;
  return true;
}

bool KX_BlockTaskMgr::ReleaseBlock(uint32_t index, uint16_t locker, bool finished) {
  KX_LockGuard guard(lock_);
  if (index >= records_.size()) return false;
  ZtBlockRecord& r = records_[index];
  if (!r.finished && r.locked && r.locker == locker) {
    r.locked = 0;
    r.locker = 0;
    if (finished) MarkFinishedLocked(index);
  }
  return true;
}

uint64_t KX_BlockTaskMgr::BitmapFromLocked(uint32_t start) const {
  uint64_t bits = 0;
  for (int n = 0; n < kBitmapBits; ++n) {
    const uint64_t index = uint64_t{start} + n;
    if (index < records_.size() && records_[index].finished) bits |= uint64_t{1} << n;
  }
  return bits;
}

bool KX_BlockTaskMgr::GetFinishedBitmap64(uint32_t start, uint32_t out[2]) {
  const uint32_t count = block_count_.load();
  uint64_t bits = ~uint64_t{0};
  // Without a table nothing is finished, whatever the counters say.
  if (count == 0 || finished_count_.load() < count) {
    KX_LockGuard guard(lock_);
    bits = BitmapFromLocked(start);
  }
  out[0] = static_cast<uint32_t>(bits);
  out[1] = static_cast<uint32_t>(bits >> 32);
  return true;
}

bool KX_BlockTaskMgr::GetBitmapFromNextFinished(uint32_t start, uint32_t out[2], uint32_t* base) {
  uint32_t found = 0;
  if (!FindNextFinished(start, &found)) return false;
  uint64_t bits = 0;
  {
    KX_LockGuard guard(lock_);
    bits = BitmapFromLocked(found);
  }
  out[0] = static_cast<uint32_t>(bits);
  out[1] = static_cast<uint32_t>(bits >> 32);
  *base = found;
  return true;
}

bool KX_BlockTaskMgr::Pick(uint32_t base, uint16_t locker, uint64_t* bitmap, uint64_t floor, uint32_t* index) {
  uint64_t copy = *bitmap;
  if (copy == 0) return false;
  for (int bit = 0; bit < kBitmapBits; ++bit) {
    const uint64_t mask = uint64_t{1} << bit;
    if ((copy & mask) == 0) continue;
    copy &= ~mask;
    const uint64_t candidate = uint64_t{base} + bit;
    if (candidate < floor) continue;
    bool takeable = false;
    {
      KX_LockGuard guard(lock_);
      if (candidate >= records_.size()) {
        *bitmap = 0;
        return false;
      }
      const ZtBlockRecord& r = records_[candidate];
      takeable = !r.finished && !r.locked;
    }
    if (takeable && LockBlock(static_cast<uint32_t>(candidate), locker)) {
      *bitmap = copy;
      *index = static_cast<uint32_t>(candidate);
      return true;
    }
  }
  *bitmap = 0;
  return false;
}

bool KX_BlockTaskMgr::PickFromPeerBitmap(uint32_t base, uint16_t locker, uint64_t* bitmap, uint32_t* index) {
  return Pick(base, locker, bitmap, 0, index);
}

bool KX_BlockTaskMgr::PickFromPeerBitmapAfter(uint32_t base, uint16_t locker, uint64_t* bitmap, uint32_t floor,
                                              uint32_t* index) {
  return Pick(base, locker, bitmap, floor, index);
}

bool KX_BlockTaskMgr::FindNextWanted(uint32_t start, uint32_t* index) {
  KX_LockGuard guard(lock_);
  const uint64_t count = records_.size();
  if (count == 0 || start >= count || finished_count_.load() >= count) return false;
  // In the start's own group a locked block is passed over; further on only
  // the finished bits are looked at.
  const uint64_t group_end = (uint64_t{start} / kGroup + 1) * kGroup;
  for (uint64_t i = start; i < group_end; ++i) {
    if (i >= count) return false;
    if (!records_[i].finished && !records_[i].locked) {
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  for (uint64_t byte = group_end / kGroup; byte < bitmap_.size(); ++byte) {
    if (bitmap_[byte] == kFullByte) continue;
    for (uint32_t bit = 0; bit < kGroup; ++bit) {
      const uint64_t i = byte * kGroup + bit;
      if (BitSet(bitmap_, i)) continue;
      if (i >= count) return false;
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

bool KX_BlockTaskMgr::FindNextFinished(uint32_t start, uint32_t* index) {
  KX_LockGuard guard(lock_);
  const uint64_t count = records_.size();
  if (count == 0 || start >= count) return false;
  if (finished_count_.load() >= count) {
    *index = start;
    return true;
  }
  const uint64_t group_end = (uint64_t{start} / kGroup + 1) * kGroup;
  for (uint64_t i = start; i < group_end && i < count; ++i) {
    if (BitSet(bitmap_, i)) {
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  for (uint64_t byte = group_end / kGroup; byte < bitmap_.size(); ++byte) {
    if (bitmap_[byte] == 0) continue;
    for (uint32_t bit = 0; bit < kGroup; ++bit) {
      const uint64_t i = byte * kGroup + bit;
      if (!BitSet(bitmap_, i)) continue;
      if (i >= count) return false;
      *index = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

void KX_BlockTaskMgr::SetPosition(uint32_t index) {
  KX_LockGuard guard(lock_);
  if (index < records_.size()) position_ = index;
}

uint8_t KX_BlockTaskMgr::SetOrderMode(uint8_t mode) {
  KX_LockGuard guard(lock_);
  order_mode_ = mode;
  return order_mode_;
}

uint32_t KX_BlockTaskMgr::Position() {
  KX_LockGuard guard(lock_);
  return position_;
}

uint8_t KX_BlockTaskMgr::OrderMode() {
  KX_LockGuard guard(lock_);
  return order_mode_;
}

uint32_t KX_BlockTaskMgr::GetBlockLength(uint32_t index) {
  KX_LockGuard guard(lock_);
  return index < records_.size() ? records_[index].length : 0;
}

bool KX_BlockTaskMgr::HasUnclaimedBlock() {
  KX_LockGuard guard(lock_);
  for (const ZtBlockRecord& r : records_) {
    if (!r.finished && !r.locked) return true;
  }
  return false;
}

}  // namespace ztp2p
