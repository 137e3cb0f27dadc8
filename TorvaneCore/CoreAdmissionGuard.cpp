#include "TorvaneCore/CoreAdmissionGuard.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "TorvaneCore/core_keys.h"
#include "base/byte_order.h"
#include "base/library_log.h"

namespace {

bool SameAddress(const bool used, const uint8_t family, const uint8_t* address, const Endpoint& from) {
  return used && family == from.family && std::memcmp(address, from.address, 16) == 0;
}

int64_t PeriodOf(int64_t now) {
  const int64_t p = CoreAdmissionGuard::kReturnPeriodSeconds;
  return now >= 0 ? now / p : (now - p + 1) / p;
}

}  // namespace

CoreAdmissionGuard::CoreAdmissionGuard() { Clear(); }

uint16_t CoreAdmissionGuard::ReturnWord(const Endpoint& from, int64_t now, uint16_t initiator_sequence,
                                        int32_t initiator_index) const {
  uint8_t message[33] = {};
  message[0] = from.family;
  std::memcpy(message + 1, from.address, 16);
  StoreLe16(message + 17, from.port);
  StoreLe16(message + 19, initiator_sequence);
  StoreLe32(message + 21, static_cast<uint32_t>(initiator_index));
  StoreLe64(message + 25, static_cast<uint64_t>(PeriodOf(now)));
  const auto word = static_cast<uint16_t>(
      SipHash24(secret_[0].load(std::memory_order_relaxed), secret_[1].load(std::memory_order_relaxed), message));
  return word != 0 ? word : 1;
}

bool CoreAdmissionGuard::ReturnProven(const Endpoint& from, int64_t now, uint16_t check_word,
                                      uint16_t initiator_sequence, int32_t initiator_index) const {
  return check_word == ReturnWord(from, now, initiator_sequence, initiator_index) ||
         check_word == ReturnWord(from, now - kReturnPeriodSeconds, initiator_sequence, initiator_index);
}

CoreAdmissionGuard::Entry* CoreAdmissionGuard::Find(const Endpoint& from) {
  for (Entry& e : entries_)
    if (SameAddress(e.used, e.family, e.address, from)) return &e;
  return nullptr;
}

CoreAdmissionGuard::Entry& CoreAdmissionGuard::Take(const Endpoint& from) {
  if (Entry* e = Find(from)) return *e;
  Entry* slot = &entries_[0];
  for (Entry& e : entries_) {
    if (!e.used) {
      slot = &e;
      break;
    }
    if (e.last_failure < slot->last_failure) slot = &e;
  }
  *slot = Entry{};
  slot->used = true;
  slot->family = from.family;
  std::memcpy(slot->address, from.address, 16);
  return *slot;
}

// The budget grows back one failure every kNodeRefillSeconds, up to its
// burst; a clock that went back restarts the count.
void CoreAdmissionGuard::Refill(int64_t now) {
  if (!refill_started_ || now < refill_from_) {
    refill_started_ = true;
    refill_from_ = now;
  }
  const int64_t grown = (now - refill_from_) / kNodeRefillSeconds;
  if (grown > 0) {
    node_tokens_ = static_cast<int>(std::min<int64_t>(kNodeBurst, node_tokens_ + grown));
    refill_from_ += grown * kNodeRefillSeconds;
  }
  if (node_tokens_ >= kNodeBurst) {
    refill_from_ = now;
    spent_logged_ = false;
  }
}

// While the budget is spent: an address whose last failure is old enough,
// or a new one while the table can remember it without forgetting a recent
// failure.
bool CoreAdmissionGuard::SlowTurn(const Entry* e, int64_t now) const {
  const auto rested = [&](const Entry& x) { return now - x.last_failure >= kSlowLaneSeconds || now < x.last_failure; };
  if (e != nullptr) return rested(*e);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& x) { return !x.used || rested(x); });
}

bool CoreAdmissionGuard::MayJudge(const Endpoint& from, int64_t now) {
  KX_LockGuard guard(lock_);
  const Entry* e = Find(from);
  bool judge = e == nullptr || now >= e->refused_until;
  if (judge) {
    Refill(now);
    judge = node_tokens_ > 0 || SlowTurn(e, now);
  }
  if (!judge) ++not_judged_;
  return judge;
}

int CoreAdmissionGuard::CountFailure(const Endpoint& from, int64_t now, const char* what) {
  bool budget_spent = false;
  const int failures = Count(from, now, &budget_spent);
  const std::string sender = from.Text();
  if (failures >= kFailuresAllowed)
    LogFailureLine(now, "Warning: %s failed to join the private network %d times: refused for %lld s", sender.c_str(),
                   failures, static_cast<long long>(kRefuseSeconds));
  else
    LogFailureLine(now, "Warning: refused %s from %s: not a member of the private network", what, sender.c_str());
  if (budget_spent)
    LibraryLog("Warning: %d failed attempts to join the private network: until fewer come, an address is judged "
               "once per %lld s",
               kNodeBurst, static_cast<long long>(kSlowLaneSeconds));
  return failures;
}

void CoreAdmissionGuard::LogFailureLine(int64_t now, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  uint64_t left_out = 0;
  {
    KX_LockGuard guard(lock_);
    if (!lines_.Admit(now, &left_out)) return;
  }
  if (left_out > 0)
    LibraryLog("Warning: %llu more failed attempts to join the private network were not logged",
               static_cast<unsigned long long>(left_out));
  LibraryLog("%s", line);
}

int CoreAdmissionGuard::Count(const Endpoint& from, int64_t now, bool* budget_spent) {
  KX_LockGuard guard(lock_);
  ++failures_;
  Refill(now);
  if (node_tokens_ > 0 && --node_tokens_ == 0 && !spent_logged_) {
    // Said once until the budget has grown back whole.
    spent_logged_ = true;
    *budget_spent = true;
  }
  Entry& e = Take(from);
  if (now - e.window_start >= kWindowSeconds || now < e.window_start) {
    e.window_start = now;
    e.failures = 0;
  }
  e.last_failure = now;
  if (++e.failures >= kFailuresAllowed) {
    e.refused_until = now + kRefuseSeconds;
    const int counted = e.failures;
    e.failures = 0;
    e.window_start = now;
    return counted;
  }
  return e.failures;
}

bool CoreAdmissionGuard::BudgetSpent(int64_t now) {
  KX_LockGuard guard(lock_);
  Refill(now);
  return node_tokens_ == 0;
}

uint64_t CoreAdmissionGuard::Failures() {
  KX_LockGuard guard(lock_);
  return failures_;
}

uint64_t CoreAdmissionGuard::NotJudged() {
  KX_LockGuard guard(lock_);
  return not_judged_;
}

uint64_t CoreAdmissionGuard::LinesLeftOut() {
  KX_LockGuard guard(lock_);
  return lines_.TotalHeldBack();
}

void CoreAdmissionGuard::Clear() {
  KX_LockGuard guard(lock_);
  secret_[0].store(MakeNodeSeed(), std::memory_order_relaxed);
  secret_[1].store(MakeNodeSeed(), std::memory_order_relaxed);
  entries_.fill(Entry{});
  node_tokens_ = kNodeBurst;
  refill_started_ = false;
  refill_from_ = 0;
  spent_logged_ = false;
  failures_ = 0;
  not_judged_ = 0;
  lines_ = LogThrottle(kLinesPerWindow, kWindowSeconds);
}
