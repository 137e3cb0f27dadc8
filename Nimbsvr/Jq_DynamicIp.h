// Dynamic blocking of the command port: every connection attempt of an
// address is counted, and an address that makes its third attempt within two
// minutes of its first is refused until five minutes after that first
// attempt; the first attempt after that admits it again and starts a new
// count. One object per IP family; the records live in a fixed pool and the
// oldest expired ones are reused, or, with none expired, one picked by the
// tick count.
//
// Time is the program clock's (platform/clock.h) in whole seconds, counted
// from the object's making, so tests move it with TestClock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/KX_Lock.h"

struct DynamicBlockLimits {
  size_t pool_size = 1024;
  int32_t record_window = 120;  // seconds in which the tries are counted
  int32_t block_time = 300;     // seconds an address stays refused after its window began
  uint16_t tries = 3;           // the attempt that is refused
};

template <typename Address>
class DynamicIpBlock {
 public:
  explicit DynamicIpBlock(const DynamicBlockLimits& limits = {});
  virtual ~DynamicIpBlock() = default;
  DynamicIpBlock(const DynamicIpBlock&) = delete;
  DynamicIpBlock& operator=(const DynamicIpBlock&) = delete;

  void SetEnabled(bool on);
  // Counts one attempt of `address`; true when it must be refused. Always
  // false while disabled.
  bool CheckAndCount(const Address& address);
  // Drops the records whose time is over.
  void Purge();
  // Records in use (for tests and reports).
  size_t RecordsInUse();

 private:
  struct Record {
    Address address{};  // all zero: free
    int32_t window_start = 0;
    int32_t last_blocked = 0;
    uint16_t tries = 0;
    int16_t blocked = 0;
  };

  bool IsFree(const Record& record) const { return record.address == Address{}; }
  bool Reusable(const Record& record, int32_t t) const;
  void PurgeLocked(int64_t now);
  int32_t SecondsSinceBase(int64_t now) const { return static_cast<int32_t>(now - base_time_); }

  const DynamicBlockLimits limits_;
  KX_Lock lock_;  // guards everything below; taken by the listen and command threads
  bool enabled_ = false;
  int64_t base_time_ = 0;
  int64_t last_purge_ = 0;
  size_t highest_used_ = 0;
  std::vector<Record> records_;
};

// IPv4 addresses in host order; IPv6 addresses as their 16 bytes.
using Jq_DynamicIp = DynamicIpBlock<uint32_t>;
using Jq_DynamicIpV6 = DynamicIpBlock<std::array<uint8_t, 16>>;
