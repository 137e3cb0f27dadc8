// A fixed-size byte buffer owned by one object (the log file's buffer). An
// allocation that fails leaves the object empty and reports false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/heap_bytes.h"

class Jq_FMemory {
 public:
  Jq_FMemory() = default;
  Jq_FMemory(const Jq_FMemory&) = delete;
  Jq_FMemory& operator=(const Jq_FMemory&) = delete;
  virtual ~Jq_FMemory() = default;

  // Frees any old buffer, then holds exactly `size` bytes (content undefined).
  // False for size 0 or when memory is short; the object is then empty.
  bool Alloc(uint64_t size);
  void Free();
  uint8_t* GetData() { return data_.get(); }
  const uint8_t* GetData() const { return data_.get(); }
  uint64_t GetSize() const { return size_; }
  bool IsValid() const { return valid_; }
  // False when no buffer is held or the index is not below the size.
  bool PutByte(uint64_t index, uint8_t byte);

 private:
  HeapBytes data_;
  uint64_t size_ = 0;
  bool valid_ = false;
};
