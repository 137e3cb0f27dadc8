#include "TorvaneCore/CoreAdmissionGuard.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/library_log.h"

namespace {

template <typename Row>
bool SameAddress(const Row& row, const Endpoint& from) {
  return row.used && row.family == from.family && std::memcmp(row.address, from.address, 16) == 0;
}

}  // namespace

CoreAdmissionGuard::Entry* CoreAdmissionGuard::Find(const Endpoint& from) {
  for (Entry& e : entries_)
    if (SameAddress(e, from)) return &e;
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

bool CoreAdmissionGuard::KnownPeer(const Endpoint& from) const {
  for (const Known& k : known_)
    if (SameAddress(k, from)) return true;
  return false;
}

bool CoreAdmissionGuard::Refuses(const Endpoint& from, int64_t now) {
  KX_LockGuard guard(lock_);
  const Entry* e = Find(from);
  if (e != nullptr && now < e->refused_until) return true;
  if (now >= lockdown_until_ || KnownPeer(from)) return false;
  ++lockdown_refusals_;
  return true;
}

void CoreAdmissionGuard::NoteLogin(const Endpoint& from, int64_t now) {
  KX_LockGuard guard(lock_);
  Known* slot = &known_[0];
  for (Known& k : known_) {
    if (SameAddress(k, from)) {
      slot = &k;
      break;
    }
    if (!k.used) {
      if (slot->used) slot = &k;
      continue;
    }
    if (slot->used && k.last_login < slot->last_login) slot = &k;
  }
  slot->used = true;
  slot->family = from.family;
  std::memcpy(slot->address, from.address, 16);
  slot->last_login = now;
}

int CoreAdmissionGuard::CountFailure(const Endpoint& from, int64_t now, const char* what) {
  bool lockdown_started = false;
  const int failures = Count(from, now, &lockdown_started);
  const std::string sender = from.Text();
  if (failures >= kFailuresAllowed)
    LogFailureLine(now, "Warning: %s failed to join the private network %d times: refused for %lld s", sender.c_str(),
                   failures, static_cast<long long>(kRefuseSeconds));
  else
    LogFailureLine(now, "Warning: refused %s from %s: not a member of the private network", what, sender.c_str());
  if (lockdown_started)
    LibraryLog("Warning: %d failed attempts to join the private network within %lld s: handshakes from addresses "
               "that never logged in are refused for %lld s",
               kNodeFailuresAllowed, static_cast<long long>(kWindowSeconds),
               static_cast<long long>(kNodeRefuseSeconds));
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

int CoreAdmissionGuard::Count(const Endpoint& from, int64_t now, bool* lockdown_started) {
  KX_LockGuard guard(lock_);
  node_failures_.Roll(now);
  if (++node_failures_.count >= kNodeFailuresAllowed) {
    *lockdown_started = now >= lockdown_until_;
    lockdown_until_ = now + kNodeRefuseSeconds;
    node_failures_.count = 0;
    node_failures_.start = now;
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

bool CoreAdmissionGuard::LockdownRuns(int64_t now) {
  KX_LockGuard guard(lock_);
  return now < lockdown_until_;
}

uint64_t CoreAdmissionGuard::LockdownRefusals() {
  KX_LockGuard guard(lock_);
  return lockdown_refusals_;
}

uint64_t CoreAdmissionGuard::LinesLeftOut() {
  KX_LockGuard guard(lock_);
  return lines_.TotalHeldBack();
}

void CoreAdmissionGuard::Clear() {
  KX_LockGuard guard(lock_);
  entries_.fill(Entry{});
  known_.fill(Known{});
  node_failures_ = Window{};
  lockdown_until_ = 0;
  lockdown_refusals_ = 0;
  lines_ = LogThrottle(kLinesPerWindow, kWindowSeconds);
}
