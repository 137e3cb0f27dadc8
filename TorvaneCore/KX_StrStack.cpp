#include "TorvaneCore/KX_StrStack.h"

#include <cstring>
#include <new>

namespace {

template <typename T>
std::unique_ptr<T[]> AllocateZeroed(uint64_t count) {
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]());
}

}  // namespace

KX_StrStack::~KX_StrStack() { Clear(); }

void KX_StrStack::FreeBuffers() {
  ready_.store(false, std::memory_order_release);
  slots_.reset();
  sides_.reset();
  lengths_.reset();
}

void KX_StrStack::Clear() {
  KX_LockGuard hold(put_lock_);
  FreeBuffers();
}

bool KX_StrStack::Init(uint64_t slot_count, uint16_t slot_size) {
  Clear();
  if (slot_count == 0) return false;
  KX_LockGuard hold(put_lock_);
  slot_count_ = slot_count;
  slot_size_ = slot_size;
  write_position_ = 0;
  read_position_ = 0;
  // One spare length and side record past the last slot, as the ring has
  // always been laid out.
  lengths_ = AllocateZeroed<std::atomic<uint16_t>>(slot_count + 1);
  if (!lengths_) return false;
  if (slot_count + 1 > SIZE_MAX / kSideSize) return false;
  sides_ = AllocateZeroed<uint8_t>((slot_count + 1) * kSideSize);
  if (!sides_) return false;
  if (slot_size != 0 && slot_count > SIZE_MAX / slot_size) return false;
  slots_ = AllocateZeroed<uint8_t>(slot_count * slot_size);
  if (!slots_) return false;
  ready_.store(true, std::memory_order_release);
  return true;
}

bool KX_StrStack::PutPacket(const uint8_t* payload, uint16_t length, const uint8_t* side) {
  // A length of 0 marks a free slot: such a put would leave a hole that stops
  // the reader, so it is refused like an oversized one.
  if (length == 0 || length > slot_size_) return false;
  KX_LockGuard hold(put_lock_);
  if (!IsReady()) return false;
  const uint64_t slot = write_position_;
  std::atomic<uint16_t>& slot_length = lengths_[slot];
  if (slot_length.load(std::memory_order_acquire) != 0) return false;
  std::memcpy(&slots_[slot * slot_size_], payload, length);
  std::memcpy(&sides_[slot * kSideSize], side, kSideSize);
  slot_length.store(length, std::memory_order_release);
  write_position_ = slot + 1 == slot_count_ ? 0 : slot + 1;
  return true;
}

bool KX_StrStack::GetPacket(uint8_t* buffer, uint16_t* length, uint8_t* side) {
  if (!IsReady()) return false;
  KX_LockGuard hold(get_lock_);
  if (!IsReady()) return false;
  const uint64_t slot = read_position_;
  std::atomic<uint16_t>& slot_length = lengths_[slot];
  const uint16_t stored = slot_length.load(std::memory_order_acquire);
  if (stored == 0 || *length < stored) return false;
  std::memcpy(buffer, &slots_[slot * slot_size_], stored);
  std::memcpy(side, &sides_[slot * kSideSize], kSideSize);
  *length = stored;
  slot_length.store(0, std::memory_order_release);
  read_position_ = slot + 1 == slot_count_ ? 0 : slot + 1;
  return true;
}
