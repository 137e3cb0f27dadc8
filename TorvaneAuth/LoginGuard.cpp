#include "TorvaneAuth/LoginGuard.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "TorvaneAuth/AuthUserSlot.h"

namespace {

constexpr size_t kMostLoggedNameBytes = 64;

// The name as a log line may show it: control bytes become '?'.
std::string LoggedName(std::string_view name) {
  std::string out(name.substr(0, kMostLoggedNameBytes));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

uint32_t FailureCount::At(int64_t now, uint32_t amount, int64_t period) {
  if (count == 0 || now < since) since = now;
  const int64_t periods = (now - since) / period;
  if (periods > 0) {
    const uint64_t forgiven = static_cast<uint64_t>(periods) * amount;
    count = forgiven >= count ? 0 : count - static_cast<uint32_t>(forgiven);
    since = count == 0 ? now : since + periods * period;
  }
  return count;
}

void LoginGuard::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> hold(lock_);
  limits_ = limits;
  if (limits_.per_address == 0) limits_.per_address = 1;
  if (limits_.per_account_hour == 0) limits_.per_account_hour = 1;
  if (limits_.per_account_hour > kHour) limits_.per_account_hour = static_cast<uint32_t>(kHour);
}

template <typename Map, typename Spent>
bool LoginGuard::Room(Map& map, Spent spent) {
  if (map.size() < kMostRecords) return true;
  for (auto entry = map.begin(); entry != map.end();) {
    entry = spent(entry->second) ? map.erase(entry) : std::next(entry);
  }
  return map.size() < kMostRecords;
}

LoginGuard::Own* LoginGuard::OwnAddress(const std::string& key, int64_t now) {
  const auto found = own_.find(key);
  if (found == own_.end()) return nullptr;
  if (now - found->second.last_success > kKnownFor) {
    own_.erase(found);
    return nullptr;
  }
  return &found->second;
}

LoginGuard::Decision LoginGuard::Check(const Endpoint& from, std::string_view account, int64_t now,
                                       std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  const std::string key = AddressAccountKey(from, account);
  uint32_t failed = 0;
  Own* own = OwnAddress(key, now);
  if (own != nullptr) {
    failed = own->failures.At(now, 1, kForgivePeriod);
  } else if (const auto found = failures_.find(key); found != failures_.end()) {
    failed = found->second.At(now, 1, kForgivePeriod);
  }
  if (failed >= limits_.per_address) {
    ++refused_;
    Line(line, now, "refused, this address has", from, account, failed);
    return Decision::kAddressRefused;
  }
  if (own != nullptr) return Decision::kJudge;

  const std::string account_key = AccountKeyOf(account);
  auto budget = budgets_.find(account_key);
  if (budget == budgets_.end()) {
    const int64_t period = BudgetPeriod();
    if (Room(budgets_, [&](Budget& b) { return b.spent.At(now, 1, period) == 0; })) {
      budget = budgets_.emplace(account_key, Budget{}).first;
    }
  }
  if (budget == budgets_.end()) {
    ++refused_;
    Line(line, now, "refused, the table of accounts' budgets is full;", from, account, 0);
    return Decision::kAccountRefused;
  }
  const uint32_t spent = budget->second.spent.At(now, 1, BudgetPeriod());
  if (spent >= limits_.per_account_hour) {
    ++refused_;
    if (!Notice(line, budget->second, account, now)) {
      Line(line, now, "refused, the account is under attack; this address has", from, account, failed);
    }
    return Decision::kAccountRefused;
  }
  budget->second.spent.count = spent + 1;
  return Decision::kJudge;
}

void LoginGuard::Failed(const Endpoint& from, std::string_view account, int64_t now, std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  ++failures_total_;
  const std::string key = AddressAccountKey(from, account);
  FailureCount* record = nullptr;
  if (Own* own = OwnAddress(key, now)) {
    record = &own->failures;
  } else if (const auto found = failures_.find(key); found != failures_.end()) {
    record = &found->second;
  } else if (Room(failures_, [&](FailureCount& f) { return f.At(now, 1, kForgivePeriod) == 0; })) {
    record = &failures_[key];
  }
  uint32_t count = 0;
  if (record != nullptr) {
    count = record->At(now, 1, kForgivePeriod) + 1;
    record->count = count;
  }
  Line(line, now, "failed, this address has", from, account, count);
}

void LoginGuard::Succeeded(const Endpoint& from, std::string_view account, int64_t now) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string key = AddressAccountKey(from, account);
  failures_.erase(key);
  if (Own* own = OwnAddress(key, now)) {
    own->last_success = now;
    own->failures = FailureCount{};
    return;
  }
  // The check spent one of the account's budget on a member: it is given
  // back.
  if (const auto budget = budgets_.find(AccountKeyOf(account)); budget != budgets_.end()) {
    FailureCount& spent = budget->second.spent;
    if (spent.At(now, 1, BudgetPeriod()) > 0) --spent.count;
  }
  if (!Room(own_, [&](Own& o) { return now - o.last_success > kKnownFor; })) return;
  own_[key].last_success = now;
}

bool LoginGuard::Notice(std::string* line, Budget& budget, std::string_view account, int64_t now) {
  if (budget.noticed != 0 && now - budget.noticed < kHour && now >= budget.noticed) return false;
  uint64_t held_back = 0;
  if (!notices_.Admit(now, &held_back)) return false;
  budget.noticed = now;
  char text[400];
  std::snprintf(text, sizeof text,
                "Login guard: account \"%s\" is under attack: its %u logins an hour from addresses it has not "
                "logged in from are spent, more from such addresses are refused until one is due every %" PRId64
                " s; its own addresses are judged as before; %" PRIu64 " notices not written before this one\n",
                LoggedName(account).c_str(), limits_.per_account_hour, BudgetPeriod(), held_back);
  line->assign(text);
  return true;
}

void LoginGuard::Line(std::string* line, int64_t now, const char* what, const Endpoint& from,
                      std::string_view account, uint32_t count) {
  uint64_t held_back = 0;
  if (!log_.Admit(now, &held_back)) return;
  char text[400];
  std::snprintf(text, sizeof text,
                "Login guard: login of \"%s\" from %s %s %u failed logins of it lately; %" PRIu64 " failed and %" PRIu64
                " refused in all, %" PRIu64 " lines not written before this one\n",
                LoggedName(account).c_str(), SlotAddressText(from).c_str(), what, count, failures_total_, refused_,
                held_back);
  line->assign(text);
}

std::string LoginGuard::SettingsLine() const {
  std::lock_guard<std::mutex> hold(lock_);
  char text[600];
  std::snprintf(text, sizeof text,
                "Login guard: an address (an IPv6 /64) is refused one account's logins after %u failed logins of "
                "that account, one forgiven a minute (Auth_AddressFailedLogins; it counts each account apart, no "
                "longer all accounts of the address together); an account is judged at most %u logins an hour from "
                "addresses it has not logged in from within %" PRId64 " days, and from those it has as often as "
                "the first limit allows\n",
                limits_.per_address, limits_.per_account_hour, kKnownFor / 86400);
  return text;
}

void LoginGuard::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  failures_.clear();
  own_.clear();
  budgets_.clear();
  refused_ = 0;
  failures_total_ = 0;
  log_ = LogThrottle(kLinesPerMinute, 60);
  notices_ = LogThrottle(kLinesPerMinute, 60);
}

uint64_t LoginGuard::Refused() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_;
}

uint64_t LoginGuard::Failures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failures_total_;
}
