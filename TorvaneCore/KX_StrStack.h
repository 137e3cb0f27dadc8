// The core's packet pool: a fixed ring of equal slots, each with a side
// record, filled by the receive threads and drained by the host.
//
// Each slot's length is the only signal between the two sides: the putter
// writes payload and side record first and the nonzero length last (release);
// the getter reads the length first (acquire), copies, and writes 0 last. The
// write position is touched only under the put lock and the read position
// only under the get lock, so one putter and one getter never wait for each
// other. A full ring refuses new packets; nothing overwrites an unread one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/KX_Lock.h"

class KX_StrStack {
 public:
  static constexpr uint16_t kSideSize = 24;

  KX_StrStack() = default;
  KX_StrStack(const KX_StrStack&) = delete;
  KX_StrStack& operator=(const KX_StrStack&) = delete;
  virtual ~KX_StrStack();

  // Drops every packet and sets up `slot_count` empty slots of `slot_size`
  // bytes. False for a count of 0 or when memory runs out (the pool is then
  // not ready and refuses every put and get).
  bool Init(uint64_t slot_count, uint16_t slot_size);
  // Frees the buffers; the pool is not ready afterwards.
  void Clear();

  // Appends one packet with its 24-byte side record. False when the length
  // is 0 or above the slot size, the pool is not ready or full; the packet is
  // then lost.
  bool PutPacket(const uint8_t* payload, uint16_t length, const uint8_t* side);
  // Takes the oldest packet. `length` holds the buffer's capacity on entry
  // and the packet's length on success. False (length unchanged, packet kept)
  // when the pool is not ready, empty, or the packet does not fit.
  bool GetPacket(uint8_t* buffer, uint16_t* length, uint8_t* side);

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  uint64_t SlotCount() const { return slot_count_; }
  uint16_t SlotSize() const { return slot_size_; }

 private:
  void FreeBuffers();

  std::unique_ptr<uint8_t[]> slots_;
  std::unique_ptr<uint8_t[]> sides_;
  std::unique_ptr<std::atomic<uint16_t>[]> lengths_;
  std::atomic<bool> ready_{false};
  uint64_t write_position_ = 0;
  uint64_t read_position_ = 0;
  uint64_t slot_count_ = 0;
  uint16_t slot_size_ = 0;
  KX_Lock put_lock_;
  KX_Lock get_lock_;
};
