// Limits on failed logins: by the client's address, by the account, and for
// the whole server. Each keeps a count of failures that forgives a number of
// them per period; a login is refused, without asking the database, while
// its address's count is at the address limit. The account and server
// counts refuse only addresses that have failed themselves lately: a member
// typing the right password from an address with no failures is judged
// whatever others guess, so the guard cannot be turned into a lock-out.
//
// Threads: the receive thread checks and records failures of the built-in
// accounts; the service thread records the database's refusals. One lock
// guards everything.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TorvaneAuth/client_keys.h"
#include "base/endpoint.h"
#include "base/log_throttle.h"

// A count that forgives `amount` every `period` seconds.
struct FailureCount {
  uint32_t count = 0;
  int64_t since = 0;  // when the last forgiving was due

  // The count at `now` after what was forgiven.
  uint32_t At(int64_t now, uint32_t amount, int64_t period);
};

class LoginGuard {
 public:
  struct Limits {
    uint32_t per_address = 10;
    uint32_t per_account = 30;
    uint32_t per_node = 600;
  };
  // Forgiving: one failure a minute of an address or account, ten a second
  // of the whole server.
  static constexpr int64_t kForgivePeriod = 60;
  static constexpr uint32_t kNodeForgiveAmount = 10;
  // Records kept at most; past them new addresses and accounts are counted
  // by the server's count alone.
  static constexpr size_t kMostRecords = 100000;
  // Log lines a minute; the rest are counted in the next.
  static constexpr uint32_t kLinesPerMinute = 20;

  enum class Decision { kJudge, kAddressRefused, kAccountRefused, kNodeRefused };

  void SetLimits(const Limits& limits) { limits_ = limits; }
  // Whether a login of `account` from `from` may be judged at `now`.
  // `line` receives a log line for a refusal when the log's limit admits
  // one (else it is left empty).
  Decision Check(const Endpoint& from, std::string_view account, int64_t now, std::string* line);
  // A login of `account` from `from` failed on its password. `line` as
  // above.
  void Failed(const Endpoint& from, std::string_view account, int64_t now, std::string* line);

  uint64_t Refused() const;
  uint64_t Failures() const;
  // Every count and record back to none (a fuzz target's inputs each start
  // from the same state).
  void Forget();

 private:
  uint32_t AddressCount(const AddressKey& key, int64_t now);
  uint32_t AccountCount(const std::string& key, int64_t now);
  template <typename Map, typename Key>
  FailureCount* Record(Map& map, const Key& key, int64_t now);
  template <typename Map>
  void Sweep(Map& map, int64_t now);
  void Line(std::string* line, int64_t now, const char* what, const Endpoint& from, std::string_view account,
            uint32_t count);

  mutable std::mutex lock_;
  Limits limits_;
  std::unordered_map<AddressKey, FailureCount, KeyBytesHash> addresses_;
  std::unordered_map<std::string, FailureCount> accounts_;
  FailureCount node_;
  uint64_t refused_ = 0;
  uint64_t failures_ = 0;
  LogThrottle log_{kLinesPerMinute, 60};
};
