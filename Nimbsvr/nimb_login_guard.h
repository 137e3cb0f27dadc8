// The command port's brake on password guessing, used by the command
// thread alone. Failed logins are counted per address and node-wide:
// - an address with kAddressFailures failures within kAddressWindowSeconds
//   is refused for kAddressBlockSeconds;
// - kNodeFailures failures node-wide within kNodeWindowSeconds refuse, for
//   kNodeLockSeconds, every password login from an address that has never
//   logged in with a password, so that rotating over addresses gains
//   nothing; addresses that did log in still do.
// A refused login gets the answer of a wrong password and its password is
// never looked at. Failures are logged at most once per kLogIntervalSeconds,
// as one line with their count; the start of a node-wide lock has a line
// of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "base/endpoint.h"

class NimbLoginGuard {
 public:
  static constexpr int32_t kAddressFailures = 5;
  static constexpr int64_t kAddressWindowSeconds = 600;
  static constexpr int64_t kAddressBlockSeconds = 600;
  static constexpr int32_t kNodeFailures = 20;
  static constexpr int64_t kNodeWindowSeconds = 600;
  static constexpr int64_t kNodeLockSeconds = 900;
  static constexpr int64_t kLogIntervalSeconds = 60;
  // Addresses remembered, each table; the least recently seen goes first.
  static constexpr size_t kAddressRecords = 4096;

  // Whether a password login from `peer` is refused now.
  bool Refuses(const Endpoint& peer, int64_t now);
  // A password login from `peer` failed (or was refused).
  void Failed(const Endpoint& peer, int64_t now);
  // A password login from `peer` was accepted.
  void Succeeded(const Endpoint& peer, int64_t now);
  // Writes the line of the failures not logged yet once the interval is
  // over; called on the command thread's check passes.
  void FlushLog(int64_t now);

  bool NodeLocked(int64_t now) const { return now < node_locked_until_; }

 private:
  using Key = std::array<uint8_t, 17>;
  struct Record {
    int64_t seen = 0;  // latest failure or login
    int64_t window_start = 0;
    int32_t failures = 0;
    int64_t blocked_until = 0;
  };
  static Key KeyOf(const Endpoint& peer);
  // Makes room for one more record by dropping the least recently seen.
  static void MakeRoom(std::map<Key, Record>& table);

  std::map<Key, Record> failures_;
  std::map<Key, Record> known_;  // addresses that logged in with a password
  int64_t node_window_start_ = 0;
  int32_t node_failures_ = 0;
  int64_t node_locked_until_ = 0;
  int64_t logged_at_ = 0;
  int64_t unlogged_failures_ = 0;
  Endpoint latest_failure_;
};
