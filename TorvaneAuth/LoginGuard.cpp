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

uint32_t LoginGuard::AddressCount(const AddressKey& key, int64_t now) {
  const auto found = addresses_.find(key);
  return found == addresses_.end() ? 0 : found->second.At(now, 1, kForgivePeriod);
}

uint32_t LoginGuard::AccountCount(const std::string& key, int64_t now) {
  const auto found = accounts_.find(key);
  return found == accounts_.end() ? 0 : found->second.At(now, 1, kForgivePeriod);
}

template <typename Map>
void LoginGuard::Sweep(Map& map, int64_t now) {
  for (auto entry = map.begin(); entry != map.end();) {
    entry = entry->second.At(now, 1, kForgivePeriod) == 0 ? map.erase(entry) : std::next(entry);
  }
}

template <typename Map, typename Key>
FailureCount* LoginGuard::Record(Map& map, const Key& key, int64_t now) {
  const auto found = map.find(key);
  if (found != map.end()) return &found->second;
  if (map.size() >= kMostRecords) Sweep(map, now);
  if (map.size() >= kMostRecords) return nullptr;
  return &map[key];
}

LoginGuard::Decision LoginGuard::Check(const Endpoint& from, std::string_view account, int64_t now,
                                       std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t address = AddressCount(AddressKeyOf(from), now);
  Decision decision = Decision::kJudge;
  uint32_t count = address;
  if (address >= limits_.per_address) {
    decision = Decision::kAddressRefused;
  } else if (address > 0) {
    const uint32_t of_account = AccountCount(AccountKeyOf(account), now);
    const uint32_t of_node = node_.At(now, kNodeForgiveAmount, 1);
    if (of_account >= limits_.per_account) {
      decision = Decision::kAccountRefused;
      count = of_account;
    } else if (of_node >= limits_.per_node) {
      decision = Decision::kNodeRefused;
      count = of_node;
    }
  }
  if (decision == Decision::kJudge) return decision;
  ++refused_;
  const char* what = decision == Decision::kAddressRefused ? "refused, the address has"
                     : decision == Decision::kAccountRefused ? "refused, the account has"
                                                             : "refused, the server has";
  Line(line, now, what, from, account, count);
  return decision;
}

void LoginGuard::Failed(const Endpoint& from, std::string_view account, int64_t now, std::string* line) {
  line->clear();
  std::lock_guard<std::mutex> hold(lock_);
  ++failures_;
  uint32_t count = 0;
  if (FailureCount* record = Record(addresses_, AddressKeyOf(from), now)) {
    count = record->At(now, 1, kForgivePeriod) + 1;
    record->count = count;
  }
  if (FailureCount* record = Record(accounts_, AccountKeyOf(account), now)) {
    record->count = record->At(now, 1, kForgivePeriod) + 1;
  }
  node_.count = node_.At(now, kNodeForgiveAmount, 1) + 1;
  Line(line, now, "failed, the address has", from, account, count);
}

void LoginGuard::Line(std::string* line, int64_t now, const char* what, const Endpoint& from,
                      std::string_view account, uint32_t count) {
  uint64_t held_back = 0;
  if (!log_.Admit(now, &held_back)) return;
  char text[320];
  std::snprintf(text, sizeof text,
                "Login guard: login of \"%s\" from %s %s %u failed logins lately; %" PRIu64 " failed and %" PRIu64
                " refused in all, %" PRIu64 " lines not written before this one\n",
                LoggedName(account).c_str(), SlotAddressText(from).c_str(), what, count, failures_, refused_,
                held_back);
  line->assign(text);
}

void LoginGuard::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  addresses_.clear();
  accounts_.clear();
  node_ = FailureCount{};
  refused_ = 0;
  failures_ = 0;
  log_ = LogThrottle(kLinesPerMinute, 60);
}

uint64_t LoginGuard::Refused() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_;
}

uint64_t LoginGuard::Failures() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failures_;
}
