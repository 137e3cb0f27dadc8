#include "base/Jq_FMemory.h"

bool Jq_FMemory::Alloc(uint64_t size) {
  Free();
  data_ = AllocateHeapBytes(size);
  if (!data_) return false;
  size_ = size;
  valid_ = true;
  return true;
}

void Jq_FMemory::Free() {
  data_.reset();
  size_ = 0;
  valid_ = false;
}

bool Jq_FMemory::PutByte(uint64_t index, uint8_t byte) {
  if (!valid_ || index >= size_) return false;
  data_.get()[index] = byte;
  return true;
}
