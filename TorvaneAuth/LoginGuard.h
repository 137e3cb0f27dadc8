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
// Every table keeps its records in the order they were last touched and is
// bounded by dropping from the old end, a few at a time, so a check and a
// success cost the same with full tables as with empty ones; no address
// (IPv6 /64) holds more than a small share of any table (kAddressShare,
// kAddressBudgets). Budgets of accounts that no address owns (names nobody
// logged in to lately, among them every made-up one) hold at most half of
// their table, so a flood of made-up names never refuses a member who
// logged in within kKnownFor.
//
// The own addresses with their last success, and the budgets' spent turns,
// outlive the process: Save writes them to a file in the server's home,
// Load reads them back at start.
//
// Threads: the receive thread checks and records the built-in accounts; the
// service thread records the database's verdicts; GuardSaver's thread
// saves. One lock guards all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TorvaneAuth/aged_table.h"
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
  // Records kept at most in each table. Past them a new failure record or
  // own address takes the place of the oldest; a new budget takes the
  // place of the oldest only when that one holds nothing any longer, else
  // the login is refused (a notice says so).
  static constexpr size_t kMostRecords = 100000;
  // Records of one address (IPv6 /64) in the failure and own-address
  // tables at most: past them its new record takes the place of its
  // oldest.
  static constexpr size_t kAddressShare = kMostRecords / 100;
  // Budgets of accounts without an own address at most.
  static constexpr size_t kMostNewAccounts = kMostRecords / 2;
  // Budgets one address (IPv6 /64) started that still hold turns, at most:
  // past them its logins that would start one more are refused. A budget
  // a success gives back goes at once, so what counts are the accounts
  // that failed from the address within the last minutes; 2,048 addresses
  // are needed to fill the budgets of accounts no address owns.
  static constexpr size_t kAddressBudgets = kMostNewAccounts / 2048;
  // Records that hold nothing any longer dropped from a table's old end at
  // most per addition to it.
  static constexpr int kSweepPerCall = 2;
  // Records copied per turn of the lock while saving.
  static constexpr size_t kSaveChunk = 1024;
  // Log lines a minute of each kind (refusals and failures; attack and
  // full-table notices); the rest are counted in the next.
  static constexpr uint32_t kLinesPerMinute = 20;

  enum class Decision { kJudge, kAddressRefused, kAccountRefused };

  struct Sizes {
    size_t failures = 0;
    size_t own = 0;
    size_t budgets = 0;
    size_t new_accounts = 0;
  };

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

  // Writes the own addresses and the spent budgets to `path` (through a
  // file beside it, renamed over it once whole), holding the lock for
  // kSaveChunk records at a time. False with the reason in `why`.
  bool Save(const std::string& path, std::string* why);
  // Reads back what Save wrote, dropping what has expired by `now`; a
  // missing file is an empty one. False with the reason in `why` when the
  // file cannot be read or is not one of these (what was read is kept).
  bool Load(const std::string& path, int64_t now, std::string* why);

  uint64_t Refused() const;
  uint64_t Failures() const;
  Sizes TableSizes() const;
  // Every count and record back to none (a fuzz target's inputs each start
  // from the same state).
  void Forget();

 private:
  struct Own {
    FailureCount failures;  // the record's touched time is the last success
    // The account's count of own addresses (an entry of owned_).
    std::pair<const std::string, uint32_t>* owned = nullptr;
  };
  struct Budget {
    FailureCount spent;
    int64_t noticed = 0;     // when the log last said the account is under attack
    bool new_account = false;  // no address owned the account when it was made
  };
  using FailureTable = AgedTable<FailureCount>;
  using OwnTable = AgedTable<Own>;
  using BudgetTable = AgedTable<Budget>;

  int64_t BudgetPeriod() const { return kHour / limits_.per_account_hour; }
  bool Drained(BudgetTable::Record& budget, int64_t now) const;
  // Drop up to kSweepPerCall records that hold nothing any longer from the
  // table's old end; each addition to a table runs its sweep first.
  void SweepFailures(int64_t now);
  void SweepOwn(int64_t now);
  void SweepBudgets(int64_t now);
  // The account's own address record of `key`, null when there is none
  // younger than kKnownFor.
  OwnTable::Record* OwnAddress(const std::string& key, int64_t now);
  void EraseOwn(OwnTable::Record* record);
  void EraseBudget(BudgetTable::Record* record);
  // One look at an old budget: erased when drained; one that still holds
  // turns (an account under attack) goes to the new end, so that those
  // behind it that hold none come to the old end in their turn.
  void RetireOrRequeue(BudgetTable::Record* budget, int64_t now);
  // A new own address record or failure record of `key`, made room for;
  // null when it cannot be kept.
  OwnTable::Record* AddOwn(const std::string& key, int64_t now);
  FailureTable::Record* AddFailure(const std::string& key, int64_t now);
  // A new budget of `account_key` started from `owner`, null (and `why`
  // set) when there is no room for it.
  BudgetTable::Record* AddBudget(const std::string& account_key, const std::string& owner, int64_t now,
                                 const char** why);
  void Line(std::string* line, int64_t now, const char* what, const Endpoint& from, std::string_view account,
            uint32_t count);
  // The under-attack line of `account`, at most one an hour for it.
  bool Notice(std::string* line, Budget& budget, std::string_view account, int64_t now);
  // The line of a login refused for want of room in the budgets' table, at
  // most one a minute.
  void FullNotice(std::string* line, int64_t now, const char* why, const Endpoint& from, std::string_view account);

  mutable std::mutex lock_;
  Limits limits_;
  // By address and account (AddressAccountKey), owned by the address key.
  FailureTable failures_{kMostRecords};
  OwnTable own_{kMostRecords};
  // By account (AccountKeyOf), owned by the address key that started it.
  BudgetTable budgets_{kMostRecords};
  // Own address records of each account key.
  std::unordered_map<std::string, uint32_t> owned_;
  size_t new_accounts_ = 0;
  uint64_t refused_ = 0;
  uint64_t failures_total_ = 0;
  uint64_t refused_full_ = 0;
  int64_t full_noticed_ = 0;
  LogThrottle log_{kLinesPerMinute, 60};
  LogThrottle notices_{kLinesPerMinute, 60};
};
