// A growable byte buffer that keeps its contents zero-terminated: while a
// buffer is held, the bytes held are fewer than its size and a zero byte
// follows them, so they can always be read as a C string. Failures are false
// results; an allocation that fails leaves the object empty (Alloc) or as it
// was (Append).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/heap_bytes.h"

class Jq_Memory {
 public:
  Jq_Memory() = default;
  Jq_Memory(const Jq_Memory&) = delete;
  Jq_Memory& operator=(const Jq_Memory&) = delete;
  virtual ~Jq_Memory() = default;

  // A buffer of exactly `size` bytes holding nothing. The same size as now
  // keeps the buffer and empties it.
  bool Alloc(uint64_t size);
  // Appends the bytes, growing the buffer when they do not fit. `data` may
  // point into this buffer.
  bool Append(const void* data, uint64_t length);
  // Bytes that can still be appended without growing.
  uint64_t FreeRoom() const;
  void Clear();
  void Free();
  uint8_t* GetData() { return data_.get(); }
  const uint8_t* GetData() const { return data_.get(); }
  uint64_t GetLength() const { return held_; }
  uint64_t GetSize() const { return size_; }
  // 0 when no buffer is held or the index is not below the size.
  uint8_t GetByte(uint64_t index) const;
  bool SetLength(uint64_t length);
  bool SetTerminator(uint64_t index);

 private:
  bool Grow(const void* data, uint64_t length);

  HeapBytes data_;
  uint64_t size_ = 0;
  uint64_t held_ = 0;
};
