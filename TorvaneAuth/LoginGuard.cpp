#include "TorvaneAuth/LoginGuard.h"

#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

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

bool LoginGuard::Drained(BudgetTable::Record& budget, int64_t now) const {
  const int64_t noticed = budget.value.noticed;
  return budget.value.spent.At(now, 1, BudgetPeriod()) == 0 &&
         (noticed == 0 || now < noticed || now - noticed >= kHour);
}

void LoginGuard::SweepFailures(int64_t now) {
  for (int i = 0; i < kSweepPerCall; ++i) {
    FailureTable::Record* oldest = failures_.Oldest();
    if (oldest == nullptr || oldest->value.At(now, 1, kForgivePeriod) != 0) break;
    failures_.Erase(oldest);
  }
}

void LoginGuard::SweepOwn(int64_t now) {
  for (int i = 0; i < kSweepPerCall; ++i) {
    OwnTable::Record* oldest = own_.Oldest();
    if (oldest == nullptr || now - oldest->touched <= kKnownFor) break;
    EraseOwn(oldest);
  }
}

// Each look costs the same, whether it erases or requeues.
void LoginGuard::SweepBudgets(int64_t now) {
  for (int i = 0; i < kSweepPerCall; ++i) {
    BudgetTable::Record* oldest = budgets_.Oldest();
    if (oldest == nullptr) break;
    RetireOrRequeue(oldest, now);
  }
}

void LoginGuard::RetireOrRequeue(BudgetTable::Record* budget, int64_t now) {
  if (Drained(*budget, now)) {
    EraseBudget(budget);
  } else {
    budgets_.Touch(budget, budget->touched);
  }
}

LoginGuard::OwnTable::Record* LoginGuard::OwnAddress(const std::string& key, int64_t now) {
  OwnTable::Record* found = own_.Find(key);
  if (found == nullptr) return nullptr;
  if (now - found->touched > kKnownFor) {
    EraseOwn(found);
    return nullptr;
  }
  return found;
}

void LoginGuard::EraseOwn(OwnTable::Record* record) {
  if (auto* owned = record->value.owned; owned != nullptr && --owned->second == 0) owned_.erase(owned->first);
  own_.Erase(record);
}

void LoginGuard::EraseBudget(BudgetTable::Record* record) {
  if (record->value.new_account) --new_accounts_;
  budgets_.Erase(record);
}

LoginGuard::OwnTable::Record* LoginGuard::AddOwn(const std::string& key, int64_t now) {
  SweepOwn(now);
  const std::string owner = key.substr(0, sizeof(AddressKey::bytes));
  if (own_.OwnerCount(owner) >= kAddressShare) {
    EraseOwn(own_.OwnerOldest(owner));
  } else if (own_.Size() >= kMostRecords) {
    EraseOwn(own_.Oldest());
  }
  OwnTable::Record* record = own_.Add(key, owner, now);
  if (record == nullptr || record->value.owned != nullptr) return record;
  const auto owned = owned_.try_emplace(key.substr(sizeof(AddressKey::bytes)), 0).first;
  ++owned->second;
  record->value.owned = &*owned;
  return record;
}

LoginGuard::FailureTable::Record* LoginGuard::AddFailure(const std::string& key, int64_t now) {
  SweepFailures(now);
  const std::string owner = key.substr(0, sizeof(AddressKey::bytes));
  if (failures_.OwnerCount(owner) >= kAddressShare) {
    failures_.Erase(failures_.OwnerOldest(owner));
  } else if (failures_.Size() >= kMostRecords) {
    failures_.Erase(failures_.Oldest());
  }
  return failures_.Add(key, owner, now);
}

LoginGuard::BudgetTable::Record* LoginGuard::AddBudget(const std::string& account_key, const std::string& owner,
                                                       int64_t now, const char** why) {
  SweepBudgets(now);
  const bool new_account = owned_.find(account_key) == owned_.end();
  for (int i = 0; i < kSweepPerCall && budgets_.OwnerCount(owner) >= kAddressBudgets; ++i)
    RetireOrRequeue(budgets_.OwnerOldest(owner), now);
  if (budgets_.OwnerCount(owner) >= kAddressBudgets) {
    *why = "this address started the budgets of too many accounts lately";
    return nullptr;
  }
  if (new_account && new_accounts_ >= kMostNewAccounts) {
    *why = "the budgets of accounts that no address owns are all in use";
    return nullptr;
  }
  if (budgets_.Size() >= kMostRecords) {
    *why = "the table of accounts' budgets is full";
    return nullptr;
  }
  BudgetTable::Record* record = budgets_.Add(account_key, owner, now);
  if (record == nullptr) {
    *why = "the account's budget cannot be kept";
    return nullptr;
  }
  record->value = Budget{};
  record->value.new_account = new_account;
  if (new_account) ++new_accounts_;
  return record;
}

LoginGuard::Decision LoginGuard::Check(const Endpoint& from, std::string_view account, int64_t now,
                                       std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  const std::string key = AddressAccountKey(from, account);
  uint32_t failed = 0;
  OwnTable::Record* own = OwnAddress(key, now);
  if (own != nullptr) {
    failed = own->value.failures.At(now, 1, kForgivePeriod);
  } else if (FailureTable::Record* found = failures_.Find(key)) {
    failed = found->value.At(now, 1, kForgivePeriod);
  }
  if (failed >= limits_.per_address) {
    ++refused_;
    Line(line, now, "refused, this address has", from, account, failed);
    return Decision::kAddressRefused;
  }
  if (own != nullptr) return Decision::kJudge;

  const std::string account_key = key.substr(sizeof(AddressKey::bytes));
  BudgetTable::Record* budget = budgets_.Find(account_key);
  if (budget == nullptr) {
    const char* why = "";
    budget = AddBudget(account_key, key.substr(0, sizeof(AddressKey::bytes)), now, &why);
    if (budget == nullptr) {
      ++refused_;
      ++refused_full_;
      FullNotice(line, now, why, from, account);
      if (line->empty()) Line(line, now, "refused for want of room for its budget; this address has", from, account,
                              failed);
      return Decision::kAccountRefused;
    }
  }
  const uint32_t spent = budget->value.spent.At(now, 1, BudgetPeriod());
  if (spent >= limits_.per_account_hour) {
    ++refused_;
    if (!Notice(line, budget->value, account, now)) {
      Line(line, now, "refused, the account is under attack; this address has", from, account, failed);
    }
    return Decision::kAccountRefused;
  }
  budget->value.spent.count = spent + 1;
  budgets_.Touch(budget, now);
  return Decision::kJudge;
}

void LoginGuard::Failed(const Endpoint& from, std::string_view account, int64_t now, std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  ++failures_total_;
  const std::string key = AddressAccountKey(from, account);
  FailureCount* record = nullptr;
  if (OwnTable::Record* own = OwnAddress(key, now)) {
    record = &own->value.failures;
  } else if (FailureTable::Record* found = failures_.Find(key)) {
    failures_.Touch(found, now);
    record = &found->value;
  } else if (FailureTable::Record* added = AddFailure(key, now)) {
    record = &added->value;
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
  if (FailureTable::Record* failures = failures_.Find(key)) failures_.Erase(failures);
  if (OwnTable::Record* own = OwnAddress(key, now)) {
    own->value.failures = FailureCount{};
    own_.Touch(own, now);
    return;
  }
  // The check spent one of the account's budget on a member: it is given
  // back, and a budget that holds nothing more goes.
  if (BudgetTable::Record* budget = budgets_.Find(key.substr(sizeof(AddressKey::bytes)))) {
    FailureCount& spent = budget->value.spent;
    if (spent.At(now, 1, BudgetPeriod()) > 0) --spent.count;
    if (Drained(*budget, now)) EraseBudget(budget);
  }
  AddOwn(key, now);
}

void LoginGuard::FullNotice(std::string* line, int64_t now, const char* why, const Endpoint& from,
                            std::string_view account) {
  if (full_noticed_ != 0 && now >= full_noticed_ && now - full_noticed_ < 60) return;
  uint64_t held_back = 0;
  if (!notices_.Admit(now, &held_back)) return;
  full_noticed_ = now;
  char text[400];
  std::snprintf(text, sizeof text,
                "Login guard: login of \"%s\" from %s, not its own address, refused: %s; %" PRIu64
                " refused so for want of room in all, %zu budgets kept (%zu of accounts no address owns)\n",
                LoggedName(account).c_str(), SlotAddressText(from).c_str(), why, refused_full_, budgets_.Size(),
                new_accounts_);
  line->assign(text);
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

// ---- What outlives the process ------------------------------------------------------
//
// A text file, oldest record first within each table, so that reading it
// back in order rebuilds the age order:
//   login-guard 1
//   own <address and account key, hex> <last success> <failures> <since>
//   budget <account key, hex> <address key, hex> <touched> <spent> <since> <noticed> <new account 0|1>
// A record touched while the file was written may appear twice; the later
// line wins.

namespace {

constexpr const char* kStateHeader = "login-guard 1";

void AppendHex(std::string* out, const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) out->push_back('-');
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out->push_back(kDigits[byte >> 4]);
    out->push_back(kDigits[byte & 15]);
  }
}

bool FromHex(std::string_view hex, std::string* out) {
  out->clear();
  if (hex == "-") return true;
  if (hex.empty() || hex.size() % 2 != 0) return false;
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool LoginGuard::Save(const std::string& path, std::string* why) {
  const std::string temporary = path + ".new";
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<FILE, CloseFile> file(::fdopen(descriptor, "w"));
  if (!file) {
    ::close(descriptor);
    *why = "cannot write " + temporary;
    return false;
  }
  std::string text = std::string(kStateHeader) + "\n";
  bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  const auto write_table = [&](auto& table, auto line_of) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      table.BeginWalk();
    }
    // Records touched during the walk are met again at the new end; the
    // bound keeps a busy server from holding the walk forever.
    for (size_t visited = 0; visited <= 4 * kMostRecords; visited += kSaveChunk) {
      text.clear();
      bool done = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        done = table.WalkSome(kSaveChunk, [&](auto& record) { line_of(record); });
      }
      written = written && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
      if (done) break;
    }
  };
  char numbers[120];
  write_table(own_, [&](OwnTable::Record& record) {
    text += "own ";
    AppendHex(&text, record.key);
    std::snprintf(numbers, sizeof numbers, " %" PRId64 " %u %" PRId64 "\n", record.touched,
                  record.value.failures.count, record.value.failures.since);
    text += numbers;
  });
  write_table(budgets_, [&](BudgetTable::Record& record) {
    text += "budget ";
    AppendHex(&text, record.key);
    text += ' ';
    AppendHex(&text, record.owner->key);
    std::snprintf(numbers, sizeof numbers, " %" PRId64 " %u %" PRId64 " %" PRId64 " %d\n", record.touched,
                  record.value.spent.count, record.value.spent.since, record.value.noticed,
                  record.value.new_account ? 1 : 0);
    text += numbers;
  });
  written = written && std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
  written = std::fclose(file.release()) == 0 && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool LoginGuard::Load(const std::string& path, int64_t now, std::string* why) {
  std::unique_ptr<FILE, CloseFile> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    if (errno == ENOENT) return true;
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  char buffer[1024];
  bool header = false;
  size_t bad = 0;
  std::string key;
  std::string owner;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string_view line(buffer);
    if (line.empty() || line.back() != '\n') {
      ++bad;
      // The rest of an overlong line is skipped with it.
      while (!line.empty() && line.back() != '\n' && std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        line = buffer;
      }
      continue;
    }
    line.remove_suffix(1);
    if (!header) {
      if (line != kStateHeader) {
        *why = path + " is not a login guard's file";
        return false;
      }
      header = true;
      continue;
    }
    char kind[8] = {};
    char first[600] = {};
    char second[40] = {};
    int64_t touched = 0;
    unsigned count = 0;
    int64_t since = 0;
    int64_t noticed = 0;
    int new_account = 0;
    const std::string copy(line);
    if (std::sscanf(copy.c_str(), "own %599s %" SCNd64 " %u %" SCNd64, first, &touched, &count, &since) == 4 &&
        FromHex(first, &key) && key.size() > sizeof(AddressKey::bytes)) {
      if (now - touched > kKnownFor || touched > now + kHour) continue;
      OwnTable::Record* record = own_.Find(key);
      if (record != nullptr) {
        own_.Touch(record, touched);
      } else {
        record = AddOwn(key, touched);
      }
      if (record != nullptr) record->value.failures = FailureCount{count, since};
    } else if (std::sscanf(copy.c_str(), "%7s %599s %39s %" SCNd64 " %u %" SCNd64 " %" SCNd64 " %d", kind, first,
                           second, &touched, &count, &since, &noticed, &new_account) == 8 &&
               std::string_view(kind) == "budget" && FromHex(first, &key) && FromHex(second, &owner) &&
               owner.size() == sizeof(AddressKey::bytes)) {
      Budget value{FailureCount{count, since}, noticed, new_account != 0};
      if (BudgetTable::Record* old = budgets_.Find(key)) EraseBudget(old);
      BudgetTable::Record probe{};
      probe.value = value;
      if (Drained(probe, now)) continue;
      if (budgets_.Size() >= kMostRecords || (value.new_account && new_accounts_ >= kMostNewAccounts) ||
          budgets_.OwnerCount(owner) >= kAddressBudgets) {
        continue;
      }
      BudgetTable::Record* record = budgets_.Add(key, owner, touched);
      if (record == nullptr) continue;
      record->value = value;
      if (value.new_account) ++new_accounts_;
    } else {
      ++bad;
    }
  }
  if (bad > 0) {
    *why = path + ": " + std::to_string(bad) + " lines were not understood";
    return false;
  }
  return true;
}

void LoginGuard::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  failures_.Clear();
  own_.Clear();
  budgets_.Clear();
  owned_.clear();
  new_accounts_ = 0;
  refused_ = 0;
  failures_total_ = 0;
  refused_full_ = 0;
  full_noticed_ = 0;
  log_ = LogThrottle(kLinesPerMinute, 60);
  notices_ = LogThrottle(kLinesPerMinute, 60);
}

LoginGuard::Sizes LoginGuard::TableSizes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {failures_.Size(), own_.Size(), budgets_.Size(), new_accounts_};
}

uint64_t LoginGuard::Refused() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_;
}

uint64_t LoginGuard::Failures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failures_total_;
}
