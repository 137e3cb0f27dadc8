// The transfer requests of overlay peers that the overlay message thread
// leaves for the command thread to hand to an idle work thread: a fixed set
// of entries, each published by its in-use flag (set last by the message
// thread, cleared by the command thread after use).
#pragma once

#include <atomic>
#include <cstdint>

#include "TorvaneCore/include/CorePacketInfo.h"

struct PeerTransferRequest {
  int32_t file_task = -1;
  int64_t file_size = 0;
  int32_t request_number = 0;
  uint32_t request_code = 0;
  int64_t request_value = 0;
  CorePacketInfo session{};  // names the session to answer
};

class PeerTransferQueue {
 public:
  static constexpr int kEntries = 12;

  // Fills the first free entry; false when all are taken. Message thread.
  bool Push(const PeerTransferRequest& request);
  // Entry `i` when it is in use. Command thread.
  bool Peek(int i, PeerTransferRequest* out) const;
  // Frees entry `i` after use. Command thread.
  void Release(int i) { in_use_[i].store(0, std::memory_order_release); }
  int InUse() const;

 private:
  PeerTransferRequest entries_[kEntries];
  std::atomic<uint8_t> in_use_[kEntries] = {};
};
