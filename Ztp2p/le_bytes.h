// Explicit little-endian loads and stores over byte buffers, for file
// layouts and hashes whose byte order is fixed.
#pragma once

#include <cstdint>
#include <cstring>

namespace ztp2p {

inline uint64_t Load64Le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint32_t Load32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void Store64Le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void Store32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A native 64-bit load for hot loops whose result is only XOR-folded; the
// caller maps bytes to lanes with NativeLaneByte.
inline uint64_t LoadNative64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte `i` (0 = lowest address) of a word loaded with LoadNative64.
inline uint8_t NativeLaneByte(uint64_t v, int i) {
  uint8_t bytes[8];
  std::memcpy(bytes, &v, sizeof bytes);
  return bytes[i];
}

inline uint64_t Rotl64(uint64_t v, unsigned n) {
  n &= 63;
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

inline uint32_t Rotl32(uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

}  // namespace ztp2p
