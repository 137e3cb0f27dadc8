#include "Nimbsvr/PeerTransferQueue.h"

bool PeerTransferQueue::Push(const PeerTransferRequest& request) {
  for (int i = 0; i < kEntries; ++i) {
    if (in_use_[i].load(std::memory_order_acquire) != 0) continue;
    entries_[i] = request;
    in_use_[i].store(1, std::memory_order_release);
    return true;
  }
  return false;
}

bool PeerTransferQueue::Peek(int i, PeerTransferRequest* out) const {
  if (i < 0 || i >= kEntries || in_use_[i].load(std::memory_order_acquire) == 0) return false;
  *out = entries_[i];
  return true;
}

int PeerTransferQueue::InUse() const {
  int count = 0;
  for (const auto& flag : in_use_) count += flag.load(std::memory_order_acquire) != 0 ? 1 : 0;
  return count;
}
