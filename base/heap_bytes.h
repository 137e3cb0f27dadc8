// Heap blocks that report a failed allocation as null instead of throwing,
// so that the buffer classes can turn it into a false result.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct FreeHeapBytes {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};

using HeapBytes = std::unique_ptr<uint8_t, FreeHeapBytes>;

// Null when `size` is 0 or the memory cannot be had.
inline HeapBytes AllocateHeapBytes(uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return HeapBytes();
  return HeapBytes(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
}
