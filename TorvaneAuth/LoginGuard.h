// Limits on failed logins, so that guessing a password is slow and nobody's
// guessing keeps a member out.
//
// - One account from one address (an IPv4 address or an IPv6 /64): at most
//   `per_address` failed logins outstanding, one forgiven a minute. Other
//   accounts from the same address are not touched, so one user's typing or
//   one account's guessers never refuse a neighbour behind the same NAT.
// - One account over all addresses it has not logged in from lately: at most
//   `per_account_hour` logins judged an hour (a budget that refills evenly
//   over the hour). When it is spent the account is under attack: the log
//   says so, and logins from such addresses are refused until it refills.
// - An address the account logged in from within kKnownFor is the member's
//   own: its logins are judged whatever the budget, bounded only by the
//   first limit, so a member who mistyped a few times gets in at the next
//   right try and nobody elsewhere can lock it out.
//
// Threads: the receive thread checks and records the built-in accounts; the
// service thread records the database's verdicts. One lock guards all.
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
    uint32_t per_account_hour = 30;
  };
  // An address's failures of one account: one forgiven a minute.
  static constexpr int64_t kForgivePeriod = 60;
  static constexpr int64_t kHour = 3600;
  // How long a successful login makes its address the account's own.
  static constexpr int64_t kKnownFor = 30 * 24 * 3600;
  // Records kept at most in each table. Past them a failure of a new pair
  // is not counted by address (the account's budget still counts it), a
  // new account's budget cannot be kept and its logins from new addresses
  // are refused, and a success is not remembered.
  static constexpr size_t kMostRecords = 100000;
  // Log lines a minute of each kind (refusals and failures; attack
  // notices); the rest are counted in the next.
  static constexpr uint32_t kLinesPerMinute = 20;

  enum class Decision { kJudge, kAddressRefused, kAccountRefused };

  void SetLimits(const Limits& limits);
  // Whether a login of `account` from `from` may be judged at `now`; a
  // login judged from an address that is not the account's own spends one
  // of the account's budget. `line` receives a log line when one is due
  // (else it is left empty).
  Decision Check(const Endpoint& from, std::string_view account, int64_t now, std::string* line);
  // A login of `account` from `from` failed on its password. `line` as
  // above.
  void Failed(const Endpoint& from, std::string_view account, int64_t now, std::string* line);
  // A login of `account` from `from` had the right password: the address
  // becomes the account's own and its failures are forgotten.
  void Succeeded(const Endpoint& from, std::string_view account, int64_t now);
  // The information log's line at start: the limits and how they count.
  std::string SettingsLine() const;

  uint64_t Refused() const;
  uint64_t Failures() const;
  // Every count and record back to none (a fuzz target's inputs each start
  // from the same state).
  void Forget();

 private:
  struct Own {
    int64_t last_success = 0;
    FailureCount failures;
  };
  struct Budget {
    FailureCount spent;
    int64_t noticed = 0;  // when the log last said the account is under attack
  };

  int64_t BudgetPeriod() const { return kHour / limits_.per_account_hour; }
  // The account's own address record of `key`, null when there is none
  // younger than kKnownFor.
  Own* OwnAddress(const std::string& key, int64_t now);
  // Whether `map` can take one more record, after dropping those that
  // hold nothing any longer when it is full.
  template <typename Map, typename Spent>
  static bool Room(Map& map, Spent spent);
  void Line(std::string* line, int64_t now, const char* what, const Endpoint& from, std::string_view account,
            uint32_t count);
  // The under-attack line of `account`, at most one an hour for it.
  bool Notice(std::string* line, Budget& budget, std::string_view account, int64_t now);

  mutable std::mutex lock_;
  Limits limits_;
  // By address and account (AddressAccountKey).
  std::unordered_map<std::string, FailureCount> failures_;
  std::unordered_map<std::string, Own> own_;
  // By account (AccountKeyOf).
  std::unordered_map<std::string, Budget> budgets_;
  uint64_t refused_ = 0;
  uint64_t failures_total_ = 0;
  LogThrottle log_{kLinesPerMinute, 60};
  LogThrottle notices_{kLinesPerMinute, 60};
};
