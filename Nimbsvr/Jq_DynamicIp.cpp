#include "Nimbsvr/Jq_DynamicIp.h"

#include "platform/clock.h"

template <typename Address>
DynamicIpBlock<Address>::DynamicIpBlock(const DynamicBlockLimits& limits)
    : limits_(limits), base_time_(GetTimeOfDay()), records_(limits.pool_size) {}

template <typename Address>
void DynamicIpBlock<Address>::SetEnabled(bool on) {
  KX_LockGuard hold(lock_);
  enabled_ = on;
}

template <typename Address>
bool DynamicIpBlock<Address>::Reusable(const Record& record, int32_t t) const {
  if (IsFree(record)) return true;
  const int32_t age = t - record.window_start;
  return record.blocked != 0 ? age >= limits_.block_time : age >= limits_.record_window;
}

template <typename Address>
bool DynamicIpBlock<Address>::CheckAndCount(const Address& address) {
  KX_LockGuard hold(lock_);
  if (!enabled_ || records_.empty()) return false;
  const int64_t now = GetTimeOfDay();
  if (now - last_purge_ > 0) PurgeLocked(now);
  const int32_t t = SecondsSinceBase(now);
  for (size_t i = 0; i <= highest_used_; ++i) {
    Record& record = records_[i];
    if (IsFree(record) || !(record.address == address)) continue;
    if (record.blocked != 0) {
      if (t - record.window_start < limits_.block_time) {
        record.last_blocked = t;
        return true;
      }
      record.blocked = 0;
      record.tries = 1;
      record.window_start = t;
      return false;
    }
    if (t - record.window_start >= limits_.record_window) {
      record.tries = 0;
      record.window_start = t;
    }
    if (++record.tries >= limits_.tries) {
      record.blocked = 1;
      record.last_blocked = t;
      return true;
    }
    return false;
  }
  size_t slot = records_.size();
  for (size_t i = 0; i < records_.size() && slot == records_.size(); ++i) {
    if (Reusable(records_[i], t)) slot = i;
  }
  if (slot == records_.size()) slot = GetTickCount() % records_.size();
  if (slot > highest_used_) highest_used_ = slot;
  records_[slot] = Record{address, t, 0, 1, 0};
  return false;
}

template <typename Address>
void DynamicIpBlock<Address>::Purge() {
  KX_LockGuard hold(lock_);
  if (enabled_) PurgeLocked(GetTimeOfDay());
}

template <typename Address>
void DynamicIpBlock<Address>::PurgeLocked(int64_t now) {
  const int32_t t = SecondsSinceBase(now);
  size_t last_kept = 0;
  for (size_t i = 0; i <= highest_used_ && i < records_.size(); ++i) {
    Record& record = records_[i];
    if (IsFree(record)) continue;
    const bool blocked = record.blocked != 0;
    const int32_t age = t - (blocked ? record.last_blocked : record.window_start);
    if (age > (blocked ? limits_.block_time : limits_.record_window)) {
      record = Record{};
    } else {
      last_kept = i;
    }
  }
  highest_used_ = last_kept;
  last_purge_ = now;
}

template <typename Address>
size_t DynamicIpBlock<Address>::RecordsInUse() {
  KX_LockGuard hold(lock_);
  size_t count = 0;
  for (const Record& record : records_) count += IsFree(record) ? 0 : 1;
  return count;
}

template class DynamicIpBlock<uint32_t>;
template class DynamicIpBlock<std::array<uint8_t, 16>>;
