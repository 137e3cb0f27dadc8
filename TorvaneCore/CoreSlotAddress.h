// The remote address of a session slot: 16 bytes, an IPv4 address as a
// host-order u32 in the first four bytes (little-endian, the rest zero) or an
// IPv6 address in network order. Kept as two 64-bit halves that threads read
// without the slot's lock, and compared half by half as the receive threads
// compare it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"

class CoreSlotAddress {
 public:
  void Store(const uint8_t* address16) {
    first_.store(LoadLe64(address16), std::memory_order_relaxed);
    second_.store(LoadLe64(address16 + 8), std::memory_order_relaxed);
  }
  void StoreIpv4(uint32_t address) {
    first_.store(address, std::memory_order_relaxed);
    second_.store(0, std::memory_order_relaxed);
  }
  void Clear() { StoreIpv4(0); }

  void Load(uint8_t* out16) const {
    StoreLe64(out16, first_.load(std::memory_order_relaxed));
    StoreLe64(out16 + 8, second_.load(std::memory_order_relaxed));
  }
  uint32_t Ipv4() const { return static_cast<uint32_t>(first_.load(std::memory_order_relaxed)); }

  bool EqualsIpv4(uint32_t address) const { return Ipv4() == address; }
  bool EqualsIpv6(const uint8_t* address16) const {
    return first_.load(std::memory_order_relaxed) == LoadLe64(address16) &&
           second_.load(std::memory_order_relaxed) == LoadLe64(address16 + 8);
  }

 private:
  std::atomic<uint64_t> first_{0};
  std::atomic<uint64_t> second_{0};
};
