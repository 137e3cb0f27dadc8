#include "base/Jq_Memory.h"

#include <cstring>

namespace {
// Growth doubles the size; sizes beyond this cannot be doubled safely.
constexpr uint64_t kMaxGrowableSize = UINT64_MAX / 4;
}  // namespace

bool Jq_Memory::Alloc(uint64_t size) {
  if (size == 0) return false;
  if (data_ && size == size_) {
    held_ = 0;
    data_.get()[0] = 0;
    return true;
  }
  Free();
  data_ = AllocateHeapBytes(size);
  if (!data_) return false;
  size_ = size;
  held_ = 0;
  data_.get()[0] = 0;
  return true;
}

bool Jq_Memory::Append(const void* data, uint64_t length) {
  if (data == nullptr || length == 0) return false;
  if (!data_) {
    if (length >= kMaxGrowableSize || !Alloc(length + 1)) return false;
  }
  if (length >= size_ - held_) return Grow(data, length);
  // memmove: the bytes may come from this very buffer.
  std::memmove(data_.get() + held_, data, static_cast<size_t>(length));
  held_ += length;
  data_.get()[held_] = 0;
  return true;
}

bool Jq_Memory::Grow(const void* data, uint64_t length) {
  if (size_ >= kMaxGrowableSize || length >= kMaxGrowableSize) return false;
  const uint64_t new_size = length < size_ ? 2 * size_ : 2 * size_ + length + 1;
  HeapBytes grown = AllocateHeapBytes(new_size);
  if (!grown) return false;
  std::memcpy(grown.get(), data_.get(), static_cast<size_t>(held_));
  // Copied before the old buffer goes, in case `data` lies inside it.
  std::memcpy(grown.get() + held_, data, static_cast<size_t>(length));
  data_ = std::move(grown);
  size_ = new_size;
  held_ += length;
  data_.get()[held_] = 0;
  return true;
}

uint64_t Jq_Memory::FreeRoom() const {
  if (held_ >= size_) return 0;
  return size_ - held_ - 1;
}

void Jq_Memory::Clear() {
  held_ = 0;
  if (data_) data_.get()[0] = 0;
}

void Jq_Memory::Free() {
  data_.reset();
  size_ = 0;
  held_ = 0;
}

uint8_t Jq_Memory::GetByte(uint64_t index) const {
  if (!data_ || index >= size_) return 0;
  return data_.get()[index];
}

bool Jq_Memory::SetLength(uint64_t length) {
  if (!data_ || length >= size_) return false;
  held_ = length;
  data_.get()[length] = 0;
  return true;
}

bool Jq_Memory::SetTerminator(uint64_t index) {
  if (!data_ || index >= size_) return false;
  data_.get()[index] = 0;
  return true;
}
